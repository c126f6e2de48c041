// Each tool's connections described from records the journal wrote into a
// private data root, over tool files in a private home; and the routing
// notes of the tools under different policies.

#include "core/connect/connection_rows.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <functional>

#include "core/connect/app_sessions.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/listing.hpp"
#include "core/connect/used.hpp"
#include "tests/support/connect_lock_hold.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/stub_integration.hpp"

using strell_test_support::hold_connect_lock;

namespace {

namespace fs = std::filesystem;
using namespace strell_core;
using namespace strell_core::connect;
using strell_test_support::ScopedEnv;
using strell_test_support::TempDir;
using strell_test_support::write_text;

// The key becomes a path of one element, so the edit lands at the top level of the document. The
// value is JSON text, so a string needs its own quotes inside the literal, and malformed text
// throws.
ConfigEdit top_edit(std::string key, std::string_view json) { return ConfigEdit{{std::move(key)}, boost::json::parse(json)}; }

ServingModel serving_as(std::string name) {
    ServingModel m;
    m.name = std::move(name);
    return m;
}

// A home with OpenCode found on PATH and Codex nowhere (no ~/.codex yet).
class Descriptions : public ::testing::Test {
public:  // the cases below reach the fixture through references
    // Members are built in the order they are declared, so this folder must stay first: the paths
    // below start from it, and the environment overrides start from those paths. They are
    // destroyed in reverse, so the overrides end before the folder does.
    TempDir tmp{"rows"};
    fs::path home = tmp / "home";
    fs::path bin = tmp / "bin";
    fs::path root = tmp / "root";
    fs::path connect = root / "state/connect";
    fs::path opencode = home / ".config/opencode/opencode.json";
    fs::path codex = home / ".codex/config.toml";
    // Sorts before config.toml: the group's first record.
    fs::path codex_extra = tmp / "extra.toml";
    // The private home is what "~" stands for in the expected locations, so they don't depend on
    // who runs the tests.
    ScopedEnv home_env{"HOME", home.string()};
    ScopedEnv xdg_config{"XDG_CONFIG_HOME", std::string()};
    // Kept apart from the home, and empty until the Claude Desktop case writes a program file
    // below it.
    ScopedEnv xdg_data{"XDG_DATA_HOME", (tmp / "data").string()};
    ScopedEnv codex_home{"CODEX_HOME", std::string()};
    // PATH holds this one folder, so a tool installed on the machine can't be found and change a
    // row's text.
    ScopedEnv path_env{"PATH", bin.string()};
    // Handed to describe() afresh at each call, so a case can swap the list and describe the same
    // records again.
    std::vector<ServingModel> serving{serving_as("qwen")};

    Descriptions() { strell_test_support::fake_tool(bin, "opencode", "opencode 2.1.0"); }

    // A file that doesn't exist yet starts as an empty JSON object; one that does is edited as it
    // stands, which is how the TOML files get in. The ASSERT ends only this helper, so the calling
    // test runs on after a failure unless it checks for one.
    void journal(std::string_view tool, const fs::path& file, std::vector<ConfigEdit> edits) {
        if (!fs::exists(file)) write_text(file, "{}\n");
        ASSERT_TRUE(write_config_journalled(hold_connect_lock(connect), connect, {tool, file, edits}));
    }
    // Codex's two records: one that names no model, then config.toml on qwen.
    void connect_codex() {
        // Written before the journal call, which would otherwise start the file as "{}". The same
        // goes for config.toml below.
        write_text(codex_extra, "approval_policy = \"never\"\n");
        journal("codex", codex_extra, {top_edit("approval_policy", R"("on-request")")});
        write_text(codex, "# mine\nmodel = \"gpt-5\"\n");
        journal("codex", codex, {top_edit("model", R"("qwen")"), top_edit("model_provider", R"("tarnwick")")});
    }
    // Without a project this edits the user's own file, with one the opencode.json in that
    // project's folder. The provider goes in front of the model, so "qwen" is written as
    // "tarnwick/qwen", while the rows are expected to show plain "qwen".
    void connect_opencode(const std::optional<fs::path>& project, std::string_view model) {
        journal("opencode", project ? *project / "opencode.json" : opencode,
                {top_edit("model", "\"tarnwick/" + std::string(model) + "\"")});
    }
    // Lists the records anew at each call, so a test can change files and describe again. A
    // function that returns a value can't use ASSERT, so a failed listing is marked as a failure
    // and gives no rows. No remembered names are passed, so the texts show model ids.
    std::vector<ToolRow> describe() {
        auto records = list_connect_records(connect);
        EXPECT_TRUE(records) << records.error();
        if (!records) return {};
        return describe_tool_connections(root, *records, std::span<const ServingModel>(serving), {});
    }
    // The one description of the tool (and project).
    ToolRow only(std::string_view tool, const std::optional<fs::path>& project = std::nullopt) {
        const auto rows = describe();
        std::vector<ToolRow> found;
        // The project is compared as an optional, so the default picks the user-wide row and
        // passes over the rows of projects.
        for (const ToolRow& r : rows)
            if (r.tool->id() == tool && r.project == project) found.push_back(r);
        // With no match the caller gets a default row, and with several the first, so its own
        // checks still run; the wrong count has failed the test by then.
        EXPECT_EQ(found.size(), 1u) << tool;
        return found.empty() ? ToolRow{} : found.front();
    }
};

TEST_F(Descriptions, WithoutAConnectStateFolderEveryToolIsThereAndNotConnected) {
    const auto rows = describe();
    // This has to be fatal: the loop uses the row's index on the list of integrations, and would
    // read past its end if there were more rows.
    ASSERT_EQ(rows.size(), all_integrations().size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].tool, all_integrations()[i]);
        EXPECT_EQ(rows[i].row_state, RowState::NotConnected);
        EXPECT_EQ(rows[i].project, std::nullopt);
        EXPECT_EQ(rows[i].model, std::nullopt);
    }
    // The fake program on PATH makes OpenCode count as installed, which leaves nothing to say;
    // Codex has no program there, so its text tells where to get it.
    EXPECT_EQ(only("opencode").text, "") << "installed";
    EXPECT_EQ(only("opencode").location, "~/.config/opencode/opencode.json");
    EXPECT_EQ(only("codex").text, "Not found on this computer (get it from https://developers.openai.com/codex)");
    EXPECT_EQ(only("codex").location, "~/.codex/config.toml");
    // The calls above listed and described without any state folder, and must not have made one.
    EXPECT_FALSE(fs::exists(connect));
}

// Each case rebuilds Codex's two records, disturbs files or state, and checks the one row they
// share. The first two cases set the precedence: edited wins over missing, and missing over
// unreadable. The model is expected to be the recorded one throughout, even when the file is gone
// or names another.
TEST_F(Descriptions, AConnectionsStateAndTextComeFromAllItsRecords) {
    struct Case {
        const char* what;
        std::function<void(Descriptions&)> then;
        RowState state;
        std::string text;
    };
    const std::string edited = "Connected · its settings were edited since, so they aren't updated automatically";
    const std::string missing = "Its config file is missing; switch it off and on to write it again";
    const std::string unreadable = "Its config file can't be read, so it isn't updated automatically";
    // With a folder at the path something is there but can't be read as a file, so the row is
    // unreadable and not missing. Unlike a change of permissions, this also works when the tests
    // run as root.
    auto folder_in_place = [](const fs::path& file) {
        fs::remove(file);
        fs::create_directories(file);
    };
    const Case cases[] = {
        {"one edited and one missing", [](Descriptions& t) {
             // The file now names o3 where the journal wrote qwen, so this record is edited. The
             // missing file belongs to the record that sorts first, so it is the kind of trouble
             // that decides, not the order of the records.
             write_text(t.codex, "model = \"o3\"\n");
             fs::remove(t.codex_extra);
         }, RowState::Edited, edited},
        {"one missing and one unreadable", [&](Descriptions& t) {
             // Here the first record is the unreadable one and the second is missing, and the
             // second sets the state.
             fs::remove(t.codex);
             folder_in_place(t.codex_extra);
         }, RowState::Missing, missing},
        {"a missing file", [](Descriptions& t) { fs::remove(t.codex); }, RowState::Missing, missing},
        {"a folder in a file's place", [&](Descriptions& t) { folder_in_place(t.codex); }, RowState::Unreadable,
         unreadable},
        {"intact, before the app's first request", [](Descriptions&) {}, RowState::Connected, "Settings saved · qwen"},
        {"intact, qwen no longer serving", [](Descriptions& t) { t.serving = {serving_as("llama")}; },
         RowState::Connected, "Settings saved · qwen · model not serving now"},
        {"intact, after a request", [](Descriptions& t) { ASSERT_TRUE(record_app_use(t.connect, "codex", 1)); },
         RowState::Connected, "Connected · qwen"},
        {"connected for this session only", [](Descriptions& t) {
             // The recorded use is what turns "Settings saved" into "Connected". The session list
             // below names another tool first, so Codex's entry has to be found by its id.
             ASSERT_TRUE(record_app_use(t.connect, "codex", 1));
             ASSERT_TRUE(write_app_sessions(t.connect, std::vector<state::AppSession>{{"opencode", {}}, {"codex", {}}}));
         }, RowState::Connected, "Connected · qwen · This session only"},
        {"a session entry of an edited connection", [](Descriptions& t) {
             // The session note is added after the text for the edited state too, not just after
             // an intact connection's.
             write_text(t.codex, "model = \"o3\"\n");
             ASSERT_TRUE(write_app_sessions(t.connect, std::vector<state::AppSession>{{"codex", {}}}));
         }, RowState::Edited, edited + " · This session only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The data root goes as well as the files, so no record, recorded use or session entry of
        // the last case survives. It takes remove_all because a case may have left a folder where
        // a file was.
        for (const fs::path& p : {root, home / ".codex", codex_extra}) fs::remove_all(p);
        // One case replaces the list with llama, so it is set back for the next.
        serving = {serving_as("qwen")};
        connect_codex();
        c.then(*this);
        // A failed ASSERT inside a case's function or a fixture helper returns from that function
        // alone, so the test has to stop here itself.
        if (HasFatalFailure()) return;
        const ToolRow row = only("codex");
        EXPECT_EQ(row.row_state, c.state);
        EXPECT_EQ(row.text, c.text);
        // The first record names none; the second does, whatever its file became.
        EXPECT_EQ(row.model, "qwen");
        // Two records: the tool's own file.
        EXPECT_EQ(row.location, "~/.codex/config.toml");
    }
}

// Only a change of the journal's own entries, read as the tool reads the
// file, is an edit: a comment or a setting of the user's own isn't.
TEST_F(Descriptions, AnEditedRowIsOneWhoseOwnEntriesChanged) {
    connect_opencode(std::nullopt, "qwen");
    // Strict JSON allows neither the comment nor the comma before the closing brace, yet the row
    // must stay connected: the model entry still holds what was journalled.
    write_text(opencode, "{\n  // mine\n  \"model\": \"tarnwick/qwen\", \"theme\": \"mine\",\n}\n");
    EXPECT_EQ(only("opencode").row_state, RowState::Connected);
    EXPECT_EQ(only("opencode").text, "Settings saved · qwen");
    // One the user made read-only reads, but isn't written: the row says why
    // and what to do.
    fs::permissions(opencode, fs::perms::owner_read | fs::perms::group_read);
    EXPECT_EQ(only("opencode").row_state, RowState::Connected);
    EXPECT_EQ(only("opencode").text, "Settings saved · qwen · its config file is read-only, so Strell can't keep it up "
                                     "to date; make it writable");
    // Write permission has to come back first, or the next write would fail for an ordinary user.
    fs::permissions(opencode, fs::perms::owner_read | fs::perms::owner_write);
    // This time the journalled entry itself has another value, so the row turns to edited.
    write_text(opencode, "{\"model\": \"anthropic/x\"}\n");
    EXPECT_EQ(only("opencode").row_state, RowState::Edited);
    EXPECT_EQ(only("opencode").text, "Connected · its settings were edited since, so they aren't updated automatically");
}

// The user-wide row comes first even while it isn't connected, then one row for each project in
// the order of the records. Project a is connected first but its folder sorts second, so the test
// would fail if rows came in the order of connecting.
TEST_F(Descriptions, ProjectsFollowTheUserWideConnectionInTheOrderOfTheirFirstRecords) {
    // Both sort before the user's file, b before a by path.
    const fs::path a = tmp / "b-later", b = tmp / "a-first";
    connect_opencode(a, "qwen");
    connect_opencode(b, "llama");
    // The entry names no project and is written before the user-wide connection exists, so at
    // first no row shows a session note.
    ASSERT_TRUE(write_app_sessions(connect, std::vector<state::AppSession>{{"opencode", {}}}));
    // Use is recorded for the tool as a whole, so the rows of both projects read "Connected" and
    // not "Settings saved".
    ASSERT_TRUE(record_app_use(connect, "opencode", 1));

    auto rows = describe();
    std::erase_if(rows, [](const ToolRow& r) { return r.tool->id() != "opencode"; });
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].project, std::nullopt);
    EXPECT_EQ(rows[0].row_state, RowState::NotConnected);
    EXPECT_EQ(rows[0].text, "") << "not connected: no session note";
    EXPECT_EQ(rows[1].project, b);
    // Only qwen is serving here, so the project on llama gets the serving note and the one on qwen
    // doesn't.
    EXPECT_EQ(rows[1].text, "Connected · llama · model not serving now");
    EXPECT_EQ(rows[1].model, "llama");
    // The project lies outside the private home, so its path is given in full, without "~".
    EXPECT_EQ(rows[1].location, (b / "opencode.json").string());
    EXPECT_EQ(rows[2].project, a);
    EXPECT_EQ(rows[2].text, "Connected · qwen");

    // The new record fills the user-wide row that was there already, so there are still three
    // rows, and the session entry from before now applies to it.
    connect_opencode(std::nullopt, "qwen");
    rows = describe();
    std::erase_if(rows, [](const ToolRow& r) { return r.tool->id() != "opencode"; });
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].text, "Connected · qwen · This session only");
    EXPECT_EQ(rows[0].location, "~/.config/opencode/opencode.json");
    EXPECT_EQ(rows[1].text, "Connected · llama · model not serving now") << "a project's is never for the session";
}

TEST_F(Descriptions, UnknownServingModelsShowTheRememberedNameWithoutTheServingNote) {
    connect_opencode(std::nullopt, "qwen");
    auto records = list_connect_records(connect);
    ASSERT_TRUE(records);
    const DisplayNames names{{"qwen", "Qwen 2.5"}};
    // Passing nullopt means it isn't known which models are serving, so no row may say that its
    // model isn't.
    for (const ToolRow& r : describe_tool_connections(root, *records, std::nullopt, names))
        if (r.tool->id() == "opencode") {
            EXPECT_EQ(r.text, "Settings saved · Qwen 2.5");
        }
}

TEST_F(Descriptions, ClaudeConnectedThroughClaudeCodeAloneSaysSoOnceClaudeDesktopIsInstalled) {
    const fs::path settings = home / ".claude/settings.json";
    const ScopedEnv claude_dir{"CLAUDE_CONFIG_DIR", settings.parent_path().string()};
    write_text(settings, "{\n  \"theme\": \"dark\"\n}\n");
    // Each key is a path of two steps, so both values land inside an "env" object beside the
    // user's own theme.
    journal("claude", settings,
            {ConfigEdit{{"env", "ANTHROPIC_BASE_URL"}, boost::json::value("http://127.0.0.1:8120")},
             ConfigEdit{{"env", "ANTHROPIC_MODEL"}, boost::json::value("claude-sonnet-4-5")}});
    ASSERT_TRUE(record_app_use(connect, "claude", 1));
    // Kept for comparison, so the check after the install is about the added ending alone.
    const std::string without_desktop = only("claude").text;
    EXPECT_TRUE(without_desktop.starts_with("Connected · ")) << without_desktop;
    EXPECT_FALSE(without_desktop.ends_with(" only")) << without_desktop;

    // Finding Claude Desktop takes no more than an empty file at this path under the private data
    // folder. The records stay the same, so the note depends on what is installed as well as on
    // them.
    write_text(tmp / "data/Programs/Claude/Claude", "");
    EXPECT_EQ(only("claude").text, without_desktop + " · Claude Code only");
}

// A tool that says which parts its records cover.
class PartsTool : public strell_test_support::StubIntegration {
public:
    using StubIntegration::StubIntegration;
    // Joins the parts just as they arrive, so a repeated part or a wrong order would show in the
    // row's text.
    std::optional<std::string> scope_note(std::span<const std::string> parts) const override {
        std::string joined;
        for (const std::string& p : parts) joined += (joined.empty() ? "" : "+") + p;
        return joined + " only";
    }
};

TEST_F(Descriptions, TheScopeNoteSeesEachPartOnceInByteOrder) {
    PartsTool tool(kCodexInfo, "part");
    // Declared after the tool it points to, so the registration ends before the tool is destroyed.
    ScopedIntegrations registry({&tool});
    // The four records give desktop, code, desktop and no part at all. The note must see code and
    // desktop once each, in byte order and not in the order of the records, and nothing for the
    // last.
    journal("codex", tmp / "1.json", {top_edit("part", R"("desktop")")});
    journal("codex", tmp / "2.json", {top_edit("part", R"("code")")});
    journal("codex", tmp / "3.json", {top_edit("part", R"("desktop")")});
    journal("codex", tmp / "4.json", {top_edit("other", "1")});
    ASSERT_TRUE(record_app_use(connect, "codex", 1));
    ASSERT_TRUE(write_app_sessions(connect, std::vector<state::AppSession>{{"codex", {}}}));
    // The scope note stands between the model's place and the session note.
    EXPECT_EQ(only("codex").text, "Connected · code+desktop only · This session only");
}

// ---- routing notes ----

state::DestinationKey policy_key(std::string provider) { return {"k-" + provider, std::move(provider), "m"}; }

// Claude's note needs Anthropic among the reachable providers; Codex's needs any known cloud
// provider but OpenAI. The cases put a key in each place a policy can hold one: the default, its
// backups, a rule's destination, a rule's chain and the override.
TEST(RoutingNotes, OnlyTheCloudProvidersAToolsRequestsCanReachCount) {
    const strell_test_support::StubIntegration claude(kClaudeInfo), codex(kCodexInfo), opencode(kOpenCodeInfo);
    const std::string anthropic_note =
        "Requests routed to Anthropic go as Claude sends them, so any Anthropic features it turns on are billed to "
        "your organisation's key.";
    const std::string codex_note =
        "Requests your routing policy sends to a cloud provider other than OpenAI fail in Codex for now, with an "
        "error saying so.";
    struct Case {
        const char* what;
        std::function<void(state::RoutingPolicyDocument&)> policy;
        std::optional<std::string> for_claude, for_codex;
    };
    const Case cases[] = {
        {"only Anthropic, as the default", [](auto& p) { p.default_destination = policy_key("anthropic"); },
         anthropic_note, codex_note},
        {"a Mistral backup", [](auto& p) { p.default_backups = {state::BackupKey{"k", "mistral", "m", {}}}; },
         std::nullopt, codex_note},
        {"only OpenAI", [](auto& p) { p.default_destination = policy_key("openai"); }, std::nullopt, std::nullopt},
        {"Anthropic as a rule's destination", [](auto& p) {
             p.rules.resize(1);
             p.rules[0].to = policy_key("anthropic");
         }, anthropic_note, codex_note},
        {"Anthropic further down a rule's chain", [](auto& p) {
             // The chain starts with a device, so looking at its first step alone would miss the
             // key.
             p.rules.resize(1);
             p.rules[0].chain = {state::ChainDevice{}, state::ChainKey{"k", "anthropic", "m"}};
         }, anthropic_note, codex_note},
        {"an override on OpenAI hides Anthropic elsewhere", [](auto& p) {
             // Without the override, the default and the backup would both call for Codex's note.
             // With it they can't be reached, and only OpenAI counts.
             p.default_destination = policy_key("anthropic");
             p.default_backups = {state::BackupKey{"k", "mistral", "m", {}}};
             p.override = policy_key("openai");
         }, std::nullopt, std::nullopt},
        {"an override on this device", [](auto& p) {
             // Requests kept on the device reach no cloud provider, so the Anthropic default
             // behind the override brings no note.
             p.default_destination = policy_key("anthropic");
             p.override = state::DestinationDevice{};
         }, std::nullopt, std::nullopt},
        {"an override on Anthropic", [](auto& p) { p.override = policy_key("anthropic"); }, anthropic_note, codex_note},
        {"devices and peers only", [](auto& p) {
             p.default_destination = state::DestinationPeer{"d2", "m", "http://127.0.0.2:8100"};
             p.default_backups = {state::BackupDevice{}, state::BackupPeer{"d3", "m", {}, {}}};
             p.rules.resize(1);
             p.rules[0].chain = {state::ChainDevice{}};
         }, std::nullopt, std::nullopt},
        {"a provider the table doesn't know", [](auto& p) { p.default_destination = policy_key("acme"); }, std::nullopt,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, so a rule or an override set by one doesn't carry over to the
        // next.
        state::RoutingPolicyDocument policy;
        c.policy(policy);
        EXPECT_EQ(routing_note_for_tool(claude, policy), c.for_claude);
        EXPECT_EQ(routing_note_for_tool(codex, policy), c.for_codex);
        EXPECT_EQ(routing_note_for_tool(opencode, policy), std::nullopt);
    }
}

}  // namespace
