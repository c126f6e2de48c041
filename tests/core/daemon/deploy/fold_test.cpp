/*
 * Runs commands through the daemon's fold and compares what comes out with exact texts.
 * apply_command_and_persist returns a new state with its result and saves that state under a root
 * folder; diff_and_apply takes no folder and changes the state it is given. The FoldOnDisk tests
 * work in a temporary folder and compare the saved file with the returned state. The DiffAndApply
 * tests look at which pipelines get a status record, in what order and with which fields. The last
 * test covers the one-line command descriptions and the refusal texts for engine changes.
 */
#include "core/daemon/deploy/fold.hpp"

#include <gtest/gtest.h>

#include "core/log/capture.hpp"
#include "core/settings/paths.hpp"
#include "core/state/pipeline_ops.hpp"
#include "tests/core/daemon/deploy/fold_fixture.hpp"
#include "tests/core/daemon/status_builder_fixture.hpp"
#include "tests/support/scoped_env.hpp"

namespace strell_core::daemon {
namespace {

using namespace builder_fixture;
using namespace fold_fixture;
namespace fs = std::filesystem;

// lm1 serves as "coder", lm2 is installed and idle, lm-new still
// downloading; two speech models of which stt-b serves; two classifiers.
state::DesiredState fold_device() {
    // Checks reach entries by position: 0 is lm1, 1 is lm2, 4 is stt-c and 5 is cls. A pipeline
    // inserted ahead of these shifts the indexes, and the order must stay the same as in
    // kDeviceIds.
    state::DesiredState d;
    d.pipelines = {language_model("lm1", "lm1.gguf", true, "coder"), language_model("lm2", "lm2.gguf", true),
                   language_model("lm-new", "new.gguf", false), speech("stt-b", true, true),
                   speech("stt-c", true, false), classifier("cls", true, true), classifier("cls-off", false, false)};
    return d;
}

// Keeps the state's order and any repeated id, so a comparison with kDeviceIds shows that an entry
// neither moved nor was added twice.
std::vector<std::string> ids_of(const state::DesiredState& d) {
    std::vector<std::string> out;
    for (const auto& e : d.pipelines) out.push_back(state::pipeline_id(e.pipeline));
    return out;
}

// In the order fold_device() builds them. Rows that must leave the list whole compare against
// this.
const std::vector<std::string> kDeviceIds = {"lm1", "lm2", "lm-new", "stt-b", "stt-c", "cls", "cls-off"};

// Gives each test a temporary folder as the root and holds the two port variables at no value
// while it runs. The expected records spell out ports such as 8100, which a port set in the
// environment of the test run could change.
class FoldOnDisk : public ::testing::Test {
protected:
    strell_test_support::TempDir dir_{"fold"};
    // Members are built in the order they are declared, so dir_ has to stay above this one.
    fs::path root_ = dir_.path();
    strell_test_support::ScopedEnv serve_port_{"TARNWICK_SERVE_PORT", std::nullopt};
    strell_test_support::ScopedEnv stt_port_{"TARNWICK_STT_BACKEND_PORT", std::nullopt};
    fs::path desired_file() const { return paths::desired_file(root_); }
};

// One row of the table below. A refused row needs just the first four fields: the loop moves on
// after the refusal text and the unchanged file, so updates, effect or check set on such a row
// would not be looked at. The defaults stand for no status update, no effect and nothing more to
// check.
struct FoldCase {
    const char* name;
    // JSON in a raw literal, so a backslash in it belongs to JSON and not to C++. In the row with
    // m\t.gguf the fold gets a real tab in the file name, and the expected refusal shows it
    // escaped again.
    const char* command;
    bool ok;
    std::string outcome;  // the result text, or the refusal's whole text
    const char* updates = "[]";
    const char* effect = "none";
    // What the new state must show, beyond being the one saved.
    void (*check)(const state::DesiredState&) = nullptr;
};

// Each row starts from the same saved device and folds one command. An accepted row must give the
// expected text, updates and effect, and the file must then hold the returned state. A refused row
// must leave the file's bytes as they were.
TEST_F(FoldOnDisk, EachCommandTypeFoldsOrIsRefusedWithoutTouchingTheSavedState) {
    // Shared by the rows that deploy a classifier, update one or start its inference. Stopping a
    // classifier's inference is accepted, while stopping its serving is refused with a text of its
    // own.
    const std::string no_classifiers = "invalid command: this build has no classifier support";
    // The uninstall rows for x name a pipeline the device doesn't have. Without a server file name
    // that is refused as unknown, as the row for nope shows; with one, the file to remove comes
    // from the command. The extension is added when the name lacks it: m with .gguf gives m.gguf,
    // m.gguf stays as it is, and m.bin with an empty extension stays m.bin. The path check sees
    // the joined name, so ../m is refused as ../m.gguf.
    const std::vector<FoldCase> cases = {
        // DEPLOY_MODEL
        {"a deploy appends the new pipeline",
         R"({"type":"DEPLOY_MODEL","pipeline_id":"p9","model_name":"m.gguf",
             "config":{"kind":"language_model","pipeline_id":"p9","model_name":"m.gguf"}})",
         true, "", "[]", "deploy p9",
         [](const state::DesiredState& d) { EXPECT_EQ(ids_of(d).back(), "p9"); }},
        {"a redeploy replaces the entry in place, not installed",
         R"({"type":"DEPLOY_MODEL","pipeline_id":"lm2","model_name":"lm2b.gguf",
             "config":{"kind":"language_model","pipeline_id":"lm2","model_name":"lm2b.gguf"}})",
         true, "", "[]", "deploy lm2",
         [](const state::DesiredState& d) {
             // The same ids in the same order: lm2 was replaced at its position and not appended
             // as a second entry.
             EXPECT_EQ(ids_of(d), kDeviceIds);
             EXPECT_EQ(state::model_name(d.pipelines[1].pipeline), "lm2b.gguf");
             // lm2 starts out installed, so this shows that the redeploy clears the flag as well
             // as changing the file name.
             EXPECT_FALSE(d.pipelines[1].installed);
         }},
        {"a classifier deploy",
         R"({"type":"DEPLOY_MODEL","pipeline_id":"c9","model_name":"c.onnx",
             "config":{"kind":"image_classifier","pipeline_id":"c9","model_name":"c.onnx"}})",
         false, no_classifiers},
        {"a deploy of a path",
         R"({"type":"DEPLOY_MODEL","pipeline_id":"p9","model_name":"../m.gguf",
             "config":{"kind":"language_model","pipeline_id":"p9","model_name":"../m.gguf"}})",
         false, "invalid command: unsafe model_name: ../m.gguf"},
        {"a config for another pipeline",
         R"({"type":"DEPLOY_MODEL","pipeline_id":"p9","model_name":"m.gguf",
             "config":{"kind":"language_model","pipeline_id":"p8","model_name":"m.gguf"}})",
         false, "invalid command: config pipeline_id != pipeline_id"},
        {"a config for another model",
         R"({"type":"DEPLOY_MODEL","pipeline_id":"p9","model_name":"m.gguf",
             "config":{"kind":"language_model","pipeline_id":"p9","model_name":"n.gguf"}})",
         false, "invalid command: config model_name != model_name"},
        {"a deploy under a served alias",
         R"({"type":"DEPLOY_MODEL","pipeline_id":"p9","model_name":"m.gguf",
             "config":{"kind":"language_model","pipeline_id":"p9","model_name":"m.gguf","serving":{"alias":"coder"}}})",
         false, "invalid command: serving alias 'coder' is already served by language-model pipeline lm1"},
        {"a deploy under an alias llama-server can't take",
         R"({"type":"DEPLOY_MODEL","pipeline_id":"p9","model_name":"m.gguf",
             "config":{"kind":"language_model","pipeline_id":"p9","model_name":"m.gguf","serving":{"alias":"a\"b"}}})",
         false, "invalid command: the serving alias \"a\\\"b\" has characters Strell can't pass to the engine"},
        {"a deploy under an empty alias",
         R"({"type":"DEPLOY_MODEL","pipeline_id":"p9","model_name":"m.gguf",
             "config":{"kind":"language_model","pipeline_id":"p9","model_name":"m.gguf","serving":{"alias":""}}})",
         false, "invalid command: the serving alias \"\" has characters Strell can't pass to the engine"},
        {"a deploy of a file name llama-server can't take",
         R"({"type":"DEPLOY_MODEL","pipeline_id":"p9","model_name":"m\t.gguf",
             "config":{"kind":"language_model","pipeline_id":"p9","model_name":"m\t.gguf"}})",
         false, "invalid command: the model file \"m\\t.gguf\" has characters Strell can't pass to the engine"},
        // CANCEL_DEPLOY
        {"a cancel drops a pipeline still downloading", R"({"type":"CANCEL_DEPLOY","pipeline_id":"lm-new"})", true,
         "deploy cancelled", "[]", "cancel deploy lm-new",
         [](const state::DesiredState& d) { EXPECT_FALSE(state::find_pipeline(d, "lm-new")); }},
        {"a cancel keeps an installed pipeline", R"({"type":"CANCEL_DEPLOY","pipeline_id":"lm1"})", true,
         "deploy cancelled", "[]", "cancel deploy lm1",
         [](const state::DesiredState& d) { EXPECT_EQ(ids_of(d), kDeviceIds); }},
        {"a cancel of nothing", R"({"type":"CANCEL_DEPLOY","pipeline_id":"nope"})", true, "deploy cancelled", "[]",
         "cancel deploy nope"},
        // START_MODEL and UPDATE_PIPELINE
        {"a start", R"({"type":"START_MODEL","pipeline_id":"lm2",
             "config":{"kind":"language_model","pipeline_id":"lm2","model_name":"lm2.gguf"}})",
         true, "model started", R"([["lm2",{"running":true,"pid":1}]])", "apply engines",
         [](const state::DesiredState& d) { EXPECT_TRUE(d.pipelines[1].running); }},
        {"a start with another model file", R"({"type":"START_MODEL","pipeline_id":"lm2",
             "config":{"kind":"language_model","pipeline_id":"lm2","model_name":"other.gguf"}})",
         false,
         "invalid command: model_name cannot change on an existing pipeline; redeploy to change the model"},
        {"a start of an unknown pipeline", R"({"type":"START_MODEL","pipeline_id":"nope",
             "config":{"kind":"language_model","pipeline_id":"nope","model_name":"other.gguf"}})",
         false, "invalid command: unknown pipeline nope"},
        {"an update keeps the flags", R"({"type":"UPDATE_PIPELINE","pipeline_id":"lm1",
             "config":{"kind":"language_model","pipeline_id":"lm1","model_name":"lm1.gguf","engine":{"n_ctx":4096}}})",
         true, "pipeline updated", "[]", "apply engines",
         [](const state::DesiredState& d) {
             EXPECT_TRUE(d.pipelines[0].installed);
             const auto& lm = std::get<state::LanguageModel>(d.pipelines[0].pipeline);
             EXPECT_EQ(lm.engine.n_ctx, 4096u);
             // lm1 served as "coder" and the command's config has no serving part, so the update
             // takes serving away. The config replaces the old one as a whole; installed sits
             // beside it in the entry and is kept.
             EXPECT_FALSE(lm.serving);
         }},
        {"an update to a classifier", R"({"type":"UPDATE_PIPELINE","pipeline_id":"cls",
             "config":{"kind":"image_classifier","pipeline_id":"cls","model_name":"cls.onnx"}})",
         false, no_classifiers},
        // START_MODEL_INFERENCE and STOP_MODEL_INFERENCE
        {"inference starts", R"({"type":"START_MODEL_INFERENCE","pipeline_id":"lm2"})", true, "inference started",
         R"([["lm2",{"running":true,"pid":1}]])", "apply engines"},
        {"a classifier's inference", R"({"type":"START_MODEL_INFERENCE","pipeline_id":"cls"})", false,
         no_classifiers},
        {"inference of nothing", R"({"type":"START_MODEL_INFERENCE","pipeline_id":"nope"})", false,
         "invalid command: unknown pipeline nope"},
        {"a classifier's inference stops", R"({"type":"STOP_MODEL_INFERENCE","pipeline_id":"cls"})", true,
         "inference stopped", R"([["cls",{"running":false}]])", "apply engines",
         [](const state::DesiredState& d) { EXPECT_FALSE(d.pipelines[5].running); }},
        // START_SERVING and STOP_SERVING
        {"serving starts", R"({"type":"START_SERVING","pipeline_id":"lm2","model_display_name":"chat"})", true,
         "serving started",
         R"([["lm2",{"serving":true,"pid":1,"serving_pid":1,"serving_port":8100,"serving_alias":"chat"}]])",
         "apply engines"},
        {"serving under a served alias",
         R"({"type":"START_SERVING","pipeline_id":"lm2","model_display_name":"coder"})", false,
         "invalid command: serving alias 'coder' is already served by language-model pipeline lm1"},
        {"serving under an empty alias", R"({"type":"START_SERVING","pipeline_id":"lm2","model_display_name":""})",
         false, "invalid command: the serving alias \"\" has characters Strell can't pass to the engine"},
        {"serving a model still downloading", R"({"type":"START_SERVING","pipeline_id":"lm-new"})", false,
         "invalid command: pipeline lm-new is not installed"},
        {"serving a classifier not installed", R"({"type":"START_SERVING","pipeline_id":"cls-off"})", false,
         "invalid command: pipeline cls-off is not installed"},
        {"a second speech model is set to serve but waits",
         R"({"type":"START_SERVING","pipeline_id":"stt-c","model_display_name":"whisper"})", true,
         "set to serve; speech-to-text serves one model at a time, and stt-b-stt serves now",
         R"([["stt-c",{"serving":false}]])", "apply engines",
         [](const state::DesiredState& d) {
             // The alias is stored although stt-b is the one that serves. So the state has a
             // serving entry for stt-c while the row's status record says serving is false.
             EXPECT_EQ(std::get<state::AudioTranscriber>(d.pipelines[4].pipeline).serving->alias, "whisper");
         }},
        {"serving stops and is remembered", R"({"type":"STOP_SERVING","pipeline_id":"lm1"})", true,
         "serving stopped", R"([["lm1",{"serving":false}]])", "apply engines",
         [](const state::DesiredState& d) { EXPECT_EQ(d.stopped.at("lm1").alias, "coder"); }},
        {"a classifier can't stop serving", R"({"type":"STOP_SERVING","pipeline_id":"cls"})", false,
         "invalid command: classifier pipelines are resident and cannot be unserved"},
        // UNINSTALL_MODEL
        {"a serving model needs force_stop", R"({"type":"UNINSTALL_MODEL","pipeline_id":"lm1"})", false,
         "invalid command: pipeline lm1 is serving; retry with force_stop"},
        {"so does a classifier", R"({"type":"UNINSTALL_MODEL","pipeline_id":"cls"})", false,
         "invalid command: pipeline cls is serving; retry with force_stop"},
        {"a forced uninstall", R"({"type":"UNINSTALL_MODEL","pipeline_id":"lm1","force_stop":true})", true,
         "model uninstalled", R"([["lm1",{"installed":false,"running":false,"serving":false}]])",
         "uninstall lm1 lm1.gguf", [](const state::DesiredState& d) { EXPECT_FALSE(state::find_pipeline(d, "lm1")); }},
        {"an unknown pipeline", R"({"type":"UNINSTALL_MODEL","pipeline_id":"nope"})", false,
         "invalid command: unknown pipeline nope"},
        {"a server file name that has the extension",
         R"({"type":"UNINSTALL_MODEL","pipeline_id":"x","filename_on_server":"m.gguf","file_extension":".gguf"})",
         true, "model uninstalled", R"([["x",{"installed":false,"running":false,"serving":false}]])",
         "uninstall x m.gguf"},
        {"a server file name without it",
         R"({"type":"UNINSTALL_MODEL","pipeline_id":"x","filename_on_server":"m","file_extension":".gguf"})", true,
         "model uninstalled", R"([["x",{"installed":false,"running":false,"serving":false}]])", "uninstall x m.gguf"},
        {"an empty extension",
         R"({"type":"UNINSTALL_MODEL","pipeline_id":"x","filename_on_server":"m.bin","file_extension":""})", true,
         "model uninstalled", R"([["x",{"installed":false,"running":false,"serving":false}]])", "uninstall x m.bin"},
        {"a server file name that is a path",
         R"({"type":"UNINSTALL_MODEL","pipeline_id":"x","filename_on_server":"../m","file_extension":".gguf"})",
         false, "invalid command: unsafe model_name: ../m.gguf"},
        // UPDATE_AGENT and UPDATE_AGENT_CONFIG (STATUS has a test of its own)
        {"an agent update", R"({"type":"UPDATE_AGENT"})", false, "UPDATE_AGENT is handled outside the fold"},
        {"an agent configuration", R"({"type":"UPDATE_AGENT_CONFIG","agent_config":{"telemetry":{"interval_seconds":60}}})",
         true, "agent config updated", "[]", "none",
         [](const state::DesiredState& d) { EXPECT_EQ(d.telemetry_interval_secs, 60u); }},
    };

    const state::DesiredState live = fold_device();
    for (const FoldCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Saved again for each row, because an accepted row leaves its own state in the file.
        // Without this a later refused row would be compared with whatever came before it.
        ASSERT_TRUE(state::save_desired_state(live, root_));
        const std::string before = strell_test_support::read_text(desired_file());

        auto folded = apply_command_and_persist(live, command(c.command), root_);
        // This has to be an ASSERT: the lines below read either the value or the error, and which
        // of them exists depends on the outcome matching ok. The message prints the side that did
        // come out.
        ASSERT_EQ(bool(folded), c.ok) << (folded ? folded->result.text : folded.error().text);
        if (!c.ok) {
            // Tells a command the fold turned down from one it accepted but couldn't save, where
            // refused is false.
            EXPECT_TRUE(folded.error().refused);
            EXPECT_EQ(folded.error().text, c.outcome);
            EXPECT_EQ(strell_test_support::read_text(desired_file()), before);
            continue;
        }
        EXPECT_EQ(folded->result.text, c.outcome);
        EXPECT_EQ(updates_text(folded->result), c.updates);
        EXPECT_EQ(effect_text(folded->result.effect), c.effect);
        // The file and the returned state must agree byte for byte. A caller goes on from
        // folded->desired, a later start from the file, and the two must not drift apart.
        EXPECT_EQ(strell_test_support::read_text(desired_file()), state::write_desired(folded->desired));
        if (c.check) c.check(folded->desired);
    }
}

// STATUS leaves the state as it is, yet it goes through the same save as a command that changes
// something. The test therefore checks the records, the state, the file and the previous file.
TEST_F(FoldOnDisk, StatusReportsEveryPipelineAndStillRewritesTheFile) {
    state::DesiredState live;
    // lm1 is given no port here and is expected at 8100, while the 9100 given to stt-b has to come
    // back in its record.
    live.pipelines = {language_model("lm1", "lm1.gguf", true, "coder"), language_model("lm2", "lm2.gguf", false),
                      speech("stt-b", true, true, 9100), classifier("cls", true, true)};
    live.pipelines[0].running = true;
    // The file starts as plain compact JSON and not through save_desired_state. After the command
    // it must hold write_desired's text, and the previous file must hold this one.
    strell_test_support::write_text(desired_file(), json::write_compact(live));

    auto folded = apply_command_and_persist(live, command(R"({"type":"STATUS"})"), root_);
    ASSERT_TRUE(folded);
    EXPECT_EQ(folded->result.text, "status reported");
    EXPECT_EQ(effect_text(folded->result.effect), "none");
    // pid goes with running and serving_pid with serving. lm1 has both, stt-b serves without
    // running and has just serving_pid, and lm2 has neither. cls serves under an alias but reports
    // no port.
    EXPECT_EQ(updates_text(folded->result),
              R"([["lm1",{"installed":true,"running":true,"serving":true,"pid":1,"serving_pid":1,"serving_port":8100,"serving_alias":"coder"}],)"
              R"(["lm2",{"installed":false,"running":false,"serving":false}],)"
              R"(["stt-b",{"installed":true,"running":false,"serving":true,"serving_pid":1,"serving_port":9100,"serving_alias":"stt-b-stt"}],)"
              R"(["cls",{"installed":true,"running":true,"serving":true,"pid":1,"serving_pid":1,"serving_alias":"cls"}]])");
    EXPECT_EQ(folded->desired, live);
    EXPECT_EQ(strell_test_support::read_text(desired_file()), state::write_desired(live));
    // The save keeps the text it replaces, byte for byte, rather than writing the old state out
    // anew.
    EXPECT_EQ(strell_test_support::read_text(state::desired_previous_file(root_)), json::write_compact(live));
}

// A deploy's command id is saved with the state until its pipeline goes, so
// that a download a restart cuts short can still answer it.
TEST_F(FoldOnDisk, ADeploysWaitingCommandIsSavedWithItsPipelineAndLeavesWithIt) {
    // The same text is sent three times under the ids c1, c2 and c2. The repeated c2 must not be
    // listed twice, so p9 ends with c1 and c2 in the order they came.
    const std::string deploy = R"({"type":"DEPLOY_MODEL","pipeline_id":"p9","model_name":"m.gguf",
        "config":{"kind":"language_model","pipeline_id":"p9","model_name":"m.gguf"}})";
    auto first = apply_command_and_persist(fold_device(), command(deploy), root_, std::string("c1"));
    ASSERT_TRUE(first);
    // Folds from the state the first call returned. Starting again from fold_device() would lose
    // c1, since the ids travel in the state.
    auto again = apply_command_and_persist(first->desired, command(deploy), root_, std::string("c2"));
    ASSERT_TRUE(again);
    auto once_more = apply_command_and_persist(again->desired, command(deploy), root_, std::string("c2"));
    ASSERT_TRUE(once_more);
    const std::map<std::string, std::vector<std::string>> waiting{{"p9", {"c1", "c2"}}};
    EXPECT_EQ(once_more->desired.waiting_commands, waiting);
    // Read back from the file, so the ids are shown to survive being written and parsed and not
    // just to be in the returned value.
    auto reread = state::read_desired(strell_test_support::read_text(desired_file()));
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->waiting_commands, waiting);

    // p9 was deployed without a serving part, so the uninstall needs no force_stop. It is sent
    // without a command id.
    auto removed = apply_command_and_persist(once_more->desired,
                                             command(R"({"type":"UNINSTALL_MODEL","pipeline_id":"p9"})"), root_);
    ASSERT_TRUE(removed);
    EXPECT_TRUE(removed->desired.waiting_commands.empty());
    // With no ids left the key itself is absent from the file, not written with an empty value.
    EXPECT_EQ(strell_test_support::read_text(desired_file()).find("waiting_commands"), std::string::npos);
}

// When the new state can't be written, the command must fail as a whole: the caller gets an error
// instead of a state that exists in memory but not on disk.
TEST_F(FoldOnDisk, AFailedSaveFailsTheCommandAndKeepsNothing) {
    log::Capture logs{"strell_core::daemon::fold"};
    // With a directory at that path, no file can be put there and the save has to fail. The
    // parents are created too, so a missing folder isn't the cause.
    fs::create_directories(desired_file());  // a folder where the file goes
    const state::DesiredState live = fold_device();
    // STATUS changes nothing in the state and still fails here, because an accepted command is
    // saved whatever it changed.
    for (const char* text : {R"({"type":"STATUS"})", R"({"type":"STOP_SERVING","pipeline_id":"lm1"})"}) {
        SCOPED_TRACE(text);
        auto folded = apply_command_and_persist(live, command(text), root_);
        ASSERT_FALSE(folded);
        // Not a refusal: the command itself was acceptable and the saving went wrong, so a caller
        // can tell the two apart.
        EXPECT_FALSE(folded.error().refused);
        // rfind with a start of 0 can match just at the beginning, so a result of 0 means the text
        // starts with this prefix. The size check after it wants a reason to follow the prefix.
        EXPECT_EQ(folded.error().text.rfind("state persist failed: ", 0), 0u) << folded.error().text;
        EXPECT_GT(folded.error().text.size(), std::string("state persist failed: ").size());
    }
    EXPECT_EQ(live, fold_device());
    // Two commands were folded, so one log line each. The check after this one wants the line at
    // error level.
    EXPECT_EQ(logs.count("state persist failed"), 2u);
    EXPECT_TRUE(logs.find(log::Level::Error, "state persist failed"));
}

// Routed backups: p-a under "small" and p-c under "gone" before; the new
// policy routes p-a as "renamed" and p-b as "fresh".
TEST(DiffAndApply, RoutingRoleChangesGiveFullRecordsInIdOrder) {
    state::DesiredState d;
    // Listed as c, b, a, d, so the expected order a, b, c can't come from the state's own order.
    d.pipelines = {language_model("p-c", "c.gguf", true), language_model("p-b", "b.gguf", true),
                   language_model("p-a", "a.gguf", true), language_model("p-d", "d.gguf", true)};
    d.routing_policy = status_policy(state::DestinationDevice{}, {device_backup("p-c", "gone"), device_backup("p-a", "small"),
                                                           device_backup("p-d", "same")});
    // p-a changes its alias, p-b gains a role and p-c loses one. p-d keeps its alias and only
    // moves from last to first in the list, which is no change of role, so it gets no record.
    const state::RoutingPolicyDocument next = status_policy(
        state::DestinationDevice{},
        {device_backup("p-d", "same"), device_backup("p-a", "renamed"), device_backup("p-b", "fresh")});
    boost::json::object config;
    // The configuration carries nothing but the policy, so the updates below come from the change
    // of roles alone.
    config["routing_policy"] = json::to_json_value(next);

    auto folded = diff_and_apply(d, agent_config(config));
    ASSERT_TRUE(folded);
    // The records are full: installed, running and serving are there although none of them
    // changed. For p-c the lost role shows in what is missing, serving_alias and backup.
    EXPECT_EQ(updates_text(*folded),
              R"([["p-a",{"installed":true,"running":false,"serving":false,"serving_alias":"renamed","backup":true}],)"
              R"(["p-b",{"installed":true,"running":false,"serving":false,"serving_alias":"fresh","backup":true}],)"
              R"(["p-c",{"installed":true,"running":false,"serving":false}]])");
}

TEST(DiffAndApply, TheFoldsOwnUpdateIsCompletedRatherThanRepeated) {
    // Stopping a served model that a backup names makes it a routed backup.
    state::DesiredState d;
    // p-a serves as "coder" while the policy names it as "small". The backup alias shows up in its
    // record once it has stopped serving.
    d.pipelines = {language_model("p-a", "a.gguf", true, "coder")};
    d.routing_policy = status_policy(state::DestinationDevice{}, {device_backup("p-a", "small")});
    auto folded = diff_and_apply(d, command(R"({"type":"STOP_SERVING","pipeline_id":"p-a"})"));
    ASSERT_TRUE(folded);
    // STOP_SERVING by itself gives {"serving":false}, as the lm1 row in the table above shows. The
    // comparison of roles adds serving_alias and backup to that same entry. There is no second
    // entry for p-a, and no installed or running as in a full record.
    EXPECT_EQ(updates_text(*folded), R"([["p-a",{"serving":false,"serving_alias":"small","backup":true}]])");
}

// The steps build on each other, because diff_and_apply changes d in place: s1 stops and s2 takes
// over, then s2 is redeployed, then s2 is removed. Reordering them changes who serves before each
// command, and with it the expected updates.
TEST(DiffAndApply, TheServingSpeechPipelineChangingReportsBothSides) {
    // This test doesn't use FoldOnDisk, so it clears the speech port variable itself; s2 is
    // expected at 8003 below.
    strell_test_support::ScopedEnv stt_port("TARNWICK_STT_BACKEND_PORT", std::nullopt);
    state::DesiredState d;
    // Both are set to serve, but speech-to-text serves one model at a time, and s1, the first in
    // the list, is the one that does.
    d.pipelines = {speech("s1", true, true), speech("s2", true, true)};
    // s1 stops serving: its own update stays as the fold made it, s2 now serves.
    auto stopped = diff_and_apply(d, command(R"({"type":"STOP_SERVING","pipeline_id":"s1"})"));
    ASSERT_TRUE(stopped);
    EXPECT_EQ(updates_text(*stopped),
              R"([["s1",{"serving":false}],)"
              R"(["s2",{"installed":true,"running":false,"serving":true,"serving_pid":1,"serving_port":8003,"serving_alias":"s2-stt"}]])");
    // A redeploy of the one that serves leaves none serving; a pipeline gone
    // from the state gets nothing.
    auto redeployed = diff_and_apply(d, command(R"({"type":"DEPLOY_MODEL","pipeline_id":"s2","model_name":"s2.bin",
        "config":{"kind":"audio_transcriber","pipeline_id":"s2","model_name":"s2.bin","serving":{"alias":"s2-stt"}}})"));
    ASSERT_TRUE(redeployed);
    // The command gives s2 an alias, but s2 is no longer installed and s1 was stopped before, so
    // neither serves. A redeploy makes no update of its own, as the lm2 row in the table above
    // shows; this record comes from comparing who served before and after.
    EXPECT_EQ(updates_text(*redeployed), R"([["s2",{"installed":false,"running":false,"serving":false}]])");
    d.pipelines[0].installed = true;
    // The redeploy cleared this flag. Setting it makes s2 the serving pipeline again, so the
    // uninstall below takes away the one that serves and has to pass force_stop.
    d.pipelines[1].installed = true;
    auto removed = diff_and_apply(d, command(R"({"type":"UNINSTALL_MODEL","pipeline_id":"s2","force_stop":true})"));
    ASSERT_TRUE(removed);
    // A single entry, the uninstall's own. s1 is still stopped and doesn't take over, so it gets
    // no record either.
    EXPECT_EQ(updates_text(*removed), R"([["s2",{"installed":false,"running":false,"serving":false}]])");
}

TEST(DescribeCommand, OneLinePerType) {
    // Pairs of a command's JSON and the line expected for it. The pipeline id stands in brackets
    // at the end where the line also names a model or an alias; an uninstall without a file name
    // shows just the id. A null agent_config still has to read as a command.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"type":"DEPLOY_MODEL","pipeline_id":"p","model_name":"m.gguf",
            "config":{"kind":"language_model","pipeline_id":"p","model_name":"m.gguf"}})",
         "deploy m.gguf (p)"},
        {R"({"type":"START_SERVING","pipeline_id":"p","model_display_name":"chat","port":8101})",
         "start serving 'chat' on port 8101 (p)"},
        {R"({"type":"UNINSTALL_MODEL","pipeline_id":"p"})", "uninstall p"},
        {R"({"type":"STATUS"})", "status requested"},
        {R"({"type":"UPDATE_AGENT_CONFIG","agent_config":null})", "agent config update"},
    };
    for (const auto& [text, line] : cases) EXPECT_EQ(describe_command(command(text)), line);
    // The flag says whether the engine worker has stopped. With false the queue is merely full and
    // trying again can help; with true the text asks for a restart instead.
    EXPECT_EQ(engine_change_refusal(false), "Strell has too many changes waiting; try again shortly");
    EXPECT_EQ(engine_change_refusal(true), "Strell's engine worker has stopped; restart Strell");
}

}  // namespace
}  // namespace strell_core::daemon
