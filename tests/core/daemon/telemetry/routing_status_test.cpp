/*
 * Checks what the daemon reports about routing: which rule is active and why, which destinations
 * keep failing, which backups are missing, and a preview of where the next request would go. Rule
 * status depends on state kept in the compiled route, so readings have to be fed in time order
 * before the status is asked for. The report then joins that status with breaker records and the
 * desired state. The preview reads the compiled route, the breaker and the peer trouble marks, and
 * the last of these are shared by the whole process, so tests that set them also clear them.
 */
#include "core/daemon/telemetry/routing_status.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "core/json/record.hpp"
#include "tests/core/routing/fixture.hpp"

namespace {

using namespace routing_test;
namespace dm = strell_core::daemon;
namespace sv = strell_core::serve;
namespace status = strell_core::daemon::status;
using strell_core::runtime::ManualClock;
using Op = st::ConditionOp;

// Each test feeds readings on a made-up timeline in seconds from `t0()`. The compiled route lives
// as long as the test, so the holds carry over from one `tick` to the next.
struct RuleHolds : ::testing::Test {
    rt::CompiledRoute compiled;

    void compile(st::RoutingPolicyDocument doc) { ASSERT_TRUE(rt::compile_routing_policy(compiled, std::move(doc))); }

    // Feeds one reading at `at` seconds and gives the rule status.
    dm::RuleStatus tick(int at, const dm::MetricMap& metrics) {
        const rt::SteadyTime now = t0() + std::chrono::seconds(at);
        // The update goes first, since the status reports the hold state that this reading has
        // just changed. The dereference below needs a compiled policy; `NothingWithoutAPolicy`
        // calls the functions directly because there the status is empty.
        dm::update_rule_holds(compiled, now, metrics);
        return *dm::routing_rule_status(compiled, now, metrics);
    }
    static dm::MetricMap temp(double c) { return signals({{"device.temp_c", c}}); }
};

// The hold of 5 is in minutes. Matching since second 0, the rule is still waiting at 240 and
// applies at 300. The 70 at second 310 ends it without delay and discards the time served.
TEST_F(RuleHolds, ALeavingRuleAppliesAfterItsHoldAndStopsAtOnce) {
    compile(policy(device(), {}, {rule("R", {cond("device.temp_c", Op::Gt, 80.0)}, 5, key("k", "openai", "m"))}));
    EXPECT_EQ(tick(0, temp(85)).active_rule_id, std::nullopt);
    EXPECT_EQ(tick(240, temp(86)).active_rule_id, std::nullopt);
    const dm::RuleStatus active = tick(300, temp(87));
    EXPECT_EQ(active, (dm::RuleStatus{"org-policy", "r1", false, "R", dm::TrippingMetric{"device.temp_c", 87.0}}));
    EXPECT_EQ(tick(310, temp(70)).active_rule_id, std::nullopt);
    // The hold starts again from the next matching reading.
    EXPECT_EQ(tick(320, temp(90)).active_rule_id, std::nullopt);
    // Counted from 320, second 619 is 299 s into the new hold and 620 is exactly 300 s, so the
    // limit is inclusive.
    EXPECT_EQ(tick(619, temp(90)).active_rule_id, std::nullopt);
    EXPECT_EQ(tick(620, temp(90)).active_rule_id, "R");
}

TEST_F(RuleHolds, AStickyRuleStaysWithoutATrippingSignal) {
    compile(policy(device(), {},
                   {rule("R", {cond("device.temp_c", Op::Gt, 80.0)}, 5, key("k", "openai", "m"), st::RuleExit::Sticky)}));
    tick(0, temp(85));
    EXPECT_EQ(tick(300, temp(87)).tripping, (dm::TrippingMetric{"device.temp_c", 87.0}));
    const dm::RuleStatus after = tick(310, temp(70));
    // The rule stays active at 70 degrees, but since its condition no longer holds there is no
    // signal to name. Even a reading with no metrics at all, much later, does not end it.
    EXPECT_EQ(after.active_rule_id, "R");
    EXPECT_EQ(after.tripping, std::nullopt);
    EXPECT_EQ(tick(4000, {}).active_rule_id, "R");
}

TEST_F(RuleHolds, TheTrippingSignalIsTheFirstConditionOfTheFirstHoldingGroup) {
    // With the readings below, the first group fails on both counts: 50 is not above 90 and the
    // power is not battery. The pushed group holds, as 2 is below 5 and 50 is above 10, so its
    // first condition is the one named. A hold of 0 makes the rule active on the first reading.
    st::Rule r = rule("R", {cond("device.cpu_pct", Op::Gt, 90.0), cond("device.power", Op::Eq, std::string("battery"))},
                      0, device());
    r.match.any.push_back(st::Group{{cond("llm.tok_s", Op::Lt, 5.0), cond("device.cpu_pct", Op::Gt, 10.0)}});
    compile(policy(key("k", "openai", "m"), {}, {r}));
    const auto metrics = signals({{"device.cpu_pct", 50.0}, {"llm.tok_s", 2.0}, {"device.power", std::string("mains")}});
    EXPECT_EQ(tick(0, metrics).tripping, (dm::TrippingMetric{"llm.tok_s", 2.0}));
}

TEST_F(RuleHolds, TheOverrideHidesTheRules) {
    compile(policy(device(), {}, {rule("R", {cond("device.temp_c", Op::Gt, 80.0)}, 0, device())},
                   key("k", "openai", "m")));
    // At 99 degrees with no hold the rule would be active, so its missing id and signal come from
    // the override.
    EXPECT_EQ(tick(0, temp(99)), (dm::RuleStatus{"org-policy", "r1", true, std::nullopt, std::nullopt}));
}

TEST_F(RuleHolds, NothingWithoutAPolicy) {
    dm::update_rule_holds(compiled, t0(), temp(99));
    EXPECT_EQ(dm::routing_rule_status(compiled, t0(), temp(99)), std::nullopt);
    EXPECT_TRUE(compiled.rule_states.empty());
}

TEST(RoutingStatusReport, BuiltFromTheRuleStatusBreakerAndBackups) {
    ManualClock clock;
    sv::Breaker breaker(sv::kBreakerOpenFor, sv::kBreakerThreshold, clock);
    const rt::SteadyTime first = clock.now();
    // Each destination fails twice, 200 s apart, and "c" 5 s after the others. `since` has to come
    // from the first failure, not the latest.
    for (auto at : {first, first + 200s}) {
        sv::breaker_record_failure(breaker, "a", key("k1", "openai", "m"), "hot", sv::FailureClass::Auth, false, at);
        sv::breaker_record_failure(breaker, "b", device(), std::nullopt, sv::FailureClass::Outage, false, at);
        sv::breaker_record_failure(breaker, "c", peer("d1", "pm", "http://p:1"), std::nullopt,
                                   sv::FailureClass::PeerOffline, false, at + 5s);
    }
    clock.advance(250s);
    const auto records = sv::breaker_snapshot(breaker, 180s, clock.now());
    ASSERT_EQ(records.size(), 3u);  // the device's own engine is listed by the breaker...
    const auto failing = dm::collect_failing_destinations(records, clock.now(), clock.system_now());
    ASSERT_EQ(failing.size(), 2u);  // ...but cannot be described, so the status leaves it out

    st::DesiredState desired;
    // "p1" is installed. "p2" is known but not installed, and is named by two backups yet reported
    // once. The backup without a pipeline id, and "p3" and "p4", which have no entry in
    // `pipelines`, are not reported.
    desired.routing_policy = policy(device(), {backup_device("p1", "a"), backup_device("p2", "b"),
                                               backup_device("p2", "b again"), backup_device("p3", ""),
                                               backup_device(std::nullopt, "c"), backup_device("p4", "late")});
    st::LanguageModel installed;
    installed.pipeline_id = "p1";
    st::LanguageModel not_installed;
    not_installed.pipeline_id = "p2";
    desired.pipelines = {{installed, true, false}, {not_installed, false, false}};

    const dm::RuleStatus rule_status{"pol", "rev", false, "hot", dm::TrippingMetric{"device.power", std::string("battery")}};
    const status::RoutingStatusReport report =
        dm::build_routing_status_report(rule_status, "cloud", failing, dm::find_missing_backups(desired));
    // The clock has moved 250 s since the first failure, so the steady time maps to the present
    // wall time minus 250; the peer's is 5 s later.
    const auto since = static_cast<std::uint64_t>(clock.unix_seconds() - 250);
    EXPECT_EQ(strell_core::json::write_compact(report),
              R"({"policy_id":"pol","revision":"rev","override_active":false,"active_rule_id":"hot",)"
              R"("tripping":{"signal":"device.power","value":"battery"},"last_placement":"cloud",)"
              R"("failing_destinations":[{"destination":{"kind":"key","key_id":"k1","provider":"openai","model":"m"},)"
              R"("rule_id":"hot","failure_class":"auth","since":)" +
                  std::to_string(since) +
                  R"(},{"destination":{"kind":"peer","device_id":"d1","model":"pm"},"rule_id":null,)"
                  R"("failure_class":"peer_offline","since":)" +
                  std::to_string(since + 5) + R"(}],"missing_backups":["p2"]})");

    // A first failure that would lie before 1970 has no `since`.
    auto early = dm::collect_failing_destinations(records, clock.now() + std::chrono::hours(24 * 365 * 60),
                                                  clock.system_now());
    // The steady time passed in lies 60 years of 365 days ahead, which makes the failure older
    // than the wall clock's distance from 1970. The field is unsigned, so it is left empty rather
    // than wrapped.
    EXPECT_EQ(early[0].since, std::nullopt);

    // NaN has no JSON form and becomes null. The two empty lists disappear from the output, while
    // an unset rule id or placement stays as null.
    const status::RoutingStatusReport bare = dm::build_routing_status_report(
        dm::RuleStatus{"pol", "rev", true, std::nullopt, dm::TrippingMetric{"x", std::nan("")}}, std::nullopt, {}, {});
    EXPECT_EQ(strell_core::json::write_compact(bare),
              R"({"policy_id":"pol","revision":"rev","override_active":true,"active_rule_id":null,)"
              R"("tripping":{"signal":"x","value":null},"last_placement":null})");
}

// Keys exist for "k1" and "k2" only, so a candidate naming another key cannot be placed. In the
// step marks, 0 is the destination to be used, 1 a usable one after it, 2 one passed over for an
// open breaker or the port problem, and 3 one that cannot be used at all.
struct Preview : ::testing::Test {
    ManualClock clock;
    sv::Breaker breaker{sv::kBreakerOpenFor, sv::kBreakerThreshold, clock};
    rt::SharedCompiledRoute shared;
    rt::GatewayRouting gateway;
    Preview() { gateway.provider_keys = {{"k1", "KEY1"}, {"k2", "KEY2"}}; }

    void compile(st::RoutingPolicyDocument doc) { ASSERT_TRUE(rt::compile_routing_policy(shared.route, std::move(doc))); }
    dm::RoutePreview preview(bool local_engine = true, bool port_problem = false) {
        return dm::route_preview(shared, dm::PreviewInputs{gateway, breaker, local_engine, port_problem}, clock.now());
    }
    // Places the default candidate at position `i` as the preview's gateway would, so that
    // failures land on the breaker entry the preview looks up. It needs a compiled policy and a
    // candidate that can be placed, as both results are dereferenced unchecked.
    std::string key_of(std::size_t i) {
        auto defaults = *rt::default_candidates(shared.route);
        return sv::breaker_key(*rt::place_candidate(defaults[i], gateway, std::nullopt, i));
    }
    void fail(const std::string& k, int times) {
        for (int i = 0; i < times; ++i)
            sv::breaker_record_failure(breaker, k, std::nullopt, std::nullopt, sv::FailureClass::Outage, false,
                                       clock.now());
    }
    // Three failures are enough to open the breaker; one is not, as
    // `SkipsADestinationOnlyOnceItsBreakerIsOpen` shows.
    void open(const std::string& k) { fail(k, 3); }
    using Marks = std::vector<std::uint8_t>;
};

TEST_F(Preview, MarksEachPlanPosition) {
    compile(policy(device(), {backup_key("k1", "openai", "a"), backup_key("k2", "anthropic", "b")}));
    open(key_of(0));

    auto p = preview();
    EXPECT_EQ(p.state, dm::PreviewState::First);
    EXPECT_EQ(p.step_marks, (Marks{2, 0, 1}));
    EXPECT_EQ(p.first_position, 1u);
    ASSERT_TRUE(p.first);
    EXPECT_EQ(p.first->destination, key("k1", "openai", "a"));
    EXPECT_FALSE(p.from_rule);

    // The device's breaker is still open here, so 3 for the missing engine takes precedence over
    // 2.
    EXPECT_EQ(preview(false).step_marks, (Marks{3, 0, 1}));

    // With the breaker reset, the port problem alone accounts for the device's 2 in this and the
    // following preview.
    sv::breaker_reset(breaker, key_of(0));
    auto port = preview(true, true);
    EXPECT_EQ(port.step_marks, (Marks{2, 0, 1}));
    EXPECT_EQ(port.first_position, 1u);

    open(key_of(1));
    open(key_of(2));
    auto none = preview(true, true);
    EXPECT_EQ(none.state, dm::PreviewState::NoDestination);
    EXPECT_EQ(none.step_marks, (Marks{2, 2, 2}));
    EXPECT_FALSE(none.first);
}

// The preview passes a destination over exactly when a request would: a
// failure or a trouble mark short of an open breaker leaves it in use.
TEST_F(Preview, SkipsADestinationOnlyOnceItsBreakerIsOpen) {
    compile(policy(device(), {backup_key("k1", "openai", "a"), backup_key("k2", "anthropic", "b")}));
    fail(key_of(0), 1);
    EXPECT_EQ(preview().step_marks, (Marks{0, 1, 1}));
    sv::breaker_mark_trouble(breaker, key_of(1), true);
    EXPECT_EQ(preview().step_marks, (Marks{0, 1, 1}));
    // Together with the earlier failure this makes three, and the device gives way to the first
    // backup.
    fail(key_of(0), 2);
    auto open = preview();
    EXPECT_EQ(open.step_marks, (Marks{2, 0, 1}));
    EXPECT_EQ(open.first_position, 1u);
    // Past its open time the probe may go, so the request path would try it.
    clock.advance(sv::kBreakerOpenFor);
    EXPECT_EQ(preview().step_marks, (Marks{0, 1, 1}));
}

// Position 0 names a key the gateway lacks and position 2 a peer without an endpoint, so both get
// 3 and the model mark 255. The peer between them is still chosen: its trouble is carried in the
// model mark and does not make the preview skip it.
TEST_F(Preview, UnusableCandidatesStayUnevaluatedAndPeersCarryTheirTrouble) {
    const std::string endpoint = "http://10.9.9.9:8100/preview";
    sv::set_peer_trouble(endpoint, sv::PeerTrouble::Blocked);
    compile(policy(key("nokey", "openai", "a"),
                   {backup_peer("d", "pm", endpoint), backup_peer("e", "qm", std::nullopt)}));
    auto p = preview();
    EXPECT_EQ(p.step_marks, (Marks{3, 0, 3}));
    EXPECT_EQ(p.model_marks, (Marks{255, 1, 255}));
    EXPECT_EQ(dm::trouble_shown(static_cast<sv::PeerTrouble>(p.model_marks[1])), status::PeerTrouble::Blocked);
    // The mark is kept outside the fixture and would otherwise outlive this test.
    sv::set_peer_trouble(endpoint, sv::PeerTrouble::None);
}

TEST_F(Preview, AnActiveRuleSetsThePlanFlag) {
    compile(policy(device(), {}, {rule("R", {cond("device.temp_c", Op::Gt, 80.0)}, 0, key("k1", "openai", "a"))}));
    // The preview does not evaluate readings itself, so the rule has to be made active beforehand.
    // The plan is then the rule's single destination, with the policy's default device absent from
    // the marks.
    rt::update_rule_states(shared.route, clock.now(), signals({{"device.temp_c", 90.0}}));
    auto p = preview();
    EXPECT_TRUE(p.from_rule);
    EXPECT_EQ(p.first->rule_id, "R");
    EXPECT_EQ(p.step_marks, (Marks{0}));
}

TEST_F(Preview, NoneWithoutAPolicy) {
    EXPECT_EQ(preview(), dm::RoutePreview{});
}

TEST(PeerTroubleMarks, LiveUntilThePeerAnswers) {
    const std::string a = "http://10.1.1.1:8100/marks";
    EXPECT_EQ(sv::peer_trouble(a), sv::PeerTrouble::None);
    sv::set_peer_trouble(a, sv::PeerTrouble::None);  // nothing to remove
    EXPECT_EQ(sv::peer_trouble(a), sv::PeerTrouble::None);

    sv::set_peer_trouble(a, sv::PeerTrouble::Refused);
    EXPECT_EQ(sv::peer_trouble(a), sv::PeerTrouble::Refused);
    EXPECT_EQ(sv::peer_trouble(std::string(a)), sv::PeerTrouble::Refused);  // one mark per endpoint text
    // The endpoint is matched as exact text: a trailing slash or an upper-case scheme finds no
    // mark.
    EXPECT_EQ(sv::peer_trouble(a + "/"), sv::PeerTrouble::None);
    EXPECT_EQ(sv::peer_trouble("HTTP://10.1.1.1:8100/marks"), sv::PeerTrouble::None);
    // A new mark replaces the old one, and setting `None` takes it away.
    sv::set_peer_trouble(a, sv::PeerTrouble::Silent);
    EXPECT_EQ(sv::peer_trouble(a), sv::PeerTrouble::Silent);
    sv::set_peer_trouble(a, sv::PeerTrouble::None);
    EXPECT_EQ(sv::peer_trouble(a), sv::PeerTrouble::None);

    EXPECT_EQ(dm::trouble_shown(sv::PeerTrouble::Refused), status::PeerTrouble::Refused);
    // A value outside the enum is shown as `Silent`, so an unknown mark still appears as trouble;
    // only `None` shows nothing.
    EXPECT_EQ(dm::trouble_shown(static_cast<sv::PeerTrouble>(7)), status::PeerTrouble::Silent);
    EXPECT_EQ(dm::trouble_shown(sv::PeerTrouble::None), std::nullopt);
}

}  // namespace
