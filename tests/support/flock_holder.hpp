#pragma once
// Another process holding a file's flock (as a second agent process holds
// connect.lock) until the test stops it.

#include <signal.h>

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "core/platform/process.hpp"
#include "tests/support/eventually.hpp"

namespace strell_test_support {

class FlockHolder {
public:
    // Returns once the other process holds the lock; it touches `marker` to say so.
    FlockHolder(const std::filesystem::path& file, const std::filesystem::path& marker) {
        std::filesystem::create_directories(file.parent_path());
        strell_core::platform::Command cmd("flock", {"--exclusive", "--close", file.string(), "sh", "-c",
                                                     "touch \"$0\" && exec sleep 60", marker.string()});
        child_.emplace(std::move(*strell_core::platform::spawn(cmd)));
        EXPECT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));
    }
    ~FlockHolder() { stop(); }
    FlockHolder(const FlockHolder&) = delete;
    FlockHolder& operator=(const FlockHolder&) = delete;

    void stop() {
        if (!child_) return;
        ::killpg(static_cast<pid_t>(child_->pid()), SIGKILL);
        (void)child_->wait();
        child_.reset();
    }

private:
    std::optional<strell_core::platform::Child> child_;
};

}  // namespace strell_test_support
