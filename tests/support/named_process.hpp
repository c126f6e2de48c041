#pragma once
// A running process named as an app is, for tests of the checks that look
// for the app in the process table: a copy of /bin/sleep under that name.

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/platform/process.hpp"
#include "core/platform/process_lookup.hpp"
#include "tests/support/eventually.hpp"

namespace strell_test_support {

// The copy goes into `dir`. The constructor returns once the lookups see the
// process; stop (or the end of the scope) ends it and returns once they no
// longer do.
class NamedProcess {
public:
    NamedProcess(const std::filesystem::path& dir, const std::string& name) : name_(name) {
        std::filesystem::create_directories(dir);
        const std::filesystem::path exe = dir / name;
        std::filesystem::copy_file("/bin/sleep", exe, std::filesystem::copy_options::overwrite_existing);
        ::chmod(exe.c_str(), 0755);
        child_.emplace(std::move(*strell_core::platform::spawn(strell_core::platform::Command(exe, {"60"}))));
        EXPECT_TRUE(eventually([&] { return visible(pid()); })) << name_ << " never showed in the process table";
    }
    ~NamedProcess() { stop(); }
    NamedProcess(const NamedProcess&) = delete;
    NamedProcess& operator=(const NamedProcess&) = delete;

    std::uint32_t pid() const { return child_ ? child_->pid() : 0; }
    void stop() {
        if (!child_) return;
        const std::uint32_t pid = child_->pid();
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        (void)child_->wait();
        child_.reset();
        EXPECT_TRUE(eventually([&] { return !visible(pid); })) << name_ << " stayed in the process table";
    }

private:
    // This one process, whatever else of that name runs.
    bool visible(std::uint32_t pid) const {
        for (const auto& p : strell_core::platform::find_process_ids({name_}))
            if (p.pid == pid) return true;
        return false;
    }

    std::string name_;
    std::optional<strell_core::platform::Child> child_;
};

}  // namespace strell_test_support
