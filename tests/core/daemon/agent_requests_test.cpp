// Local requests to a running agent, as the pipe and the desktop send them,
// and what they change in the status.

#include "tests/core/daemon/agent_fixture.hpp"

namespace agent_test {
namespace {

TEST_F(AgentLoop, ModelSettingsAreStoredShownOrRefusedWithTheirReason) {
    state::DesiredState desired;
    desired.pipelines = {language_model("chat"), transcriber("ears")};
    ASSERT_TRUE(state::save_desired_state(desired, root));
    Capture logs{"strell_core::daemon"};
    start();

    state::ModelSettings big;
    big.context = 8192;
    EXPECT_EQ(ask(daemon::local::SetModelSettings{big, "chat", {}}), std::nullopt);
    EXPECT_TRUE(eventually([&](const auto& s) {
        for (const auto& m : s.models)
            if (m.pipeline_id == "chat" && m.settings && *m.settings == big) return true;
        return false;
    }));
    EXPECT_NE(strell_test_support::read_text(root / "state" / "model-settings.json").find("8192"), std::string::npos);

    state::ModelSettings tiny;
    tiny.context = 512;
    EXPECT_EQ(ask(daemon::local::SetModelSettings{tiny, "chat", {}}),
              daemon::ChangeAnswer{"context size 512 is outside 1K to 1024K"});
    EXPECT_TRUE(logs.contains(Level::Warn, "model settings not saved", {{"pipeline_id", "chat"}}));
    EXPECT_NE(strell_test_support::read_text(root / "state" / "model-settings.json").find("8192"), std::string::npos);

    for (const char* id : {"ears", "nope"}) {
        auto answer = ask(daemon::local::SetModelSettings{big, id, {}});
        EXPECT_TRUE(answer) << id;
        EXPECT_TRUE(logs.contains(Level::Warn, "model settings for a model that isn't a language model on this device",
                                  {{"pipeline_id", id}}));
    }

    // The empty record takes the entry out again.
    EXPECT_EQ(ask(daemon::local::SetModelSettings{state::ModelSettings{}, "chat", {}}), std::nullopt);
    EXPECT_EQ(strell_test_support::read_text(root / "state" / "model-settings.json").find("chat"), std::string::npos);
    EXPECT_TRUE(stop());
}

TEST_F(AgentLoop, LocalRequestsChangeTheStatus) {
    Capture logs{"strell_core::daemon"};
    start();

    auto refusal = ask(daemon::local::SetServing{true, "missing", {}});
    EXPECT_TRUE(refusal);
    EXPECT_TRUE(logs.contains(Level::Warn, "serve toggle for unknown pipeline", {{"pipeline_id", "missing"}}));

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
    EXPECT_EQ(show_window.version(), 1u);
    EXPECT_EQ(show_window.get(), 1u);
    EXPECT_TRUE(stop());
}

TEST_F(AgentLoop, WhileControlIsReachableMissingDisplayNamesAreAskedOfItsCatalogue) {
    strell_test_support::HttpStandIn control;
    control.on("GET", "/agent/dev-1/available-models",
               strell_test_support::StandInReply::json(
                   R"({"models":[{"model_id":"m1","display_name":" Model One ","model_type":"llm",)"
                   R"("size_bytes":1,"filename_on_server":"m1.gguf"}]})"));
    enrol_with_m1_desired(control);
    // The model is on disk: Control is asked for names only.
    strell_test_support::write_text(sc::paths::models_dir(root) / "m1.gguf", "weights");
    settings.open_control = [](const auto&) { return std::make_unique<OpenControl>(); };
    start();

    ASSERT_TRUE(eventually([](const auto& s) {
        return !s.models.empty() && s.models[0].display_name == std::optional<std::string>("Model One");
    }));
    for (int i = 0; i < 500 && !fs::exists(root / "state" / "model-names.json"); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_NE(strell_test_support::read_text(root / "state" / "model-names.json").find("\"Model One\""),
              std::string::npos);
    const auto asked = control.requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(*asked[0].header("authorization"), "Bearer key");
    EXPECT_TRUE(stop());
}

TEST_F(AgentLoop, LocalRemovalIdsCountUpPerProcess) {
    const std::string first = daemon::next_local_removal_id();
    const std::string second = daemon::next_local_removal_id();
    ASSERT_EQ(first.rfind("local-remove-", 0), 0u);
    EXPECT_EQ(std::stoull(second.substr(13)), std::stoull(first.substr(13)) + 1);
}

}  // namespace
}  // namespace agent_test
