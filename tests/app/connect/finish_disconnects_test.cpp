// `finish-disconnects` in this process: one at a time per data root, the wait
// for the quitting agent, a round at each app's pace until the waiting
// disconnects are done, an agent that answers taking over, and a data root
// that is gone or going left as it is.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <mutex>

#include "app/connect/finish_disconnects.hpp"
#include "app/uninstall/removal.hpp"
#include "core/connect/pending.hpp"
#include "core/platform/process.hpp"
#include "tests/app/connect/connect_fixture.hpp"
#include "tests/support/flock_holder.hpp"

namespace connect_test {
namespace {

using namespace std::chrono_literals;
using namespace tarnwick::main;
using strell_test_support::AgentStandIn;
using strell_test_support::read_text;
using strell_test_support::write_text;

class FinishDisconnects : public ConnectCommands {
protected:
    FinishDisconnects() {
        // A pause asked for is noted and lasts a moment; `on_pause` may change
        // the world between rounds.
        settings.finish_disconnects.pause = [this](std::chrono::seconds s) {
            const std::lock_guard lock(mutex);
            pauses.push_back(s);
            if (on_pause) on_pause(pauses.size());
            return std::chrono::nanoseconds(1ms);
        };
    }
    Ran finish(std::optional<std::uint32_t> after = std::nullopt) { return run(command::FinishDisconnects{after}); }
    // A disconnect waiting for no app: the first round carries it out.
    void opencode_waits_to_disconnect() {
        connect_now("opencode");
        ASSERT_TRUE(cn::save_waiting_change(connect_dir, cn::new_waiting_change("opencode", sc::state::PendingDisconnect{})));
    }

    std::mutex mutex;
    std::vector<std::chrono::seconds> pauses;
    std::function<void(std::size_t)> on_pause;
    fs::path lock_file = connect_dir / "finish-disconnects.lock";
};

TEST_F(FinishDisconnects, NothingWaitingIsOneRoundAndTheLockFileStaysUnwritten) {
    fs::create_directories(connect_dir);
    const Ran ran = finish();
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out + ran.err, "");
    EXPECT_TRUE(pauses.empty());
    ASSERT_TRUE(fs::exists(lock_file));
    EXPECT_EQ(fs::file_size(lock_file), 0u);

    // Its text is never written over, and never cut.
    write_text(lock_file, "x");
    opencode_waits_to_disconnect();
    EXPECT_EQ(finish().code, 0);
    EXPECT_EQ(read_text(opencode_file), kUsersOpenCodeConfig);
    EXPECT_TRUE(cn::load_pending_changes(connect_dir).empty());
    EXPECT_EQ(read_text(lock_file), "x");
}

TEST_F(FinishDisconnects, ASecondOneEndsAtOnceAndLeavesTheWorkToTheFirst) {
    opencode_waits_to_disconnect();
    for (const char* program : {"flock", "sh", "sleep", "touch"})
        fs::create_symlink(fs::path("/usr/bin") / program, h.bin / program);
    strell_test_support::FlockHolder first(lock_file, h.tmp / "held");
    const Ran ran = finish();
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out + ran.err, "");
    EXPECT_EQ(cn::load_pending_changes(connect_dir).size(), 1u);
    EXPECT_NE(read_text(opencode_file), kUsersOpenCodeConfig);
}

TEST_F(FinishDisconnects, AnEndedProcessIsntWaitedForAndAnAnsweringAgentTakesOver) {
    opencode_waits_to_disconnect();
    const std::string connected = read_text(opencode_file);
    auto child = sc::platform::spawn(sc::platform::Command("/bin/true", {}));
    ASSERT_TRUE(child);
    const auto pid = static_cast<std::uint32_t>(child->pid());
    (void)child->wait();
    settings.finish_disconnects.after_limit = 3'600'000ms;

    {
        AgentStandIn agent(AgentStandIn::always(ipc::reply::Err{"shutting down"}));
        const Ran ran = finish(pid);
        EXPECT_EQ(ran.code, 0) << ran.err;
        EXPECT_EQ(agent.requests().size(), 1u);
        EXPECT_EQ(read_text(opencode_file), connected);
        EXPECT_EQ(cn::load_pending_changes(connect_dir).size(), 1u);
    }
    const Ran ran = finish(pid);
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(read_text(opencode_file), kUsersOpenCodeConfig);
}

TEST_F(FinishDisconnects, EachWaitingDisconnectIsLookedAtAgainAtItsAppsPace) {
    // Claude Code with an open session: looked at again after 15 s.
    connect_now("claude");
    h.claude_lists(h.one_session());
    auto report = cn::disconnect_each_from_cli(*cn::integration_for_tool("claude"), connect_dir, std::nullopt, false);
    ASSERT_TRUE(report) << report.error().to_string();
    ASSERT_EQ(cn::load_pending_changes(connect_dir).size(), 1u);
    on_pause = [&](std::size_t n) {
        if (n == 2) h.claude_lists("[]");
    };
    Ran ran = finish();
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(pauses, (std::vector<std::chrono::seconds>{15s, 15s}));
    EXPECT_EQ(read_text(h.settings), strell_test_support::kUsersClaudeSettings);
    EXPECT_TRUE(cn::load_pending_changes(connect_dir).empty());

    // Codex, whose file can't go back until its folder is one again: 5 s.
    connect_now("codex");
    const std::string connected = read_text(codex_file);
    ASSERT_TRUE(cn::save_waiting_change(connect_dir, cn::new_waiting_change("codex", sc::state::PendingDisconnect{})));
    const fs::path codex_dir = codex_file.parent_path();
    fs::remove_all(codex_dir);
    write_text(codex_dir, "in the folder's place");
    pauses.clear();
    on_pause = [&](std::size_t) {
        fs::remove(codex_dir);
        write_text(codex_file, connected);
    };
    ran = finish();
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(pauses, std::vector<std::chrono::seconds>{5s});
    EXPECT_EQ(read_text(codex_file), strell_test_support::kUsersCodexConfig);
}

TEST_F(FinishDisconnects, ARootThatIsGoneOrGoingIsLeftAlone) {
    // Nothing is made where nothing is.
    EXPECT_EQ(finish().code, 0);
    EXPECT_FALSE(fs::exists(h.data_root));
    fs::create_directories(h.data_root / "state");
    EXPECT_EQ(finish().code, 0);
    EXPECT_FALSE(fs::exists(connect_dir));

    // While the root is being removed, its waiting changes stay as they are.
    opencode_waits_to_disconnect();
    const fs::path mark = tarnwick::uninstall::removal_mark_path(h.data_root);
    write_text(mark, "{\"pid\":1,\"started\":null}");
    const Ran ran = finish();
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(cn::load_pending_changes(connect_dir).size(), 1u);
    EXPECT_FALSE(fs::exists(lock_file));

    // The mark (or the folder going) is looked for before every round too.
    fs::remove(mark);
    connect_now("claude");
    h.claude_lists(h.one_session());
    ASSERT_TRUE(cn::disconnect_each_from_cli(*cn::integration_for_tool("claude"), connect_dir, std::nullopt, false));
    on_pause = [&](std::size_t) { write_text(mark, "{\"pid\":1,\"started\":null}"); };
    EXPECT_EQ(finish().code, 0);
    EXPECT_EQ(pauses.size(), 1u);
}

TEST_F(FinishDisconnects, ARoundThatFailsEndsWithItsError) {
    opencode_waits_to_disconnect();
    fs::remove(connect_dir / "connect.lock");
    fs::create_directories(connect_dir / "connect.lock" / "x");
    const Ran ran = finish();
    EXPECT_EQ(ran.code, 1);
    EXPECT_TRUE(ran.err.starts_with("error: io: ")) << ran.err;
    EXPECT_EQ(cn::load_pending_changes(connect_dir).size(), 1u);
}

}  // namespace
}  // namespace connect_test
