// Local requests as the pipe and the desktop send them: the changes they make
// to the status and the stored settings, and the answers they get.

#include "tests/core/daemon/agent_loop_fixture.hpp"

#include "core/daemon/deploy/commands.hpp"

namespace agent_loop {
namespace {

// The desired state is saved before the run starts, so the loop knows "chat" as a language model
// and "ears" as a transcriber from its first look.
TEST_F(AgentLoop, ModelSettingsAreStoredShownOrRefusedWithTheirReason) {
    state::DesiredState desired;
    desired.pipelines = {language_model("chat"), transcriber("ears")};
    ASSERT_TRUE(state::save_desired_state(desired, root));
    Capture logs{"strell_core::daemon"};
    start();

    state::ModelSettings big;
    big.context = 8192;
    // The empty braces are the answer slot, which ask fills in before sending. An answer of
    // nullopt means the change was accepted; a string is the reason for a refusal.
    EXPECT_EQ(ask(daemon::local::SetModelSettings{big, "chat", {}}), std::nullopt);
    EXPECT_TRUE(eventually([&](const auto& s) {
        for (const auto& m : s.models)
            if (m.pipeline_id == "chat" && m.settings && *m.settings == big) return true;
        return false;
    }));
    EXPECT_NE(strell_test_support::read_text(root / "state" / "model-settings.json").find("8192"), std::string::npos);

    // 512 lies below the lower bound of 1K (1024), so the answer names the value and the range.
    // The file must still hold the 8192 stored earlier: a refused change leaves the stored record
    // alone.
    state::ModelSettings tiny;
    tiny.context = 512;
    EXPECT_EQ(ask(daemon::local::SetModelSettings{tiny, "chat", {}}),
              daemon::ChangeAnswer{"context size 512 is outside 1K to 1024K"});
    EXPECT_TRUE(logs.contains(Level::Warn, "model settings not saved", {{"pipeline_id", "chat"}}));
    EXPECT_NE(strell_test_support::read_text(root / "state" / "model-settings.json").find("8192"), std::string::npos);

    // Two ways to miss: "ears" exists but is a transcriber, "nope" is in no desired pipeline. Both
    // get the same warning, told apart by the id.
    for (const char* id : {"ears", "nope"}) {
        auto answer = ask(daemon::local::SetModelSettings{big, id, {}});
        EXPECT_TRUE(answer) << id;
        EXPECT_TRUE(logs.contains(Level::Warn, "model settings for a model that isn't a language model on this device",
                                  {{"pipeline_id", id}}));
    }

    // The empty record takes the entry out again.
    EXPECT_EQ(ask(daemon::local::SetModelSettings{state::ModelSettings{}, "chat", {}}), std::nullopt);
    EXPECT_EQ(strell_test_support::read_text(root / "state" / "model-settings.json").find("chat"), std::string::npos);
    // stop takes the result out of the future, which leaves it invalid, so the fixture's
    // destructor doesn't send a second Shutdown.
    EXPECT_TRUE(stop());
}

TEST_F(AgentLoop, LocalRequestsChangeTheStatus) {
    Capture logs{"strell_core::daemon"};
    start();

    auto refusal = ask(daemon::local::SetServing{true, "missing", {}});
    EXPECT_TRUE(refusal);
    EXPECT_TRUE(logs.contains(Level::Warn, "serve toggle for unknown pipeline", {{"pipeline_id", "missing"}}));

    // Unlike ask, send returns once the request is queued, so its effect has to be polled for.
    // Seeing 2.6.0 first gives the later wait for an empty value something to prove.
    send(daemon::local::UpdateAvailable{"2.6.0"});
    EXPECT_TRUE(eventually([](const auto& s) { return s.update_available == std::optional<std::string>("2.6.0"); }));
    EXPECT_TRUE(logs.contains(Level::Info, "update available", {{"version", "2.6.0"}}));
    send(daemon::local::UpdateAvailable{std::nullopt});
    EXPECT_TRUE(eventually([](const auto& s) { return !s.update_available; }));

    send(daemon::local::ConnectChanged{});
    EXPECT_TRUE(eventually([](const auto& s) { return s.connect_revision == 1; }));

    // A session written by set-up is taken in on Reload, and dropped again
    // after a deregistration.
    ASSERT_TRUE(state::save_session(sc::paths::session_file(root), session_for("dev-7")));
    send(daemon::local::Reload{});
    EXPECT_TRUE(eventually([](const auto& s) { return s.device && s.device->device_id == "dev-7"; }));
    ASSERT_TRUE(state::remove_session(root));
    send(daemon::local::Reload{});
    EXPECT_TRUE(eventually([](const auto& s) { return !s.device; }));

    // Taken in order: once the later change shows, the window was asked for.
    send(daemon::local::ShowWindow{});
    send(daemon::local::ConnectChanged{});
    EXPECT_TRUE(eventually([](const auto& s) { return s.connect_revision == 2; }));
    // One request makes one write: the counter goes from 0 to 1.
    EXPECT_EQ(show_window.version(), 1u);
    EXPECT_EQ(show_window.get(), 1u);
    EXPECT_TRUE(stop());
}

TEST_F(AgentLoop, LocalRemovalIdsCountUpPerProcess) {
    const std::string first = daemon::next_local_removal_id();
    const std::string second = daemon::next_local_removal_id();
    ASSERT_TRUE(daemon::is_local_command_id(first));
    const std::string_view shown = daemon::shown_command_id(first);
    // The prefix is 13 characters long, so the number starts at index 13: after "local-remove-4"
    // the next id must be built from 5. Comparing with the first id, not a fixed number, lets
    // other removals in this process draw ids earlier.
    ASSERT_EQ(shown.rfind("local-remove-", 0), 0u);
    EXPECT_EQ(second, daemon::local_command_id("remove", std::stoull(std::string(shown.substr(13))) + 1));
}

}  // namespace
}  // namespace agent_loop
