// The model-status record each pipeline gets on its status key, built from
// the desired state; and the online report that puts them out after the
// agent's own status.

#include "core/daemon/serving/model_status.hpp"

#include "core/daemon/api/status_cell.hpp"

#include <gtest/gtest.h>

#include "core/runtime/runtime.hpp"
#include "tests/core/daemon/status_builder_fixture.hpp"
#include "tests/support/fake_control_link.hpp"
#include "tests/support/scoped_env.hpp"

namespace strell_core::daemon {
namespace {

namespace fx = builder_fixture;
using strell_test_support::FakeControlLink;
using strell_test_support::ScopedEnv;

// Records are compared as whole JSON text, so the order of members counts, and so does leaving out
// those without a value: a model that doesn't serve shows no port, for example.
TEST(ModelStatusRecord, FollowsServingPortsAliasesAndRoutedBackups) {
    // Unset for the test, so that "chat" gets the default port 8100 whatever the environment
    // holds. The speech port is set to 9000 to tell it from a default.
    ScopedEnv serve_port{"TARNWICK_SERVE_PORT", std::nullopt};
    ScopedEnv stt_port{"TARNWICK_STT_BACKEND_PORT", "9000"};
    state::DesiredState d;
    d.pipelines = {
        fx::language_model("chat", "chat.gguf", true, "coder"),
        // Two speech models set to serve: only the lower id serves.
        fx::speech("b", true, true),
        fx::speech("a", true, true),
        fx::speech("own-port", false, true, 9100),
        fx::language_model("spare", "spare.gguf", true),
        fx::language_model("absent", "absent.gguf", false),
        fx::classifier("cls", true, true),
    };
    // "spare" has no serving settings, so its alias "small" and its backup mark can come from this
    // policy alone. It still reports that it isn't serving.
    d.routing_policy = fx::status_policy(state::DestinationDevice{}, {fx::device_backup("spare", "small")});

    struct Case {
        std::string pipeline;
        std::string record;
    } cases[] = {
        {"chat", R"({"installed":true,"running":false,"serving":true,"serving_pid":1,"serving_port":8100,)"
                 R"("serving_alias":"coder"})"},
        {"b", R"({"installed":true,"running":false,"serving":false})"},
        {"a", R"({"installed":true,"running":false,"serving":true,"serving_pid":1,"serving_port":9000,)"
              R"("serving_alias":"a-stt"})"},
        // Not installed: it does not serve, so its own port is not shown.
        {"own-port", R"({"installed":false,"running":false,"serving":false})"},
        {"spare", R"({"installed":true,"running":false,"serving":false,"serving_alias":"small","backup":true})"},
        {"absent", R"({"installed":false,"running":false,"serving":false})"},
        {"cls", R"({"installed":true,"running":true,"serving":true,"pid":1,"serving_pid":1,"serving_alias":"cls"})"},
    };
    for (const Case& c : cases) {
        const state::PipelineEntry* entry = state::find_pipeline(d, c.pipeline);
        // Stops the test here, because the entry is dereferenced next.
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(json::write_compact(model_status_record(d, *entry)), c.record) << c.pipeline;
    }
}

// The backend port is set as well, so 9100 in the record shows that the model's own port was
// preferred and not merely used for want of another.
TEST(ModelStatusRecord, ASpeechModelsOwnPortWinsOverTheBackendPort) {
    ScopedEnv stt_port{"TARNWICK_STT_BACKEND_PORT", "9000"};
    state::DesiredState d;
    d.pipelines = {fx::speech("s", true, true, 9100)};
    EXPECT_EQ(model_status_record(d, d.pipelines[0]).serving_port, std::optional<std::uint16_t>(9100));
}

TEST(PublishOnline, TheAgentsStatusComesFirstThenEachPipelineInOrderWithItsLoadState) {
    runtime::Runtime rt;
    auto log = std::make_shared<FakeControlLink::Log>();
    state::DesiredState d;
    // The ids are out of order on purpose: reports that came sorted by id would fail the
    // comparison below.
    d.pipelines = {fx::language_model("p3", "c.gguf", false), fx::language_model("p1", "a.gguf", false),
                   fx::language_model("p2", "b.gguf", false)};
    // The transport is moved into the publishing call, so the puts are read afterwards through the
    // log, which the test shares with the link.
    transport::OptionalTransport t(transport::ZenohTransport{"d1", {}, std::make_shared<FakeControlLink>(log)});
    ModelRuntime runtime;
    // One of the three pipelines has an entry, so its record alone carries load members. The half
    // second shows that the time isn't rounded on its way out.
    runtime.entries["p1"] = LoadEntry{"a", std::nullopt, 1700000000.5, status::LoadState::Loaded};
    // Runs the report to its end before returning, so the log is complete when it is read and the
    // local state outlives the call.
    rt.block_on(publish_online(std::move(t), d, runtime));
    const std::vector<FakeControlLink::Put> want = {
        {"vexel/devices/d1/status", R"({"status":"online","agent_version":")" + std::string(agent_version()) + "\"}"},
        {"vexel/devices/d1/models/p3/status", R"({"installed":false,"running":false,"serving":false})"},
        {"vexel/devices/d1/models/p1/status",
         R"({"installed":false,"running":false,"serving":false,"load_state":"loaded","load_state_at":1700000000.5})"},
        {"vexel/devices/d1/models/p2/status", R"({"installed":false,"running":false,"serving":false})"},
    };
    // Compares the whole list in order, so a missing, extra or misplaced put fails. The agent's
    // status has to come before the models.
    EXPECT_EQ(log->all_puts(), want);
}

}  // namespace
}  // namespace strell_core::daemon
