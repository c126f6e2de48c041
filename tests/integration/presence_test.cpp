// service and uninstall with the real program: the start-at-login entry and
// the agent it starts, and the removal of everything the program put on the
// device, with a home, configuration and data folders of the test's own.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <map>
#include <regex>

#include "core/connect/change.hpp"
#include "core/connect/codex_integration.hpp"
#include "core/connect/journal.hpp"
#include "core/settings/paths.hpp"
#include "core/platform/known_folders.hpp"
#include "tests/integration/agent_harness.hpp"
#include "tests/support/agent_stand_in.hpp"
#include "tests/support/codex_stand_in.hpp"
#include "tests/support/connect_lock_hold.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_control.hpp"
#include "tests/support/http_stand_in.hpp"
#include "tests/support/patience.hpp"

using strell_test_support::hold_connect_lock;

namespace {

using namespace agent_harness;
using strell_test_support::eventually;
using strell_test_support::StandInReply;
using strell_test_support::StandInRequest;
using strell_test_support::write_text;

// The names that appeared in some folders and went from them, in the order
// it happened: "+path" and "-path".
class FolderEvents {
public:
    // Opens one inotify instance for the whole set of folders, so their events land in a single
    // queue and can be ordered against each other across folders. Queuing starts here: build the
    // object before the action to be watched and after any setup whose events would only be noise.
    // Each folder has to exist by then, since the kernel refuses a watch on a missing path.
    explicit FolderEvents(const std::vector<fs::path>& folders) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        // A watch covers the direct entries of its folder, not what lies deeper. The kernel
        // reports an entry by its bare name and the watch's number, so the number is kept as the
        // key that leads back to the folder.
        for (const fs::path& f : folders)
            watched_[::inotify_add_watch(fd_, f.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM)] = f;
    }
    ~FolderEvents() { ::close(fd_); }
    // A copy would close the same descriptor a second time in its destructor.
    FolderEvents(const FolderEvents&) = delete;
    FolderEvents& operator=(const FolderEvents&) = delete;

    // What happened since the last call.
    std::vector<std::string> taken() {
        std::vector<std::string> out;
        // The events are read in place through a cast pointer, so the buffer needs the alignment
        // of `inotify_event` and not just that of `char`.
        alignas(inotify_event) char buf[64 * 1024];
        // One read can deliver many events, and a long queue can take several reads. The
        // descriptor is non-blocking, so a drained queue makes `read` return -1 and ends the loop
        // where it would otherwise wait.
        for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
            for (char* at = buf; at < buf + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(at);
                // Events about the watched folder itself carry no name, such as the one that ends
                // a watch when its folder is deleted. They are passed over, as there is no entry
                // to report.
                if (e->len > 0)
                    out.push_back(((e->mask & (IN_CREATE | IN_MOVED_TO)) ? "+" : "-") + (watched_[e->wd] / e->name).string());
                // Records vary in length: a fixed header, then `len` bytes of name with its
                // padding. Stepping by the header alone would land inside the name.
                at += sizeof(inotify_event) + e->len;
            }
        }
        return out;
    }

private:
    int fd_;
    std::map<int, fs::path> watched_;
};

// Where `event` first stands in `events`; their count when it isn't there.
std::size_t first_of(const std::vector<std::string>& events, const std::string& event) {
    // A missing event gets an index past the last one, so it counts as later than each event that
    // did happen. "a before b" thus fails when `a` is missing but holds when only `b` is; a test
    // that needs `b` as well has to check for it separately.
    return static_cast<std::size_t>(std::find(events.begin(), events.end(), event) - events.begin());
}

// What an uninstall that a connection stops says first and last.
constexpr std::string_view kNothingRemoved = "error: uninstall stopped before removing anything: ";
constexpr std::string_view kAgainAfterwards = "; then run `tarnwick uninstall` again\n";

std::string joined(const std::vector<std::string>& events) {
    std::string out;
    for (const auto& e : events) out += e + "\n";
    return out;
}

// The paths below are where the program is expected to put things, given the environment that
// `presence_command_at` hands it: `entry` follows XDG_CONFIG_HOME and `link` follows HOME. Change
// one side and the other has to change with it.
class Presence : public ConsoleRun {
protected:
    fs::path home = dir / "home";
    fs::path program = root / "tarnwick";
    fs::path entry = dir / "config" / "autostart" / "com.tarnwick.strell.desktop";
    fs::path link = home / ".local" / "bin" / "tarnwick";

    void TearDown() override {
        // An agent started by a `service` command isn't a child the test holds a handle to, so it
        // is found by the path of the program it runs. Without this, a test that fails halfway
        // would leave it running after its folders are gone.
        for (pid_t pid : running_from(program)) ::kill(pid, SIGKILL);
        ConsoleRun::TearDown();
    }

    // A command as the user's shell runs it, in the test's own folders; the
    // agents it starts inherit them.
    platform::Command presence_command(std::vector<std::string> words) const {
        return presence_command_at(root, std::move(words));
    }
    platform::Command presence_command_at(const fs::path& data_root, std::vector<std::string> words) const {
        platform::Command cmd = console_command(data_root, std::move(words));
        cmd.env["HOME"] = home.string();
        cmd.env["XDG_CONFIG_HOME"] = (dir / "config").string();
        cmd.env["XDG_DATA_HOME"] = (dir / "data").string();
        // With the link's folder on PATH from the start, the install finds it there and says "on
        // your PATH already". The rest replaces the PATH of whoever runs the tests.
        cmd.env["PATH"] = (home / ".local" / "bin").string() + ":/usr/bin:/bin";
        cmd.env["TARNWICK_SERVE_PORT"] = std::to_string(serve_port);
        // A loopback address, so a version check doesn't leave the machine.
        cmd.env["TARNWICK_VERSION_CHECK_URL"] = "http://127.0.0.1:9/latest-version";
        return cmd;
    }
    Ran command(std::vector<std::string> words) { return run_to_end(presence_command(std::move(words))); }

    // A missing reply and an empty one both count as no agent.
    bool agent_answers() { return ask(socket(), "\"Status\"\n").value_or("") != ""; }
    bool agent_gone() {
        // Both conditions are needed: an agent can stop answering while its process, or its
        // supervisor's, is still on the way out. What follows may start a new agent or look at the
        // files, so it must wait for the processes too.
        return eventually([&] { return !agent_answers() && running_from(program).empty(); }, 30s, 50ms);
    }
};

// The steps are one sequence, and each relies on the state the one before left: installed and
// running, installed twice, stopped, started, entry taken off, stopped again. A step moved or
// dropped changes what the later messages and exit codes should be.
TEST_F(Presence, ServiceManagesTheEntryAndTheAgentItStarts) {
    Ran ran = command({"service", "install"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, "linked `tarnwick` in ~/.local/bin, which is on your PATH already\n");
    EXPECT_EQ(slurp(program), slurp(TARNWICK_BINARY));
    EXPECT_EQ(fs::status(program).permissions() & fs::perms::mask, static_cast<fs::perms>(0755));
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_EQ(fs::read_symlink(link), program);
    ASSERT_TRUE(wait_for_status(kAgentStart)) << slurp(root / "logs" / "agent.log");

    // Through the command's link, with no --root, the installed copy finds
    // its own root: its logs are the diagnostics' logs.
    {
        platform::Command through_link = presence_command({"status", "--diagnostics", "-"});
        through_link.program = link;
        // Replaces the whole argument list, so that only these words reach the program and it has
        // to work out its root from where the link leads.
        through_link.args = {"status", "--diagnostics", "-"};
        through_link.env["TARNWICK_ROOT"] = std::nullopt;
        const Ran linked = run_to_end(through_link);
        EXPECT_EQ(linked.code, 0) << linked.err;
        EXPECT_NE(linked.out.find("agent.log"), std::string::npos) << linked.out;
    }
    // An uninstall of a root that isn't there removes nothing and says so:
    // the entry, the link and the agent are another root's.
    ran = run_to_end(presence_command_at(dir / "nowhere", {"uninstall"}));
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "error: nothing was removed: there is no Tarnwick Strell at " + (dir / "nowhere").string() +
                           " (give the folder it was installed in with --root)\n");
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_TRUE(fs::exists(fs::symlink_status(link)));
    EXPECT_TRUE(agent_answers());

    // Once the command is linked, a second install says nothing. The agent
    // it starts finds the first one answering and leaves (a supervisor and
    // its agent stay).
    ran = command({"service", "install"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, "");
    // The second install's processes may still be there when the command returns, so the count is
    // polled until it falls back to one supervisor and one agent.
    EXPECT_TRUE(eventually([&] { return running_from(program).size() <= 2; }, 60s, 50ms));

    ran = command({"service", "stop"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_TRUE(agent_gone());
    // Stopping when nothing runs has to succeed silently, and soon: the time limit catches a stop
    // that waits out a long timeout for an agent that isn't there.
    const auto began = std::chrono::steady_clock::now();
    ran = command({"service", "stop"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.err, "");
    EXPECT_LT(std::chrono::steady_clock::now() - began, strell_test_support::patience(15s));

    ran = command({"service", "start"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    ASSERT_TRUE(wait_for_status(kAgentStart)) << slurp(root / "logs" / "agent.log");

    // The entry goes; the agent it started stays.
    ran = command({"service", "uninstall"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_TRUE(agent_answers());
    // Unlike a repeated stop, taking off an entry that isn't there is an error, and so is a start
    // without one.
    ran = command({"service", "uninstall"});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.err, "error: Tarnwick Strell isn't set to start at login\n");
    ran = command({"service", "start"});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.err, "error: Tarnwick Strell isn't set to start at login; set it up with `tarnwick service install`\n");

    // Stopping doesn't need the entry: the agent outlived it and is still reached.
    ran = command({"service", "stop"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_TRUE(agent_gone());
}

TEST_F(Presence, AnEntryThatCantBeWrittenFailsTheInstallBeforeTheLink) {
    // With a plain file at the folder's path, the folder for the entry can't be made, so the write
    // fails whatever the permissions are. The install has to stop there, leaving neither a link
    // nor a running agent.
    write_text(dir / "config" / "autostart", "a file where the folder goes");
    const Ran ran = command({"service", "install"});
    EXPECT_EQ(ran.code, 1);
    // `rfind` with position 0 can match only at the very start, so this reads "begins with"; the
    // rest of the message is the system's own text.
    EXPECT_EQ(ran.err.rfind("error: io: ", 0), 0u) << ran.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_TRUE(running_from(program).empty());
}

TEST_F(Presence, UninstallTakesEverythingOffTheDeviceThenDeregisters) {
    strell_test_support::HttpStandIn control;
    // Starts as true so that a DELETE that doesn't arrive fails the check below just as one sent
    // too early does. It is atomic because the handler sets it while the test is busy with the
    // uninstall.
    std::atomic<bool> root_there_at_delete{true};
    control.on("DELETE", "/api/v1/agent/d1", [&](const StandInRequest& r) {
        root_there_at_delete = fs::exists(root);
        const std::string* key = r.header("authorization");
        // A missing or wrong key gets 401, so the "Deregistered from Control." line expected later
        // also proves that the right key was sent.
        return StandInReply::status(key && *key == "Bearer key-d1" ? 204 : 401);
    });

    // The user's configuration folder was there before; the autostart folder
    // in it and the command's folder are the install's.
    write_text(dir / "config" / "other.conf", "the user's");
    // Home exists before the install, while `.local/bin` in it doesn't. That difference decides
    // what should be left at the end: home stays and the command's folder goes.
    fs::create_directories(home);
    ASSERT_EQ(command({"service", "install"}).code, 0);
    ASSERT_TRUE(wait_for_status(kAgentStart)) << slurp(root / "logs" / "agent.log");
    ASSERT_TRUE(fs::exists(root / ".tarnwick-data-root"));
    // An app taken off while nothing served: nothing will serve again.
    write_text(root / "state" / "connect" / "paused.json", R"([{"tool":"codex"}])");
    write_text(root / "session.json", strell_test_support::session_json("d1", control.base_url() + "/api/v1"));
    // These two lie outside the root, below XDG_DATA_HOME, so removing the root alone wouldn't
    // take them along.
    const fs::path web_data = dir / "data" / "com.tarnwick.strell";
    const fs::path menu_entry = dir / "data" / "applications" / "com.tarnwick.strell.desktop";
    write_text(web_data / "storage" / "local", "x");
    write_text(menu_entry, "[Desktop Entry]\n");

    // Built after the install, so its own changes aren't recorded, and before the uninstall
    // starts, so none of that is missed. The first folder shows the removal mark come, the second
    // shows the entry go.
    FolderEvents changes({dir.path(), entry.parent_path()});
    platform::Command cmd = presence_command({"uninstall"});
    cmd.stdout_stream = platform::Stdio::append_to(dir / "uninstall.out");
    cmd.stderr_stream = platform::Stdio::append_to(dir / "uninstall.err");
    // Spawned rather than run to its end, because the mark exists only while the uninstall works
    // and has to be read in that time.
    auto uninstall = platform::spawn(cmd);
    ASSERT_TRUE(uninstall);
    // While it works, the mark beside the root names it.
    const fs::path mark = dir / "root.removing";
    std::string seen;
    const strell_test_support::Deadline deadline(60s);
    // Ends when the mark has text, when the uninstall has exited or after 60 seconds. An absent
    // mark and one still empty both read as "", so both are tried again 2 ms later; `try_wait` in
    // between is what lets an exit be noticed, so that a quick failure doesn't cost the whole
    // minute.
    while (seen.empty() && !deadline.passed() && !uninstall->status()) {
        seen = slurp(mark);
        if (seen.empty()) {
            (void)uninstall->try_wait();
            std::this_thread::sleep_for(2ms);
        }
    }
    const Ran ran = finish(*uninstall, dir / "uninstall.out", dir / "uninstall.err");
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, "tarnwick removed from this device.\nDeregistering from Control\u2026\nDeregistered from Control.\n");
    EXPECT_EQ(ran.err, "");
    // For process 4242 the text has to begin with {"pid":4242,"started": and only that much is
    // compared, as the start value differs from run to run.
    EXPECT_EQ(seen.rfind("{\"pid\":" + std::to_string(uninstall->pid()) + ",\"started\":", 0), 0u) << seen;
    // The mark came before the entry went.
    const std::vector<std::string> seen_changes = changes.taken();
    // The two events come from different folders and can be compared because both watches feed one
    // queue. That the entry did go is checked on its own further down.
    EXPECT_LT(first_of(seen_changes, "+" + mark.string()), first_of(seen_changes, "-" + entry.string()))
        << joined(seen_changes);

    EXPECT_EQ(control.requests().size(), 1u);
    // The root was already gone when the DELETE came, yet the request carried the key from the
    // session in that root. The uninstall therefore has to read the session before it removes the
    // files, an order that must be kept.
    EXPECT_FALSE(root_there_at_delete);
    EXPECT_TRUE(agent_gone());
    for (const fs::path& p : {root, entry, web_data, menu_entry, mark}) EXPECT_FALSE(fs::exists(p)) << p;
    // `exists` follows links, and this link's target has been removed, so a link left behind would
    // look absent. `symlink_status` looks at the link itself.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_TRUE(fs::exists(home));
    // What the install made goes with it; what holds anything else stays.
    for (const fs::path& p : {entry.parent_path(), link.parent_path(), runtime_dir / "com.tarnwick.strell.lock"})
        EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_EQ(slurp(dir / "config" / "other.conf"), "the user's");
}

// Deployed state and a session in a root of the test's own, as an enrolled
// device (d1 at `api_url`) leaves it.
void fill_enrolled_root(const fs::path& data_root, const std::string& api_url) {
    // The call returns its error, if any, so false means success. An ASSERT in a helper ends only
    // the helper: the test that called it goes on with a half-filled root, and its own checks fail
    // in turn.
    ASSERT_FALSE(strell_core::paths::ensure_data_folders(data_root));
    write_text(strell_core::paths::session_file(data_root), strell_test_support::session_json("d1", api_url));
    for (const fs::path& f : {strell_core::paths::desired_file(data_root), strell_core::paths::status_file(data_root),
                              strell_core::paths::analytics_file(data_root),
                              strell_core::paths::setup_attempt_file(data_root)})
        write_text(f, "{}");
}

// Control's answer to the deregistration, changed by the test as it goes.
struct Deregistrations {
    strell_test_support::HttpStandIn control;
    std::shared_ptr<std::atomic<unsigned>> status = std::make_shared<std::atomic<unsigned>>(204);

    Deregistrations() {
        control.on("DELETE", "/api/v1/agent/d1", [answer = status](const StandInRequest&) {
            // Read anew at each request, so a test can set the answer for its next case without
            // registering another handler.
            const unsigned code = *answer;
            // The text "nope" comes back in the program's warning, for example "control api: 403
            // nope", which shows that Control's own words are passed on.
            return code == 204 ? StandInReply::status(204) : StandInReply::text("nope", code);
        });
    }
    std::string api_url() const { return control.base_url() + "/api/v1"; }
    // Counts from the start of the test, so a case compares the count before its run with the one
    // after.
    std::size_t asked() const { return control.requests().size(); }
};

// Runs each row of the table on a freshly filled root and compares exit code, output, requests to
// Control and files. A plain reset keeps the session and asks Control nothing. A hard one drops
// the session even when Control can't be told, and then says that the device is still registered.
TEST_F(Presence, ResetClearsWhatItSaysAndSaysWhatHappened) {
    Deregistrations control;
    const std::string wasnt = "reset (hard): session removed; this device wasn't deregistered, so remove it in Control\n";
    const std::string kept = "reset: deployed state cleared, session kept; start the agent again with `tarnwick service install`\n";
    namespace paths = strell_core::paths;
    struct Case {
        const char* what;
        std::vector<std::string> words;
        std::function<void(const fs::path&)> arrange;
        unsigned control_status;
        int code;
        std::string out;
        std::string err;  // its start
        std::size_t requests;
        std::vector<std::string> gone, left;  // below the root
    };
    // Reading one row, "hard while Control fails": Control answers 500, the command still exits
    // with 0, prints the text of `wasnt`, warns on stderr and has asked once; the session is gone
    // although the registration isn't.
    const Case cases[] = {
        {"plain", {"reset"}, [](const fs::path&) {}, 204, 0, kept, "", 0, {"state/desired.json", "state/status.json"},
         {"session.json", "state/analytics.json", "state/setup-attempt.json"}},
        {"hard with a session", {"reset", "--hard"}, [](const fs::path&) {}, 204, 0,
         "reset (hard): deregistered and session removed\n", "", 1,
         {"session.json", "state/analytics.json", "state/setup-attempt.json", "state/desired.json", "state/status.json"},
         {}},
        {"hard without a session", {"reset", "--hard"}, [](const fs::path& r) { fs::remove(r / "session.json"); }, 204,
         0, "reset (hard): no session was stored; deployed state cleared\n", "", 0, {"state/desired.json"}, {}},
        {"hard with a session that isn't JSON", {"reset", "--hard"},
         [](const fs::path& r) { write_text(r / "session.json", "{not json"); }, 204, 0, wasnt,
         "warning: session unreadable (json: ", 0, {"session.json", "state/desired.json"}, {}},
        {"hard while Control fails", {"reset", "--hard"}, [](const fs::path&) {}, 500, 0, wasnt,
         "warning: deregister failed (control api: 500 ", 1, {"session.json", "state/desired.json"}, {}},
        {"hard with a session that can't be removed", {"reset", "--hard"},
         [](const fs::path& r) {
             // A folder with something in it can neither be read as a session nor be removed as a
             // file, which gives both the warning and the error. The deployed state is expected to
             // remain: the session goes first, and failing to remove it ends the reset with 1.
             fs::remove(r / "session.json");
             write_text(r / "session.json" / "inside", "x");
         },
         204, 1, "", "warning: session unreadable (", 0, {}, {"state/desired.json", "state/status.json"}},
        {"a deployed state that can't be removed", {"reset"},
         [](const fs::path& r) {
             // The same trick on a deployed file has a milder result: a warning, exit code 0, and
             // the other deployed file removed all the same.
             fs::remove(r / "state" / "desired.json");
             write_text(r / "state" / "desired.json" / "inside", "x");
         },
         204, 0, kept, "warning: could not remove ", 0, {"state/status.json"}, {"state/desired.json/inside"}},
        {"artifacts", {"reset", "--artifacts"},
         [](const fs::path& r) {
             write_text(r / "engines" / "llm" / "build" / "llama-server", "x");
             write_text(r / "models" / "m.gguf", "x");
         },
         204, 0, "removed {root}/engines\nremoved {root}/models\n" + kept, "", 0,
         {"engines", "models", "state/desired.json"}, {"session.json"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path at = dir / ("reset-" + std::to_string(++n));
        fill_enrolled_root(at, control.api_url());
        // Has to come after the filling, since the rows take away or replace what the filling put
        // there.
        c.arrange(at);
        *control.status = c.control_status;
        const std::size_t before = control.asked();
        const Ran ran = run_to_end(presence_command_at(at, c.words));
        EXPECT_EQ(ran.code, c.code) << c.what << ": " << ran.err;
        // The root is known only inside the loop, so the rows write {root} and it is filled in
        // here. The braces are escaped because they mean repetition in a regular expression.
        EXPECT_EQ(ran.out, std::regex_replace(c.out, std::regex("\\{root\\}"), at.string())) << c.what;
        // Only as many characters as the row gives are compared, since paths and system texts
        // follow. A row with an empty `err` therefore sets no condition here; the bare root below
        // is where silence on stderr is checked.
        EXPECT_EQ(ran.err.substr(0, c.err.size()), c.err) << c.what << ": " << ran.err;
        if (c.code == 1) {
            // The leading newline requires the error to stand on a line of its own after the
            // warning.
            EXPECT_NE(ran.err.find("\nerror: io: "), std::string::npos) << c.what << ": " << ran.err;
        }
        EXPECT_EQ(control.asked() - before, c.requests) << c.what;
        for (const auto& p : c.gone) EXPECT_FALSE(fs::exists(at / p)) << c.what << ": " << p;
        for (const auto& p : c.left) EXPECT_TRUE(fs::exists(at / p)) << c.what << ": " << p;
    }
    const auto requests = control.control.requests();
    ASSERT_FALSE(requests.empty());
    // The handler of `Deregistrations` answers without looking at the key, so it is checked here
    // from the recorded request.
    EXPECT_EQ(*requests.front().header("authorization"), "Bearer key-d1");

    // Absent folders are nothing to report.
    const fs::path bare = dir / "reset-bare";
    fill_enrolled_root(bare, control.api_url());
    fs::remove_all(bare / "models");
    const Ran quiet = run_to_end(presence_command_at(bare, {"reset", "--artifacts"}));
    EXPECT_EQ(quiet.out, kept);
    EXPECT_EQ(quiet.err, "");
}

// A Ctrl-C once a step can't be taken back lets the step that goes with it
// finish, says so at once, and then ends the command as a Ctrl-C does.
TEST_F(Presence, ACtrlCAfterAStepThatCantBeTakenBackLetsWhatGoesWithItFinish) {
    strell_test_support::HttpStandIn control;
    // Holds Control's answer back until the test sets it, so that the interrupt falls while the
    // request is under way. The handler gives up waiting after 20 seconds, so a failed test can't
    // hang on it.
    auto answer = std::make_shared<std::atomic<bool>>(false);
    control.on("DELETE", "/api/v1/agent/d1", [answer](const StandInRequest&) {
        const strell_test_support::Deadline limit(20s);
        while (!*answer && !limit.passed()) std::this_thread::sleep_for(5ms);
        return StandInReply::status(204);
    });
    // Starts the command, waits in `when_ready` until it has reached the step in question,
    // interrupts it, then lets `after` release what the step was waiting for. Releasing before the
    // signal would let the command finish uninterrupted.
    const auto interrupted = [&](platform::Command cmd, const std::function<void()>& when_ready,
                                 const std::function<void()>& after) {
        // The streams are opened for appending and the helper runs twice, so the first command's
        // output has to go or it would be read as the second's.
        fs::remove(dir / "cut.out");
        fs::remove(dir / "cut.err");
        cmd.stdout_stream = platform::Stdio::append_to(dir / "cut.out");
        cmd.stderr_stream = platform::Stdio::append_to(dir / "cut.err");
        auto child = platform::spawn(cmd);
        EXPECT_TRUE(child);
        when_ready();
        ::kill(static_cast<pid_t>(child->pid()), SIGINT);
        after();
        auto ended = child->wait();
        EXPECT_TRUE(ended);
        // The signal that ended the command is what counts, with -1 when the wait itself failed.
        // The 0 in `Ran` is only a filler and isn't the command's exit code.
        return std::make_pair(ended ? ended->signal : -1, Ran{0, slurp(dir / "cut.out"), slurp(dir / "cut.err")});
    };

    // reset --hard, cut while Control deregisters the device: its session
    // goes with the registration all the same.
    fill_enrolled_root(root, control.base_url() + "/api/v1");
    const auto [reset_signal, reset] = interrupted(
        presence_command({"reset", "--hard"}), [&] { ASSERT_TRUE(control.wait_for_requests(1, 30s)); },
        [&] {
            // Gives the command time to take in the signal before the answer arrives; otherwise
            // the step could finish first and the note about going on wouldn't be called for.
            std::this_thread::sleep_for(100ms);
            *answer = true;
        });
    // The work was completed and reported, yet the command ends by the signal itself, so a calling
    // shell sees an interrupted command and not a success.
    EXPECT_EQ(reset_signal, SIGINT) << reset.err;
    EXPECT_FALSE(fs::exists(root / "session.json"));
    EXPECT_FALSE(fs::exists(root / "state" / "desired.json"));
    EXPECT_EQ(reset.out, "reset (hard): deregistered and session removed\n");
    EXPECT_NE(reset.err.find("note: the reset goes on until this device's session is removed"), std::string::npos)
        << reset.err;

    // uninstall, cut while it waits for the agent to stop once the login
    // entry is gone: the program's files go too, and the removal mark.
    fill_enrolled_root(root, control.base_url() + "/api/v1");
    // No install ran in this test, so the entry is put there by hand for the uninstall to remove.
    write_text(entry, "[Desktop Entry]\n");
    // Answers Ok to each request, Shutdown included, but goes on answering for as long as the
    // object lives. That keeps the uninstall waiting for an agent that agreed to stop and hasn't.
    auto agent = std::make_unique<strell_test_support::AgentStandIn>(
        [](const strell_core::daemon::ipc::Request&) -> std::optional<strell_core::daemon::ipc::Reply> {
            return strell_core::daemon::ipc::reply::Ok{};
        });
    const auto [uninstall_signal, uninstall] = interrupted(
        presence_command({"uninstall"}),
        [&] {
            // The Shutdown request is the sign that the uninstall has got as far as stopping the
            // agent, past the removal of the login entry, which is the point where it can't be
            // taken back.
            ASSERT_TRUE(eventually([&] {
                for (const auto& r : agent->requests())
                    if (std::holds_alternative<strell_core::daemon::ipc::request::Shutdown>(r)) return true;
                return false;
            }, 30s));
        },
        [&] {
            std::this_thread::sleep_for(100ms);
            agent.reset();  // the agent goes
        });
    EXPECT_EQ(uninstall_signal, SIGINT) << uninstall.err;
    for (const fs::path& p : {root, entry, dir / "root.removing"}) EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_EQ(uninstall.out, "tarnwick removed from this device.\n");
    EXPECT_NE(uninstall.err.find("note: the uninstall has removed the login entry, so it goes on until Tarnwick "
                                 "Strell is removed from this device"),
              std::string::npos)
        << uninstall.err;
    // Only the removal goes with the step already taken. Deregistering is a separate step, so the
    // interrupt skips it and the user is told to do it in Control.
    EXPECT_NE(uninstall.err.find("warning: stopped before deregistering from Control; remove this device in Control"),
              std::string::npos)
        << uninstall.err;
    EXPECT_EQ(control.requests().size(), 1u);  // the reset's alone
}

TEST_F(Presence, ResetLetsTheAgentGoBeforeItRemovesAFile) {
    fill_enrolled_root(root, "http://127.0.0.1:9/api/v1");
    agent = start({"--root", root.string(), "run"}, dir / "agent.out", /*supervised=*/true);
    ASSERT_TRUE(wait_for_status(kAgentStart)) << slurp(dir / "agent.out");
    const fs::path state = root / "state";
    // Set up once the agent reports its status, so what it wrote while starting isn't among the
    // events.
    FolderEvents changes({state});
    const Ran ran = command({"reset"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, "reset: deployed state cleared, session kept; start the agent again with `tarnwick service install`\n");
    EXPECT_TRUE(wait_exit(*agent, 10s)) << "the agent has gone";
    agent.reset();
    // The agent's last word in its state folder, the end of its run, comes
    // before the reset's first removal; nothing was written after.
    const std::vector<std::string> seen = changes.taken();
    // The agent removes its `running` file as its run ends. If that didn't happen, `ended` is the
    // number of events, which can't be below `removed`, so the check fails as it should.
    const std::size_t ended = first_of(seen, "-" + (state / "running").string());
    // Either deployed file may go first, so the earlier of the two removals is the one that
    // counts.
    const std::size_t removed = std::min(first_of(seen, "-" + (state / "desired.json").string()),
                                         first_of(seen, "-" + (state / "status.json").string()));
    EXPECT_LT(ended, removed) << joined(seen);
    // Without this, a reset that removed nothing would pass, because `removed` would then lie past
    // the last event and `ended` before it.
    EXPECT_LT(removed, seen.size()) << joined(seen);
    // From the first removal on, only disappearances may follow. A "+" would mean that something
    // was still creating files or moving them in, such as an agent saving its state over the
    // reset.
    for (std::size_t i = removed; i < seen.size(); ++i) EXPECT_EQ(seen[i][0], '-') << joined(seen);
    EXPECT_FALSE(fs::exists(state / "status.json"));
    EXPECT_FALSE(fs::exists(state / "desired.json"));
    EXPECT_TRUE(fs::exists(root / "session.json"));
}

// uninstall without an agent or an entry, each case in a root of its own.
TEST_F(Presence, UninstallKeepsWhatIsntItsOwnAndSaysOnlyWhatItDid) {
    Deregistrations control;
    const std::string removed = "tarnwick removed from this device.\n";
    const std::string not_made = " wasn't removed: it isn't a folder Tarnwick Strell made\n";
    struct Case {
        const char* what;
        fs::path root;
        std::function<void(const fs::path&)> arrange;
        std::vector<std::string> words;
        unsigned control_status;
        int code;
        std::string out, err;
        std::size_t requests;
        std::vector<std::string> gone, left;  // below the root; "" the root itself
    };
    // Three kinds of root: `made` is one the program set up itself, and it goes whole, with
    // whatever is in it. `own_entries` holds only names the program uses but wasn't set up by it,
    // and goes whole too. `users` adds someone's own files to those, so the program's entries go
    // while the folder and the other files stay, with a warning.
    const auto made = [&](const fs::path& r) {
        fill_enrolled_root(r, control.api_url());
        write_text(r / "notes.txt", "anything in a root the program made goes with it");
    };
    const auto own_entries = [&](const fs::path& r) {
        for (const char* e : {"tarnwick", "tarnwick-staged", "tarnwick-trial", "state/desired.json", "models/m.gguf", "engines/llm/b",
                              "logs/agent.log", "previous/tarnwick", "bin/tarnwick"})
            write_text(r / e, "x");
    };
    const auto users = [&](const fs::path& r) {
        own_entries(r);
        write_text(r / "notes.txt", "mine");
        write_text(r / "photos" / "a.jpg", "mine");
    };
    const Case cases[] = {
        // A session that would block whoever reads it: the kept
        // registration never reads it.
        {"kept registration", dir / "kept",
         [&](const fs::path& r) {
             made(r);
             fs::remove(r / "session.json");
             // Opening a named pipe for reading blocks until someone writes to it. An uninstall
             // that opened the session here would hang, where a plain file would let the needless
             // read go unnoticed.
             ASSERT_EQ(::mkfifo((r / "session.json").c_str(), 0600), 0);
         },
         {"--keep-registration"}, 204, 0, removed, "", 0, {""}, {}},
        {"no session", dir / "unregistered", [&](const fs::path& r) {
             made(r);
             fs::remove(r / "session.json");
         },
         {}, 204, 0, removed, "", 0, {""}, {}},
        {"Control refusing", dir / "refused", made, {}, 403, 0, removed + "Deregistering from Control\u2026\n",
         "warning: could not deregister from Control (control api: 403 nope); remove this device in Control\n", 1,
         {""}, {}},
        {"named by the user", dir / "mine", users, {"--keep-registration"}, 204, 0, removed,
         "warning: " + (dir / "mine").string() + not_made, 0,
         {"tarnwick", "tarnwick-staged", "state", "models", "engines", "logs", "previous", "bin"},
         {"notes.txt", "photos/a.jpg"}},
        {"from before the root marker", dir / "old", own_entries, {"--keep-registration"}, 204, 0, removed, "", 0,
         {""}, {}},
        {"the home folder, marked", home,
         [&](const fs::path& r) {
             // The home folder is set up like a root the program made, and still it isn't removed
             // whole: the program's entries go, and the notes and the script in `bin` stay.
             made(r);
             write_text(r / "bin" / "my-script", "mine");
         },
         {"--keep-registration"}, 204, 0, removed, "warning: " + home.string() + not_made, 0,
         {"session.json", ".tarnwick-data-root"}, {"", "notes.txt", "bin/my-script"}},
        // An app's settings still recorded: nothing is removed, the mark
        // neither stays.
        {"a connection still recorded", home / "strell",
         [&](const fs::path& r) {
             made(r);
             // The record names the tool but not what was changed, so the uninstall can't tell
             // what to put back. It stops with 1 before touching a file or asking Control, and the
             // session stays for a later try.
             write_text(r / "state" / "connect" / "codex-0123abcd.json", "{\"tool\":\"codex\"}");
         },
         {}, 204, 1, "",
         std::string(kNothingRemoved) +
             "Strell's record of its change to Codex can't be read (~/strell/state/connect/codex-0123abcd.json): "
             "check ~/.codex/config.toml, take out what Strell put there if anything is, and delete the record" +
             std::string(kAgainAfterwards),
         0, {}, {"session.json", "state/connect/codex-0123abcd.json", "notes.txt"}},
    };
    for (const auto& c : cases) {
        c.arrange(c.root);
        *control.status = c.control_status;
        const std::size_t before = control.asked();
        std::vector<std::string> words{"uninstall"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        const Ran ran = run_to_end(presence_command_at(c.root, words));
        EXPECT_EQ(ran.code, c.code) << c.what << ": " << ran.err;
        EXPECT_EQ(ran.out, c.out) << c.what;
        // Compared whole, unlike in the reset's table, so an empty `err` here means that nothing
        // may be printed.
        EXPECT_EQ(ran.err, c.err) << c.what;
        EXPECT_EQ(control.asked() - before, c.requests) << c.what;
        // An empty name joined to the root is the root itself, so {""} demands that the whole
        // folder is gone. Links are looked at and not followed, so one that dangles counts as
        // still there.
        for (const auto& p : c.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(c.root / p))) << c.what << ": " << p;
        for (const auto& p : c.left) EXPECT_TRUE(fs::exists(c.root / p)) << c.what << ": " << p;
        // The mark stands beside the root: for `kept` it is `kept.removing`. It has to be gone
        // after a refusal as well as after a removal.
        EXPECT_FALSE(fs::exists(c.root.parent_path() / (c.root.filename().string() + ".removing"))) << c.what;
    }
    EXPECT_TRUE(fs::exists(home));
}

// A connect stopped right after it replaced Codex's file and before its
// record was written leaves the only copy of the file's text in the
// journal. While that change can't be undone, the uninstall removes nothing
// and says what to do; once it can, the file comes back byte for byte
// before anything goes.
TEST_F(Presence, UninstallPutsBackAConnectCutShortAndWhileItCantRemovesNothing) {
    namespace cn = strell_core::connect;
    const fs::path bin = dir / "bin";
    const fs::path toml = home / ".codex" / "config.toml";
    const fs::path connect_dir = strell_core::paths::connect_state_dir(root);
    strell_test_support::FakeCodex codex{bin / "codex", dir / "codex-state"};
    codex.prints(strell_test_support::kBundledCodexCatalog);
    write_text(toml, strell_test_support::kUsersCodexConfig);
    {
        strell_test_support::ScopedEnv home_env{"HOME", home.string()};
        strell_test_support::ScopedEnv codex_env{"CODEX_HOME", std::string()};
        strell_test_support::ScopedEnv path_env{"PATH", bin.string()};
        // Throwing at this step stops the connect just after the file was replaced, as a process
        // that died there would: the new text is in place, the journal still holds the old one and
        // no record exists.
        cn::set_journal_step_observer([&](cn::JournalStep step, const fs::path& file) {
            if (step == cn::JournalStep::Replaced && file == toml) throw std::runtime_error("stopped");
            return cn::StepVerdict::GoOn;
        });
        cn::ServingModel qwen;
        qwen.name = "qwen";
        EXPECT_THROW((void)cn::connect_from_cli(cn::codex_integration(), connect_dir,
                                                cn::ServingNow{{qwen}, "http://127.0.0.1:8123"}, {}),
                     std::runtime_error);
        // The observer refers to locals of this test, and another journalled write is made in this
        // process further down, so it is taken off once it has done its work.
        cn::set_journal_step_observer({});
    }
    const std::string connected = slurp(toml);
    // Makes sure the stop came after the replacement. Had the file not changed, there would be
    // nothing to undo and the rest of the test would prove nothing.
    ASSERT_NE(connected, strell_test_support::kUsersCodexConfig);

    // A folder where the file was: the change can't be undone.
    fs::remove(toml);
    // The old text can't be put in the place of a folder, so the undo fails until the folder is
    // gone.
    fs::create_directories(toml);
    // Puts the entry, the link and a running agent in place, so that the refused uninstall can be
    // shown to have left each of them alone.
    ASSERT_EQ(command({"service", "install"}).code, 0);
    ASSERT_TRUE(wait_for_status(kAgentStart)) << slurp(root / "logs" / "agent.log");
    Ran ran = command({"uninstall", "--keep-registration"});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.out, "");
    // What is in the way and why, and that dealing with it is enough: its
    // files hold the app's settings as they were.
    EXPECT_TRUE(ran.err.starts_with(std::string(kNothingRemoved) +
                                    "a change to Codex that Strell cut short couldn't be finished or undone "
                                    "(~/.codex/config.toml: Is a directory), so ~/.codex/config.toml may still point at "
                                    "Strell: deal with that, and the uninstall puts it back ("))
        << ran.err;
    EXPECT_TRUE(ran.err.ends_with(" hold what was there before: keep them)" + std::string(kAgainAfterwards))) << ran.err;
    // The only newline is the last character, so the failure is told in one line and not followed
    // by a second error.
    EXPECT_EQ(ran.err.find('\n'), ran.err.size() - 1) << "one message";
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_TRUE(agent_answers());
    EXPECT_EQ(fs::read_symlink(link), program);
    // The journal entry has to outlast the failed attempt: it holds what the next uninstall needs
    // to put the file back.
    EXPECT_TRUE(fs::exists(connect_dir / "codex.change"));

    // With the file as the change left it again, the uninstall puts it back
    // first. A connected file made read-only since stops it once the agent
    // has gone: it says so, and what to do.
    fs::remove(toml);
    // Restores exactly the text the cut-short change had written, so the file is again in the
    // state the journal entry describes.
    write_text(toml, connected);
    const fs::path mine = home / "mine.json";
    write_text(mine, "{}\n");
    const std::vector<cn::ConfigEdit> edits = {{{"url"}, boost::json::value("http://127.0.0.1:1")}};
    // A second, completed change, to a file of another tool, made under the connect lock.
    // Read-only from the next line on, it can't be undone, while the journal's change to Codex
    // can: one uninstall thus meets both outcomes.
    ASSERT_TRUE(cn::write_config_journalled(hold_connect_lock(connect_dir), connect_dir, {"oldtool", mine, edits}));
    fs::permissions(mine, fs::perms(0444));
    ran = command({"uninstall", "--keep-registration"});
    EXPECT_EQ(ran.code, 1);
    // The command fails in the end, but what it did put back stays put back and is reported.
    EXPECT_EQ(ran.out, "Put back ~/.codex/config.toml, which a change cut short had left half done.\n");
    EXPECT_EQ(slurp(toml), strell_test_support::kUsersCodexConfig);
    EXPECT_FALSE(fs::exists(home / ".codex" / "tarnwick-models.json"));
    // This refusal comes later than the first one, after the entry and the agent have gone, so the
    // message has to say that and how to bring them back. Only its end is compared.
    EXPECT_TRUE(ran.err.ends_with(
        "error: uninstall stopped before removing files: 1 connection(s) couldn't be undone; their records stay in " +
        strell_core::platform::display_path(connect_dir) +
        ". It has already removed the login entry and stopped the agent (`tarnwick service install` brings both "
        "back); see them with `tarnwick connect --list`, undo them with `tarnwick disconnect --all`, then run "
        "`tarnwick uninstall` again\n"))
        << ran.err;
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_TRUE(agent_gone());
    EXPECT_TRUE(fs::exists(root));

    // With the file writable again, the same command picks up where it stopped: it undoes the
    // remaining change, then removes the root.
    fs::permissions(mine, fs::perms(0644));
    ran = command({"uninstall", "--keep-registration"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(slurp(mine), "{}\n");
    EXPECT_FALSE(fs::exists(root));
}

}  // namespace
