// The command line as a person meets it, with the real program in a home,
// settings and data folders of the test's own: the step a hint names, the
// errors that say what went wrong and where, commands that make nothing when
// they have nothing to do, help that offers only what works, and a standard
// error that carries the command's own messages and not its log.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include <boost/json/parse.hpp>

#include "core/daemon/api/status_cell.hpp"
#include "core/daemon/ipc/messages.hpp"
#include "core/settings/paths.hpp"
#include "tests/integration/agent_harness.hpp"
#include "tests/support/agent_stand_in.hpp"

namespace {

using namespace agent_harness;
namespace ipc = strell_core::daemon::ipc;
namespace st = strell_core::daemon::status;
using strell_test_support::AgentStandIn;
using strell_test_support::write_text;

// Each test shapes a command with in_own_home or command, runs it to its end, and compares the
// exit code, both output streams and what was left on disk. Where a test needs an agent, it keeps
// an AgentStandIn alive in this process while the command runs; without one, the command finds no
// agent.
class CommandLine : public ConsoleRun {
protected:
    fs::path home = dir / "home";
    fs::path config = dir / "config";
    // Lies under the folder passed as XDG_CONFIG_HOME, so a test can write it to make the service
    // look installed, or check that a failed install didn't write it.
    fs::path entry = config / "autostart" / "com.tarnwick.strell.desktop";

    // Returns the command without running it, so a test can still change its environment, or wrap
    // the program in a shell, before run_to_end takes it.
    platform::Command in_own_home(std::vector<std::string> words) const {
        platform::Command cmd = command_of(std::move(words));
        cmd.env["HOME"] = home.string();
        cmd.env["XDG_CONFIG_HOME"] = config.string();
        cmd.env["XDG_DATA_HOME"] = (dir / "data").string();
        // These three carry no value, so that the settings of whoever runs the tests can't lead a
        // command to another Claude or Codex folder or turn on log records on standard error.
        cmd.env["CLAUDE_CONFIG_DIR"] = std::nullopt;
        cmd.env["CODEX_HOME"] = std::nullopt;
        cmd.env["TARNWICK_LOG"] = std::nullopt;
        cmd.env["PATH"] = "/usr/bin:/bin";
        return cmd;
    }
    // The pairs in env are applied last and win over the home's own values: TARNWICK_LOG given
    // here as "warn" replaces the missing value set by in_own_home.
    Ran command(std::vector<std::string> words, std::vector<std::pair<std::string, std::string>> env = {}) {
        platform::Command cmd = in_own_home(std::move(words));
        for (auto& [name, value] : env) cmd.env[name] = value;
        return run_to_end(std::move(cmd));
    }

    // A status with one installed model, p1, shown as Qwen.
    static st::StatusSnapshot one_model() {
        st::StatusSnapshot s = strell_core::daemon::default_status_snapshot(true);
        st::ModelView m;
        m.pipeline_id = "p1";
        m.model_name = "qwen.gguf";
        m.display_name = "Qwen";
        m.installed = true;
        s.models.push_back(m);
        return s;
    }
};

TEST_F(CommandLine, WithNoAgentEveryCommandNamesTheStepThatStartsIt) {
    const std::vector<std::vector<std::string>> commands{
        {"models"}, {"models", "remove", "qwen"}, {"update"}, {"update", "--check"}, {"connect", "opencode"}};
    const struct {
        bool entry;
        std::string step;
    } devices[] = {{false, "tarnwick service install"}, {true, "tarnwick service start"}};
    // The order matters: the entry written for the second device stays, so the case without an
    // entry has to run first.
    for (const auto& device : devices) {
        if (device.entry) write_text(entry, "[Desktop Entry]\nType=Application\n");
        for (const auto& words : commands) {
            const Ran ran = command(words);
            EXPECT_EQ(ran.code, 1) << words[0];
            EXPECT_EQ(ran.out, "") << words[0];
            // The whole of standard error is compared, so a second message or a stray log record
            // fails the test as surely as a wrong step does.
            EXPECT_EQ(ran.err, "error: Tarnwick Strell isn't running; start it with `" + device.step + "`\n")
                << words[0];
        }
    }
}

// The first two cases answer every request with one fixed reply that the command can't use: update
// gets a Status, models gets an Ok. Each agent has its own block, so the first is gone before the
// second is made, and none is left for the session case.
TEST_F(CommandLine, AnUnexpectedReplyIsNamedByItsKindAndADamagedSessionByItsFile) {
    {
        AgentStandIn agent(AgentStandIn::always(ipc::reply::Status{one_model()}));
        const Ran ran = command({"update"});
        EXPECT_EQ(ran.code, 1);
        EXPECT_EQ(ran.err, "error: unexpected reply from the agent: Status\n");
    }
    {
        AgentStandIn agent(AgentStandIn::always(ipc::reply::Ok{}));
        const Ran ran = command({"models"});
        EXPECT_EQ(ran.code, 1);
        EXPECT_EQ(ran.err, "error: unexpected reply from the agent: Ok\n");
    }
    // The brace is column 1 and the bare 1 stands at column 2, where a quoted key has to begin;
    // that is the place the expected error names.
    write_text(strell_core::paths::session_file(root), "{1:2}");
    const Ran ran = command({"models", "available"});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.err, "error: json: " + strell_core::paths::session_file(root).string() +
                           ": key must be a string at line 1 column 2\n");
}

// Names and texts from Control or the agent can hold anything: on the console
// their control characters show as escapes, and never move the cursor,
// recolour or retitle the terminal. JSON output stays JSON and means the same.
TEST_F(CommandLine, ControlCharactersFromOutsideNeverReachTheConsoleRaw) {
    // Holds a title change, a colour, a carriage return with an erase, the two-byte UTF-8 form of
    // U+009B, a delete and a tab. The literal is split before "2J" because a hex escape takes
    // every hex digit that follows, and would otherwise read \x9b2 as one character.
    const std::string hostile = "Evil \x1b]0;owned\x07\x1b[31mred\r\x1b[K\xc2\x9b" "2J\x7f\tname";
    const std::string shown = "Evil \\u001b]0;owned\\u0007\\u001b[31mred\\u000d\\u001b[K\\u009b2J\\u007f\tname";
    st::StatusSnapshot snapshot = one_model();
    snapshot.models[0].display_name = hostile;
    snapshot.device = st::DeviceView{"dev-1", hostile};
    // Status succeeds with the hostile names and anything else is refused with the hostile text,
    // so one agent covers both normal output and the error path. The lambda refers to snapshot,
    // which is declared earlier and so outlives the agent.
    AgentStandIn agent([&](const ipc::Request& r) -> std::optional<ipc::Reply> {
        if (std::holds_alternative<ipc::request::Status>(r)) return ipc::reply::Status{snapshot};
        return ipc::reply::Err{"refused " + hostile};
    });
    const auto raw_control = [](const std::string& text) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            // Where char is signed, a byte such as 0xc2 would be negative and pass for a control
            // character below 0x20; the cast keeps the bytes of ordinary UTF-8 text out of that
            // test.
            const auto c = static_cast<unsigned char>(text[i]);
            if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return true;
            if (c == 0xc2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80) return true;
        }
        return false;
    };
    const struct {
        std::vector<std::string> words;
        int code;
        std::string shows;
    } cases[] = {
        {{"status"}, 0, "  device: " + shown + " (dev-1)\n"},
        {{"models"}, 0, shown + " [p1]: installed"},
        {{"models", "remove", "p1"}, 1, "error: refused " + shown + "\n"},
    };
    for (const auto& c : cases) {
        const Ran ran = command(c.words);
        EXPECT_EQ(ran.code, c.code) << c.words[0];
        EXPECT_FALSE(raw_control(ran.out)) << ran.out;
        EXPECT_FALSE(raw_control(ran.err)) << ran.err;
        // The streams are joined because the first two cases print the name on standard output and
        // the refusal goes to standard error.
        EXPECT_NE((ran.out + ran.err).find(c.shows), std::string::npos) << ran.out << ran.err;
    }
    const Ran json = command({"status", "--json"});
    EXPECT_EQ(json.code, 0);
    // JSON itself demands escapes only below 0x20, so this also holds the output to escaping the
    // delete and U+009B; the parse below then has to give back the exact original bytes.
    EXPECT_FALSE(raw_control(json.out)) << json.out;
    const boost::json::value parsed = boost::json::parse(json.out);
    EXPECT_EQ(parsed.at("models").at(0).at("display_name").as_string(), hostile);
    EXPECT_EQ(parsed.at("device").at("name").as_string(), hostile);
}

TEST_F(CommandLine, ACommandWithNothingToDoMakesNoDataFolder) {
    const fs::path project = dir / "project";
    fs::create_directories(project);
    const std::vector<std::vector<std::string>> commands{
        {"disconnect", "claude"}, {"disconnect", "codex"}, {"disconnect", "opencode"},
        {"disconnect", "--all"},  {"disconnect", "opencode", "--project", project.string()},
        {"connect", "--list"},    {"status"}, {"models"}, {"update"}, {"reset"}};
    for (const auto& words : commands) {
        const Ran ran = command(words);
        // The exact code is left open, since some of these commands, such as models and update,
        // end with 1 when no agent is running.
        EXPECT_NE(ran.code, -1) << words[0];
        EXPECT_FALSE(fs::exists(root)) << words[0] << " " << (words.size() > 1 ? words[1] : "") << "\n" << ran.err;
        EXPECT_EQ(ran.err.find(" WARN "), std::string::npos) << ran.err;
    }
    EXPECT_TRUE(fs::is_empty(project));
}

TEST_F(CommandLine, WithoutADisplayTheDesktopSaysWhatToRunInsteadAndMakesNothing) {
    // No words at all asks for the desktop. Both display variables are taken away, as either one
    // could name a session.
    platform::Command cmd = in_own_home({});
    cmd.env["DISPLAY"] = std::nullopt;
    cmd.env["WAYLAND_DISPLAY"] = std::nullopt;
    const Ran ran = run_to_end(std::move(cmd));
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err,
              "error: the desktop needs a graphical session, and this one has no display; run the agent without "
              "windows with `tarnwick run`, or see `tarnwick --help` for the commands\n");
    EXPECT_FALSE(fs::exists(root));
    EXPECT_FALSE(fs::exists(dir / "data"));
}

// A display that is named but doesn't answer (an X server gone, a stale
// `ssh -X` whose far end has closed, a Wayland session that ended) is no
// display: the same words, and nothing made.
TEST_F(CommandLine, ADisplayThatDoesntAnswerIsNoDisplay) {
    // A forwarded display whose far end takes the connection and closes it.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so bind picks a free one and getsockname then reads
    // it back.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    socklen_t len = sizeof at;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len);
    const unsigned port = ntohs(at.sin_port);
    std::atomic<bool> done{false};
    // From here until the join, the test uses only EXPECT checks: a failed ASSERT would return
    // early and destroy a thread that is still joinable, which ends the whole process.
    std::thread closer([&] {
        while (!done) {
            // The 50 ms limit lets the loop look at done again when nobody connects; a bare accept
            // could block for good and the join would never return.
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) ::close(::accept(listener, nullptr, nullptr));
        }
    });
    // X display N is reached over TCP at port 6000 + N, so the forwarded case subtracts 6000 from
    // the listener's port: port 40000 would be written localhost:34000.0.
    const struct {
        const char* what;
        std::optional<std::string> x, wayland;
    } cases[] = {
        {"an X server that isn't there", ":97", std::nullopt},
        {"a forwarded display whose far end has gone", "localhost:" + std::to_string(port - 6000) + ".0", std::nullopt},
        {"an ended Wayland session", std::nullopt, "wayland-97"},
        {"both", ":97", "wayland-97"},
    };
    for (const auto& c : cases) {
        platform::Command cmd = in_own_home({});
        cmd.env["DISPLAY"] = c.x;
        cmd.env["WAYLAND_DISPLAY"] = c.wayland;
        const Ran ran = run_to_end(std::move(cmd));
        EXPECT_EQ(ran.code, 1) << c.what;
        EXPECT_EQ(ran.err,
                  "error: the desktop needs a graphical session, and this one has no display; run the agent without "
                  "windows with `tarnwick run`, or see `tarnwick --help` for the commands\n")
            << c.what;
        EXPECT_FALSE(fs::exists(root)) << c.what;
        EXPECT_FALSE(fs::exists(dir / "data")) << c.what;
    }
    // The thread has to end before the listener is closed, because it polls that descriptor until
    // it sees done.
    done = true;
    closer.join();
    ::close(listener);
}

TEST_F(CommandLine, JsonIsOfferedWhereItPrintsJson) {
    const struct {
        std::vector<std::string> words;
        bool offered;
    } helps[] = {
        {{"models", "--help"}, true},           {{"models", "list", "--help"}, true},
        {{"models", "available", "--help"}, true}, {{"models", "deploy", "--help"}, false},
        {{"models", "serve", "--help"}, false}, {{"models", "stop", "--help"}, false},
        {{"models", "remove", "--help"}, false}, {{"models", "set", "--help"}, false},
    };
    for (const auto& h : helps) {
        const Ran ran = command(h.words);
        EXPECT_EQ(ran.code, 0) << h.words[1];
        // Compared both ways: a help text that leaves the option out where it works fails, and so
        // does one that offers it where it doesn't.
        EXPECT_EQ(ran.out.find("--json") != std::string::npos, h.offered) << ran.out;
    }
    // No agent runs here, so code 2 and this message show that the arguments are refused before
    // the command looks for one; a missing agent would give code 1.
    const Ran refused = command({"models", "remove", "qwen", "--json"});
    EXPECT_EQ(refused.code, 2);
    EXPECT_TRUE(refused.err.starts_with("error: unexpected argument '--json' found\n")) << refused.err;
}

TEST_F(CommandLine, LogRecordsGoToTheLogAndToStandardErrorOnlyWhenAsked) {
    // With --print and a named model this command succeeds without an agent. It also writes a note
    // of its own to standard error, so the quiet run is searched for a warning and not expected to
    // be empty.
    const std::vector<std::string> words{"connect", "opencode", "--print", "--model", "m"};
    const std::string record = " WARN strell_core::facts: invalid port override, using default";
    // A root with its logs folder, as a started agent leaves it.
    fs::create_directories(strell_core::paths::logs_dir(root));
    const Ran quiet = command(words, {{"TARNWICK_SERVE_PORT", "eighty"}});
    EXPECT_EQ(quiet.code, 0) << quiet.err;
    EXPECT_EQ(quiet.err.find(" WARN "), std::string::npos) << quiet.err;
    EXPECT_NE(slurp(strell_core::paths::logs_dir(root) / "agent.log").find(record), std::string::npos);

    const Ran asked = command(words, {{"TARNWICK_SERVE_PORT", "eighty"}, {"TARNWICK_LOG", "warn"}});
    EXPECT_EQ(asked.code, 0) << asked.err;
    EXPECT_NE(asked.err.find(record), std::string::npos) << asked.err;
}

TEST_F(CommandLine, AnAppThatIsntThereIsSaidOnce) {
    // The agent is there so that the command gets past the check for a running one, and the
    // missing app is what it reports.
    AgentStandIn agent(AgentStandIn::always(ipc::reply::Status{one_model()}));
    const Ran ran = command({"connect", "claude"});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "error: Claude isn't on this computer; get it from https://claude.ai/download\n");
}

TEST_F(CommandLine, ARemovalTheAgentTakesItsTimeOverIsSaidToBeWaitedFor) {
    AgentStandIn agent([](const ipc::Request& r) -> std::optional<ipc::Reply> {
        // Status is answered at once, and only the other requests are slow, so the wait falls on
        // the removal itself. The messages can then say Qwen although the command was given qwen.
        if (std::holds_alternative<ipc::request::Status>(r)) return ipc::reply::Status{one_model()};
        // Well past the second after which the command speaks.
        std::this_thread::sleep_for(3s);
        return ipc::reply::Ok{};
    });
    const Ran ran = command({"models", "remove", "qwen"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, "Removed Qwen from this device.\n");
    EXPECT_EQ(ran.err,
              "note: waiting for the agent to remove Qwen; it waits for the model's engine to let go of it first (at "
              "most 65 s)\n");
}

// A stream its starter closed stays out of the program's own files: its
// descriptor would otherwise be the first file the program opens, the log,
// and what the command prints would be written into it.
TEST_F(CommandLine, AStreamClosedAtTheStartTakesNoneOfTheProgramsFiles) {
    AgentStandIn agent(AgentStandIn::always(ipc::reply::Status{one_model()}));
    const fs::path log = strell_core::paths::logs_dir(root) / "agent.log";
    // Made beforehand, because status and update don't make the data folder themselves, and
    // without a log file nothing could take the closed descriptor.
    fs::create_directories(log.parent_path());
    const struct {
        std::string closed;  // the shell's redirection
        std::vector<std::string> words;
        int code;
        std::string printed;  // a piece of what the command prints there
    } cases[] = {
        {">&-", {"status"}, 0, "model Qwen"},
        {"2>&-", {"update"}, 1, "unexpected reply from the agent"},
    };
    for (const auto& c : cases) {
        platform::Command cmd = in_own_home(c.words);
        // The shell receives the program as $0 and its arguments as $@, closes the stream and then
        // replaces itself through exec, so the exit code is the program's own. The list is built
        // before cmd.program and cmd.args are overwritten below, since it copies from both.
        std::vector<std::string> args{"-c", "exec \"$0\" \"$@\" " + c.closed, cmd.program.string()};
        args.insert(args.end(), cmd.args.begin(), cmd.args.end());
        cmd.program = "/bin/sh";
        cmd.args = std::move(args);
        const Ran ran = run_to_end(std::move(cmd));
        EXPECT_EQ(ran.code, c.code) << c.closed << "\n" << ran.err;
        // A log that was never made counts as empty, which passes: all that matters is that the
        // printed text isn't in it.
        const std::string logged = fs::exists(log) ? slurp(log) : std::string();
        EXPECT_EQ(logged.find(c.printed), std::string::npos) << c.closed << "\n" << logged;
    }
}

// A data root that names a file: the commands that make the root say which
// folder they couldn't make.
TEST_F(CommandLine, ARootThatIsAFileIsNamedByTheCommandsThatMakeIt) {
    write_text(root, "not a folder");
    const struct {
        std::vector<std::string> words;
        std::vector<std::pair<std::string, std::string>> env;
    } cases[] = {
        {{"run"}, {{"TARNWICK_SUPERVISED", "1"}}},
        {{"service", "install"}, {}},
    };
    for (const auto& c : cases) {
        const Ran ran = command(c.words, c.env);
        EXPECT_EQ(ran.code, 1) << c.words[0];
        // The match stops after the colon, leaving the system's own reason open.
        EXPECT_NE(ran.err.find("error: io: couldn't make the data folder " + root.string() + ": "), std::string::npos)
            << ran.err;
        EXPECT_EQ(slurp(root), "not a folder");
    }
    // The config folder could still be written to, so this shows that a service install that can't
    // make its root stops without leaving an autostart entry behind.
    EXPECT_FALSE(fs::exists(entry));
}

}  // namespace
