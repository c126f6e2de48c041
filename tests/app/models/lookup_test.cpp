// Finding the model a MODEL argument names: on the device by its own names,
// through Control's catalogue by the catalogue's, and the messages for no
// match and for several; and the agent's status with its start hint.

#include <gtest/gtest.h>

#include <chrono>

#include "app/models/lookup.hpp"
#include "core/settings/paths.hpp"
#include "core/runtime/runtime.hpp"
#include "core/state/session.hpp"
#include "tests/app/models/model_records.hpp"
#include "tests/support/agent_stand_in.hpp"
#include "tests/support/http_stand_in.hpp"
#include "tests/support/gateway_client.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

using namespace tarnwick::models;
using namespace model_records;
using namespace std::chrono_literals;
namespace ipc = strell_core::daemon::ipc;
using strell_test_support::AgentStandIn;
using strell_test_support::HttpStandIn;
using strell_test_support::ScopedEnv;
using strell_test_support::StandInReply;
using strell_test_support::TempDir;

// Folds both outcomes into one string, so a test compares a match and a failure alike. A match is
// an index into the list, which is turned into the pipeline id here; a failure becomes the message
// the user would read.
std::string match_text(const std::vector<st::ModelView>& models, std::string_view argument) {
    auto match = resolve_device_model(models, argument);
    if (match) return models[*match].pipeline_id;
    return model_match_error(match.error(), "this device has", "models").to_string();
}

TEST(ResolveModelArg, ComparesEveryNameWithAsciiCaseFoldedAndNothingElse) {
    // Four models carry the same text in four different fields: pipeline id, file name, alias and
    // display name. The loop shows that any one of them is enough to find the model.
    st::ModelView by_id = language_model("qwen3-8b");
    st::ModelView by_file = language_model("p2");
    by_file.model_name = "qwen3-8b";
    st::ModelView by_alias = language_model("p3");
    by_alias.alias = "qwen3-8b";
    const st::ModelView by_name = named(language_model("p4"), "qwen3-8b");
    for (const auto& m : {by_id, by_file, by_alias, by_name}) {
        // An unrelated model comes first, so the right answer is index 1 and a lookup that just
        // returned the first entry would fail.
        const std::vector<st::ModelView> models{language_model("other"), m};
        EXPECT_EQ(match_text(models, "QWEN3-8B"), m.pipeline_id);
        // The argument isn't trimmed: one trailing space makes it a different name, and the
        // message quotes it with the space.
        EXPECT_EQ(match_text(models, "QWEN3-8B "),
                  "this device has no model called \"QWEN3-8B \"; `tarnwick models` lists them");
    }
    // Only ASCII letters fold: É and é are different names.
    const std::vector<st::ModelView> accented{named(language_model("p5"), "caf\xc3\xa9")};
    // The letters C, A and F fold, and the two bytes of é are equal on both sides. In the next
    // check the second byte is 89 instead of a9, and that difference is not folded away.
    EXPECT_EQ(match_text(accented, "CAF\xc3\xa9"), "p5");
    EXPECT_EQ(match_text(accented, "CAF\xc3\x89"), "this device has no model called \"CAF\xc3\x89\"; `tarnwick models` lists them");
    // An empty argument matches nothing, though this model has no alias set.
    EXPECT_EQ(match_text(accented, ""), "this device has no model called \"\"; `tarnwick models` lists them");
}

TEST(ResolveModelArg, ANameOfSeveralModelsListsEachByNameAndId) {
    const std::vector<st::ModelView> models{named(language_model("p1"), "Qwen 3"), language_model("x"),
                                            named(language_model("p2"), "Qwen 3")};
    // The argument is quoted as it was typed, while the candidates appear under their own names in
    // list order. The model between them doesn't match and is left out.
    EXPECT_EQ(match_text(models, "qwen 3"), "\"qwen 3\" matches more than one model; use its id: Qwen 3 [p1], Qwen 3 [p2]");
    // An id still picks one of the two models that share a display name, which is why the message
    // above points to it.
    EXPECT_EQ(match_text(models, "P2"), "p2");

    // The names differ only in case, so they collide once folded, and the message shows each in
    // its own spelling.
    const std::vector<AvailableModel> offers{offer("m1", "Same", "language_models", 1, "a.gguf"),
                                             offer("m2", "same", "language_models", 1, "b.gguf")};
    auto several = resolve_offer(offers, "SAME");
    ASSERT_FALSE(several);
    EXPECT_EQ(model_match_error(several.error(), "Control offers", "models available").to_string(),
              "\"SAME\" matches more than one model; use its id: Same [m1], same [m2]");
    // The file name counts as a name of the offer too, and the result is again an index, here the
    // second entry.
    EXPECT_EQ(*resolve_offer(offers, "B.GGUF"), 1u);
}

// Runs the whole lookup against a session folder and a fake Control that belong to one test. The
// device starts out unregistered; a test that wants the catalogue asked calls register_device
// first, because the lookup learns Control's address from the session saved in that folder.
class FindDeviceModel : public ::testing::Test {
protected:
    // Calling it again replaces the address, which lets a test move from a Control that refuses to
    // one that can't be reached.
    void register_device(std::string api_url) {
        strell_core::state::Session s;
        s.identity = {"d1", "key", std::move(api_url), std::string("Desk"), std::nullopt};
        s.transport.kind = "zenoh";
        ASSERT_TRUE(strell_core::state::save_session(strell_core::paths::session_file(dir.path()), s));
    }
    // Blocks until the lookup is done and returns the found model's id or the text of the error.
    // The models are taken by value because the lookup consumes its list.
    std::string find(std::vector<st::ModelView> models, std::string argument) {
        auto found = rt.block_on(find_device_model(dir.path(), std::move(models), std::move(argument), rt.blocking()));
        return found ? found->pipeline_id : found.error().to_string();
    }

    TempDir dir{"find-model"};
    HttpStandIn control;
    strell_core::runtime::Runtime rt{{.worker_threads = 2, .blocking = {}}};
    // Known here only by its file name.
    std::vector<st::ModelView> device{language_model("p1"), language_model("p9")};
};

TEST_F(FindDeviceModel, FindsAModelByTheCatalogueEntryThatNamesItsFile) {
    // The entries link to the device through their file names: cat-q leads to p9.gguf and so to
    // model p9. "Shared" names two entries whose files are both here, and "gone" names a file this
    // device doesn't have.
    control.on("GET", "/agent/d1/available-models",
               StandInReply::json(R"({"models":[
                   {"model_id":"cat-q","display_name":"Qwen","model_type":"language_models","size_bytes":1,"filename_on_server":"p9.gguf"},
                   {"model_id":"s1","display_name":"Shared","model_type":"language_models","size_bytes":1,"filename_on_server":"p1.gguf"},
                   {"model_id":"s2","display_name":"Shared","model_type":"language_models","size_bytes":1,"filename_on_server":"p9.gguf"},
                   {"model_id":"gone","display_name":"Gone","model_type":"language_models","size_bytes":1,"filename_on_server":"x.gguf"}]})"));
    EXPECT_EQ(find(device, "p1"), "p1");
    // No session has been saved yet either, so a match among the device's own names must come
    // before anything that needs registration.
    EXPECT_EQ(control.requests().size(), 0u) << "the device's own name needs no Control";
    register_device(control.base_url());
    // Neither the catalogue's id nor its display name, tried next, is known to the device itself;
    // both reach p9 through the entry's file name.
    EXPECT_EQ(find(device, "CAT-Q"), "p9");
    EXPECT_EQ(find(device, "qwen"), "p9");
    // Several catalogue entries, or one whose file isn't here: not found, never ambiguous.
    EXPECT_EQ(find(device, "Shared"), "this device has no model called \"Shared\"; `tarnwick models` lists them");
    EXPECT_EQ(find(device, "gone"), "this device has no model called \"gone\"; `tarnwick models` lists them");
}

TEST_F(FindDeviceModel, ControlsFailuresReadAsNoSuchModel) {
    // The same message is expected for all three failures, so trouble with Control never hides the
    // plain fact that the device has no such model.
    const std::string expected = "this device has no model called \"cat-q\"; `tarnwick models` lists them";
    // Unregistered.
    EXPECT_EQ(find(device, "cat-q"), expected);
    // Refusing.
    control.on("GET", "/agent/d1/available-models", StandInReply::text("down", 503));
    register_device(control.base_url());
    EXPECT_EQ(find(device, "cat-q"), expected);
    // The unregistered attempt sent nothing, and the 503 was not tried again, so exactly one
    // request is counted.
    EXPECT_EQ(control.requests().size(), 1u);
    // Unreachable.
    register_device("http://127.0.0.1:" + std::to_string(strell_test_support::free_tcp_port()));
    // The port was picked as a free one, so the connection itself is expected to fail, not the
    // answer.
    EXPECT_EQ(find(device, "cat-q"), expected);
}

// Asks for the agent's status under an environment made for the test, so neither the machine's own
// agent nor its start-at-login entry should decide the outcome. The environment members read the
// path of dir and therefore have to be declared after it.
class AgentStatusOrHint : public ::testing::Test {
protected:
    std::string ask() {
        auto got = rt.block_on(agent_status_or_hint(agent));
        return got ? "status" : got.error().to_string();
    }
    TempDir dir{"status-hint"};
    ScopedEnv runtime_dir{"XDG_RUNTIME_DIR", dir.path().string()};
    // Unset here, because a test run started with this variable set would otherwise get the
    // development hint in place of the service ones.
    ScopedEnv no_dev_marker{"TARNWICK_DEV_INVOCATION", std::nullopt};
    // The start-at-login entry the hint looks for, of this test's own.
    ScopedEnv own_config{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
    strell_core::daemon::agent_calls::AgentCallSettings agent = [] {
        strell_core::daemon::agent_calls::AgentCallSettings s;
        // Short, since the silent agent below uses up the whole limit before the call gives up.
        s.ask_limit = 300ms;
        return s;
    }();
    strell_core::runtime::Runtime rt{{.worker_threads = 2, .blocking = {}}};
};

TEST_F(AgentStatusOrHint, TellsHowToStartTheAgentOrWhatWentWrong) {
    // Without the start-at-login entry, starting needs it installed first.
    EXPECT_EQ(ask(), "Tarnwick Strell isn't running; start it with `tarnwick service install`");
    // The file's presence alone changes the advice from installing the service to starting it; its
    // content is just a header line.
    strell_test_support::write_text(dir.path() / "config" / "autostart" / "com.tarnwick.strell.desktop", "[Desktop Entry]\n");
    EXPECT_EQ(ask(), "Tarnwick Strell isn't running; start it with `tarnwick service start`");
    {
        ScopedEnv dev{"TARNWICK_DEV_INVOCATION", "scripts/run"};
        // The variable's value becomes the start of the suggested command, and it wins although
        // the start-at-login entry exists by now.
        EXPECT_EQ(ask(), "Tarnwick Strell isn't running; start it with `scripts/run run`");
    }
    {
        AgentStandIn silent([](const ipc::Request&) { return std::optional<ipc::Reply>(); });
        EXPECT_EQ(ask(), "couldn't reach the agent: the agent didn't answer in time");
    }
    {
        AgentStandIn odd(AgentStandIn::always(ipc::reply::Err{"busy"}));
        // A reply of the wrong kind is named by its kind; its text "busy" doesn't appear.
        EXPECT_EQ(ask(), "unexpected reply from the agent: Err");
    }
    AgentStandIn fine(AgentStandIn::always(ipc::reply::Status{snapshot_of({})}));
    EXPECT_EQ(ask(), "status");
}

}  // namespace
