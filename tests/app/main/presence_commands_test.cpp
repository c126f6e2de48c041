// reset and uninstall in this process, against a fake Control and, where an
// agent is to be stopped, a stand-in on the pipe: what each leaves of the
// data root, what it asks Control, and what it says.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <sstream>

#include "app/main/installed.hpp"
#include "app/main/run_command.hpp"
#include "core/connect/change.hpp"
#include "core/connect/codex_integration.hpp"
#include "core/connect/listing.hpp"
#include "core/connect/paused.hpp"
#include "core/connect/pending.hpp"
#include "core/settings/paths.hpp"
#include "core/platform/service.hpp"
#include "core/runtime/runtime.hpp"
#include "core/state/desired.hpp"
#include "tests/app/main/runner_fixture.hpp"
#include "tests/support/agent_stand_in.hpp"
#include "tests/support/codex_stand_in.hpp"
#include "tests/support/connect_lock_hold.hpp"
#include "tests/support/fake_control.hpp"
#include "tests/support/http_stand_in.hpp"
#include "tests/support/scoped_env.hpp"

using strell_test_support::hold_connect_lock;

namespace {

namespace fs = std::filesystem;
namespace ipc = strell_core::daemon::ipc;
namespace paths = strell_core::paths;
using namespace std::chrono_literals;
using namespace tarnwick::main;
using strell_test_support::HttpStandIn;
using strell_test_support::read_text;
using strell_test_support::ScopedEnv;
using strell_test_support::StandInReply;
using strell_test_support::StandInRequest;
using strell_test_support::TempDir;
using strell_test_support::write_text;

using runner_test::Ran;

// Each test runs the real command in this process against its own temporary folder. The member
// order matters: dir comes first because root and the environment values are built from it, and
// the environment has to point inside it before a command looks up the home, config, data or pipe
// folder. The root is a subfolder, so uninstall can delete it whole while its neighbours stay
// there to be checked.
class PresenceCommands : public ::testing::Test {
protected:
    TempDir dir{"presence"};
    fs::path root = dir / "root";
    HttpStandIn control;
    ScopedEnv runtime_dir{"XDG_RUNTIME_DIR", (dir / "run").string()};
    ScopedEnv home{"HOME", (dir / "home").string()};
    ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
    ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    ScopedEnv no_dev_marker{"TARNWICK_DEV_INVOCATION", std::nullopt};
    RunnerSettings settings;
    strell_core::runtime::Runtime rt{{.worker_threads = 2, .blocking = {}}};
    // How Control answers the deregistration, and whether the root was still
    // there when it was asked.
    std::atomic<unsigned> delete_status{204};
    // The handler set in SetUp writes this while the test thread is blocked in run(), so it's
    // atomic, as is the status the handler reads.
    std::atomic<bool> root_there_at_delete{false};

    void SetUp() override {
        fs::create_directories(dir / "run");
        // The path matches what a session for d1 leads to: the base URL fill_root stores, then
        // /agent/d1. Whether the root exists is sampled before the reply goes out, which shows how
        // far the command had got when it asked.
        control.on("DELETE", "/api/v1/agent/d1", [this](const StandInRequest&) {
            root_there_at_delete = fs::exists(root);
            // Read afresh on each request, so a table test can change the answer between runs, and
            // read once, so the test for 204 and the status sent can't differ.
            const unsigned status = delete_status;
            // Only the failing reply has a body. Its text comes back in the command's warning, as
            // in "control api: 403 nope".
            return status == 204 ? StandInReply::status(204) : StandInReply::text("nope", status);
        });
        settings.agent.ask_limit = 500ms;
        settings.agent.stop_deadline = 500ms;
        settings.agent.stop_poll = 20ms;
        settings.deregister.limit = 5s;
        settings.removal = {1ms, 1ms, 2};
    }

    // Drives the command to its end on the runtime and reads both streams only after block_on has
    // returned, when nothing more is written for this run. The settings are taken as they stand at
    // the call, so a test may alter them beforehand.
    Ran run(CliCommand command) {
        std::ostringstream out, err;
        Ran ran;
        ran.code = rt.block_on(run_command_to_exit(root, std::move(command), {out, err}, rt.blocking(), settings));
        ran.out = out.str();
        ran.err = err.str();
        return ran;
    }
    // An enrolled root (device d1 at the fake Control) with deployed state.
    void fill_root() {
        // The call gives back something that tests true on failure, hence ASSERT_FALSE for
        // success.
        ASSERT_FALSE(paths::ensure_data_folders(root));
        write_text(paths::session_file(root), strell_test_support::session_json("d1", control.base_url() + "/api/v1"));
        // The tests look at whether these files exist, not at what they hold. Writing them again
        // on a root that was partly cleared restores the full set, which the table tests rely on.
        for (const fs::path& f : {paths::desired_file(root), paths::status_file(root), paths::analytics_file(root),
                                  paths::setup_attempt_file(root)})
            write_text(f, "{}");
    }
    std::vector<std::string> sent() const {
        std::vector<std::string> out;
        for (const auto& r : control.requests()) out.push_back(r.method + " " + r.path);
        return out;
    }
};

// Each row starts from a freshly filled root, lets arrange spoil one thing, runs one reset, then
// checks exit code, both streams, the requests made and which files went or stayed.
TEST_F(PresenceCommands, ResetClearsWhatItSaysAndSaysWhatHappened) {
    // Shared by the unreadable session and the refusing Control: in both the session still goes
    // and the exit code is 0, and only the warning on stderr tells them apart.
    const std::string wasnt = "reset (hard): session removed; this device wasn't deregistered, so remove it in Control\n";
    struct Case {
        const char* what;
        // The first flag makes the reset hard, the second also removes the artifact folders; {} is
        // a plain reset.
        command::Reset reset;
        // Runs after fill_root, so it only has to describe how the row differs from a complete
        // root.
        std::function<void()> arrange;
        unsigned control_status;
        int code;
        std::string out;
        std::string err;  // a prefix
        std::vector<std::string> sent;
        std::vector<fs::path> gone, kept;
    };
    const std::string delete_d1 = "DELETE /api/v1/agent/d1";
    const Case cases[] = {
        {"plain", {}, [] {}, 204, 0,
         "reset: deployed state cleared, session kept; start the agent again with `tarnwick service install`\n", "", {},
         {paths::desired_file(root), paths::status_file(root)},
         {paths::session_file(root), paths::analytics_file(root), paths::setup_attempt_file(root)}},
        {"hard with a session", {true, false}, [] {}, 204, 0, "reset (hard): deregistered and session removed\n", "",
         {delete_d1},
         {paths::session_file(root), paths::analytics_file(root), paths::setup_attempt_file(root),
          paths::desired_file(root), paths::status_file(root)},
         {}},
        {"hard without a session", {true, false}, [&] { fs::remove(paths::session_file(root)); }, 204, 0,
         "reset (hard): no session was stored; deployed state cleared\n", "", {},
         {paths::analytics_file(root), paths::desired_file(root)}, {}},
        {"hard with a session that isn't JSON", {true, false},
         [&] { write_text(paths::session_file(root), "{not json"); }, 204, 0, wasnt,
         "warning: session unreadable (json: ", {}, {paths::session_file(root), paths::desired_file(root)}, {}},
        {"hard while Control fails", {true, false}, [] {}, 500, 0, wasnt,
         "warning: deregister failed (control api: 500 ", {delete_d1},
         {paths::session_file(root), paths::desired_file(root)}, {}},
        {"hard with a session that can't be removed", {true, false},
         [&] {
             // A folder with a file inside takes the session's place: it can't be read as a
             // session, and removing it as a single file fails because it isn't empty. The row
             // expects exit code 1 with the deployed state and analytics kept, so the session has
             // to go before anything else is cleared.
             fs::remove(paths::session_file(root));
             write_text(paths::session_file(root) / "inside", "x");
         },
         204, 1, "", "warning: session unreadable (", {}, {},
         {paths::desired_file(root), paths::status_file(root), paths::analytics_file(root)}},
        {"a deployed state that can't be removed", {}, [&] {
             // The same trick on the deployed state ends differently: the failure is only a
             // warning, the exit code stays 0 and the status file is still removed.
             fs::remove(paths::desired_file(root));
             write_text(paths::desired_file(root) / "inside", "x");
         },
         204, 0, "reset: deployed state cleared, session kept; start the agent again with `tarnwick service install`\n",
         "warning: could not remove " + paths::desired_file(root).string() + ": Directory not empty\n", {},
         {paths::status_file(root)}, {paths::desired_file(root)}},
    };
    for (const auto& c : cases) {
        // An earlier row may have left a folder where fill_root writes a file, so the whole root
        // goes first.
        fs::remove_all(root);
        fill_root();
        c.arrange();
        delete_status = c.control_status;
        const auto before = control.requests().size();
        const Ran ran = run(command::Reset{c.reset});
        EXPECT_EQ(ran.code, c.code) << c.what << ": " << ran.err;
        EXPECT_EQ(ran.out, c.out) << c.what;
        // Only the start is compared, since the rest is wording from the parser or the system. An
        // empty prefix matches any output, so those rows say nothing about stderr.
        EXPECT_EQ(ran.err.substr(0, c.err.size()), c.err) << c.what << ": " << ran.err;
        auto all = sent();
        // Drops the requests of earlier rows. When "hard while Control fails" starts, one DELETE
        // is already recorded, so before is 1 and the slice holds just the second.
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.sent)
            << c.what;
        for (const auto& f : c.gone) EXPECT_FALSE(fs::exists(f)) << c.what << ": " << f;
        for (const auto& f : c.kept) EXPECT_TRUE(fs::exists(f)) << c.what << ": " << f;
        // The leading line break in the searched text means the error has to follow the warning on
        // a line of its own.
        if (c.code == 1) {
            EXPECT_NE(ran.err.find("\nerror: io: "), std::string::npos) << c.what << ": " << ran.err;
        }
    }
    const auto requests = control.requests();
    ASSERT_FALSE(requests.empty());
    // The first request recorded belongs to "hard with a session", the first row that reaches
    // Control. The key is the one in the session file, so the command must have read it before
    // removing the file.
    EXPECT_EQ(*requests.front().header("authorization"), "Bearer key-d1");
}

// Two resets run on the same root, the plain one first. What it must leave, the paused apps, the
// waiting change and the session, is what the hard one then has to clear.
TEST_F(PresenceCommands, AResetLeavesNothingThatBringsBackWhatItCleared) {
    namespace cn = strell_core::connect;
    fill_root();
    const fs::path connect_dir = paths::connect_state_dir(root);
    const fs::path kept_routing[] = {strell_core::state::desired_previous_file(root),
                                     strell_core::state::desired_damaged_file(root)};
    for (const fs::path& f : kept_routing) write_text(f, "{}");
    // The save takes a hold on the connect lock, made within this statement so it doesn't outlast
    // it. One entry has a folder and one has none, and the count of 2 below covers both.
    ASSERT_TRUE(cn::save_paused(hold_connect_lock(connect_dir), connect_dir,
                                std::vector<cn::Paused>{{"codex", {}, std::string("qwen"), {}, {}},
                                                        {"opencode", std::string("/work/p"), {}, {}, {}}}));
    ASSERT_TRUE(
        cn::save_waiting_change(connect_dir, cn::new_waiting_change("claude", strell_core::state::PendingConnect{})));

    // The copies kept beside the routing go with it; the apps stay for a
    // plain reset, which keeps the registration.
    Ran ran = run(command::Reset{});
    EXPECT_EQ(ran.code, 0) << ran.err;
    for (const fs::path& f : kept_routing) EXPECT_FALSE(fs::exists(f)) << f;
    EXPECT_EQ(cn::load_paused(connect_dir).size(), 2u);
    EXPECT_EQ(cn::load_pending_changes(connect_dir).size(), 1u);

    // A hard reset forgets the apps that would connect again by themselves
    // after the next registration, and cancels the waiting change.
    ran = run(command::Reset{true, false});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.err, "");
    EXPECT_NE(ran.out.find("Cancelled the change waiting for claude.\n"), std::string::npos) << ran.out;
    // Only the ending is compared, because the cancelled change is reported before the reset's own
    // line.
    EXPECT_TRUE(ran.out.ends_with("reset (hard): deregistered and session removed\n")) << ran.out;
    EXPECT_TRUE(cn::load_paused(connect_dir).empty());
    EXPECT_FALSE(cn::any_paused_apps(connect_dir));
    EXPECT_TRUE(cn::load_pending_changes(connect_dir).empty());
}

// The second run finds neither folder and must name neither, so a "removed" line stands for
// something that was really there.
TEST_F(PresenceCommands, ResetArtifactsNamesTheFoldersItRemoved) {
    fill_root();
    write_text(root / "engines" / "llm" / "build" / "llama-server", "x");
    write_text(paths::models_dir(root) / "m.gguf", "x");
    Ran ran = run(command::Reset{false, true});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, "removed " + (root / "engines").string() + "\nremoved " + (root / "models").string() +
                           "\nreset: deployed state cleared, session kept; start the agent again with `tarnwick service install`\n");
    EXPECT_FALSE(fs::exists(root / "engines"));
    EXPECT_FALSE(fs::exists(root / "models"));

    ran = run(command::Reset{false, true});
    EXPECT_EQ(ran.out, "reset: deployed state cleared, session kept; start the agent again with `tarnwick service install`\n");
    EXPECT_EQ(ran.err, "");
}

TEST_F(PresenceCommands, ResetStopsTheAgentBeforeRemovingAnything) {
    fill_root();
    bool state_there_at_shutdown = false;
    strell_test_support::AgentStandIn agent([&](const ipc::Request& r) -> std::optional<ipc::Reply> {
        // Sampled when the request arrives. Looking after the run would prove nothing about the
        // order, since the file is gone by then either way.
        if (std::holds_alternative<ipc::request::Shutdown>(r)) state_there_at_shutdown = fs::exists(paths::desired_file(root));
        return ipc::reply::Ok{};
    });
    const Ran ran = run(command::Reset{});
    EXPECT_EQ(ran.code, 0);
    EXPECT_TRUE(state_there_at_shutdown);
    EXPECT_EQ(ran.err, "warning: agent still running after shutdown request; continuing\n");
    EXPECT_FALSE(fs::exists(paths::desired_file(root)));
}

// Adds what an installed program leaves outside the root: the login entry under the config folder,
// and the web data and menu entry under the data folder. The base class has already pointed both
// folders into the test's own directory.
class Uninstall : public PresenceCommands {
protected:
    fs::path entry = dir / "config" / "autostart" / "com.tarnwick.strell.desktop";
    fs::path web_data = dir / "data" / "com.tarnwick.strell";
    fs::path menu_entry = dir / "data" / "applications" / "com.tarnwick.strell.desktop";

    void SetUp() override {
        PresenceCommands::SetUp();
        fill_root();
        write_text(entry, "[Desktop Entry]\n");
        write_text(web_data / "storage" / "x", "x");
        write_text(menu_entry, "[Desktop Entry]\n");
    }
};

TEST_F(Uninstall, RemovesTheProgramThenDeregisters) {
    // Starts as true so that the false expected at the end can only come from the handler having
    // looked.
    root_there_at_delete = true;
    // Stopping the agent comes after the mark and the entry's removal.
    std::string mark_at_shutdown;
    bool entry_at_shutdown = true;
    strell_test_support::AgentStandIn agent([&](const ipc::Request& r) -> std::optional<ipc::Reply> {
        if (std::holds_alternative<ipc::request::Shutdown>(r)) {
            // The mark is gone once the uninstall has finished, so its text has to be caught while
            // the command waits on the agent.
            mark_at_shutdown = read_text(removal_mark_path(root));
            entry_at_shutdown = fs::exists(entry);
        }
        return ipc::reply::Ok{};
    });
    const Ran ran = run(command::Uninstall{});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, "tarnwick removed from this device.\nDeregistering from Control\u2026\nDeregistered from Control.\n");
    EXPECT_EQ(ran.err, "warning: agent still running after shutdown request; continuing\n");
    // rfind with position 0 can match only at the very start, so this is a prefix check. The pid
    // is this process's own because the command runs inside the test; the start value after it
    // isn't compared.
    EXPECT_EQ(mark_at_shutdown.rfind("{\"pid\":" + std::to_string(::getpid()) + ",\"started\":", 0), 0u)
        << mark_at_shutdown;
    EXPECT_FALSE(entry_at_shutdown);
    EXPECT_EQ(sent(), std::vector<std::string>{"DELETE /api/v1/agent/d1"});
    // The root, with the session in it, was already gone when Control was asked, so the command
    // has to take what it needs from the session before it removes files.
    EXPECT_FALSE(root_there_at_delete);
    for (const fs::path& p : {root, entry, web_data, menu_entry, removal_mark_path(root)})
        EXPECT_FALSE(fs::exists(p)) << p;
}

// Uninstall exits with 0 in each row. A missing or malformed session is passed over without a
// warning, unlike in a hard reset; only a refusal from Control is reported, after the files have
// gone.
TEST_F(Uninstall, DeregistersOnlyAReadableSessionAndNeverFails) {
    struct Case {
        const char* what;
        bool keep_registration;
        std::string session;  // "" for none
        unsigned status;
        std::string out, err;
        std::size_t requests;
    };
    const std::string session = strell_test_support::session_json("d1", control.base_url() + "/api/v1");
    const Case cases[] = {
        {"kept registration", true, session, 204, "tarnwick removed from this device.\n", "", 0},
        {"no session", false, "", 204, "tarnwick removed from this device.\n", "", 0},
        {"a session that isn't JSON", false, "{", 204, "tarnwick removed from this device.\n", "", 0},
        {"Control refusing", false, session, 403,
         "tarnwick removed from this device.\nDeregistering from Control\u2026\n",
         "warning: could not deregister from Control (control api: 403 nope); remove this device in Control\n", 1},
    };
    for (const auto& c : cases) {
        // The previous row removed the root, so it's built again. The web data and menu entry
        // aren't, so rows after the first also show that uninstall copes without them.
        fill_root();
        if (c.session.empty()) fs::remove(paths::session_file(root));
        else write_text(paths::session_file(root), c.session);
        // Removing a file that isn't there is no error, so this also holds for later rows, where
        // the entry has already gone.
        fs::remove(entry);
        delete_status = c.status;
        const auto before = control.requests().size();
        const Ran ran = run(command::Uninstall{c.keep_registration});
        EXPECT_EQ(ran.code, 0) << c.what << ": " << ran.err;
        EXPECT_EQ(ran.out, c.out) << c.what;
        EXPECT_EQ(ran.err, c.err) << c.what;
        EXPECT_EQ(control.requests().size() - before, c.requests) << c.what;
        EXPECT_FALSE(fs::exists(root)) << c.what;
    }
}

TEST_F(Uninstall, AConnectionStillRecordedKeepsEveryFile) {
    // Named like a connection's record, but its text gives only the tool, which is too little to
    // undo anything from.
    const fs::path record = paths::connect_state_dir(root) / "codex-0123abcd.json";
    write_text(record, "{\"tool\":\"codex\"}");
    // Lies in the same folder without being a connection's record; the message below must name
    // only the Codex file.
    write_text(paths::connect_state_dir(root) / "paused.json", "[]");
    const Ran ran = run(command::Uninstall{});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.out, "");
    // One message a person can follow: the app's file to check and the
    // record to delete, which no `disconnect --all` gets past.
    EXPECT_EQ(ran.err, "error: uninstall stopped before removing anything: Strell's record of its change to Codex "
                       "can't be read (" +
                           record.string() +
                           "): check ~/.codex/config.toml, take out what Strell put there if anything is, and delete "
                           "the record; then run `tarnwick uninstall` again\n");
    EXPECT_EQ(read_text(record), "{\"tool\":\"codex\"}");
    // Found before anything went, so the login entry stays too. The mark
    // goes with the stop, so a desktop start doesn't wait for a removal.
    for (const fs::path& p : {paths::session_file(root), web_data, menu_entry, entry}) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_FALSE(fs::exists(removal_mark_path(root)));
    EXPECT_TRUE(control.requests().empty());
}

// A Codex connected through the journal, in a home whose PATH finds no Codex.
class UninstallConnected : public Uninstall {
protected:
    // Makes a real connection through the same call the command line uses, so the uninstall under
    // test has a true record to undo. The environment members below are set before SetUp runs:
    // with CODEX_HOME unset, Codex's settings are looked for under the test's HOME.
    void SetUp() override {
        Uninstall::SetUp();
        write_text(codex_file, strell_test_support::kUsersCodexConfig);
        strell_core::connect::ServingModel qwen;
        qwen.name = "qwen";
        const strell_core::connect::ServingNow serving{{qwen}, "http://127.0.0.1:8123"};
        auto connected = strell_core::connect::connect_from_cli(strell_core::connect::codex_integration(),
                                                                paths::connect_state_dir(root), serving, {});
        ASSERT_TRUE(connected) << connected.error().to_string();
        (void)strell_core::connect::take_app_changes(paths::connect_state_dir(root));
        // Without a real change to the file, the later comparison with the user's own text would
        // pass even if nothing was undone.
        ASSERT_NE(read_text(codex_file), strell_test_support::kUsersCodexConfig);
    }
    fs::path codex_file = dir / "home" / ".codex" / "config.toml";
    ScopedEnv codex_home{"CODEX_HOME", std::nullopt};
    ScopedEnv path{"PATH", (dir / "bin").string()};
};

// The undo reports its own lines first, so only the end of the output is compared.
TEST_F(UninstallConnected, TheAppsSettingsComeBackByteForByteBeforeTheRootGoes) {
    const Ran ran = run(command::Uninstall{});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(read_text(codex_file), strell_test_support::kUsersCodexConfig);
    EXPECT_TRUE(ran.out.ends_with(
        "tarnwick removed from this device.\nDeregistering from Control\u2026\nDeregistered from Control.\n"))
        << ran.out;
    EXPECT_FALSE(fs::exists(root));
}

TEST_F(UninstallConnected, AnUndoThatLeavesItsRecordStopsBeforeAnyFileGoes) {
    // Codex's folder is a file now, so its settings can't be put back.
    fs::remove_all(codex_file.parent_path());
    // With a plain file where the folder was, no path below it can be opened or created, so the
    // undo fails while its record is still readable. That gets the uninstall past the early check
    // that stops it on an unreadable record.
    write_text(codex_file.parent_path(), "not a folder");
    const Ran ran = run(command::Uninstall{});
    EXPECT_EQ(ran.code, 1);
    // Found only by the undo, once the login entry had gone: it says so.
    EXPECT_TRUE(ran.err.ends_with("error: uninstall stopped before removing files: 1 connection(s) couldn't be "
                                  "undone; their records stay in " +
                                  paths::connect_state_dir(root).string() +
                                  ". It has already removed the login entry (`tarnwick service install` brings it "
                                  "back); see them with `tarnwick connect --list`, undo them with `tarnwick "
                                  "disconnect --all`, then run `tarnwick uninstall` again\n"))
        << ran.err;
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_NE(ran.err.find("warning: couldn't disconnect codex ("), std::string::npos) << ran.err;
    const auto records = strell_core::connect::list_connect_records(paths::connect_state_dir(root));
    ASSERT_TRUE(records);
    // The record has to outlive the failed undo, since it's what a later `disconnect --all` works
    // from.
    EXPECT_EQ(records->size(), 1u);
    for (const fs::path& p : {paths::session_file(root), web_data, menu_entry}) EXPECT_TRUE(fs::exists(p)) << p;
    // Control isn't asked while the uninstall is incomplete, so the session kept above still
    // belongs to a registered device.
    EXPECT_TRUE(control.requests().empty());
}

}  // namespace
