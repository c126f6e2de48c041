// The agent's life as the supervised child lives it: its start-up on a data
// root, requests over the pipe, and the orderly end on a signal or request.

#include "tests/integration/agent_harness.hpp"
#include "tests/support/connect_lock_hold.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/listening_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <thread>

#include "core/connect/journal.hpp"
#include "core/connect/several_files.hpp"
#include "core/daemon/api/status_cell.hpp"
#include "core/json/node.hpp"
#include "core/settings/paths.hpp"
#include "core/state/desired.hpp"
#include "core/state/session.hpp"

using strell_test_support::hold_connect_lock;

namespace {

using namespace agent_harness;
namespace state = strell_core::state;

class AgentLife : public AgentRun {
protected:
    fs::path out = dir / "agent.out";

    platform::Child start_agent() { return start({"--root", root.string(), "run"}, out, /*supervised=*/true); }
};

TEST_F(AgentLife, StartsOnItsRootAndAnswersOverThePipe) {
    state::DesiredState desired;
    state::LanguageModel lm;
    lm.pipeline_id = "chat";
    lm.model_name = "chat.gguf";
    desired.pipelines.push_back(state::PipelineEntry{lm});
    ASSERT_TRUE(state::save_desired_state(desired, root));
    fs::remove(root / "state" / "desired.json.previous");

    agent = start_agent();
    auto status = wait_for_status(kAgentStart);
    ASSERT_TRUE(status) << slurp(out);
    EXPECT_NE(status->find("\"phase\":\"needs_setup\""), std::string::npos) << *status;

    for (const char* folder : {"state", "models", "logs", "previous"}) EXPECT_TRUE(fs::is_directory(root / folder));
    EXPECT_TRUE(fs::exists(root / "state" / "running"));
    // Saved back at start: the earlier file is kept beside it.
    EXPECT_TRUE(fs::exists(root / "state" / "desired.json.previous"));
    // The pipe answers from the first moment; the file follows the loop's first publication.
    for (int i = 0; i < 250 && !fs::exists(root / "state" / "status.json"); ++i) std::this_thread::sleep_for(20ms);
    const std::string written = slurp(root / "state" / "status.json");
    EXPECT_NE(written.find("\"phase\": \"needs_setup\""), std::string::npos) << written;
    EXPECT_NE(written.find("\"edition\": \"headless\""), std::string::npos) << written;
    const std::string log = agent_log();
    EXPECT_NE(log.find("tarnwick daemon starting"), std::string::npos) << log;
    EXPECT_NE(log.find("version=\"" + std::string(strell_core::daemon::agent_version()) + "\""), std::string::npos)
        << log;
    EXPECT_NE(log.find("channel=\"prod\""), std::string::npos) << log;
    EXPECT_NE(log.find("not onboarded; run: tarnwick register --registration-key <key>"), std::string::npos) << log;

    // Settings are stored and shown; a refused one says why.
    auto stored = ask(socket(), R"({"SetModelSettings":{"pipeline_id":"chat","settings":{"context":8192}}})" "\n");
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, "\"Ok\"\n");
    EXPECT_NE(slurp(root / "state" / "model-settings.json").find("8192"), std::string::npos);
    auto shown = ask(socket(), "\"Status\"\n");
    ASSERT_TRUE(shown);
    EXPECT_NE(shown->find("\"settings\":{\"context\":8192}"), std::string::npos) << *shown;
    auto refused = ask(socket(), R"({"SetModelSettings":{"pipeline_id":"chat","settings":{"context":512}}})" "\n");
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, "{\"Err\":\"context size 512 is outside 1K to 1024K\"}\n");

    // Reload takes in the session that set-up wrote.
    state::Session session;
    session.identity = {"dev-42", "key", "https://control.example", std::string("Desk"), std::nullopt};
    session.transport.kind = "zenoh";
    ASSERT_TRUE(state::save_session(strell_core::paths::session_file(root), session));
    EXPECT_EQ(ask(socket(), "\"Reload\"\n"), std::optional<std::string>("\"Ok\"\n"));
    std::optional<std::string> after;
    for (int i = 0; i < 100; ++i) {
        after = ask(socket(), "\"Status\"\n");
        if (after && after->find("\"device_id\":\"dev-42\"") != std::string::npos) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(after);
    EXPECT_NE(after->find("\"device\":{\"device_id\":\"dev-42\",\"name\":\"Desk\"}"), std::string::npos) << *after;

    // Shutdown ends the run in order.
    EXPECT_EQ(ask(socket(), "\"Shutdown\"\n"), std::optional<std::string>("\"Ok\"\n"));
    EXPECT_EQ(wait_exit(*agent, 10s), std::optional<int>(0)) << slurp(out);
    agent.reset();
    EXPECT_FALSE(fs::exists(root / "state" / "running"));
}

// Whole-file writes a killed run cut short leave their temporary files
// behind; the next start removes those whose writer is gone and leaves the
// rest: another live process's write, and files it didn't write.
TEST_F(AgentLife, TheStartRemovesTemporaryFilesAKilledRunLeft) {
    const std::string gone = "4294967295";  // above any process id in use
    const std::string alive = std::to_string(::getpid());
    const fs::path stale[] = {root / "state" / ("status.json." + gone + ".7.tmp"),
                              root / "engines" / "llm" / ("swap_config.json." + gone + ".0.tmp")};
    const fs::path kept[] = {root / "state" / ("desired.json." + alive + ".3.tmp"), root / "state" / "notes.tmp",
                             root / "state" / ("notes." + gone + ".tmp"), root / "models" / "m.gguf"};
    auto leave = [](const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "half";
    };
    for (const fs::path& p : stale) leave(p);
    for (const fs::path& p : kept) leave(p);
    agent = start_agent();
    ASSERT_TRUE(wait_for_status(kAgentStart)) << slurp(out);
    for (const fs::path& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
    for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_NE(agent_log().find("removed temporary files an earlier run left"), std::string::npos) << agent_log();
}

// The settings Control sent with the registration apply once: at the start
// after set-up wrote them, or on the Reload that set-up sends.
TEST_F(AgentLife, SettingsSentAtRegistrationApplyOnceAtStartAndOnReload) {
    const fs::path session_file = strell_core::paths::session_file(root);
    state::Session session;
    session.identity = {"dev-42", "key", "https://control.example", std::string("Desk"), std::nullopt};
    session.transport.kind = "zenoh";
    session.first_config = *strell_core::json::parse_value(R"({"schema_version":3,"telemetry":{"interval_seconds":45}})");
    ASSERT_TRUE(state::save_session(session_file, session));

    agent = start_agent();
    ASSERT_TRUE(wait_for_status(kAgentStart)) << slurp(out);
    auto desired = state::read_desired_state(root);
    ASSERT_TRUE(desired);
    EXPECT_EQ(desired->telemetry_interval_secs, std::optional<std::uint64_t>(45));
    EXPECT_NE(agent_log().find("settings sent at registration applied"), std::string::npos) << agent_log();
    auto saved = state::load_session(root);
    ASSERT_TRUE(saved && *saved);
    EXPECT_FALSE((*saved)->first_config);

    session.first_config = *strell_core::json::parse_value(R"({"peer_serving":{"enabled":true}})");
    ASSERT_TRUE(state::save_session(session_file, session));
    EXPECT_EQ(ask(socket(), "\"Reload\"\n"), std::optional<std::string>("\"Ok\"\n"));
    for (int i = 0; i < 250; ++i) {
        desired = state::read_desired_state(root);
        saved = state::load_session(root);
        if (desired && desired->peer_serving_enabled && saved && *saved && !(*saved)->first_config) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(desired);
    EXPECT_TRUE(desired->peer_serving_enabled);
    // The interval, which these settings don't name, stays.
    EXPECT_EQ(desired->telemetry_interval_secs, std::optional<std::uint64_t>(45));
    ASSERT_TRUE(saved && *saved);
    EXPECT_FALSE((*saved)->first_config);
}

TEST_F(AgentLife, EachSignalEndsTheRunInOrder) {
    struct Case {
        int signal;
        const char* line;
    } cases[] = {{SIGINT, "interrupt received; shutting down"},
                 {SIGTERM, "terminate received; shutting down"},
                 {SIGHUP, "hangup received; shutting down"}};
    // Each wait of the shutdown that runs out says so: an end in order is
    // one where none had to.
    const char* ran_out[] = {"engines did not stop in time", "control session not closed in time",
                             "control pipe connections still open at the end"};
    for (const auto& c : cases) {
        agent = start_agent();
        ASSERT_TRUE(wait_for_status(kAgentStart)) << slurp(out);
        const std::size_t logged_before = agent_log().size();
        ::kill(static_cast<pid_t>(agent->pid()), c.signal);
        EXPECT_EQ(wait_exit(*agent, kAgentStart), std::optional<int>(0)) << c.line << "\n" << slurp(out);
        agent.reset();
        const std::string run_end = agent_log().substr(logged_before);
        EXPECT_NE(run_end.find(c.line), std::string::npos) << c.line;
        for (const char* warning : ran_out) EXPECT_EQ(run_end.find(warning), std::string::npos) << c.line << "\n" << run_end;
        EXPECT_FALSE(fs::exists(root / "state" / "running")) << c.line;
    }
}

TEST_F(AgentLife, PutsBackAChangeCutShortBeforeItStarts) {
    namespace connect = strell_core::connect;
    const fs::path connect_dir = strell_core::paths::connect_state_dir(root);
    const fs::path toml = dir / "home/.codex/config.toml";
    const fs::path catalogue = dir / "home/.codex/tarnwick-models.json";
    const std::string original = "# mine\nmodel = \"o\"\n";
    strell_test_support::write_text(toml, original);
    {
        const std::vector<fs::path> files = {toml, catalogue};
        auto change =
            connect::prepare_several_files(hold_connect_lock(connect_dir), connect_dir, "codex", "codex", files);
        ASSERT_TRUE(change);
        const std::vector<connect::ConfigEdit> edits = {{{"model"}, boost::json::value("served")}};
        ASSERT_TRUE(
            connect::write_config_journalled(hold_connect_lock(connect_dir), connect_dir, {"codex", toml, edits}));
    }  // the process "ends" here: neither committed nor undone
    ASSERT_NE(slurp(toml), original);

    agent = start_agent();
    ASSERT_TRUE(wait_for_status(kAgentStart)) << slurp(out);
    EXPECT_EQ(slurp(toml), original);
    EXPECT_FALSE(fs::exists(connect_dir / "codex.change"));
    EXPECT_FALSE(fs::exists(connect::record_file_path(connect_dir, "codex", toml)));
    const std::string log = agent_log();
    const auto undone = log.find("a change to several files cut short was undone");
    ASSERT_NE(undone, std::string::npos) << log;
    EXPECT_LT(undone, log.find("tarnwick daemon starting")) << log;
}

TEST_F(AgentLife, TestCrashMarkerFailsTheStart) {
    fs::create_directories(root / "state");
    std::ofstream(root / "state" / "test-crash") << strell_core::daemon::agent_version() << "\n";
    agent = start_agent();
    EXPECT_EQ(wait_exit(*agent, 20s), std::optional<int>(1));
    agent.reset();
    EXPECT_NE(slurp(out).find("error: test-crash marker"), std::string::npos) << slurp(out);
    EXPECT_FALSE(fs::exists(root / "state" / "running"));
    // Standard error may lead nowhere: the log and the status file say why.
    EXPECT_NE(agent_log().find("agent didn't start error=\"test-crash marker\""), std::string::npos) << agent_log();
    EXPECT_NE(slurp(root / "state" / "status.json").find("\"agent didn't start: test-crash marker\""),
              std::string::npos);
}

// A supervisor waiting to restart an agent that keeps failing hears no
// request; `service stop` ends it, found from its note in the state folder.
TEST_F(AgentLife, ServiceStopEndsASupervisorWaitingToRestartTheAgent) {
    fs::create_directories(root / "state");
    std::ofstream(root / "state" / "test-crash") << strell_core::daemon::agent_version() << "\n";
    platform::Child supervisor = start({"--root", root.string(), "run"}, out, /*supervised=*/false);
    ASSERT_TRUE(strell_test_support::eventually(
        [&] { return agent_log().find("agent exited unexpectedly; restarting it") != std::string::npos; }, kAgentStart))
        << agent_log();
    EXPECT_TRUE(fs::exists(root / "state" / "supervisor.pid"));

    const Ran stopped = run_to_end(console_command(root, {"service", "stop"}));
    EXPECT_EQ(stopped.code, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "stopped the agent's supervisor (pid " + std::to_string(supervisor.pid()) + ")\n");
    EXPECT_EQ(wait_exit(supervisor, 60s), std::optional<int>(0)) << agent_log();
    EXPECT_FALSE(fs::exists(root / "state" / "supervisor.pid"));
}

// Without its lock the agent has no single-instance guard, without its socket
// no pipe: either ends the start with an error instead of a deaf agent.
TEST_F(AgentLife, APipeThatCantBeClaimedFailsTheStart) {
    const struct Case {
        fs::path in_the_way;
        const char* says;
    } cases[] = {{runtime_dir / "com.tarnwick.strell.lock", "error: the control pipe's lock"},
                 {runtime_dir / "com.tarnwick.strell.sock", "error: the control pipe's socket"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in_the_way.filename().string());
        fs::create_directories(c.in_the_way / "folder");  // a folder where the file must go
        fs::remove(out);
        agent = start_agent();
        EXPECT_EQ(wait_exit(*agent, 20s), std::optional<int>(1)) << slurp(out);
        agent.reset();
        EXPECT_NE(slurp(out).find(c.says), std::string::npos) << slurp(out);
        EXPECT_NE(agent_log().find("control socket failed"), std::string::npos);
        EXPECT_FALSE(fs::exists(root / "state" / "running"));
        fs::remove_all(c.in_the_way);
    }
}

}  // namespace

// An agent stopped in its tracks (SIGSTOP, as a stuck process is) no longer
// answers its supervisor's looks: it is ended and started again, and the log
// says why.
TEST_F(AgentLife, AHungAgentIsEndedAndStartedAgainByItsSupervisor) {
    extra_env = {{"TARNWICK_TEST_TIMINGS",
                  "liveness_interval=200,ping_limit=500,restart_delay=50,first_answer_limit=10000"}};
    agent = start({"--root", root.string(), "run"}, out, /*supervised=*/false);
    ASSERT_TRUE(wait_for_status(kAgentStart)) << slurp(out);
    // Its main loop answers (the pipe answers Status before the loop runs).
    ASSERT_TRUE(strell_test_support::eventually([&] { return ask(socket(), "\"Ping\"\n") == "\"Ok\"\n"; }, kAgentStart));
    const auto hung = child_of(static_cast<pid_t>(agent->pid()));
    ASSERT_TRUE(hung);
    ::kill(*hung, SIGSTOP);
    ASSERT_TRUE(strell_test_support::eventually(
        [&] {
            const auto now = child_of(static_cast<pid_t>(agent->pid()));
            return now && *now != *hung && ask(socket(), "\"Status\"\n");
        },
        kAgentStart))
        << agent_log();
    EXPECT_TRUE(log_shows("agent stopped answering; restarting it misses=")) << agent_log();
    EXPECT_NE(::kill(*hung, 0), 0);
}

// An agent that runs and doesn't answer is said to be so: the status shows
// its last known state as the state of an agent that doesn't answer, and a
// start beside it says why it started nothing.
TEST_F(AgentLife, AnAgentThatDoesntAnswerIsSaidToAndNothingStartsBesideIt) {
    agent = start_agent();
    ASSERT_TRUE(wait_for_status(kAgentStart)) << slurp(out);
    const auto pid = std::to_string(agent->pid());
    const std::string condition =
        "the agent (pid " + pid + ") runs but doesn't answer; its supervisor starts it again, or `tarnwick service stop` ends it";

    // The login entry is there (as `service install` leaves it).
    fs::create_directories(root.parent_path() / "config" / "autostart");
    std::ofstream(root.parent_path() / "config" / "autostart" / "com.tarnwick.strell.desktop") << "[Desktop Entry]\n";
    // Running and answering: a start does nothing, and says so.
    const Ran started = run_to_end(console_command(root, {"service", "start"}));
    EXPECT_EQ(started.code, 0) << started.err;
    EXPECT_EQ(started.out, "Tarnwick Strell is already running; nothing was started\n");

    ::kill(static_cast<pid_t>(agent->pid()), SIGSTOP);
    const Ran shown = run_to_end(console_command(root, {"status"}));
    EXPECT_EQ(shown.code, 0) << shown.err;
    EXPECT_NE(shown.out.find("(not answering)\n"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find(condition), std::string::npos) << shown.out;
    EXPECT_EQ(shown.out.find("(not running)"), std::string::npos) << shown.out;

    const Ran refused = run_to_end(console_command(root, {"service", "start"}));
    EXPECT_EQ(refused.code, 1);
    // After the line that says what it waits for, as every wait of a command does.
    const std::string why = "error: the agent (pid " + pid +
                            ") runs but doesn't answer, so nothing was started; its supervisor starts it again, or "
                            "`tarnwick service stop` ends it\n";
    EXPECT_TRUE(refused.err.ends_with(why)) << refused.err;
    ::kill(static_cast<pid_t>(agent->pid()), SIGCONT);
}

// The supervisor ended alone (kill -9): its agent runs on without anything
// to start it again, notices, says so in its log and its status.
TEST_F(AgentLife, AnAgentWhoseSupervisorWasKilledSaysSo) {
    agent = start({"--root", root.string(), "run"}, out, /*supervised=*/false);
    ASSERT_TRUE(wait_for_status(kAgentStart)) << slurp(out);
    const auto orphan = child_of(static_cast<pid_t>(agent->pid()));
    ASSERT_TRUE(orphan);
    ::kill(static_cast<pid_t>(agent->pid()), SIGKILL);
    (void)agent->wait();
    agent.reset();
    const std::string said = "the agent's supervisor has ended; nothing starts the agent again if it stops";
    const bool noticed = strell_test_support::eventually([&] { return agent_log().find(said) != std::string::npos; }, 30s);
    const Ran shown = run_to_end(console_command(root, {"status"}));
    ::kill(*orphan, SIGTERM);
    ASSERT_TRUE(noticed) << agent_log();
    EXPECT_NE(shown.out.find("the agent's supervisor has ended, so nothing starts the agent again if it stops"),
              std::string::npos)
        << shown.out;
    EXPECT_TRUE(strell_test_support::eventually([&] { return ended(*orphan); }, kAgentStart));
}

// An X display that is named and never answers holds each look at it for
// the look's whole limit: the supervisor and its child look once each as
// they start, and pass what they saw along.
TEST_F(AgentLife, AStartLooksAtASilentDisplayOncePerProcess) {
    // An X server of its own number in the abstract namespace, which takes
    // connections and never says a word.
    const std::string number = std::to_string(10000 + ::getpid() % 90000);
    const std::string name = "/tmp/.X11-unix/X" + number;
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::memcpy(at.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&at), length), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener, 8), 0);
    std::atomic<bool> done{false};
    std::atomic<int> looks{0};
    std::thread server([&] {
        std::vector<int> held;
        while (!done) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            held.push_back(::accept(listener, nullptr, nullptr));
            ++looks;
        }
        for (const int fd : held) ::close(fd);
    });
    extra_env = {{"DISPLAY", ":" + number}};
    agent = start({"--root", root.string(), "run"}, out, /*supervised=*/false);
    const bool up = wait_for_status(kAgentStart).has_value();
    const int seen = looks;
    done = true;
    server.join();
    ::close(listener);
    ASSERT_TRUE(up) << slurp(out);
    EXPECT_EQ(seen, 2) << agent_log();
    EXPECT_TRUE(log_shows("no display to show the desktop on; the agent runs without it")) << agent_log();
}

// A log-out takes the display away, and the desktop with the agent inside
// ends with it: its supervisor, which outlives the session, ends too instead
// of starting the agent again without a desktop that the next login's entry
// would then find in its way. (A stand-in display that turns every client
// away, so that the agent runs without its desktop while it is there.)
TEST_F(AgentLife, TheSupervisorEndsWithTheSessionWhoseDisplayWentAway) {
    const fs::path display = dir / "wayland-test";
    strell_test_support::ListeningSocket session(display, /*turn_away=*/true);
    ASSERT_TRUE(session.listening());
    extra_env = {{"WAYLAND_DISPLAY", display.string()}, {"TARNWICK_TEST_TIMINGS", "restart_delay=50"}};
    agent = start({"--root", root.string(), "run"}, out, /*supervised=*/false);
    const bool up = wait_for_status(kAgentStart).has_value();
    const auto child = child_of(static_cast<pid_t>(agent->pid()));
    // The session ends: its display goes, and the desktop with it.
    session.close();
    fs::remove(display);
    ASSERT_TRUE(up) << slurp(out);
    ASSERT_TRUE(child);
    ::kill(*child, SIGKILL);
    EXPECT_EQ(wait_exit(*agent, kAgentStart), 0) << agent_log();
    agent.reset();
    EXPECT_TRUE(log_shows("the session's display has gone; the agent ends with the session")) << agent_log();
    EXPECT_EQ(agent_log().find("agent exited unexpectedly; restarting it"), std::string::npos) << agent_log();
}
