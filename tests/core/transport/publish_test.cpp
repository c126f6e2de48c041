// The device channel's publishers over a session double: the key each one
// derives from the transport's routes, the compact records it puts, and what
// happens without a transport, on a refused put and on a put that hangs.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/runtime/runtime.hpp"
#include "core/transport/publish.hpp"
#include "tests/support/fake_control_link.hpp"
#include "tests/support/patience.hpp"

namespace strell_core::transport {
namespace {

using strell_test_support::FakeControlLink;
using namespace std::chrono_literals;

// GoogleTest builds a new fixture for each test, so every test starts with an empty log. The
// wrappers run a publisher to its end on rt before returning, which lets a test read puts()
// straight afterwards without waiting.
class Publishers : public ::testing::Test {
protected:
    runtime::Runtime rt;
    // Shared with each link that transport_with creates, so the puts stay readable after a
    // publisher has consumed its transport.
    std::shared_ptr<FakeControlLink::Log> log = std::make_shared<FakeControlLink::Log>();

    // Each call makes a new link over the same log, so one test can use several transports and
    // still see their puts in one list. Default routes leave every channel on its default key.
    ZenohTransport transport_with(state::Routes routes = {}) {
        return ZenohTransport{"d1", std::move(routes), std::make_shared<FakeControlLink>(log)};
    }
    std::vector<FakeControlLink::Put> puts() const { return log->all_puts(); }

    // Each publisher called with named arguments: GCC 12 mishandles braced
    // temporaries handed to a coroutine by value.
    Result<void> status(OptionalTransport t, AgentStatus r) { return rt.block_on(publish_status(std::move(t), std::move(r))); }
    Result<void> result(OptionalTransport t, std::string id, CommandResult r) {
        return rt.block_on(publish_command_result(std::move(t), std::move(id), std::move(r)));
    }
    Result<void> model(OptionalTransport t, std::string id, ModelStatus r) {
        return rt.block_on(publish_model_status(std::move(t), std::move(id), std::move(r)));
    }
    Result<void> progress(OptionalTransport t, std::string id, DeployProgress r) {
        return rt.block_on(publish_deploy_progress(std::move(t), std::move(id), std::move(r)));
    }
    // Takes a complete results key, unlike model() and progress(), which take an id and leave the
    // key to the transport's routes.
    Result<void> results(OptionalTransport t, std::string key, ModelResults r) {
        return rt.block_on(publish_model_results(std::move(t), std::move(key), std::move(r)));
    }
    // Hands back no result, so tests judge it by the recorded puts and the time it took.
    void offline(OptionalTransport t, std::chrono::milliseconds limit = kOfflineLimit) {
        std::string version = "2.5.3";
        rt.block_on(publish_offline(std::move(t), std::move(version), limit));
    }
    void cancelled(OptionalTransport t, std::vector<std::string> ids) {
        rt.block_on(publish_deploy_outcome(std::move(t), std::move(ids)));
    }
};

TEST_F(Publishers, EachPutsItsCompactRecordOnItsChannelKey) {
    // Only two routes are set, so the same transport type shows both cases: routed keys for c9 and
    // p7, default keys elsewhere.
    state::Routes routes;
    routes.command_result = "org/r/{cid}/again/{cid}";
    routes.model_status = "org/m/{mid}/state";
    // An explicit false is written out, whereas a member left unset is omitted from the record.
    ModelStatus nothing_yet;
    nothing_yet.installed = false;
    nothing_yet.running = false;
    nothing_yet.serving = false;
    DeployProgress downloading{DeployStage::Downloading, 5, 50, 1000};

    // Each call finishes before the next begins, so the log order matches the expected list below.
    ASSERT_TRUE(status(transport_with(), AgentStatus{"online", "2.5.3"}));
    ASSERT_TRUE(result(transport_with(), "c9", CommandResult{"failed", "Invalid command payload"}));
    ASSERT_TRUE(result(transport_with(routes), "c9", CommandResult{"completed", ""}));
    ASSERT_TRUE(model(transport_with(routes), "p7", nothing_yet));
    ASSERT_TRUE(progress(transport_with(), "p7", downloading));

    const std::vector<FakeControlLink::Put> want = {
        {"vexel/devices/d1/status", R"({"status":"online","agent_version":"2.5.3"})"},
        {"vexel/devices/d1/commands/c9/result", R"({"status":"failed","output":"Invalid command payload"})"},
        {"org/r/c9/again/c9", R"({"status":"completed","output":""})"},
        {"org/m/p7/state", R"({"installed":false,"running":false,"serving":false})"},
        {"vexel/devices/d1/models/p7/deployment/progress",
         R"({"stage":"downloading","progress_pct":5,"bytes_done":50,"total_bytes":1000})"},
    };
    // Payloads are compared as text, so member order and the absence of whitespace count as well.
    EXPECT_EQ(puts(), want);
}

TEST_F(Publishers, RecordsLeaveOutWhatTheyDoNotHoldAndWriteNonFiniteNumbersAsNull) {
    ModelStatus runtime_only;
    runtime_only.load_state = "failed";
    runtime_only.load_error = "out of memory";
    // One half is exact in binary, so the number prints back without rounding noise.
    runtime_only.load_state_at = 1700000000.5;
    EXPECT_EQ(json::write_compact(runtime_only),
              R"({"load_state":"failed","load_error":"out of memory","load_state_at":1700000000.5})");
    EXPECT_EQ(json::write_compact(ModelStatus{}), "{}");

    // Unlike ModelStatus, this record writes its empty strings instead of dropping them.
    ModelResults results;
    results.model_id = "m";
    // JSON has no NaN or infinity. The two members cover both cases, one with a float and one with
    // a double.
    results.model_output_confidence = std::numeric_limits<float>::quiet_NaN();
    results.model_output_duration = std::numeric_limits<double>::infinity();
    results.model_output_metadata = boost::json::object{{"k", 1}};
    EXPECT_EQ(json::write_compact(results),
              R"({"model_id":"m","model_type":"","sub_model_type":"","model_output_type":"","model_output":"",)"
              R"("model_output_confidence":null,"model_output_start_time":"","model_output_end_time":"",)"
              R"("model_output_duration":null,"model_output_metadata":{"k":1}})");
}

TEST_F(Publishers, ModelResultsGetATimeSuffixOfTheirOwn) {
    // The clock is read on both sides of the publish, so the suffix must lie between the readings.
    // This holds as long as the wall clock is not set back meanwhile.
    const auto before = std::chrono::system_clock::now();
    // The key is passed without a time; the publisher adds a slash and the nanoseconds itself.
    ASSERT_TRUE(results(transport_with(), "vexel/devices/d1/models/m/results", ModelResults{}));
    const auto after = std::chrono::system_clock::now();
    ASSERT_EQ(puts().size(), 1u);
    const std::string key = puts()[0].key;
    const std::string prefix = "vexel/devices/d1/models/m/results/";
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. It is asserted because the substr below relies on the prefix length.
    ASSERT_EQ(key.rfind(prefix, 0), 0u) << key;
    const auto ns = std::stoull(key.substr(prefix.size()));
    // The cast gives the same unsigned type as stoull, which avoids comparing signed with unsigned
    // values.
    auto since_epoch = [](auto t) {
        return static_cast<unsigned long long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
    };
    EXPECT_GE(ns, since_epoch(before));
    EXPECT_LE(ns, since_epoch(after));
}

// A missing transport counts as success, so callers need no check of their own before publishing.
// For offline and cancelled, which return nothing, coming back at all is part of what is checked.
TEST_F(Publishers, WithoutATransportEveryPublisherSucceedsAndSendsNothing) {
    EXPECT_TRUE(status(std::nullopt, AgentStatus{"online", "2.5.3"}));
    EXPECT_TRUE(result(std::nullopt, "c9", CommandResult{"failed", "x"}));
    EXPECT_TRUE(model(std::nullopt, "p7", ModelStatus{}));
    EXPECT_TRUE(progress(std::nullopt, "p7", DeployProgress{}));
    EXPECT_TRUE(results(std::nullopt, "k", ModelResults{}));
    offline(std::nullopt);
    cancelled(std::nullopt, {"c1"});
    EXPECT_TRUE(puts().empty());
}

TEST_F(Publishers, ARefusedPutIsReportedAsAZenohError) {
    // Set on the shared log, so it applies to the link created on the next line.
    log->fail_puts = true;
    auto put = result(transport_with(), "c9", CommandResult{"failed", "x"});
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().to_string(), "zenoh: put refused");
}

TEST_F(Publishers, AnOfflineReportThatHangsReturnsAtItsLimit) {
    log->hang_puts_with("{");
    const auto begun = std::chrono::steady_clock::now();
    offline(transport_with(), 200ms);
    // The bound is far above the 200 ms limit so that a slow machine does not fail the test, and
    // steady_clock ignores changes to the wall clock.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, strell_test_support::patience(2s));
    // The put is logged although it never completes: the report reached the link before the limit
    // ended the wait.
    ASSERT_EQ(puts().size(), 1u);
    EXPECT_EQ(puts()[0].payload, R"({"status":"offline","agent_version":"2.5.3"})");
}

// Every waiting id gets a result of its own on its command channel, in the order the ids were
// given.
TEST_F(Publishers, ACancelledDeploymentFailsEveryCommandWaitingOnIt) {
    cancelled(transport_with(), {"c1", "c2"});
    const std::vector<FakeControlLink::Put> want = {
        {"vexel/devices/d1/commands/c1/result", R"({"status":"failed","output":"deploy cancelled"})"},
        {"vexel/devices/d1/commands/c2/result", R"({"status":"failed","output":"deploy cancelled"})"},
    };
    EXPECT_EQ(puts(), want);
}

}  // namespace
}  // namespace strell_core::transport
