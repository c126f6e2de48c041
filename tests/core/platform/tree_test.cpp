/*
 * Builds small process trees out of shell scripts and checks that kill_process_tree ends them and
 * leaves the ChildSlot empty. The script writes the pids of its descendants to one file and then a
 * ready mark to another, so the test knows the tree is complete before it kills it. The kill is a
 * coroutine, so a helper drives it on an io_context of its own and reports whether it finished.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "core/platform/process_tree.hpp"
#include "core/runtime/spawn.hpp"
#include "tests/core/platform/proc_fixture.hpp"

namespace strell_core::platform {
namespace {

using namespace testing;
namespace asio = boost::asio;

// Runs kill_process_tree on a fresh io_context; false when it didn't finish.
bool kill_on_runtime(ChildSlot& slot) {
    asio::io_context io;
    bool done = false;
    // The coroutine reaches slot and done through this closure, so the closure is a named local
    // that is still there while run_for resumes the coroutine.
    auto kill = [&]() -> asio::awaitable<void> {
        co_await kill_process_tree(slot);
        done = true;
    };
    strell_core::runtime::spawn(io.get_executor(), "process tree kill", kill());
    // run_for returns as soon as no work is left, so the ten seconds are spent only when the kill
    // hangs.
    io.run_for(std::chrono::seconds(10));
    return done;
}

std::vector<pid_t> pids_in(const std::string& text) {
    std::vector<pid_t> out;
    std::istringstream in(text);
    long v;
    while (in >> v) out.push_back(static_cast<pid_t>(v));
    return out;
}

TEST(KillProcessTree, EndsTheChildAndEveryProcessBelowIt) {
    for (ProcessGroup group : {ProcessGroup::Own, ProcessGroup::Inherit}) {
        TempDir dir;
        const auto list = dir / "pids";
        const auto done = dir / "ready";
        const std::string q = "'" + list.string() + "'";
        // A grandchild, one that left for a session of its own, and a
        // great-grandchild below a shell.
        auto script = write_script(dir / "tree.sh",
                                   "sleep 30 & echo $! >> " + q + "\n"
                                   "setsid sleep 30 & echo $! >> " + q + "\n"
                                   "sh -c 'sleep 30 & echo $! >> " + list.string() + "; wait' &\n"
                                   "while [ $(wc -l < " + q + ") -lt 3 ]; do sleep 0.01; done\n"
                                   "echo ok > '" + done.string() + "'\n"
                                   "wait\n");
        Command cmd(script);
        cmd.group = group;
        auto child = spawn(cmd);
        ASSERT_TRUE(child);
        const auto root = static_cast<pid_t>(child->pid());
        ChildSlot slot(std::move(*child));
        // The script writes the ready mark only after the list has three lines. Reading the list
        // earlier could give fewer pids than were started.
        ASSERT_TRUE(wait_for_line(done));
        const auto below = pids_in(read_text(list));
        ASSERT_EQ(below.size(), 3u);
        for (pid_t p : below) ASSERT_TRUE(alive(p));

        ASSERT_TRUE(kill_on_runtime(slot));
        EXPECT_FALSE(slot);
        EXPECT_FALSE(alive(root));  // collected, not left as a zombie
        // These are not direct children of the test, so it allows each of them two seconds to
        // disappear instead of expecting it at once.
        for (pid_t p : below) {
            EXPECT_TRUE(gone_within(p, 2s)) << p;
            reap_quietly(p);
        }
    }
}

TEST(KillProcessTree, EmptySlotAndEndedChild) {
    ChildSlot empty;
    EXPECT_TRUE(kill_on_runtime(empty));
    EXPECT_FALSE(empty);

    auto ended = spawn(Command("true"));
    ASSERT_TRUE(ended);
    const auto pid = static_cast<pid_t>(ended->pid());
    // Waiting here means the kill meets a child that has already ended, which leaves only its exit
    // status to collect.
    ASSERT_TRUE(gone_within(pid, 2s));
    ChildSlot slot(std::move(*ended));
    EXPECT_TRUE(kill_on_runtime(slot));
    EXPECT_FALSE(slot);
    // Collected: no zombie remains under this process.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}

}  // namespace
}  // namespace strell_core::platform
