#include "core/connect/claude_desktop_detect.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>
#include <filesystem>

#include "core/platform/process.hpp"
#include "core/platform/process_lookup.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/scoped_env.hpp"

namespace strell_core::connect {
namespace {

namespace fs = std::filesystem;
using strell_test_support::ScopedEnv;
using strell_test_support::write_text;

class ClaudeDesktopDetect : public ::testing::Test {
protected:
    strell_test_support::TempDir tmp_{"claude-detect"};
    fs::path local_ = tmp_ / "data";
    fs::path bin_ = tmp_ / "bin";
    ScopedEnv home_{"HOME", (tmp_ / "home").string()};
    ScopedEnv data_{"XDG_DATA_HOME", local_.string()};
    ScopedEnv config_{"XDG_CONFIG_HOME", (tmp_ / "config").string()};
    ScopedEnv path_{"PATH", bin_.string()};
};

TEST_F(ClaudeDesktopDetect, InstalledFromTheFirstCandidateThatExists) {
    EXPECT_FALSE(claude_desktop_installed());
    write_text(local_ / "AnthropicClaude/app-1.10.0/Claude", "");
    write_text(local_ / "AnthropicClaude/app-1.9.0/Claude", "");
    write_text(local_ / "AnthropicClaude/other/Claude", "");
    EXPECT_EQ(find_claude_desktop_exe(), local_ / "AnthropicClaude/app-1.9.0/Claude") << "names in byte order";
    write_text(local_ / "Programs/Claude/app-2/Claude", "");
    EXPECT_EQ(find_claude_desktop_exe(), local_ / "AnthropicClaude/app-1.9.0/Claude") << "roots in order";
    write_text(local_ / "Claude Nest/Claude", "");
    EXPECT_EQ(find_claude_desktop_exe(), local_ / "Claude Nest/Claude") << "a fixed folder wins";
    EXPECT_TRUE(claude_desktop_installed());
    // A folder named "Claude" counts as well, as its attributes read.
    fs::create_directories(local_ / "Programs/Claude Desktop/Claude");
    EXPECT_EQ(find_claude_desktop_exe(), local_ / "Programs/Claude Desktop/Claude");
}

TEST_F(ClaudeDesktopDetect, TargetAndPolicy) {
    EXPECT_EQ(claude_policy_key(), std::nullopt);
    auto target = claude_desktop_target();
    ASSERT_TRUE(target);
    EXPECT_EQ(target->meta_file, local_ / "Claude-3p/configLibrary/_meta.json");
}

// A process left running until the scope ends.
class SleepingClaude {
public:
    // A copy of /bin/sleep named claude, started from `path`.
    explicit SleepingClaude(const fs::path& path) : SleepingClaude(copy_of_sleep(path), {"30"}) {}
    SleepingClaude(const fs::path& program, std::vector<std::string> args) {
        child_.emplace(platform::spawn(platform::Command(program, std::move(args))).value());
    }
    ~SleepingClaude() {
        ::kill(static_cast<pid_t>(child_->pid()), SIGKILL);
        (void)child_->wait();
    }
    std::uint32_t pid() const { return child_->pid(); }

private:
    static fs::path copy_of_sleep(const fs::path& path) {
        fs::create_directories(path.parent_path());
        fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
        return path;
    }

    std::optional<platform::Child> child_;
};

bool counted(std::uint32_t pid) {
    const auto found = claude_desktop_processes();
    return found && std::find(found->begin(), found->end(), pid) != found->end();
}

TEST_F(ClaudeDesktopDetect, ClaudeCodeProcessesAreNotClaudeDesktop) {
    using strell_test_support::eventually;
    const SleepingClaude desktop(tmp_ / "opt/claude-desktop/claude");
    EXPECT_TRUE(eventually([&] { return counted(desktop.pid()); }));
    EXPECT_TRUE(claude_desktop_may_be_running());

    const SleepingClaude local_bin(tmp_ / "home/.local/bin/claude");
    const SleepingClaude on_path(bin_ / "claude");  // Claude Code as found
    // Both are in the account's list once the list has been read again.
    std::this_thread::sleep_for(platform::kAccountSetReuse * 2);
    EXPECT_TRUE(eventually([&] { return counted(desktop.pid()); }));
    EXPECT_FALSE(counted(local_bin.pid()));
    EXPECT_FALSE(counted(on_path.pid()));
}

TEST_F(ClaudeDesktopDetect, AProgramThatNamesItselfClaudeIsNotClaudeDesktop) {
    using strell_test_support::eventually;
    // Claude Code installed through npm runs under node and takes the name
    // "claude" from its title, its first argument too; perl's $0 does the same.
    const SleepingClaude code("/usr/bin/perl", {"-e", "$0 = 'claude'; sleep 30"});
    ASSERT_TRUE(eventually([&] {
        const auto named = platform::find_process(code.pid());
        return named && named->name == "claude";
    }));
    std::this_thread::sleep_for(platform::kAccountSetReuse * 2);
    EXPECT_FALSE(counted(code.pid()));

    const SleepingClaude desktop(local_ / "Programs/Claude/Claude");
    std::this_thread::sleep_for(platform::kAccountSetReuse * 2);
    EXPECT_TRUE(eventually([&] { return counted(desktop.pid()); }));
    EXPECT_FALSE(counted(code.pid()));
}

TEST_F(ClaudeDesktopDetect, NothingRunsWithoutAClaudeProcess) {
    // Another test's claude may still be ending.
    EXPECT_TRUE(strell_test_support::eventually([] { return !claude_desktop_may_be_running(); },
                                                std::chrono::seconds(40)));
    const auto found = claude_desktop_processes();
    ASSERT_TRUE(found) << "this account's processes can be listed";
}

}  // namespace
}  // namespace strell_core::connect
