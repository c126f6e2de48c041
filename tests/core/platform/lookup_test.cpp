#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/process.hpp"
#include "core/platform/process_lookup.hpp"
#include "core/platform/process_tree.hpp"
#include "tests/core/platform/proc_fixture.hpp"

namespace strell_core::platform {
namespace {

using namespace testing;

TEST(ProcessNames, MatchIgnoringCaseAndAnExeSuffix) {
    struct Case {
        const char* name;
        const char* wanted;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"opencode", "opencode", true},    {"OpenCode.EXE", "opencode", true}, {"OpenCode.exe", "OPENCODE", true},
        {"opencode-cli", "opencode", false}, {"open", "opencode", false},      {"ChatGPT", "chatgpt", true},
        {".exe", "", true},                {"codex.exe.exe", "codex", false},  {"", "codex", false},
    };
    for (const auto& c : cases) EXPECT_EQ(process_name_matches(c.name, c.wanted), c.matches) << c.name << " / " << c.wanted;
}

TEST(ProcessNames, ClaudeByNameAndByCommand) {
    struct Case {
        const char* name;
        bool passes;
    };
    const std::vector<Case> names = {
        {"claude", true},  {"CLAUDE", true},  {"CLAUDE.exe", true}, {"claude.EXE", false}, {"2.1.3", true},
        {"2.1.3.exe", true}, {".", true},     {"123.exe", false},   {"123", false},        {".exe", false},
        {"", false},       {"claude-code", false}, {"1.2a", false},
    };
    for (const auto& c : names) EXPECT_EQ(is_claude_process_name(c.name), c.passes) << c.name;

    struct Cmd {
        std::vector<std::string> args;
        bool passes;
    };
    const std::vector<Cmd> commands = {
        {{}, false},
        {{"claude"}, true},
        {{"/home/u/.local/bin/claude", "--resume"}, true},
        {{"C:\\Users\\u\\bin\\Claude.exe"}, true},
        {{"C:\\Users\\u\\bin\\claude.EXE"}, false},
        {{"C:\\npm\\claude.cmd"}, false},
        {{"/usr/bin/node", "/usr/lib/claude"}, false},
        {{"claudex"}, false},
        {{"/opt/"}, false},
    };
    for (const auto& c : commands)
        EXPECT_EQ(is_claude_command(c.args), c.passes) << (c.args.empty() ? "(none)" : c.args.front());
}

// A process table the test writes, counting how often the cache asks.
class FakeSource final : public ProcessSource {
public:
    std::map<std::uint32_t, ProcessFacts> procs;
    std::map<std::uint32_t, std::optional<std::vector<std::string>>> args;
    std::map<std::uint32_t, int> reads, arg_reads;

    std::optional<ProcessFacts> find_process(std::uint32_t pid) override {
        ++reads[pid];
        auto it = procs.find(pid);
        if (it == procs.end()) return std::nullopt;
        return it->second;
    }
    std::optional<ProcessFacts> find_known_process(std::uint32_t pid) override { return find_process(pid); }
    std::optional<std::vector<std::string>> process_command_line(std::uint32_t pid) override {
        ++arg_reads[pid];
        auto it = args.find(pid);
        return it == args.end() ? std::nullopt : it->second;
    }
    std::set<std::uint32_t> ids() const {
        std::set<std::uint32_t> out;
        for (const auto& [pid, f] : procs) out.insert(pid);
        return out;
    }
};

FinderTest named(std::string wanted, std::optional<std::string> excluded = std::nullopt) {
    FinderTest t;
    t.name = [wanted](std::string_view n) { return process_name_matches(n, wanted); };
    if (excluded)
        t.keep_args = [ex = *excluded](const std::vector<std::string>& a) {
            return std::find(a.begin(), a.end(), ex) == a.end();
        };
    return t;
}

using Time = AppProcessCache::Time;
const Time t0 = Time(std::chrono::hours(1));

TEST(AppProcessCache, OtherProcessesAreReadAgainWhileNewThenOnceAMinute) {
    FakeSource src;
    src.procs[10] = {"bash", 100};
    AppProcessCache cache;
    const auto test = named("opencode");

    EXPECT_TRUE(cache.run(src, src.ids(), test, t0).empty());
    EXPECT_EQ(cache.size(), 1u);  // the cache is brought up to date even when nothing matches
    EXPECT_TRUE(cache.run(src, src.ids(), test, t0 + 9s).empty());
    EXPECT_EQ(src.reads[10], 2);  // still new: read again
    cache.run(src, src.ids(), test, t0 + 10s);
    cache.run(src, src.ids(), test, t0 + 68s);
    EXPECT_EQ(src.reads[10], 2);  // settled, and looked at less than a minute ago
    // Renamed meanwhile (an exec): noticed a minute after the last look.
    src.procs[10] = {"opencode", 100};
    EXPECT_TRUE(cache.run(src, src.ids(), test, t0 + 68s).empty());
    EXPECT_EQ(cache.run(src, src.ids(), test, t0 + 69s), (std::vector<Proc>{{10, 100}}));
    EXPECT_EQ(src.reads[10], 3);
    // A matching process is read on every run.
    cache.run(src, src.ids(), test, t0 + 70s);
    cache.run(src, src.ids(), test, t0 + 71s);
    EXPECT_EQ(src.reads[10], 5);
}

TEST(AppProcessCache, AReusedIdIsReadAfreshCommandLineIncluded) {
    FakeSource src;
    src.procs[20] = {"opencode", 100};
    src.args[20] = std::vector<std::string>{"opencode", "--service"};
    AppProcessCache cache;
    const auto test = named("opencode", "--service");

    EXPECT_TRUE(cache.run(src, src.ids(), test, t0).empty());
    EXPECT_TRUE(cache.run(src, src.ids(), test, t0 + 1s).empty());
    EXPECT_EQ(src.arg_reads[20], 1);  // read once per process

    // Same id, later start: another process.
    src.procs[20] = {"opencode", 200};
    src.args[20] = std::vector<std::string>{"opencode", "--SERVICE"};
    EXPECT_EQ(cache.run(src, src.ids(), test, t0 + 2s), (std::vector<Proc>{{20, 200}}));
    EXPECT_EQ(src.arg_reads[20], 2);
}

TEST(AppProcessCache, ExclusionAndUnreadableCommandLines) {
    FakeSource src;
    src.procs = {{1, {"opencode", 1}}, {2, {"OpenCode.EXE", 2}}, {3, {"opencode", 3}}, {4, {"codex", 4}}};
    src.args[1] = std::vector<std::string>{"opencode", "--service"};
    src.args[2] = std::vector<std::string>{"opencode", "--Service"};
    // 3 has no readable command line.
    AppProcessCache cache;
    auto found = cache.run(src, src.ids(), named("opencode", "--service"), t0);
    EXPECT_EQ(found, (std::vector<Proc>{{2, 2}, {3, 3}}));
    EXPECT_EQ(src.arg_reads[4], 0);  // names that fail aren't read further

    FakeSource claude;
    claude.procs = {{5, {"claude", 5}}, {6, {"claude", 6}}, {7, {"2.1.3", 7}}, {8, {"node", 8}}};
    claude.args[5] = std::vector<std::string>{"C:\\npm\\claude.cmd"};
    claude.args[7] = std::vector<std::string>{"/home/u/.local/share/claude/versions/2.1.3"};
    FinderTest ct;
    ct.name = [](std::string_view n) { return is_claude_process_name(n); };
    ct.keep_args = [](const std::vector<std::string>& a) { return is_claude_command(a); };
    AppProcessCache cc;
    // 6 can't be read and is kept; 7's file name is not "claude".
    EXPECT_EQ(cc.run(claude, claude.ids(), ct, t0), (std::vector<Proc>{{6, 6}}));
}

TEST(AppProcessCache, GoneAndVanishedProcesses) {
    FakeSource src;
    src.procs = {{1, {"opencode", 1}}, {2, {"opencode", 2}}};
    AppProcessCache cache;
    const auto test = named("opencode");
    ASSERT_EQ(cache.run(src, src.ids(), test, t0).size(), 2u);

    // 2 can't be read this time but is still in the account: skipped, kept.
    auto account = src.ids();
    src.procs.erase(2);
    EXPECT_EQ(cache.run(src, account, test, t0 + 1s), (std::vector<Proc>{{1, 1}}));
    EXPECT_EQ(cache.size(), 2u);
    // Out of the account: dropped.
    EXPECT_EQ(cache.run(src, src.ids(), test, t0 + 2s), (std::vector<Proc>{{1, 1}}));
    EXPECT_EQ(cache.size(), 1u);
}

// A copy of a system program under a name of the test's choosing.
fs::path copy_program(const TempDir& dir, const char* from, const std::string& name) {
    const auto to = dir / name;
    fs::copy_file(from, to);
    fs::permissions(to, fs::perms::owner_all);
    return to;
}

std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

class RunningProcesses : public ::testing::Test {
protected:
    Child start(Command cmd) {
        auto c = spawn(cmd);
        EXPECT_TRUE(c) << c.error().message();
        pids_.push_back(static_cast<pid_t>(c->pid()));
        return std::move(*c);
    }
    void TearDown() override {
        for (pid_t p : pids_) end_process_tree(static_cast<std::uint32_t>(p), true);
    }
    // Lets new processes exec and the finders' account set (reused briefly)
    // take them in.
    static void settle() { std::this_thread::sleep_for(kAccountSetReuse + 50ms); }

    TempDir dir_;
    std::vector<pid_t> pids_;
};

TEST_F(RunningProcesses, FindsARenamedProgramByNameAndStartTime) {
    const auto before = unix_now();
    // Longer than the kernel keeps of a name, and one with an upper-case .EXE.
    // Names hold this test's id, as other test programs may run the same.
    const std::string tag = std::to_string(::getpid());
    const std::string long_name = "strell-renamed-sleep-" + tag;
    Child a = start(Command(copy_program(dir_, "/bin/sleep", long_name), {"30"}));
    Child b = start(Command(copy_program(dir_, "/bin/sleep", "StrellProbe" + tag + ".EXE"), {"30"}));
    settle();

    auto facts = find_process(a.pid());
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->name, long_name);
    EXPECT_GE(facts->started + 1, before);
    EXPECT_LE(facts->started, unix_now());
    EXPECT_EQ(find_known_process(a.pid()), facts);

    EXPECT_EQ(find_process_ids({long_name}), (std::vector<Proc>{{a.pid(), facts->started}}));
    auto probe = find_process_ids({"strellprobe" + tag, "no-such-app"});
    ASSERT_EQ(probe.size(), 1u);
    EXPECT_EQ(probe[0].pid, b.pid());
    EXPECT_EQ(probe[0].started, find_process(b.pid())->started);
    EXPECT_TRUE(find_process_ids({}).empty());

    EXPECT_EQ(process_command_line(a.pid()), (std::vector<std::string>{(dir_ / long_name).string(), "30"}));

    // Once ended, even before it is collected, it is gone.
    ::kill(static_cast<pid_t>(a.pid()), SIGKILL);
    ASSERT_TRUE(gone_within(static_cast<pid_t>(a.pid()), 2s));
    EXPECT_FALSE(find_process(a.pid()));
    EXPECT_FALSE(process_command_line(a.pid()));
    EXPECT_TRUE(find_process_ids({long_name}).empty());
    ASSERT_TRUE(a.wait());
}

TEST_F(RunningProcesses, AppFinderLeavesOutTheExcludedArgument) {
    const std::string name = "strell-fake-codex-" + std::to_string(::getpid());
    const auto shell = copy_program(dir_, "/bin/sh", name);
    // The shell stays (the trailing ":" keeps it from exec'ing sleep); its
    // last argument becomes $0.
    Child excluded = start(Command(shell, {"-c", "sleep 30; :", "app-server"}));
    Child kept = start(Command(shell, {"-c", "sleep 30; :", "App-Server"}));
    settle();
    auto found = find_app_processes({"codex", name}, "app-server");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].pid, kept.pid());
}

TEST_F(RunningProcesses, OwnAccountSetHoldsThisProcessAndIsReusedBriefly) {
    const auto self = static_cast<std::uint32_t>(::getpid());
    EXPECT_TRUE(list_own_account_processes().count(self));

    std::this_thread::sleep_for(kAccountSetReuse);  // whatever an earlier test left has aged out
    const auto asked = std::chrono::steady_clock::now();
    const auto first = own_account_process_ids();
    EXPECT_TRUE(first.count(self));
    Child late = start(Command("sleep", {"30"}));
    const bool reused = std::chrono::steady_clock::now() - asked < kAccountSetReuse;
    const bool seen = own_account_process_ids().count(late.pid()) > 0;
    // (A machine too slow to ask again within the interval can't show this.)
    if (reused) {
        EXPECT_FALSE(seen);
    }
    std::this_thread::sleep_for(kAccountSetReuse + 50ms);
    EXPECT_TRUE(own_account_process_ids().count(late.pid()));
}

}  // namespace
}  // namespace strell_core::platform
