#pragma once
// Small helpers for tests that start real processes: a private folder,
// /bin/sh scripts written into it, and checks on whether a process lives.

#include <gtest/gtest.h>

#include "tests/support/fake_tools.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/patience.hpp"
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace strell_core::platform::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each TempDir() is a fresh "strell-proc" folder.
struct TempDir : strell_test_support::TempDir {
    TempDir() : strell_test_support::TempDir("strell-proc") {}
};

inline void write_text(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

using strell_test_support::read_text;

using strell_test_support::write_script;

// The file's content once it exists and ends in a line feed (scripts write
// whole lines), or nothing after `timeout`.
inline std::optional<std::string> wait_for_line(const fs::path& p, std::chrono::milliseconds timeout = 10s) {
    const strell_test_support::Deadline until(timeout);
    while (!until.passed()) {
        std::error_code ec;
        if (fs::exists(p, ec)) {
            auto text = read_text(p);
            if (!text.empty() && text.back() == '\n') return text;
        }
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

// True while the process runs (a process that has ended but not been
// collected by its parent counts as gone).
inline bool alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.empty()) return false;
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return false;
    const char state = text[close + 2];
    return state != 'Z' && state != 'X';
}

inline bool gone_within(pid_t pid, std::chrono::milliseconds timeout) {
    const strell_test_support::Deadline until(timeout);
    while (alive(pid)) {
        if (until.passed()) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Ends a process a test left running, so no test leaves one behind.
inline void reap_quietly(pid_t pid) {
    if (pid > 0) ::kill(pid, SIGKILL);
}

}  // namespace strell_core::platform::testing
