// `connect --list`, `connect TOOL`, `disconnect TOOL` and `disconnect --all`
// in this process over a home of the test's own: what each prints where,
// what it changes in the apps' files and the journal, and what the agent
// (a stand-in on the pipe) hears of it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/connect/codex_integration.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/listing.hpp"
#include "core/connect/paused.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/prepared.hpp"
#include "core/connect/used.hpp"
#include "tests/app/connect/connect_fixture.hpp"

namespace connect_test {
namespace {

using namespace tarnwick::main;
using strell_test_support::AgentStandIn;
using strell_test_support::read_text;
using strell_test_support::ScopedEnv;
using strell_test_support::write_text;

// The listing's whole output when nothing is connected, compared to the last character, so a
// change of wording has to be made here too. `disconnect --all` has a shorter sentence of its own,
// without the hint.
const std::string kNothingConnected =
    "No apps are connected. Connect one with `tarnwick connect <app>` (opencode, claude, codex).\n";
// Compared with all of the error output, so it also shows that nothing else was printed before the
// command gave up.
const std::string kNoAgent = "error: Tarnwick Strell isn't running; start it with `tarnwick service install`\n";

// The current folder for a scope.
class InFolder {
public:
    // `saved_` is filled in the initializer list, before the body moves, so it holds the folder to
    // go back to. The target is made first because `fs::current_path` throws on a folder that
    // doesn't exist.
    explicit InFolder(const fs::path& folder) : saved_(fs::current_path()) {
        fs::create_directories(folder);
        fs::current_path(folder);
    }
    // The current folder belongs to the whole process: without the way back, later tests would
    // resolve a relative path such as `.` against this test's project.
    ~InFolder() { fs::current_path(saved_); }
    // A copy would go back a second time at the end of its own scope, perhaps after something else
    // had moved on.
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

private:
    fs::path saved_;
};

// Builds the first column of a row: the id filled up to 16 characters, then one space. "codex"
// gets 11 spaces and the separator, 17 characters in all. `resize` would also cut a longer id, so
// this suits only ids of at most 16 characters.
std::string pad(std::string id) {
    id.resize(16, ' ');
    return id + " ";
}

// The requests' kinds in order: "Status", "ConnectChanged", "AppChanges".
std::vector<std::string> kinds(const std::vector<ipc::Request>& requests) {
    std::vector<std::string> out;
    for (const ipc::Request& r : requests) {
        // A request of another type becomes "other" rather than being left out, so that an
        // unexpected one still breaks a comparison of the whole list.
        if (std::holds_alternative<ipc::request::Status>(r)) out.push_back("Status");
        else if (std::holds_alternative<ipc::request::ConnectChanged>(r)) out.push_back("ConnectChanged");
        else if (std::holds_alternative<ipc::request::AppChanges>(r)) out.push_back("AppChanges");
        else out.push_back("other");
    }
    return out;
}

// The actions of the AppChanges records the agent got.
std::vector<cn::ChangeAction> actions_sent(const std::vector<ipc::Request>& requests) {
    // Flattens the requests: one AppChanges can carry several changes, so this list may be longer
    // than the number of such requests. The first connect of Codex below sends one AppChanges and
    // gives two Connect actions here.
    std::vector<cn::ChangeAction> out;
    for (const ipc::Request& r : requests)
        if (const auto* changes = std::get_if<ipc::request::AppChanges>(&r))
            for (const cn::AppChange& c : changes->changes) out.push_back(c.action);
    return out;
}

using ConnectList = ConnectCommands;

// Each case puts one state into an emptied connect folder and checks all that the listing prints.
// Damaged files are told on standard output as rows, so every case, those included, expects exit
// code 0 and an empty error output.
TEST_F(ConnectList, EachThingTheFolderHoldsHasItsLineAndNothingHasOne) {
    struct Case {
        // More than a label: the loop picks its check by it. The case whose text starts with "a
        // record that" is matched by its beginning, the others whole, so rewording that one
        // changes how it is checked.
        const char* what;
        std::function<void()> arrange;
        std::string out;  // "{dir}" stands for the connect folder
    };
    // Put into the expected texts as the table is built, since the rows give a kept file's full
    // path.
    const std::string dir = connect_dir.string();
    // A waiting change of an unknown app expects no output at all, not the sentence for nothing
    // connected. In the last case the paused list also has an entry for claude with a project, yet
    // only OpenCode's row is expected.
    const Case cases[] = {
        {"nothing at all", [] {}, kNothingConnected},
        {"no folder either", [&] { fs::remove_all(h.data_root); }, kNothingConnected},
        {"a waiting change of an app it doesn't know",
         [&] { ASSERT_TRUE(cn::save_waiting_change(connect_dir, cn::new_waiting_change("openwhispr", sc::state::PendingDisconnect{}))); },
         ""},
        {"a waiting disconnect of OpenCode",
         [&] { ASSERT_TRUE(cn::save_waiting_change(connect_dir, cn::new_waiting_change("opencode", sc::state::PendingDisconnect{}))); },
         pad("opencode") + "OpenCode goes back to your own setup once it's closed; it uses Tarnwick Strell until then\n"},
        {"a damaged list of paused apps", [&] { write_text(connect_dir / "paused.damaged", "{"); },
         pad("paused apps") + "needs recovery: the list of apps to tick again when a model serves can't be read, so "
                              "it's kept (" + dir + "/paused.damaged)\n"},
        {"a record that doesn't parse, and one that does",
         [&] {
             // The text ends before the tool's value, so the row's "codex" can only come from the
             // file's name, the part before the dash. The same goes for `x.change` below, whose
             // row is "x".
             write_text(connect_dir / "codex-0a1b2c3d.json", "{\"tool\":");
             connect_now("opencode");
         },
         pad("codex") + "needs recovery: Strell's record can't be read, so it's kept (" + dir +
             "/codex-0a1b2c3d.json)\n"},
        {"a change cut short that doesn't parse", [&] { write_text(connect_dir / "x.change", "[1"); },
         pad("x") + "needs recovery: a change Strell cut short can't be read, so it's kept (" + dir + "/x.change)\n"},
        {"OpenCode only on the paused list",
         [&] { write_text(connect_dir / "paused.json", R"([{"tool":"opencode"},{"tool":"claude","project":"/p"}])"); },
         pad("opencode") + "agent not running; OpenCode uses its own models until the agent starts\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Nothing may carry over between cases: the last one's files go, and the user's OpenCode
        // config is written afresh because the case that connects OpenCode changes it.
        fs::remove_all(connect_dir);
        fs::create_directories(connect_dir);
        write_text(opencode_file, kUsersOpenCodeConfig);
        c.arrange();
        const Ran ran = run(command::Connect{.list = true});
        EXPECT_EQ(ran.code, 0) << ran.err;
        if (std::string_view(c.what).starts_with("a record that")) {
            // The connected OpenCode's row follows the kept file's line.
            EXPECT_TRUE(ran.out.starts_with(c.out)) << ran.out;
            // The line feed in front ties the match to the start of a row, and the check above has
            // already put the kept file's line first.
            EXPECT_NE(ran.out.find("\n" + pad("opencode")), std::string::npos) << ran.out;
        } else {
            EXPECT_EQ(ran.out, c.out);
        }
        EXPECT_EQ(ran.err, "");
    }
}

// A connect of Codex stopped once config.toml was written, whose file then
// can't be put back (a folder stands in its place): its change file and
// prepared file are one stuck change of Codex, told by Codex's file and why,
// in the listing and in `disconnect --all`, and counted once, as the
// uninstall counts it.
TEST_F(ConnectList, OneChangeCutShortIsOneLineOfItsAppNamingItsFileAndWhy) {
    // Stands in for a process that dies midway: the exception leaves the journal right after
    // config.toml was replaced and before the steps that would finish the change. Both step and
    // file are tested, so a Replaced step of some other file goes on.
    cn::set_journal_step_observer([&](cn::JournalStep step, const fs::path& file) {
        if (step == cn::JournalStep::Replaced && file == codex_file) throw std::runtime_error("stopped");
        return cn::StepVerdict::GoOn;
    });
    // Called directly rather than through `run`, so that the observer's exception arrives here and
    // proves that the stop took place.
    EXPECT_THROW((void)cn::connect_from_cli(cn::codex_integration(), connect_dir, serving_qwen(), {}),
                 std::runtime_error);
    // The observer has to be cleared before the commands below run, or it could stop them too. It
    // also refers to this test's fixture, which is gone once the test ends.
    cn::set_journal_step_observer({});
    fs::remove(codex_file);
    // Where the journal expects a file it now meets a folder, which gives the system's "Is a
    // directory", the reason quoted in both messages below.
    fs::create_directories(codex_file);
    std::size_t ours = 0;
    for (const auto& e : fs::directory_iterator(connect_dir))
        if (e.path().extension() == ".change" || e.path().extension() == ".prepared") ++ours;
    // Guards the point of the test: with fewer than two files left behind, a single row and a
    // count of 1 would prove nothing about their being taken together.
    ASSERT_GE(ours, 2u);

    Ran ran = run(command::Connect{.list = true});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, pad("codex") + "needs recovery: a change Strell cut short to ~/.codex/config.toml couldn't be "
                                      "finished or undone (~/.codex/config.toml: Is a directory), so it's kept\n");

    // The listing only reports and ends with 0, while the disconnect has failed at something and
    // ends with 1. Its last line counts one connection although at least two files lie behind it.
    ran = run(command::Disconnect{.all = true});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.err, "warning: a change to codex that Strell cut short couldn't be finished or undone "
                       "(~/.codex/config.toml: Is a directory), so it's kept; ~/.codex/config.toml may still point "
                       "at Strell\nerror: 1 connection(s) couldn't be undone\n");
}

// An app taken off as the agent stopped says the agent isn't running, as
// a connected app's row does after a kill; with the agent up and nothing
// serving, it waits for a model. A file that is gone is written again with
// the command line's own commands.
TEST_F(ConnectList, APausedAppSaysWhyAndAMissingFileWhatToRun) {
    write_text(connect_dir / "paused.json", R"([{"tool":"codex","model":"qwen"}])");
    Ran ran = run(command::Connect{.list = true});
    EXPECT_EQ(ran.out, pad("codex") + "agent not running; Codex uses its own models until the agent starts\n");
    {
        AgentStandIn agent(answering(sc::daemon::default_status_snapshot(true)));
        ran = run(command::Connect{.list = true});
        EXPECT_EQ(ran.out, pad("codex") + "waiting for a model to serve; Codex uses its own models until then\n");
    }

    // The paused entry goes before Codex is connected, so that the next row tells of the
    // connection alone.
    fs::remove(connect_dir / "paused.json");
    connect_now("codex");
    fs::remove(codex_file);
    ran = run(command::Connect{.list = true});
    EXPECT_EQ(ran.out, pad("codex") + "Its config file is missing; `tarnwick connect codex` writes it again, "
                                      "`tarnwick disconnect codex` puts back what was there before (agent not "
                                      "running)  ~/.codex/config.toml\n");
    ran = run(command::Disconnect{.tool = "codex"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    // The file was deleted while Codex was connected, so the user's text can't have been worked
    // out from it: it has to come from what the connect kept.
    EXPECT_EQ(read_text(codex_file), strell_test_support::kUsersCodexConfig);
}

// The same two connections are listed without an agent and then with one. The rows must never mix
// the two states: "model not serving now" is absent from the first listing and "agent not running"
// from the second.
TEST_F(ConnectList, RowsSayWhetherTheAgentRunsAndWhatServesNow) {
    connect_now("opencode");
    connect_now("codex");
    const std::string opencode_at = "  ~/.config/opencode/opencode.json\n";

    Ran ran = run(command::Connect{.list = true});
    EXPECT_EQ(ran.code, 0) << ran.err;
    // Without an agent nobody can say what serves, so the row must not claim that the model
    // doesn't.
    EXPECT_EQ(ran.out.find("model not serving now"), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find(pad("opencode") + "Settings saved · qwen (agent not running)" + opencode_at),
              std::string::npos)
        << ran.out;
    EXPECT_NE(ran.out.find("\n" + pad("codex")), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find(" (agent not running)  ~/.codex/config.toml\n"), std::string::npos) << ran.out;
    EXPECT_EQ(ran.out.find("claude"), std::string::npos) << "only connected apps have rows: " << ran.out;

    // With an agent that serves nothing, OpenCode's model isn't serving;
    // once OpenCode has called the gateway, it reads as connected.
    ASSERT_TRUE(cn::record_app_use(connect_dir, "opencode", 1'800'000'000));
    AgentStandIn agent(answering(sc::daemon::default_status_snapshot(true)));
    ran = run(command::Connect{.list = true});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_NE(ran.out.find(pad("opencode") + "Connected · qwen · model not serving now" + opencode_at),
              std::string::npos)
        << ran.out;
    EXPECT_EQ(ran.out.find("agent not running"), std::string::npos) << ran.out;
    EXPECT_EQ(kinds(agent.requests()), std::vector<std::string>{"Status"}) << "the listing tells the agent nothing";
}

using Connect = ConnectCommands;

TEST_F(Connect, RefusedOptionsStopBeforeTheAgentIsAskedWhichStillHearsOfIt) {
    AgentStandIn agent(answering(agent_serving_qwen()));
    // Codex gets two refused options at once to show that one error names them both, with a comma
    // between. `std::pair` deduces `const char*` for texts of different lengths, which gives both
    // elements the one type a braced list needs.
    for (const auto& [c, text] : {std::pair{command::Connect{.tool = "claude", .context = 8192}, "claude takes no --context"},
                                  std::pair{command::Connect{.tool = "codex", .context = 8192, .project = "."},
                                            "codex takes no --context, --project"}}) {
        const auto before = agent.requests().size();
        const Ran ran = run(c);
        EXPECT_EQ(ran.code, 1);
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(ran.err, "error: " + std::string(text) + "\n");
        // Held in one variable so that both iterators below belong to the same vector. That no
        // Status is among the requests shows the refusal came before the agent was asked.
        const auto requests = agent.requests();
        EXPECT_EQ(kinds({requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end()}),
                  std::vector<std::string>{"ConnectChanged"});
    }
    EXPECT_EQ(read_text(h.settings), strell_test_support::kUsersClaudeSettings);
}

TEST_F(Connect, PrintingWithoutAnAgentShowsTheOneModelAskedForAndWritesNothing) {
    // With no agent to say where the gateway listens, the printed address has to come from this
    // variable. 8177 differs from the 8123 seen in the tests with an agent, so the two can't be
    // mistaken for each other.
    ScopedEnv port{"TARNWICK_SERVE_PORT", "8177"};
    const Ran ran = run(command::Connect{.tool = "opencode", .model = "m", .context = 32768, .print = true});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_TRUE(ran.err.starts_with("note: connecting changes ~/.config/opencode/opencode.json\n")) << ran.err;
    EXPECT_NE(ran.out.find("\"baseURL\": \"http://127.0.0.1:8177/v1\""), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find("\"m\""), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find("32768"), std::string::npos) << ran.out;
    EXPECT_TRUE(ran.out.ends_with("}\n")) << "one line feed after the text: " << ran.out;
    // Printing leaves none of a connect's traces: the user's file is as it was, there is no
    // connect folder, and no change is noted for the agent.
    EXPECT_EQ(read_text(opencode_file), kUsersOpenCodeConfig);
    EXPECT_FALSE(fs::exists(connect_dir));
    EXPECT_TRUE(cn::take_app_changes(connect_dir).empty());

    // Without a model to print for, the agent has to answer.
    const Ran no_model = run(command::Connect{.tool = "opencode", .print = true});
    EXPECT_EQ(no_model.code, 1);
    EXPECT_EQ(no_model.err, kNoAgent);
    EXPECT_EQ(run(command::Connect{.tool = "opencode"}).err, kNoAgent);
}

TEST_F(Connect, AProjectConnectNamesTheUndoAsTyped) {
    AgentStandIn agent(answering(agent_serving_qwen()));
    const fs::path project = h.tmp / "work" / "app";
    // Makes the project folder and stands in it, so that `.` means that folder for both the
    // connect and the disconnect.
    const InFolder in(project);
    const Ran ran = run(command::Connect{.tool = "opencode", .project = "."});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_TRUE(ran.out.ends_with("Undo with `tarnwick disconnect opencode --project .`.\n")) << ran.out;
    EXPECT_NE(read_text(project / "opencode.json").find("http://127.0.0.1:8123/v1"), std::string::npos);
    // A project's connect writes to the project's own file; the one in the user's home has to stay
    // untouched.
    EXPECT_EQ(read_text(opencode_file), kUsersOpenCodeConfig);

    const Ran undone = run(command::Disconnect{.tool = "opencode", .project = "."});
    EXPECT_EQ(undone.code, 0) << undone.err;
    // There was no file here before the connect, so the undo takes it away altogether rather than
    // leaving an empty document.
    EXPECT_FALSE(fs::exists(project / "opencode.json"));
}

// A project folder connected through a link is not connected a second time
// by its own path: the one record keeps the user's file for the undo.
TEST_F(Connect, AProjectReachedThroughALinkIsConnectedOnce) {
    AgentStandIn agent(answering(agent_serving_qwen()));
    const fs::path real = h.tmp / "work" / "real";
    const fs::path linked = h.tmp / "work" / "linked";
    fs::create_directories(real);
    fs::create_symlink(real, linked);
    const std::string users = "{\"theme\": \"mine\"}\n";
    write_text(real / "opencode.json", users);

    Ran ran = run(command::Connect{.tool = "opencode", .project = linked.string()});
    ASSERT_EQ(ran.code, 0) << ran.err;
    // Kept to show that the refused second connect changes nothing: had it gone through, its
    // record would have taken this connected text for the user's own.
    const std::string connected = read_text(real / "opencode.json");
    ran = run(command::Connect{.tool = "opencode", .project = real.string()});
    EXPECT_EQ(ran.code, 1);
    // The error names the path given now, then the one the record was made under. Only the ends of
    // both are matched, which leaves the folders in front open.
    EXPECT_NE(ran.err.find("real/opencode.json is already connected, as "), std::string::npos) << ran.err;
    EXPECT_TRUE(ran.err.ends_with("linked/opencode.json; use that path to change or undo it\n")) << ran.err;
    EXPECT_EQ(read_text(real / "opencode.json"), connected);

    const Ran undone = run(command::Disconnect{.tool = "opencode", .project = linked.string()});
    EXPECT_EQ(undone.code, 0) << undone.err;
    // Here the user did have a file, so the undo gives back its text, unlike the project above
    // where the file goes.
    EXPECT_EQ(read_text(real / "opencode.json"), users);
    const auto records = cn::list_connect_records(connect_dir);
    ASSERT_TRUE(records);
    EXPECT_TRUE(records->empty());
}

TEST_F(Connect, AnAppNotFoundIsConnectedAllTheSame) {
    AgentStandIn agent(answering(agent_serving_qwen()));
    // Taking the program away makes OpenCode count as not found. That only adds a note on the
    // error output: the exit code stays 0 and the settings are written.
    fs::remove(h.bin / "opencode");
    const Ran ran = run(command::Connect{.tool = "opencode"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_TRUE(ran.err.starts_with("note: OpenCode wasn't found on this computer; get it from https://opencode.ai.\n"))
        << ran.err;
    EXPECT_TRUE(ran.out.ends_with("Undo with `tarnwick disconnect opencode`.\n")) << ran.out;
    EXPECT_NE(read_text(opencode_file).find("http://127.0.0.1:8123/v1"), std::string::npos);
}

// A named pipe where the settings file belongs: refused at once, where a
// read would wait on it for good with connect.lock held.
TEST_F(Connect, ASettingsFileThatIsANamedPipeIsRefusedAtOnce) {
    AgentStandIn agent(answering(agent_serving_qwen()));
    fs::remove(opencode_file);
    // Opening a pipe to read waits until some process opens it to write, and here nobody does, so
    // a plain read would never return.
    ASSERT_EQ(::mkfifo(opencode_file.c_str(), 0600), 0);
    // Should the connect wait on the pipe after all, writers come and go
    // from the third second on, so that the test fails rather than hangs.
    std::promise<void> done;
    // The thread owns the future and ends once `done` is set, in its first wait if the connect was
    // prompt.
    std::thread unblock([&, finished = done.get_future()] {
        if (finished.wait_for(std::chrono::seconds(3)) == std::future_status::ready) return;
        do {
            // With O_NONBLOCK, opening a pipe that nobody reads fails at once instead of waiting,
            // hence the retry every 20 ms. Once a reader waits, the open succeeds and frees it,
            // and the close gives it end of file.
            const int fd = ::open(opencode_file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        } while (finished.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready);
    });
    const auto start = std::chrono::steady_clock::now();
    const Ran ran = run(command::Connect{.tool = "opencode"});
    // The limit equals the thread's first wait, so a connect that needed a writer to get free
    // can't pass. It is an EXPECT because returning here would destroy a thread not yet joined,
    // which ends the program.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // Has to come before the join, since the thread loops until it sees this.
    done.set_value();
    unblock.join();
    EXPECT_EQ(ran.code, 1);
    EXPECT_TRUE(ran.err.ends_with(": not a regular file\n")) << ran.err;
    // The refusal also leaves the pipe where it was, neither removed nor replaced by a regular
    // file.
    EXPECT_TRUE(fs::is_fifo(opencode_file));
    const auto records = cn::list_connect_records(connect_dir);
    ASSERT_TRUE(records);
    EXPECT_TRUE(records->empty());
}

// The note of a change under way can't be written (a full data disk refuses
// it the same way): the error names that file, and the user's is untouched.
TEST_F(Connect, AChangeNoteThatCantBeWrittenIsNamed) {
    AgentStandIn agent(answering(agent_serving_qwen()));
    // Worked out from the connect folder, the tool and its config file with the journal's own
    // functions, so that the obstacle stands exactly where this connect will write.
    const fs::path prepared = cn::prepared_file_path(cn::record_file_path(connect_dir, "opencode", opencode_file));
    // A folder with something in it can't be opened as a file, replaced by a rename or taken away
    // by a plain remove, so the write is bound to fail.
    fs::create_directories(prepared / "in the way");
    const Ran ran = run(command::Connect{.tool = "opencode"});
    EXPECT_EQ(ran.code, 1);
    EXPECT_NE(ran.err.find("couldn't write "), std::string::npos) << ran.err;
    EXPECT_NE(ran.err.find(prepared.filename().string() + ": "), std::string::npos) << ran.err;
    EXPECT_EQ(read_text(opencode_file), kUsersOpenCodeConfig);
}

TEST_F(Connect, AModelAskedForOfAConnectedAppIsAModelChangeAndTheRoutingNoteFollows) {
    sc::state::RoutingPolicyDocument policy;
    // A default destination at a provider other than OpenAI is the kind of policy the note warns
    // of.
    policy.default_destination = sc::state::DestinationKey{"k-anthropic", "anthropic", "m"};
    AgentStandIn agent(answering(agent_serving_qwen(policy)));
    const std::string note =
        "note: Requests your routing policy sends to a cloud provider other than OpenAI fail in Codex for now, with an "
        "error saying so.\n";
    Ran ran = run(command::Connect{.tool = "codex"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_TRUE(ran.err.ends_with(note)) << ran.err;
    EXPECT_TRUE(ran.out.ends_with("Undo with `tarnwick disconnect codex`.\n")) << ran.out;
    EXPECT_NE(read_text(codex_file), strell_test_support::kUsersCodexConfig);
    EXPECT_EQ(actions_sent(agent.requests()),
              (std::vector<cn::ChangeAction>{cn::ChangeAction::Connect, cn::ChangeAction::Connect}));

    // The policy's entry is what serves here.
    ran = run(command::Connect{.tool = "codex", .model = "route"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    const auto requests = agent.requests();
    EXPECT_EQ(kinds(requests), (std::vector<std::string>{"Status", "ConnectChanged", "AppChanges", "Status",
                                                        "ConnectChanged", "AppChanges"}));
    EXPECT_EQ(actions_sent({requests.begin() + 3, requests.end()}),
              (std::vector<cn::ChangeAction>{cn::ChangeAction::ChangeModel, cn::ChangeAction::ChangeModel}));

    ran = run(command::Disconnect{.tool = "codex"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    // Two changes were made, and one disconnect goes back past both to the user's own text, not to
    // that of the first connect.
    EXPECT_EQ(read_text(codex_file), strell_test_support::kUsersCodexConfig);
}

// The agent's environment decides where its Claude gateway listens, not
// the shell's the command runs in.
TEST_F(Connect, ClaudeIsPointedAtTheClaudeGatewayOfTheRunningAgent) {
    ScopedEnv shell_without_it{"TARNWICK_CLAUDE_GATEWAY_PORT", std::nullopt};
    auto snapshot = agent_serving_qwen();
    // This port is given in the snapshot alone, so finding it in Claude's settings proves that it
    // came from the agent's answer.
    snapshot.claude_gateway_port = 18722;
    AgentStandIn agent(answering(snapshot));
    const Ran ran = run(command::Connect{.tool = "claude"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    const std::string settings = read_text(h.settings);
    EXPECT_NE(settings.find("\"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:18722\""), std::string::npos) << settings;
}

using Disconnect = ConnectCommands;

TEST_F(Disconnect, OneAppRefusesAProjectBeforeReadingAnythingAndAPausedOneStaysOff) {
    AgentStandIn agent(AgentStandIn::always(ipc::reply::Ok{}));
    Ran ran = run(command::Disconnect{.tool = "claude", .project = "."});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.err, "error: claude takes no --project\n");
    // Not even the connect folder was made, so the refusal came before any work on connections.
    EXPECT_FALSE(fs::exists(connect_dir));
    EXPECT_EQ(kinds(agent.requests()), std::vector<std::string>{"ConnectChanged"});

    write_text(connect_dir / "paused.json", R"([{"tool":"opencode","model":"qwen"}])");
    ran = run(command::Disconnect{.tool = "opencode"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, "OpenCode stays off when a model serves again.\n");
    // Once its last entry goes, the paused list is deleted rather than kept as an empty one.
    EXPECT_FALSE(fs::exists(connect_dir / "paused.json"));

    // One project's connection, taken off while the agent was away: only
    // its own entry goes, and it too stays off.
    const fs::path project = h.tmp / "work" / "app";
    fs::create_directories(project);
    // The path goes into the JSON text unescaped, which holds as long as it has no quote or
    // backslash. It has to match what `.` stands for once the test is in that folder.
    write_text(connect_dir / "paused.json",
               R"([{"tool":"opencode","project":")" + project.string() + R"("},{"tool":"opencode","project":"/other"}])");
    const InFolder in(project);
    ran = run(command::Disconnect{.tool = "opencode", .project = "."});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, "OpenCode stays off when a model serves again.\n");
    const std::vector<cn::Paused> left = cn::load_paused(connect_dir);
    // An ASSERT, because reading `left[0]` from an empty list would be undefined.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].project, "/other");
}

TEST_F(Disconnect, AllWithNothingConnectedSaysSo) {
    const Ran ran = run(command::Disconnect{.all = true});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, "No apps are connected.\n");
    EXPECT_EQ(ran.err, "");
    EXPECT_FALSE(fs::exists(h.data_root)) << "nothing is made to undo nothing";
}

TEST_F(Disconnect, AllPutsEveryAppBackAndCountsWhatItCouldnt) {
    connect_now("opencode");
    connect_now("codex");
    connect_now("claude");
    // An unreadable record under Codex's name, beside the readable one of the real connection. The
    // real one is still undone, and only this file is counted: 1, though three apps were
    // connected.
    write_text(connect_dir / "codex-0a1b2c3d.json", "not a record");
    write_text(connect_dir / "paused.json", R"([{"tool":"opencode","project":"/p"}])");
    AgentStandIn agent(AgentStandIn::always(ipc::reply::Ok{}));

    const Ran ran = run(command::Disconnect{.all = true});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(read_text(opencode_file), kUsersOpenCodeConfig);
    EXPECT_EQ(read_text(codex_file), strell_test_support::kUsersCodexConfig);
    EXPECT_EQ(read_text(h.settings), strell_test_support::kUsersClaudeSettings);
    EXPECT_NE(ran.out.find("OpenCode"), std::string::npos) << ran.out;
    // Only the end is pinned, so warnings from undoing the three apps may come before it. The kept
    // file is named in full since the user is told to delete it.
    EXPECT_TRUE(ran.err.ends_with("warning: couldn't undo codex: Strell's record of it can't be read, so it's kept (" +
                                  (connect_dir / "codex-0a1b2c3d.json").string() +
                                  "); check that app's settings, then delete the record\n"
                                  "error: 1 connection(s) couldn't be undone\n"))
        << ran.err;
    EXPECT_EQ(read_text(connect_dir / "codex-0a1b2c3d.json"), "not a record");
    // A project's connection taken off the gateway stays off too.
    EXPECT_FALSE(fs::exists(connect_dir / "paused.json"));
    EXPECT_TRUE(ran.out.ends_with("OpenCode stays off when a model serves again.\n")) << ran.out;
    const std::vector<std::string> told = kinds(agent.requests());
    // Only the first and last requests are fixed, not how many lie between. The first is no
    // Status: the undo doesn't start by asking the agent anything.
    EXPECT_EQ(told.front(), "ConnectChanged");
    EXPECT_EQ(told.back(), "AppChanges");
}

TEST_F(Disconnect, AllGoesOnPastAChangeItCouldntCancelAndTakesPausedAppsOff) {
    connect_now("opencode");
    ASSERT_TRUE(cn::save_waiting_change(connect_dir, cn::new_waiting_change("claude", sc::state::PendingConnect{})));
    write_text(connect_dir / "paused.json", R"([{"tool":"codex","model":"qwen"}])");
    // pending.lock can't be taken: a folder stands in its place.
    fs::remove(connect_dir / "pending.lock");
    // The inner folder keeps a plain remove from clearing the obstacle.
    fs::create_directories(connect_dir / "pending.lock" / "x");

    const Ran ran = run(command::Disconnect{.all = true});
    EXPECT_EQ(ran.code, 1);
    EXPECT_TRUE(ran.err.starts_with("warning: couldn't cancel the change waiting for claude: io: ")) << ran.err;
    EXPECT_TRUE(ran.err.ends_with("error: 1 connection(s) couldn't be undone\n")) << ran.err;
    EXPECT_EQ(read_text(opencode_file), kUsersOpenCodeConfig);
    EXPECT_TRUE(ran.out.ends_with("Codex stays off when a model serves again.\n")) << ran.out;
    EXPECT_FALSE(fs::exists(connect_dir / "paused.json"));
    // The change that couldn't be cancelled is still waiting, so the failure lost nothing and a
    // later run can take it up.
    EXPECT_EQ(cn::load_pending_changes(connect_dir).size(), 1u);

    // Once it can, the change goes with a line of its own.
    fs::remove_all(connect_dir / "pending.lock");
    const Ran again = run(command::Disconnect{.all = true});
    EXPECT_EQ(again.code, 0) << again.err;
    // The whole output is this one line: OpenCode and Codex were dealt with in the first run and
    // aren't mentioned again.
    EXPECT_EQ(again.out, "Cancelled the change waiting for claude.\n");
    EXPECT_TRUE(cn::load_pending_changes(connect_dir).empty());
}

}  // namespace
}  // namespace connect_test
