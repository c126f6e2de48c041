// The desktop's tool rows from a private data root (journal records, waiting
// changes, apps to tick again, invitations, desired state) and a status
// snapshot, with the registry's own tools over a private home; and the map
// of serving names the rows share with the command line.

#include "core/daemon/status/tool_rows.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <functional>

#include "core/connect/integration.hpp"
#include "core/connect/invitations.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/paused.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/used.hpp"
#include "core/settings/paths.hpp"
#include "tests/support/connect_lock_hold.hpp"
#include "tests/support/fake_tools.hpp"

using strell_test_support::hold_connect_lock;

namespace {

namespace fs = std::filesystem;
namespace sc = strell_core;
namespace cn = sc::connect;
namespace st = sc::daemon::status;
using strell_test_support::ScopedEnv;
using strell_test_support::TempDir;
using strell_test_support::write_text;

// The file name is derived from the id, as in model_view, so entries built with the same id
// describe the same pipeline in the desired state and in the snapshot. Without an alias no serving
// block is set, and a name then has to come from elsewhere.
sc::state::PipelineEntry language_model(std::string id, std::optional<std::string> alias) {
    sc::state::LanguageModel lm;
    lm.pipeline_id = std::move(id);
    lm.model_name = lm.pipeline_id + ".gguf";
    if (alias) lm.serving = sc::state::Serving{*alias, {}};
    return sc::state::PipelineEntry{lm, true, true};
}

// Builds the snapshot's side of a pipeline. The alias and the display name are independent, so a
// test can have a model with a display name and no alias, or the reverse.
st::ModelView model_view(std::string pipeline_id, std::optional<std::string> alias,
                         std::optional<std::string> display_name) {
    st::ModelView m;
    m.pipeline_id = std::move(pipeline_id);
    m.model_name = m.pipeline_id + ".gguf";
    m.alias = std::move(alias);
    m.display_name = std::move(display_name);
    m.installed = m.serving = true;
    m.context = 65536;
    return m;
}

// A home with OpenCode on PATH and no Codex; one model serving as "qwen".
class ToolRows : public ::testing::Test {
protected:
    // Runs after the member initialisers, so HOME and PATH already point into the temporary folder
    // when the fake tool is created. The desired state and the snapshot both describe "p1" as
    // "qwen", which is the name the row texts show.
    ToolRows() {
        strell_test_support::fake_tool(bin_, "opencode", "opencode 2.1.0");
        desired_.pipelines = {language_model("p1", "qwen")};
        save_desired();
        snapshot_.serve_port = 8123;
        snapshot_.models = {model_view("p1", "qwen", std::nullopt)};
    }

    // GoogleTest's ASSERT macros need a function that returns void and cannot be used in a
    // constructor, so the constructor calls this instead.
    void save_desired() { ASSERT_TRUE(sc::state::save_desired_state(desired_, root_)); }
    // Writes a user's own config first and then changes it through the journalled writer, so there
    // is both an earlier setting and a record of the change. The lock is taken for this one call.
    void connect_codex() {
        write_text(codex_, "model = \"gpt-5\"\n");
        ASSERT_TRUE(cn::write_config_journalled(
            hold_connect_lock(dir_), dir_,
            {"codex", codex_,
             std::vector<cn::ConfigEdit>{{{"model"}, boost::json::parse(R"("qwen")")},
                                         {{"model_provider"}, boost::json::parse(R"("tarnwick")")}}}));
    }
    // The same kind of journalled edit, but to a config inside a project folder and not to the
    // tool's own, which the rows must not mistake for a connection of the tool itself.
    void connect_opencode_project(const fs::path& project) {
        write_text(project / "opencode.json", "{}\n");
        ASSERT_TRUE(cn::write_config_journalled(
            hold_connect_lock(dir_), dir_,
            {"opencode", project / "opencode.json",
             std::vector<cn::ConfigEdit>{{{"model"}, boost::json::parse(R"("tarnwick/qwen")")}}}));
    }
    // Builds the rows anew on every call, so a test sees what it has just changed on disk. On an
    // error it records a failure and returns an empty list, because a function that returns a
    // value cannot use ASSERT.
    std::vector<st::ToolRow> rows() {
        auto rows = st::connected_tool_rows(root_, snapshot_);
        EXPECT_TRUE(rows) << rows.error();
        return rows ? std::move(*rows) : std::vector<st::ToolRow>{};
    }
    // The temporary list lives until the loop ends and the row is returned as a copy, so no
    // reference into it escapes. An unknown id is reported as a failure and gives a default row.
    st::ToolRow row(std::string_view id) {
        for (st::ToolRow& r : rows())
            if (r.id == id) return r;
        ADD_FAILURE() << "no row for " << id;
        return {};
    }

    // The order of these members matters. The paths are built from tmp_ and the environment guards
    // from the paths, and since destruction runs in reverse, the guards are gone before the folder
    // is.
    TempDir tmp_{"tool-rows"};
    fs::path home_ = tmp_ / "home";
    fs::path bin_ = tmp_ / "bin";
    fs::path root_ = tmp_ / "root";
    fs::path dir_ = sc::paths::connect_state_dir(root_);
    fs::path codex_ = home_ / ".codex/config.toml";
    ScopedEnv home_env_{"HOME", home_.string()};
    ScopedEnv xdg_config_{"XDG_CONFIG_HOME", std::string()};
    ScopedEnv xdg_data_{"XDG_DATA_HOME", (tmp_ / "data").string()};
    ScopedEnv codex_home_{"CODEX_HOME", std::string()};
    // PATH holds nothing but the fake folder, so a tool installed on the machine running the tests
    // cannot affect the `installed` checks.
    ScopedEnv path_{"PATH", bin_.string()};
    sc::state::DesiredState desired_;
    st::StatusSnapshot snapshot_;
};

TEST_F(ToolRows, EveryToolHasARowInTheRegistrysOrderAndIsOffWithoutARecord) {
    const auto list = rows();
    const auto tools = cn::all_integrations();
    ASSERT_EQ(list.size(), tools.size());
    // The sizes were asserted equal above, so indexing both lists together is in range. Comparing
    // by index is what checks the order.
    for (std::size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(list[i].id);
        EXPECT_EQ(list[i].id, tools[i]->id());
        EXPECT_EQ(list[i].name, tools[i]->label());
        EXPECT_EQ(list[i].state, "off");
        EXPECT_EQ(list[i].model, std::nullopt);
        EXPECT_TRUE(list[i].picks_model);
        EXPECT_TRUE(list[i].pending.empty());
        EXPECT_EQ(list[i].note, std::nullopt);
        EXPECT_FALSE(list[i].invitations_off);
    }
    // OpenCode is found through the fake program on PATH. Codex has neither a program there nor a
    // settings folder in this home, so its summary tells where to get it.
    EXPECT_TRUE(row("opencode").installed);
    EXPECT_EQ(row("opencode").summary, "") << "an empty summary still makes a row";
    EXPECT_FALSE(row("codex").installed);
    EXPECT_EQ(row("codex").summary, "Not found on this computer (get it from https://developers.openai.com/codex)");
}

TEST_F(ToolRows, AToolUntickedWhileNothingServesIsPausedButNotForOneOfItsProjects) {
    // The second field is the project. Codex has none, so its entry is about the tool itself and
    // shows as "paused"; the entry for OpenCode belongs to "/p" and leaves the tool's row "off".
    ASSERT_TRUE(cn::save_paused(hold_connect_lock(dir_), dir_,
                                std::vector<cn::Paused>{{"codex", {}, std::string("qwen"), {}, {}},
                                                        {"opencode", std::string("/p"), {}, {}, {}}}));
    EXPECT_EQ(row("codex").state, "paused");
    EXPECT_EQ(row("opencode").state, "off");
}

TEST_F(ToolRows, TheConnectionStateIsTheToolsOwnAndAProjectMakesNoRow) {
    connect_opencode_project(tmp_ / "project");
    EXPECT_EQ(rows().size(), cn::all_integrations().size());
    EXPECT_EQ(row("opencode").state, "off");
    EXPECT_EQ(row("opencode").model, std::nullopt);

    // `then` changes the disk after Codex has been connected; the other fields say what the row
    // must show as a result.
    struct Case {
        const char* what;
        std::function<void()> then;
        std::string_view state;
        std::string summary;
    };
    // The first two cases differ by one recorded request, which turns "Settings saved" into
    // "Connected". The edited file lacks the model_provider setting the connection wrote, so it no
    // longer matches the record.
    const Case cases[] = {
        {"intact", [] {}, "connected", "Settings saved · qwen"},
        {"after a request", [&] { ASSERT_TRUE(cn::record_app_use(dir_, "codex", 1)); }, "connected",
         "Connected · qwen"},
        {"edited", [&] { write_text(codex_, "model = \"qwen\"\n"); }, "edited",
         "Connected · its settings were edited since, so they aren't updated automatically"},
        {"missing", [&] { fs::remove(codex_); }, "missing",
         "Its config file is missing; switch it off and on to write it again"},
        {"unreadable", [&] {
             // A folder at the config's path exists but cannot be read as a file, which separates
             // "unreadable" from "missing".
             fs::remove(codex_);
             fs::create_directories(codex_);
         }, "unreadable", "Its config file can't be read, so it isn't updated automatically"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both the config and the connect records are removed before connecting again; otherwise a
        // case would start from the previous one's edits and recorded request.
        fs::remove_all(home_ / ".codex");
        fs::remove_all(dir_);
        connect_codex();
        c.then();
        // A failed ASSERT inside connect_codex() or the lambda leaves just that function, so the
        // test has to check for it and stop by itself.
        if (HasFatalFailure()) return;
        const st::ToolRow codex = row("codex");
        EXPECT_EQ(codex.state, c.state);
        EXPECT_EQ(codex.summary, c.summary);
        // The model is still known when the config is missing or unreadable, so it cannot come
        // from reading that file.
        EXPECT_EQ(codex.model, "qwen");
        EXPECT_TRUE(codex.installed) << "~/.codex is there";
    }
}

TEST_F(ToolRows, WaitingChangesAreWordedByTheirToolInFileOrder) {
    // The OpenCode change sits between the two Codex ones in the file. Each row has to pick out
    // its own changes and keep their order, so Codex shows the disconnect before the update.
    ASSERT_TRUE(cn::save_pending_changes(
        dir_, std::vector{cn::new_waiting_change("codex", sc::state::PendingDisconnect{}),
                          cn::new_waiting_change("opencode", sc::state::PendingConnect{}),
                          cn::new_waiting_change("codex", sc::state::PendingUpdate{})}));
    const st::ToolRow codex = row("codex");
    EXPECT_EQ(codex.pending, (std::vector<std::string>{
                                 "Codex goes back to your own setup once it's closed; it uses Tarnwick Strell until then",
                                 "Codex takes up the models serving now once it's closed"}));
    // The flags follow the kind of change: the disconnect sets this one, and the update waiting
    // beside it does not set waiting_connect.
    EXPECT_TRUE(codex.waiting_disconnect);
    EXPECT_FALSE(codex.waiting_connect);
    const st::ToolRow opencode = row("opencode");
    EXPECT_EQ(opencode.pending, std::vector<std::string>{"OpenCode switches to qwen via Tarnwick once it's closed"});
    EXPECT_TRUE(opencode.waiting_connect);
    EXPECT_FALSE(opencode.waiting_disconnect);
}

TEST_F(ToolRows, InvitationsAreOffAfterTwoRefusalsOrDontAsk) {
    struct Case {
        std::uint32_t refusals;
        bool suppressed, off;
    };
    // Two refusals switch invitations off, one does not, and "don't ask" does so without any
    // refusal.
    for (const Case& c : {Case{2, false, true}, Case{1, false, false}, Case{0, true, true}, Case{0, false, false}}) {
        SCOPED_TRACE(testing::Message() << c.refusals << " refusals, suppressed " << c.suppressed);
        // Refusals add up on disk, so the count is cleared first; without this the second case
        // would begin with the two refusals of the first.
        ASSERT_TRUE(cn::forget_invitation(dir_, "codex"));
        for (std::uint32_t i = 0; i < c.refusals; ++i) ASSERT_TRUE(cn::note_refusal(dir_, "codex"));
        ASSERT_TRUE(cn::set_dont_ask(dir_, "codex", c.suppressed));
        EXPECT_EQ(row("codex").invitations_off, c.off);
        EXPECT_FALSE(row("opencode").invitations_off);
    }
}

TEST_F(ToolRows, TheRoutingNoteIsForAConnectedToolUnderALoadableDesiredState) {
    sc::state::RoutingPolicyDocument policy;
    // A backup at a provider other than OpenAI is what makes the note apply to Codex. The policy
    // is saved before Codex is connected, so the first check shows that the policy alone is not
    // enough.
    policy.default_backups = {sc::state::BackupKey{"k1", "mistral", "mistral-large", {}}};
    desired_.routing_policy = policy;
    save_desired();
    const std::string note =
        "Requests your routing policy sends to a cloud provider other than OpenAI fail in Codex for now, with an "
        "error saying so.";
    EXPECT_EQ(row("codex").note, std::nullopt) << "not connected";
    connect_codex();
    EXPECT_EQ(row("codex").note, note);

    ASSERT_TRUE(cn::save_pending_changes(dir_, std::vector{cn::new_waiting_change("opencode", sc::state::PendingConnect{})}));
    // Replaces the file with a folder, so the desired state exists but cannot be loaded. The rows
    // must still come out complete, without the routing note, instead of the call failing.
    fs::remove_all(root_ / "state/desired.json");
    fs::create_directories(root_ / "state/desired.json");
    const auto list = rows();
    ASSERT_EQ(list.size(), cn::all_integrations().size());
    for (const st::ToolRow& r : list) EXPECT_EQ(r.note, std::nullopt) << r.id;
    // Nothing is offered to the tools then.
    EXPECT_EQ(row("codex").summary, "Settings saved · qwen · model not serving now");
    // With the desired state loaded this text would name the model, as in "switches to qwen via
    // Tarnwick"; with no model to offer it speaks of a model that serves later.
    EXPECT_EQ(row("opencode").pending,
              std::vector<std::string>{"OpenCode switches to Tarnwick Strell once a model serves and it's closed"});
}

TEST_F(ToolRows, RecordsThatCantBeListedGiveTheErrorsText) {
    // A plain file in the folder's place makes listing the records fail. Unlike an unloadable
    // desired state, this fails the whole call, and the error's text has to name the path.
    write_text(dir_, "a file where the connect folder belongs");
    auto list = st::connected_tool_rows(root_, snapshot_);
    ASSERT_FALSE(list);
    EXPECT_NE(list.error().find(dir_.string()), std::string::npos) << list.error();
}

// ---- serving names ----

TEST(ServingNames, EachLanguageModelWithANameIsKeyedByTheNameItServesOrServedUnder) {
    // The name used as key is looked for in three places in turn: the alias in the pipeline's
    // serving block, the alias kept for a stopped pipeline, and the stem of its file name.
    sc::state::DesiredState desired;
    sc::state::AudioTranscriber stt;
    stt.pipeline_id = "p-stt";
    stt.model_name = "whisper.bin";
    desired.pipelines = {language_model("p1", "qwen"), language_model("p2", "qwen"), language_model("p3", std::nullopt),
                         language_model("p4", std::nullopt), sc::state::PipelineEntry{stt, true, false},
                         language_model("p5", "nameless")};
    // "p3" has no serving block, so "coder" can come only from here.
    desired.stopped["p3"] = sc::state::StoppedServing{"coder", {}, {}};
    const std::vector<st::ModelView> models = {
        model_view("p1", "qwen", "Qwen 7B"),
        model_view("p2", "qwen", "Qwen 14B"),          // the same alias: the later name
        model_view("p3", std::nullopt, "Coder"),       // stopped: the alias it served under
        model_view("p4", std::nullopt, "Plain"),       // never served: its file's stem
        model_view("p-stt", "whisper", "Whisper"),     // not a language model
        model_view("p-gone", "gone", "Gone"),          // no desired pipeline
        model_view("p5", "nameless", std::nullopt),    // no display name
    };
    cn::DisplayNames names{{"earlier", "Earlier"}};
    // Adds to the map it is given, so "earlier" stays. "p1" stores "Qwen 7B" under "qwen" and "p2"
    // overwrites it with "Qwen 14B". The transcriber, the model without a desired pipeline and the
    // one without a display name add nothing.
    st::collect_serving_models(names, models, desired);
    EXPECT_EQ(names, (cn::DisplayNames{{"earlier", "Earlier"}, {"qwen", "Qwen 14B"}, {"coder", "Coder"}, {"p4", "Plain"}}));

    st::StatusSnapshot snapshot;
    snapshot.models = models;
    // Gives the same names but starts from an empty map, so the result matches the one above
    // without "earlier".
    EXPECT_EQ(st::connect_model_choices(snapshot, desired),
              (cn::DisplayNames{{"qwen", "Qwen 14B"}, {"coder", "Coder"}, {"p4", "Plain"}}));
}

}  // namespace
