#pragma once
// Fixture trees for the device sampler: a scratch folder holding the few
// process and device files it reads, a sampler pointed at it, a fake
// nvidia-smi script, and a look at which process groups still live.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/telemetry/gpu_watch.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/patience.hpp"

namespace telemetry_test {

class DeviceTree {
public:
    struct Supply {
        std::string name, type, status;
        std::string figures;  // "energy", "charge" or "" for none
        long now = 0, full = 0;
        std::string scope = {};  // "" leaves the file out
    };

    void write(const std::string& rel, const std::string& text) const {
        strell_test_support::write_text(dir_ / rel, text);
    }
    void remove(const std::string& rel) const { std::filesystem::remove(dir_ / rel); }

    void meminfo(std::uint64_t total_kib, std::uint64_t available_kib) const {
        write("proc/meminfo", "MemTotal:       " + std::to_string(total_kib) + " kB\nMemFree:          1000 kB\n"
                                  "MemAvailable:   " + std::to_string(available_kib) + " kB\nBuffers:  10 kB\n");
    }
    // Ticks: user carries the busy ones, idle the rest (iowait counts as idle).
    void stat(std::uint64_t busy, std::uint64_t idle) const {
        write("proc/stat", "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle - 5) +
                               " 5 0 0 0 0 0\ncpu0 1 0 0 1 0 0 0 0 0 0\nintr 1\n");
    }
    void supply(const Supply& s) const {
        const std::string base = "sys/class/power_supply/" + s.name + "/";
        write(base + "type", s.type + "\n");
        if (!s.status.empty()) write(base + "status", s.status + "\n");
        if (!s.scope.empty()) write(base + "scope", s.scope + "\n");
        if (!s.figures.empty()) {
            write(base + s.figures + "_now", std::to_string(s.now) + "\n");
            write(base + s.figures + "_full", std::to_string(s.full) + "\n");
        }
    }

    // A sampler over this tree with no GPU library and no nvidia-smi.
    strell_core::telemetry::GpuWatchSettings settings() const {
        strell_core::telemetry::GpuWatchSettings s;
        s.roots.proc = dir_ / "proc";
        s.roots.sys = dir_ / "sys";
        s.nvml_library = "libstrell-no-such-library.so";
        s.smi_program = "strell-no-such-program";
        s.disk_free = [] { return std::optional<std::uint64_t>(); };
        return s;
    }
    strell_core::telemetry::GpuWatch watch() const { return strell_core::telemetry::GpuWatch(settings()); }
    strell_core::telemetry::DeviceSample sample() const { return watch().sample(); }

    // A fake nvidia-smi: it notes its process id in `started`, prints the
    // first line at once and each further one after the test creates go1,
    // go2 … beside it, then stays silent until it is ended.
    static void write_smi(const std::filesystem::path& script, const std::filesystem::path& started,
                          const std::vector<std::string>& lines) {
        const std::filesystem::path dir = script.parent_path();
        std::string text = "#!/bin/sh\necho $$ >> '" + started.string() + "'\n";
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i > 0)
                text += "while [ ! -e '" + (dir / ("go" + std::to_string(i))).string() + "' ]; do sleep 0.02; done\n";
            text += "echo '" + lines[i] + "'\n";
        }
        text += "while :; do sleep 1; done\n";
        strell_test_support::write_text(script, text);
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }

private:
    strell_test_support::TempDir dir_{"device-tree"};
};

// Whether a process that is not a zombie sits in the process group.
inline bool group_has_live_process(pid_t pgid) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::ifstream in(entry.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        char state = 0;
        long ppid = 0, pgrp = 0;
        if (!(rest >> state >> ppid >> pgrp)) continue;
        if (pgrp == pgid && state != 'Z' && state != 'X') return true;
    }
    return false;
}

inline bool group_alive(pid_t pgid) { return group_has_live_process(pgid); }

// True once the group holds no live process, within a few seconds.
inline bool group_gone(pid_t pgid) {
    const strell_test_support::Deadline deadline(std::chrono::seconds(10));
    while (group_has_live_process(pgid)) {
        if (deadline.passed()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace telemetry_test
