// The model commands on the in-process desktop state: what they refuse
// before sending, what reaches the agent, and how the status or the reply
// slot confirms it (or not, within the shrunk limits).

#include <gtest/gtest.h>

#include "core/daemon/status/snapshot.hpp"
#include "tests/support/desktop_ui.hpp"
#include "tests/support/eventually.hpp"

namespace tarnwick::ui::commands {
namespace {

namespace sc = strell_core;
namespace local = sc::daemon::local;
using namespace std::chrono_literals;
using strell_test_support::eventually;
using strell_test_support::TestUi;

// Cuts both limits to 300 ms, so the cases where the agent never confirms end quickly. One limit
// covers changes to a model, the other its removal. Tests that have to act while a call is waiting
// should not rely on so short a time.
ShellSettings short_confirm() {
    ShellSettings s;
    s.commands.change_confirm_limit = 300ms;
    s.commands.removal_confirm_limit = 300ms;
    return s;
}

// A size of nullopt on an installed model is how these tests describe a model whose file is
// missing; the default of 1000 means the file is there.
sc::daemon::status::ModelView model_view(std::string id, bool installed, bool serving,
                                         std::optional<std::uint64_t> size = 1000) {
    sc::daemon::status::ModelView m;
    m.pipeline_id = std::move(id);
    m.model_name = m.pipeline_id + ".gguf";
    m.installed = installed;
    m.serving = serving;
    m.size_bytes = size;
    return m;
}

// Changes only the model list, so the other fields keep what the last status had.
void publish(TestUi& t, std::vector<sc::daemon::status::ModelView> models) {
    auto s = t.ui().status();
    s.models = std::move(models);
    t.agent().status.send(std::move(s));
}

std::optional<sc::daemon::LocalRequest> next_request(TestUi& t) {
    std::optional<sc::daemon::LocalRequest> r;
    // The request comes from a call running on another thread, so this polls for up to 2 seconds.
    // The assignment inside the condition keeps the request that the successful try took out; on a
    // timeout the result is empty.
    eventually([&] { return (r = t.agent().requests.try_recv()).has_value(); }, 2s);
    return r;
}

// The `status` events that reached the open page so far.
std::size_t status_events(TestUi& t) {
    // Events wait as jobs of the toolkit until they are run, so without this the page's scripts
    // would lag behind. The count covers everything since the page opened, and callers compare it
    // with an earlier count.
    t.toolkit.run_jobs();
    std::size_t n = 0;
    const auto page = t.toolkit.window("preferences");
    for (const auto& script : page->scripts)
        if (script.find(R"(strellEvent("status")") != std::string::npos) ++n;
    return n;
}

void open_page(TestUi& t) {
    WindowSpec page;
    page.label = "preferences";
    page.page = "app.html";
    // create_window gives back something only when it fails. The page must exist before
    // status_events looks it up by this label.
    ASSERT_FALSE(t.toolkit.create_window(page, {}));
}

TEST(ModelCommands, ServingIsRefusedOnlyForAListedModelWithoutItsFile) {
    TestUi t(std::nullopt, false, short_confirm());
    open_page(t);
    publish(t, {model_view("absent", false, false), model_view("nofile", true, false, std::nullopt),
                model_view("on", true, true), model_view("off", true, false)});
    struct Case {
        std::string args;
        std::string answer;  // "null" or the failure
        bool sent;
    };
    // Only starting is refused, and only for a model the status lists as not downloaded or without
    // a file. An unlisted model is sent on, because this side can't tell whether the agent knows
    // it.
    const std::vector<Case> cases = {
        {R"({"pipelineId":"absent","serve":true})", "The model isn't downloaded yet, so it can't serve.", false},
        {R"({"pipelineId":"nofile","serve":true})",
         "The model's file is missing from this computer, so it can't serve; remove it and download it again.", false},
        // Stopping is never refused; a state the status already shows confirms at once.
        {R"({"pipelineId":"absent","serve":false})", "null", true},
        {R"({"pipelineId":"on","serve":true})", "null", true},
        // Unknown here: sent, and the agent doesn't confirm it.
        {R"({"pipelineId":"elsewhere","serve":true})", "Strell didn't confirm the change. Its log says why.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // Taken before the call, so the comparison at the end sees only the events this case
        // caused.
        const std::size_t events = status_events(t);
        auto got = t.call("preferences", "set_serving", c.args);
        EXPECT_EQ(got ? *got : got.error(), c.answer);
        // The call has already returned, so a request it sent is in the channel by now and one try
        // is enough. It also empties the channel for the next case.
        auto r = t.agent().requests.try_recv();
        ASSERT_EQ(r.has_value(), c.sent);
        if (r) {
            EXPECT_TRUE(std::holds_alternative<local::SetServing>(*r));
        }
        // Whatever the wait found, a sent change shows the pages the status.
        EXPECT_EQ(status_events(t), events + (c.sent ? 1 : 0));
    }
}

TEST(ModelCommands, ServingSendsTheStatusToEveryPageAfterItsWait) {
    // The agent's change comes from this thread: the real limit leaves it time.
    TestUi t;
    open_page(t);
    publish(t, {model_view("off", true, false)});
    // Started without blocking, because the command waits for a status that this same thread has
    // yet to publish. A plain call would sit out its limit.
    auto answer = t.start_call("preferences", "set_serving", R"({"pipelineId":"off","serve":true})");
    auto r = next_request(t);
    ASSERT_TRUE(r);
    const auto& set = std::get<local::SetServing>(*r);
    EXPECT_EQ(set.pipeline_id, "off");
    EXPECT_TRUE(set.serve);
    // Stands in for the agent carrying out the change: the status now shows the model serving,
    // which is what ends the wait.
    publish(t, {model_view("off", true, true)});
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(*answer.get(), "null");
    t.toolkit.run_jobs();
    const auto scripts = t.toolkit.window("preferences")->scripts;
    ASSERT_FALSE(scripts.empty());
    // The last event must already carry the new state, so it has to be sent after the wait and not
    // together with the request.
    EXPECT_NE(scripts.back().find(R"("serving":true)"), std::string::npos) << scripts.back();
}

TEST(ModelCommands, SettingsConfirmOnlyWhenTheStatusShowsTheSameSettings) {
    TestUi t(std::nullopt, false, short_confirm());
    auto with = [](std::string id, std::optional<sc::state::ModelSettings> settings) {
        auto m = model_view(std::move(id), true, true);
        m.settings = settings;
        return m;
    };
    // The agent never acts in this test. Whether a change is confirmed depends only on the
    // settings published here, given in the order context, fit_more_context, keep_loaded.
    publish(t, {with("auto", sc::state::ModelSettings{std::nullopt, true, false}),
                with("fixed", sc::state::ModelSettings{8192, true, false}), with("bare", std::nullopt)});
    const std::string unsaved = "Not saved: Strell didn't confirm the new settings. Its log says why.";
    struct Case {
        std::string id, settings, answer;
    };
    // A context left out and one given as null both mean no fixed length, so either matches "auto"
    // and neither matches the 8192 of "fixed". One differing field is enough to leave the change
    // unconfirmed. For "bare" the status has no settings at all, and that isn't taken as equal to
    // the defaults.
    const std::vector<Case> cases = {
        {"auto", R"({"fit_more_context":true})", "null"},
        {"auto", R"({"context":null,"fit_more_context":true})", "null"},
        {"auto", R"({"context":8192,"fit_more_context":true})", unsaved},
        {"fixed", R"({"context":8192,"fit_more_context":true})", "null"},
        {"fixed", R"({"fit_more_context":true})", unsaved},
        {"fixed", R"({"context":8192,"fit_more_context":true,"keep_loaded":true})", unsaved},
        {"bare", R"({})", unsaved},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + " " + c.settings);
        auto got = t.call("preferences", "set_model_settings",
                          R"({"pipelineId":")" + c.id + R"(","settings":)" + c.settings + "}");
        EXPECT_EQ(got ? *got : got.error(), c.answer);
        // The request goes out in every case, unconfirmed ones included. Taking it here keeps the
        // channel from filling up over the loop.
        auto r = t.agent().requests.try_recv();
        ASSERT_TRUE(r);
        EXPECT_EQ(std::get<local::SetModelSettings>(*r).pipeline_id, c.id);
    }
}

TEST(ModelCommands, RemovalPassesTheAgentsAnswerOnAndSilenceIsUnconfirmed) {
    TestUi t(std::nullopt, false, short_confirm());
    // The two levels of the reply mean different things: an empty outer one is no reply at all, an
    // empty inner one is success, and a text is the agent's reason for refusing.
    auto answer_with = [&](std::optional<std::optional<std::string>> reply) {
        auto result = t.start_call("preferences", "remove_model", R"({"pipelineId":"p1"})");
        auto r = next_request(t);
        EXPECT_TRUE(r);
        if (r) {
            auto& remove = std::get<local::RemoveModel>(*r);
            EXPECT_EQ(remove.pipeline_id, "p1");
            if (reply) (void)remove.answer.send(*reply);
            // Without a reply the slot goes unanswered with the request.
        }
        // Destroys the request and its answer slot before the wait, so that in the unanswered case
        // nobody is left who could still reply.
        r.reset();
        EXPECT_EQ(result.wait_for(5s), std::future_status::ready);
        auto got = result.get();
        return got ? *got : got.error();
    };
    // An empty optional string fills the outer level and leaves the inner one empty, so this is a
    // sent success, unlike the plain nullopt of the last check.
    EXPECT_EQ(answer_with(std::optional<std::string>{}), "null");
    EXPECT_EQ(answer_with(std::optional<std::string>{"the model is still loading"}), "the model is still loading");
    EXPECT_EQ(answer_with(std::nullopt), "Strell didn't confirm the removal; its log (agent.log) says why");
}

TEST(ModelCommands, CancelAnswersOnceSentAndEveryCommandSaysWhenTheAgentIsGone) {
    TestUi t(std::nullopt, false, short_confirm());
    // Answers null with no status published and no reply given, so the send alone decides the
    // result.
    EXPECT_EQ(*t.call("preferences", "cancel_download", R"({"pipelineId":"p1"})"), "null");
    auto r = t.agent().requests.try_recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<local::CancelDeploy>(*r).pipeline_id, "p1");

    { auto gone = std::move(t.agent().requests); }
    // With the receiving side gone, each command has to pass on the send's own error instead of
    // its message about an unconfirmed change. Serving is switched off here and not on, since
    // stopping is never refused before the send.
    for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
             {"set_serving", R"({"pipelineId":"p1","serve":false})"},
             {"set_model_settings", R"({"pipelineId":"p1","settings":{}})"},
             {"remove_model", R"({"pipelineId":"p1"})"},
             {"cancel_download", R"({"pipelineId":"p1"})"}}) {
        EXPECT_EQ(t.call("preferences", name, args).error(), "channel closed") << name;
    }
}

}  // namespace
}  // namespace tarnwick::ui::commands
