// OpenCode's integration: its files, what a connection writes, the restart
// check, its texts, and its part in unticking and waiting changes.

#include "core/connect/opencode.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/connect/config_doc.hpp"
#include "core/connect/connection_rows.hpp"
#include "core/connect/listing.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/tool_executable.hpp"
#include "core/connect/untick.hpp"
#include "core/connect/waiting.hpp"
#include "core/platform/known_folders.hpp"
#include "core/platform/process_tree.hpp"
#include "core/settings/paths.hpp"
#include "tests/support/connect_lock_hold.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/named_process.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/scoped_env.hpp"

using strell_test_support::hold_connect_lock;

namespace strell_core::connect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using strell_test_support::fake_tool;
using strell_test_support::read_text;
using strell_test_support::ScopedEnv;
using strell_test_support::write_text;

// Compared word for word: the last note of a connect that changed the file, absent when nothing
// changed, and the only note of a disconnect.
constexpr std::string_view kRestart = "OpenCode is open: quit and reopen it to use this change.";

// The defaults stand for a model that reports neither its context size nor whether it calls tools.
// Such a model is written with a context of 32768 and tool_call true.
ServingModel served(std::string name, std::optional<std::uint32_t> window = std::nullopt,
                   CallsTools tools = CallsTools::Unknown) {
    ServingModel m;
    m.name = std::move(name);
    m.context_window = window;
    m.calls_tools = tools;
    return m;
}

// No project means the user's own file. A context given here overrides the size of every model
// written, not only that of the chosen one.
ConnectOptions options(std::optional<std::string> model, std::optional<fs::path> project = std::nullopt,
                       std::optional<std::uint32_t> context = std::nullopt) {
    return ConnectOptions{std::move(model), std::move(project), context};
}

// Returned by reference because tests compare its address to tell which integration a row or a
// lookup refers to.
const ToolIntegration& the_tool() { return opencode_integration(); }

// Strict JSON: a comment or a trailing comma makes this throw, so files that may hold them go
// through parsed_jsonc.
boost::json::value parsed(const fs::path& file) { return boost::json::parse(read_text(file)); }
// The file as OpenCode reads it, comments and all.
boost::json::value parsed_jsonc(const fs::path& file) {
    return load_config_as_json(read_text(file), file, JsonSyntax::WithComments);
}

// A private home with a fake `opencode` on PATH that reports version 2, so
// that only the restart check's own test meets an OpenCode that needs one.
class OpenCode : public ::testing::Test {
protected:
    // The constructor's body runs after the members below are initialised, so bin_ already holds
    // its path here.
    OpenCode() { fake_tool(bin_, "opencode", "opencode 2.1.0"); }

    // Connects the way most tests need it: qwen, in the user's file, with the lock taken anew for
    // each call. The result is handed back unchecked, so each caller asserts on it before reading
    // the report.
    Result<ChangeReport> connect(const ConnectOptions& chosen = options("qwen")) {
        return the_tool().connect(hold_connect_lock(dir_), dir_, serving_, chosen);
    }
    // A boost::json::object is iterated in the order its members were inserted, so for a parsed
    // file this is the order they have in the text.
    std::vector<std::string> keys_of(const boost::json::value& doc) {
        std::vector<std::string> out;
        for (const auto& m : doc.as_object()) out.emplace_back(m.key());
        return out;
    }

    // The order of these members matters: the paths are built from tmp_, and the environment
    // values from the paths.
    strell_test_support::TempDir tmp_{"opencode"};
    fs::path home_ = tmp_ / "home";
    fs::path bin_ = tmp_ / "bin";
    fs::path dir_ = paths::connect_state_dir(tmp_ / "root");
    fs::path user_file_ = home_ / ".config" / "opencode" / "opencode.json";
    ScopedEnv home_env_{"HOME", home_.string()};
    // Replaces whatever the machine running the tests has set, because this variable is what moves
    // the user file away from ~/.config.
    ScopedEnv xdg_env_{"XDG_CONFIG_HOME", std::string()};
    // PATH holds nothing but bin_, so an OpenCode installed on the machine isn't found there, and
    // programs such as /bin/sleep have to be named by their full path.
    ScopedEnv path_env_{"PATH", bin_.string()};
    // The three models cover an unknown size with unknown tool calling, a large size with it, and
    // a middle size without it.
    ServingNow serving_{{served("qwen"), served("big", 131072, CallsTools::Yes), served("mid", 40000, CallsTools::No)},
                        "http://127.0.0.1:8100"};
};

TEST_F(OpenCode, ConnectingANewUserFileWritesTheProviderEntryAndBothModels) {
    auto report = connect();
    ASSERT_TRUE(report) << report.error().to_string();
    // The whole text is compared, so the order of members, the indentation by two spaces, the
    // order of the models as they're served and the final line break are all part of what a
    // connect promises.
    EXPECT_EQ(read_text(user_file_), R"({
  "$schema": "https://opencode.ai/config.json",
  "provider": {
    "tarnwick": {
      "npm": "@ai-sdk/openai-compatible",
      "name": "Tarnwick Strell",
      "options": {
        "baseURL": "http://127.0.0.1:8100/v1",
        "includeUsage": true
      },
      "models": {
        "qwen": {
          "name": "qwen via Tarnwick",
          "tool_call": true,
          "limit": {
            "context": 32768,
            "output": 8192
          }
        },
        "big": {
          "name": "big via Tarnwick",
          "tool_call": true,
          "limit": {
            "context": 131072,
            "output": 16384
          }
        },
        "mid": {
          "name": "mid via Tarnwick",
          "tool_call": false,
          "limit": {
            "context": 40000,
            "output": 10000
          }
        }
      }
    }
  },
  "model": "tarnwick/qwen",
  "small_model": "tarnwick/qwen"
}
)");
    // The address shown and the one in the file are both the serving base URL with /v1 added, and
    // the path is shortened to ~ because the file lies under HOME.
    EXPECT_EQ(report->done, (std::vector<std::string>{
                                "Connected OpenCode to Tarnwick Strell in ~/.config/opencode/opencode.json.",
                                "Default model: tarnwick/qwen (serving on http://127.0.0.1:8100/v1).",
                                "Tarnwick Strell keeps its entries here up to date as models are deployed or stop "
                                "serving, and leaves your own edits as they are; once you change one of its entries, it "
                                "leaves the file to you.",
                            }));
    EXPECT_TRUE(report->next.empty());
    EXPECT_EQ(report->notes, std::vector<std::string>{"qwen's context size is unknown; OpenCode assumes 32K."});
    EXPECT_TRUE(report->warnings.empty());
    // The provider's prefix is taken off again: the file says tarnwick/qwen, the answer is qwen.
    EXPECT_EQ(the_tool().configured_model(parsed(user_file_)), "qwen");
}

TEST_F(OpenCode, AnExistingFileKeepsItsMembersInTheirOrderAndGetsNoSchema) {
    const fs::path xdg = tmp_ / "xdg";
    ScopedEnv xdg_set("XDG_CONFIG_HOME", xdg.string());
    const fs::path file = xdg / "opencode" / "opencode.json";
    // Valid JSON on one line with a model of another provider, placed between two members the
    // connect has no business with.
    write_text(file, "{\"theme\": \"tokyo\", \"model\": \"anthropic/x\", \"keybinds\": {\"leader\": \"ctrl+x\"}}");
    ASSERT_TRUE(connect());
    const boost::json::value doc = parsed(file);
    // The model is replaced where it stood, second in the file, while provider and small_model are
    // added at the end. The $schema member appears only in a file the connect creates.
    EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"theme", "model", "keybinds", "provider", "small_model"}));
    EXPECT_EQ(doc.at("model"), "tarnwick/qwen");
    // Shown in full because this folder lies outside the test's HOME.
    EXPECT_EQ(the_tool().config_location(std::nullopt), file.string());
}

// The context is the override if there is one, else the model's own size, else 32768. The output
// limit is a quarter of it, capped at 16384: 40000 gives 10000, while 131072 would give 32768 and
// is cut to 16384.
TEST_F(OpenCode, TheContextSizeDecidesTheLimitsAndTheNote) {
    struct Case {
        std::optional<std::uint32_t> window, override_size;
        std::uint32_t context, output;
        std::optional<std::string> note;
    };
    // A known 32768 gets the same limits as an unknown size but no note, as it just meets the
    // minimum. An override of 0 counts as a given size, not as none, so it leads to limits of 0
    // and a note.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, 32768, 8192, "qwen's context size is unknown; OpenCode assumes 32K."},
        {131072, std::nullopt, 131072, 16384, std::nullopt},
        {40000, std::nullopt, 40000, 10000, std::nullopt},
        {32768, std::nullopt, 32768, 8192, std::nullopt},
        {8000, std::nullopt, 8000, 2000,
         "qwen has 8K of context; OpenCode needs 32K or more. Raise it in the model's settings."},
        {131072, 16000, 16000, 4000,
         "qwen has 16K of context; OpenCode needs 32K or more. Raise it in the model's settings."},
        {std::nullopt, 0, 0, 0, "qwen has 0K of context; OpenCode needs 32K or more. Raise it in the model's settings."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.context);
        auto plan = plan_opencode_config("b/v1", {served("qwen", c.window), served("other", 65536)}, "qwen",
                                         c.override_size);
        ASSERT_TRUE(plan);
        // The plan carries only the override, never a size taken from the model. It's what a later
        // connect remembers, so storing a model's own size here would pin it for all models.
        EXPECT_EQ(plan->context, c.override_size);
        // Only the chosen model is written about: with an override of 16000 the other model falls
        // below 32K too, and still there is one note.
        EXPECT_EQ(plan->notes, c.note ? std::vector{*c.note} : std::vector<std::string>{});
        // The first edit holds the whole provider entry; the edits after it hold the model
        // references.
        const auto& models = plan->edits[0].value.at("models");
        EXPECT_EQ(models.at("qwen").at("limit").at("context"), c.context);
        EXPECT_EQ(models.at("qwen").at("limit").at("output"), c.output);
        // The other model shows that the override reaches all of them: its own 65536 becomes
        // 16000.
        EXPECT_EQ(models.at("other").at("limit").at("context"), c.override_size.value_or(65536));
    }
    // An override can't stand in for a model: with nothing serving there is nothing to write, so
    // the plan fails.
    auto none = plan_opencode_config("b/v1", {}, std::nullopt, 16000);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code(), kNoModelServed);
}

TEST_F(OpenCode, AContextGivenOnceIsKeptByLaterConnectsAndRefreshes) {
    ASSERT_TRUE(connect(options("qwen", std::nullopt, 16000)));
    // No context is given this time, so the 16000 has to come from the record of the first
    // connect; otherwise big would get its own 131072.
    ASSERT_TRUE(connect(options("big")));
    const boost::json::value written = parsed(user_file_);
    EXPECT_EQ(written.at("provider").at("tarnwick").at("models").at("big").at("limit").at("context"), 16000);
    EXPECT_EQ(list_connect_records(dir_)->front().record.context, 16000u);

    // A refresh keeps the remembered size and a tool ability written earlier
    // for a model that doesn't say.
    boost::json::value edited = written;
    // qwen doesn't say whether it calls tools and was first written with true. Setting false by
    // hand shows that the refresh takes the value from the file and doesn't fall back to the
    // default.
    edited.at("provider").at("tarnwick").at("models").at("qwen").as_object()["tool_call"] = false;
    auto edits = refresh_opencode_edits(edited, serving_.models, 16000, std::nullopt);
    ASSERT_TRUE(edits);
    const auto& models = (*edits)[0].value.at("models");
    EXPECT_EQ(models.at("qwen").at("tool_call"), false);
    // mid reports 40000, so the 16000 shows the remembered size winning over the model's own.
    EXPECT_EQ(models.at("mid").at("limit").at("context"), 16000);
    EXPECT_EQ((*edits)[1].value, "tarnwick/big") << "the model the file names while it serves";
    // A model passed in wins over the one the file names, which is big here.
    EXPECT_EQ((*refresh_opencode_edits(edited, serving_.models, std::nullopt, "mid"))[2].value, "tarnwick/mid");
    EXPECT_FALSE(refresh_opencode_edits(edited, {}, 16000, std::nullopt)) << "nothing serves";
    // The file names one of our models but has no provider entry, so there is nothing to refresh
    // and the call fails.
    EXPECT_FALSE(refresh_opencode_edits(boost::json::object{{"model", "tarnwick/qwen"}}, serving_.models, {}, {}));
}

TEST_F(OpenCode, AProjectHasItsOwnFile) {
    const fs::path project = tmp_ / "src" / "app";
    fs::create_directories(project);
    auto report = connect(options("qwen", project));
    ASSERT_TRUE(report);
    EXPECT_TRUE(fs::exists(project / "opencode.json"));
    EXPECT_FALSE(fs::exists(user_file_));
    // The way back from a file to its project: the folder for a project's file, nothing for the
    // user's file.
    EXPECT_EQ(the_tool().project_of(project / "opencode.json"), project);
    EXPECT_EQ(the_tool().project_of(user_file_), std::nullopt);
    // A relative project is resolved against the current folder, so the target path is absolute.
    EXPECT_EQ(*opencode_target_path(fs::path("rel")), fs::current_path() / "rel" / "opencode.json");

    // An empty path is not the same as no project: it must fail, not fall back to the user's file.
    auto empty = connect(options("qwen", fs::path()));
    ASSERT_FALSE(empty);
    EXPECT_NE(empty.error().to_string().find("cannot make an empty path absolute"), std::string::npos);
    // This text has no way to report an error, so a location that can't be worked out is shown as
    // a question mark.
    EXPECT_EQ(the_tool().config_location(fs::path()), "?");
}

TEST_F(OpenCode, ATwinThatSetsItsOwnModelIsSaidToKeepItAndCommentsStay) {
    // The twin stands beside the user's file and differs only in its extension. When both set a
    // model, the twin's is the one used.
    const fs::path twin = user_file_.parent_path() / "opencode.jsonc";
    const std::string connected = "Connected OpenCode to Tarnwick Strell in ~/.config/opencode/opencode.json.";
    // Kept without a final period because it's used in two places: the report adds one, and the
    // row puts the text after a separator.
    const std::string kept_by_twin =
        "OpenCode uses the model \"anthropic/x\" that ~/.config/opencode/opencode.jsonc sets instead; remove that "
        "\"model\" line, or set it to \"tarnwick/qwen\", to use Tarnwick Strell";
    // Only a model member naming another provider overrides ours. The rows make sure the twin is
    // parsed, not searched as text: a model inside a comment doesn't count, and a trailing comma,
    // a tab or a CRLF line end doesn't hide a real one.
    const struct {
        const char* what;
        std::string twin;
        bool overrides;
    } cases[] = {
        {"no model", "{\n  // mine\n  \"theme\": \"x\"\n}\n", false},
        {"one of ours", "{ \"model\": \"tarnwick/qwen\", }", false},
        {"a model only in a comment", "{\n  // \"model\": \"anthropic/x\"\n}\n", false},
        {"another provider's", "{\n  // mine\n \t\"model\": \"anthropic/x\"\r\n}\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_text(twin, c.twin);
        auto report = connect();
        ASSERT_TRUE(report) << report.error().to_string();
        EXPECT_TRUE(report->warnings.empty());
        // An ASSERT because the first two lines are indexed below.
        ASSERT_GE(report->done.size(), 2u);
        if (c.overrides) {
            EXPECT_EQ(report->done[0], "Wrote the Tarnwick Strell settings to ~/.config/opencode/opencode.json, but "
                                       "OpenCode doesn't use them yet.");
            EXPECT_EQ(report->done[1], kept_by_twin + ".");
        } else {
            EXPECT_EQ(report->done[0], connected);
        }
        // The row says the same for as long as the twin does.
        auto records = list_connect_records(dir_);
        ASSERT_TRUE(records);
        // The row is described from the stored records and the files as they are now, not from the
        // report, so it goes on telling the user about the twin after the connect is over.
        const auto rows = describe_tool_connections(tmp_ / "root", *records, std::span<const ServingModel>(serving_.models), {});
        const auto row = std::find_if(rows.begin(), rows.end(), [](const ToolRow& r) { return r.tool == &the_tool(); });
        ASSERT_NE(row, rows.end());
        // Comparing with c.overrides checks both directions: the text must be there when the twin
        // wins and must not be there otherwise.
        EXPECT_EQ(row->text.ends_with(" · " + kept_by_twin), c.overrides) << row->text;
    }

    // OpenCode reads comments and trailing commas, and so does its connect:
    // they stay where they stand, and the disconnect gives the file back.
    const fs::path project = tmp_ / "commented";
    // Has both a comment and a trailing comma, so the strict parser would refuse it.
    const std::string commented = "{\n  // my settings\n  \"theme\": \"x\",\n}\n";
    write_text(project / "opencode.json", commented);
    auto with_comments = connect(options("qwen", project));
    ASSERT_TRUE(with_comments) << with_comments.error();
    const std::string written = read_text(project / "opencode.json");
    // The new members follow the comma that was already there, and no second one is added.
    EXPECT_TRUE(written.starts_with("{\n  // my settings\n  \"theme\": \"x\",\n  \"provider\": {")) << written;
    EXPECT_EQ(parsed_jsonc(project / "opencode.json").at("model"), "tarnwick/qwen");
    ASSERT_TRUE(the_tool().disconnect(hold_connect_lock(dir_), dir_, project, false));
    // Byte for byte the original, trailing comma included, although the connect had written
    // members after it.
    EXPECT_EQ(read_text(project / "opencode.json"), commented);

    // What OpenCode can't read itself is left alone.
    const std::string broken = "{\n  // my settings\n  \"theme\": \"x\"\n";
    // The closing brace is missing, which reading comments and trailing commas doesn't make up
    // for.
    write_text(project / "opencode.json", broken);
    auto refused = connect(options("qwen", project));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), kConfigUnreadable);
    EXPECT_EQ(refused.error().to_string(), platform::display_path(project / "opencode.json") +
                                               " isn't valid JSON; run with --print and add the settings yourself");
    EXPECT_EQ(read_text(project / "opencode.json"), broken);
    // The one record left is that of the user's file from the loop above. The project's went with
    // its disconnect, and the refused connect must not add one.
    EXPECT_EQ(list_connect_records(dir_)->size(), 1u);
}

TEST_F(OpenCode, TheExecutableIsLookedForOnPathFirst) {
    // Takes away the fixture's fake, so neither PATH nor the home folder holds an executable.
    fs::remove(bin_ / "opencode");
    EXPECT_FALSE(the_tool().is_installed());
    // This folder stays for the rest of the test, so the lookups below have to get past it as
    // well.
    fs::create_directories(bin_ / "opencode");
    EXPECT_FALSE(the_tool().is_installed()) << "a folder of that name is passed over";
    fake_tool(home_ / ".bun" / "bin", "opencode", "1");
    // With nothing usable on PATH, the search goes on to the folder below the home folder.
    EXPECT_EQ(find_tool_executable(kOpenCodeExecutable), home_ / ".bun" / "bin" / "opencode");
    fake_tool(tmp_ / "bin2", "opencode", "1");
    ScopedEnv path("PATH", bin_.string() + ":" + (tmp_ / "bin2").string());
    // The fake in .bun/bin still exists, so this shows PATH winning over it, even from its second
    // entry.
    EXPECT_EQ(find_tool_executable(kOpenCodeExecutable), tmp_ / "bin2" / "opencode");
    EXPECT_TRUE(the_tool().is_installed());
}

// The only test that runs processes named opencode.
TEST_F(OpenCode, AnOpenOpenCodeBeforeVersionTwoNeedsARestart) {
    // The old version on its own asks for nothing: only an OpenCode that is running has to be
    // restarted.
    fake_tool(bin_, "opencode", "opencode 1.9.3");
    EXPECT_FALSE(opencode_needs_restart()) << "nothing runs";
    EXPECT_FALSE(the_tool().is_running());

    // The service OpenCode leaves in the background isn't OpenCode open (a
    // shell named opencode, which stays: the ":" keeps it from exec'ing).
    fs::create_directories(tmp_ / "service");
    // A copy of the shell under this name, so that the process list shows it as opencode.
    fs::copy_file("/bin/sh", tmp_ / "service" / "opencode");
    // The shell takes the word after the -c script as $0, so --service stands among the process's
    // arguments without changing what the script does.
    auto service = platform::spawn(platform::Command(tmp_ / "service" / "opencode", {"-c", "/bin/sleep 60; :", "--service"}));
    ASSERT_TRUE(service);
    // The new process may not show up under its name at once. Without the wait, the checks below
    // could pass only because it wasn't listed yet.
    ASSERT_TRUE(strell_test_support::eventually([&] {
        const auto named = platform::find_process_ids({"opencode"});
        return std::any_of(named.begin(), named.end(), [&](const platform::Proc& p) { return p.pid == service->pid(); });
    }));
    EXPECT_FALSE(the_tool().is_running());
    EXPECT_TRUE(the_tool().running_processes().empty());
    // The shell has sleep running as a child, so the whole tree is ended; the wait then collects
    // the exit status.
    platform::end_process_tree(service->pid(), true);
    (void)service->wait();

    // Runs until the end of the test, so the version cases and the connects below all meet an open
    // OpenCode.
    strell_test_support::NamedProcess running(tmp_ / "app", "opencode");
    EXPECT_EQ(the_tool().running_processes(), std::vector{running.pid()});
    struct Case {
        const char* name;
        std::optional<std::string> answer;  // none: no executable
        int code = 0;
        bool hangs = false;
        bool restart = true;
    };
    // Only a run that ends in time, succeeds and prints version 2 spares the user a restart. The
    // failing and the hanging run print 2.1.0 too, so the text alone must not be enough.
    const std::vector<Case> cases = {
        {"version 1", "opencode 1.9.3"},
        {"no executable", std::nullopt},
        {"a failing run", "opencode 2.1.0", 1},
        {"a hanging run", "opencode 2.1.0", 0, true},
        {"no version in the output", "opencode"},
        {"version 2", "v2.1.0", 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed first because the case without an answer puts nothing back and needs PATH to
        // hold no executable.
        fs::remove(bin_ / "opencode");
        if (c.answer) fake_tool(bin_, "opencode", *c.answer, c.code, c.hangs);
        // A version that answers late reads as unknown, so the limit gives a
        // busy machine its time.
        EXPECT_EQ(opencode_needs_restart({.version_limit = strell_test_support::patience(300ms)}), c.restart);
    }

    // The last case left version 2 in place, which would need no restart.
    fake_tool(bin_, "opencode", "opencode 1.9.3");
    EXPECT_TRUE(the_tool().is_running());
    auto first = connect();
    ASSERT_TRUE(first);
    // The last of several notes, as the one about qwen's unknown context size comes before it.
    EXPECT_EQ(first->notes.back(), kRestart);
    auto same = connect();
    ASSERT_TRUE(same);
    // The process is still open, but a second connect that leaves the file as it is has given
    // OpenCode nothing to reread.
    EXPECT_EQ(std::count(same->notes.begin(), same->notes.end(), kRestart), 0) << "the file didn't change";
    auto off = the_tool().disconnect(hold_connect_lock(dir_), dir_, std::nullopt, false);
    ASSERT_TRUE(off);
    EXPECT_EQ(off->notes, std::vector<std::string>{std::string(kRestart)});
    auto not_connected = the_tool().disconnect(hold_connect_lock(dir_), dir_, std::nullopt, false);
    ASSERT_TRUE(not_connected);
    // The same holds for a disconnect with nothing to undo: no file changed, so there is no note.
    EXPECT_TRUE(not_connected->notes.empty());
}

TEST(OpenCodeVersion, TheLeadingMajorVersion) {
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
        {"opencode 1.4.2", 1}, {"v2.0", 2},           {"+3.1", 3},         {"- +", std::nullopt},
        {"", std::nullopt},    {"vv10\n", 10},        {"x 4294967296 7", 7}, {"build\u00a012.0", 12},
        {"1a.2 3", 3},
    };
    for (const auto& [text, major] : cases) EXPECT_EQ(leading_major_version(text), major) << text;
}

TEST_F(OpenCode, DisconnectingPutsTheFileBackAndSaysHow) {
    // Nothing to disconnect is a success with a line that says so, not an error.
    auto none = the_tool().disconnect(hold_connect_lock(dir_), dir_, std::nullopt, false);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->done, std::vector<std::string>{"OpenCode isn't connected through ~/.config/opencode/opencode.json."});
    EXPECT_TRUE(none->notes.empty());

    ASSERT_TRUE(connect());
    auto removed = the_tool().disconnect(hold_connect_lock(dir_), dir_, std::nullopt, false);
    ASSERT_TRUE(removed);
    // A file the connect created is removed, not left behind empty.
    EXPECT_EQ(removed->done, std::vector<std::string>{"Disconnected OpenCode: removed "
                                                      "~/.config/opencode/opencode.json (it didn't exist before connect)."});
    EXPECT_FALSE(fs::exists(user_file_));

    const std::string mine = "{\n  \"theme\": \"x\"\n}\n";
    write_text(user_file_, mine);
    ASSERT_TRUE(connect());
    auto restored = the_tool().disconnect(hold_connect_lock(dir_), dir_, std::nullopt, false);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->done, std::vector<std::string>{"Disconnected OpenCode: restored ~/.config/opencode/opencode.json."});
    EXPECT_EQ(read_text(user_file_), mine);

    // The file is there again from the restore, so this connect changes the user's file and
    // doesn't create one.
    ASSERT_TRUE(connect());
    boost::json::value doc = parsed(user_file_);
    doc.as_object()["theme"] = "y";
    // Serialising puts everything on one line, so the whole text differs from what the connect
    // wrote. The disconnect therefore has to find its own entries by key.
    write_text(user_file_, boost::json::serialize(doc));
    auto kept = the_tool().disconnect(hold_connect_lock(dir_), dir_, std::nullopt, false);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->done, std::vector<std::string>{"Disconnected OpenCode: removed the Tarnwick Strell settings from "
                                                   "~/.config/opencode/opencode.json (your other edits are kept)."});
    // The provider and both model members are gone and the user's new theme is kept; the earlier
    // theme must not come back with the restore.
    EXPECT_EQ(parsed(user_file_), (boost::json::object{{"theme", "y"}}));
}

// A file the user edited since the connect loses only what the connect
// added: its text, white space at its lines' ends and its line breaks
// included, is the user's edit byte for byte.
TEST_F(OpenCode, AFileEditedSinceTheConnectGetsBackTheUsersTextByteForByte) {
    // Between them the files have a space and a tab before a line end, CRLF line breaks, and no
    // line break after the last brace.
    const char* files[] = {"{\n  \"theme\": \"x\" \n}\n", "{\r\n  \"theme\": \"x\"\t\r\n}\r\n",
                           "{\r\n  \"theme\": \"x\",\r\n  \"n\": 1\n}"};
    // Takes the text by value and returns a changed copy, replacing the three bytes of "x", quotes
    // included.
    auto edit = [](std::string text) { return text.replace(text.find("\"x\""), 3, "\"y\""); };
    for (const char* mine : files) {
        SCOPED_TRACE(mine);
        write_text(user_file_, mine);
        ASSERT_TRUE(connect());
        write_text(user_file_, edit(read_text(user_file_)));
        auto kept = the_tool().disconnect(hold_connect_lock(dir_), dir_, std::nullopt, false);
        ASSERT_TRUE(kept);
        // The same edit made to the original text is the expected result, so nothing of the
        // connect's own formatting may remain.
        EXPECT_EQ(read_text(user_file_), edit(mine));
    }
}

TEST_F(OpenCode, WaitingChangesAreDescribedAndCarriedOut) {
    // Only describes a change: nothing is saved or applied, so each line below stands on its own.
    const auto text = [&](state::PendingChange change, const ServingNow& serving) {
        return the_tool().waiting_change_text(new_waiting_change("opencode", std::move(change)), serving, dir_);
    };
    const ServingNow qwen_only{{served("qwen")}, "http://127.0.0.1:8100"};
    EXPECT_EQ(text(state::PendingUpdate{}, qwen_only), "OpenCode takes up the models serving now once it's closed");
    EXPECT_EQ(text(state::PendingDisconnect{}, qwen_only),
              "OpenCode goes back to your own setup once it's closed; it uses Tarnwick Strell until then");
    // A change that names a model which isn't serving keeps that name and says so, and doesn't
    // switch to another model.
    EXPECT_EQ(text(state::PendingConnect{"m"}, qwen_only),
              "OpenCode switches to m once it's closed, but m isn't serving now");
    EXPECT_EQ(text(state::PendingConnect{"qwen"}, qwen_only), "OpenCode switches to qwen via Tarnwick once it's closed");
    // Without a name the text names the model that serves; with nothing serving, the next check
    // expects it to wait for both a model and the close.
    EXPECT_EQ(text(state::PendingConnect{}, qwen_only), "OpenCode switches to qwen via Tarnwick once it's closed");
    EXPECT_EQ(text(state::PendingConnect{}, ServingNow{}),
              "OpenCode switches to Tarnwick Strell once a model serves and it's closed");

    ASSERT_TRUE(save_pending_changes(dir_, std::vector{new_waiting_change("opencode", state::PendingConnect{"big"})}));
    // No process named opencode runs in this test, so the saved change is carried out at once.
    auto applied = apply_waiting_changes(dir_, serving_);
    ASSERT_TRUE(applied);
    ASSERT_EQ(applied->size(), 1u);
    EXPECT_EQ(parsed(user_file_).at("model"), "tarnwick/big");
    ASSERT_TRUE(save_pending_changes(dir_, std::vector{new_waiting_change("opencode", state::PendingDisconnect{})}));
    // Going back needs no model, so it has to work while nothing serves.
    ASSERT_TRUE(apply_waiting_changes(dir_, ServingNow{}));
    EXPECT_FALSE(fs::exists(user_file_));
    // The file of waiting changes goes away with its last change.
    EXPECT_FALSE(fs::exists(dir_ / kPendingFile));
}

TEST_F(OpenCode, AProjectUntickedWhileNothingServesIsTickedAgainWithItsContext) {
    const fs::path project = tmp_ / "src" / "app";
    // Chooses a model other than the first one served and a context of its own, so that neither
    // can be mistaken for a default later.
    ASSERT_TRUE(connect(options("big", project, 16000)));
    auto unticked = untick_when_nothing_serves(hold_connect_lock(dir_), dir_, false);
    ASSERT_TRUE(unticked);
    ASSERT_EQ(unticked->size(), 1u);
    // All that is needed to connect again is kept: the project, the model and the context given
    // once. The disconnect removes the file, so none of it could be read from there afterwards.
    EXPECT_EQ((*unticked)[0], (Paused{"opencode", project.string(), "big", 16000,
                                      {{(project / "opencode.json").string(), std::nullopt}}}));
    EXPECT_FALSE(fs::exists(project / "opencode.json"));

    // Gets only the state folder and the models serving now, so the project and its choices have
    // to come from what the untick saved in that folder.
    auto ticked = reconnect_after_restart(hold_connect_lock(dir_), dir_, serving_);
    ASSERT_TRUE(ticked);
    ASSERT_EQ(ticked->size(), 1u);
    const boost::json::value doc = parsed(project / "opencode.json");
    EXPECT_EQ(doc.at("model"), "tarnwick/big");
    // qwen's size is unknown and would be written as 32768, so 16000 can only be the remembered
    // context.
    EXPECT_EQ(doc.at("provider").at("tarnwick").at("models").at("qwen").at("limit").at("context"), 16000);
}

TEST_F(OpenCode, StatusAndLocations) {
    const std::vector<ServingModel> models{served("qwen")};
    EXPECT_EQ(the_tool().status_text(std::nullopt, models, {}), "Connected");
    EXPECT_EQ(the_tool().status_text("qwen", models, {}), "Connected · qwen");
    // The display name replaces the model's own name, and the list of serving models is what shows
    // that it's gone.
    EXPECT_EQ(the_tool().status_text("gone", models, {{"gone", "Gone 7B"}}), "Connected · Gone 7B · model not serving now");
    // No list at all means that what serves isn't known, so nothing is said about it. An empty
    // list would be a different statement.
    EXPECT_EQ(the_tool().status_text("gone", std::nullopt, {}), "Connected · gone");
    EXPECT_EQ(the_tool().config_location(std::nullopt), "~/.config/opencode/opencode.json");
    ListedRecord one;
    one.record.path = (tmp_ / "p" / "opencode.json").string();
    // A single record's own path is shown, in full because it lies outside HOME; without records
    // the usual place is shown instead.
    EXPECT_EQ(the_tool().connected_location(std::span(&one, 1), tmp_ / "root", std::nullopt), one.record.path);
    EXPECT_EQ(the_tool().connected_location({}, tmp_ / "root", std::nullopt), "~/.config/opencode/opencode.json");
    EXPECT_EQ(opencode_model_ref("qwen"), "tarnwick/qwen");
    EXPECT_EQ(integration_for_tool("opencode"), &the_tool());

}

TEST_F(OpenCode, WithoutAHomeFolderOnlyXdgConfigHomeLocatesTheUserFile) {
    struct Case {
        const char* what;
        std::optional<std::string> home, xdg;
        std::optional<fs::path> file;  // none: "no home folder"
    };
    // An unset HOME and an empty one are treated alike. With XDG_CONFIG_HOME set, the home folder
    // isn't needed at all.
    const std::vector<Case> cases = {
        {"HOME unset", std::nullopt, "", std::nullopt},
        {"HOME empty", "", std::nullopt, std::nullopt},
        {"XDG_CONFIG_HOME set", std::nullopt, "/x/conf", fs::path("/x/conf/opencode/opencode.json")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // These cover the fixture's own values for one round of the loop.
        ScopedEnv home("HOME", c.home);
        ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
        auto target = opencode_target_path(std::nullopt);
        if (!c.file) {
            ASSERT_FALSE(target);
            EXPECT_EQ(target.error().to_string(), "no home folder");
            EXPECT_EQ(the_tool().config_location(std::nullopt), "?");
            // The connect has to fail for the same reason and not pick some other place to write.
            EXPECT_FALSE(the_tool().connect(hold_connect_lock(dir_), dir_, serving_, options("qwen")));
        } else {
            ASSERT_TRUE(target);
            // Only the path is worked out, so /x/conf doesn't have to exist.
            EXPECT_EQ(*target, *c.file);
        }
    }
}

TEST_F(OpenCode, APreviewIsTheNewFileAConnectWouldWriteAndWritesNothing) {
    // A preview takes neither the lock nor the state folder, so it can't see earlier records or
    // leave one.
    auto preview = the_tool().preview_connect(serving_, options("qwen"));
    ASSERT_TRUE(preview) << preview.error().to_string();
    EXPECT_EQ(preview->notes, std::vector<std::string>{"qwen's context size is unknown; OpenCode assumes 32K."});
    EXPECT_EQ(preview->files, std::vector<fs::path>{user_file_});
    EXPECT_FALSE(fs::exists(user_file_));
    EXPECT_FALSE(fs::exists(dir_));
    ASSERT_TRUE(connect());
    // The text must be exactly what a real connect writes, because a user may copy it into the
    // file by hand.
    EXPECT_EQ(preview->text, read_text(user_file_));
    EXPECT_TRUE(preview->text.starts_with("{\n  \"$schema\": \"https://opencode.ai/config.json\","));

    // Always of a new file: neither the file there nor a remembered context counts.
    ASSERT_TRUE(connect(options("qwen", std::nullopt, 16000)));
    auto again = the_tool().preview_connect(serving_, options("qwen"));
    ASSERT_TRUE(again);
    // By now the file exists and 16000 is remembered, yet the preview still shows 32768 for qwen.
    EXPECT_EQ(again->text, preview->text);
    EXPECT_EQ(again->notes, preview->notes);

    const fs::path project = tmp_ / "src";
    auto in_project = the_tool().preview_connect(serving_, options("qwen", project));
    ASSERT_TRUE(in_project);
    EXPECT_EQ(in_project->files, std::vector<fs::path>{project / "opencode.json"});
    // The project's folder doesn't exist either, and a preview must not create it.
    EXPECT_FALSE(fs::exists(project));
    auto empty = the_tool().preview_connect(serving_, options("qwen", fs::path()));
    ASSERT_FALSE(empty);
    EXPECT_NE(empty.error().to_string().find("cannot make an empty path absolute"), std::string::npos);
    // The address is still given; it's the empty list of models that makes the preview fail, with
    // the same code as the plan.
    auto nothing = the_tool().preview_connect(ServingNow{{}, serving_.base_url}, options("qwen"));
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().code(), kNoModelServed);
}

}  // namespace
}  // namespace strell_core::connect
