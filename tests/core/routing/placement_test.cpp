/*
 * Checks how a request becomes an ordered list of destinations, or a refusal, from the gateway
 * settings, a compiled policy, the current signals and a clock value. compile() puts a policy into
 * the fixture's shared route, and place() asks for a placement against it. Rule holds live in that
 * route between place() calls, so a test that moves on to another policy resets the route before
 * compiling again. Results are flattened to one line of text per destination, so that order,
 * position, key, rule and model override are compared together.
 */
#include "core/routing/placement.hpp"

#include <gtest/gtest.h>

#include "core/log/capture.hpp"
#include "fixture.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

using namespace routing_test;
using strell_core::log::Capture;
using strell_core::log::Level;
using strell_test_support::ScopedEnv;
using Op = st::ConditionOp;

// "position target rule override", e.g. "1 cloud:openai:m1:KEY1 r1 -".
std::string summary(const rt::PlacedDestination& p) {
    // A destination that came from no plan entry has no position and prints as a dash; position 0
    // is a real value and prints as 0.
    std::string s = p.position ? std::to_string(*p.position) : "-";
    s += ' ';
    if (const auto* l = std::get_if<rt::LocalTarget>(&p.target)) s += "local:" + std::to_string(l->port);
    if (const auto* c = std::get_if<rt::CloudTarget>(&p.target))
        s += "cloud:" + std::string(c->provider->id) + ":" + c->model + ":" + c->api_key;
    if (const auto* r = std::get_if<rt::PeerTarget>(&p.target)) s += "peer:" + r->endpoint;
    s += ' ' + p.rule_id.value_or("-");
    s += ' ' + p.model_override.value_or("-");
    return s;
}

// A Refusal gives an empty list here, so a test that expects one checks the variant itself instead
// of comparing summaries.
std::vector<std::string> summaries(const rt::Placement& placement) {
    std::vector<std::string> out;
    if (const auto* list = std::get_if<std::vector<rt::PlacedDestination>>(&placement))
        for (const auto& p : *list) out.push_back(summary(p));
    return out;
}

rt::GatewayRouting settings() {
    rt::GatewayRouting s;
    s.local_port = 8150;
    // The name blank maps to an empty key, while nokey and missing, used further down, are not in
    // the map at all. Both kinds count as having no key.
    s.provider_keys = {{"k1", "KEY1"}, {"k2", "KEY2"}, {"k3", "KEY3"}, {"blank", ""}};
    return s;
}

// Both variables start unset, so a key or peer route set on the machine running the tests can't
// change the results. GoogleTest builds a new fixture for each test, so settings and rule state
// don't pass between tests.
struct Fixture : ::testing::Test {
    rt::SharedCompiledRoute shared;
    rt::GatewayRouting gateway = settings();
    ScopedEnv openai_key{"OPENAI_API_KEY", std::nullopt};
    ScopedEnv peer_route{"TARNWICK_PEER_ROUTE", std::nullopt};

    void compile(st::RoutingPolicyDocument doc) { ASSERT_TRUE(rt::compile_routing_policy(shared.route, std::move(doc))); }
    rt::Placement place(const rt::Signals& s = {}, rt::SteadyTime now = t0()) {
        return rt::route_placement(gateway, shared, s, now);
    }
};

const st::Condition hot = cond("device.temp_c", Op::Gt, 80.0);

using RoutePlacement = Fixture;

TEST_F(RoutePlacement, PicksOverrideThenActiveRuleWithChainThenDefault) {
    const st::Rule active = rule("r1", {hot}, 0, key("k1", "openai", "m1"), st::RuleExit::Leaves,
                                 {st::ChainDevice{}, st::ChainKey{"k2", "anthropic", "m2"}});
    const auto hot_now = signals({{"device.temp_c", 90.0}});
    struct Case {
        const char* name;
        st::RoutingPolicyDocument doc;
        rt::Signals signals;
        std::vector<std::string> want;
    };
    // Positions are places in the plan before unusable entries are dropped. In the peer case d2
    // sits at 1 without an address, so d3 stays at 2. In the last case backups 1 to 3 fail on the
    // provider's spelling, an unlisted key and an empty key, which leaves the fourth at 4. A
    // usable rule brings its own chain in place of the default backups, and an override stands
    // alone.
    const std::vector<Case> cases = {
        {"override wins over an active rule",
         policy(device(), {backup_key("k3", "openai", "b")}, {active}, key("k2", "anthropic", "o")), hot_now,
         {"0 cloud:anthropic:o:KEY2 - -"}},
        {"active rule: its destination, then its chain",
         policy(device(), {backup_key("k3", "openai", "b")}, {active}), hot_now,
         {"0 cloud:openai:m1:KEY1 r1 -", "1 local:8150 r1 -", "2 cloud:anthropic:m2:KEY2 r1 -"}},
        {"no rule active: default and backups", policy(device(), {backup_key("k3", "openai", "b")}, {active}),
         signals({{"device.temp_c", 70.0}}), {"0 local:8150 - -", "1 cloud:openai:b:KEY3 - -"}},
        {"an unusable rule falls to the default",
         policy(key("k1", "openai", "d"), {backup_key("k3", "openai", "b")},
                {rule("r1", {hot}, 0, key("k1", "nobody", "x"))}),
         hot_now, {"0 cloud:openai:d:KEY1 - -", "1 cloud:openai:b:KEY3 - -"}},
        {"peers are asked for their own model; without an address they are dropped",
         policy(peer("d1", "pm", "http://10.0.0.2:8100"),
                {backup_peer("d2", "qm", std::nullopt), backup_peer("d3", "rm", "http://10.0.0.3:8100")}),
         {}, {"0 peer:http://10.0.0.2:8100 - pm", "2 peer:http://10.0.0.3:8100 - rm"}},
        {"a device backup asks for its pipeline's serving alias, else its model",
         policy(key("k1", "openai", "d"),
                {backup_device("p1", "m.gguf"), backup_device("unknown", "n.gguf"), backup_device(std::nullopt, "o")}),
         {}, {"0 cloud:openai:d:KEY1 - -", "1 local:8150 - served-p1", "2 local:8150 - n.gguf", "3 local:8150 - o"}},
        {"unknown providers, missing keys and empty keys are dropped",
         policy(device(), {backup_key("k1", "OpenAI", "a"), backup_key("nokey", "openai", "b"),
                           backup_key("blank", "openai", "c"), backup_key("k2", "mistral", "d")}),
         {}, {"0 local:8150 - -", "4 cloud:mistral:d:KEY2 - -"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Several cases reuse the id r1, and a fresh route keeps the hold state of one from
        // reaching the next. The reset empties the aliases too, so they are filled in after it;
        // compiling leaves them in place.
        shared.route = {};
        shared.route.pipeline_aliases = {{"p1", "served-p1"}};
        compile(c.doc);
        EXPECT_EQ(summaries(place(c.signals)), c.want);
    }
}

// The limit of five counts entries as written, blank models included: the five looked at are
// blank, b2, blank, b4 and b5, so b6 and b7 are out of reach. Backups with no model are taken out
// before numbering, which is why b2, b4 and b5 get positions 1, 2 and 3.
TEST_F(RoutePlacement, TriesTheFirstFiveBackupsKeepingPositionsOfDroppedOnes) {
    std::vector<st::BackupDestination> seven = {
        backup_key("k1", "openai", ""),   backup_key("k1", "openai", "b2"), backup_key("k1", "openai", ""),
        backup_key("k1", "openai", "b4"), backup_key("k1", "openai", "b5"), backup_key("k1", "openai", "b6"),
        backup_key("k1", "openai", "b7"),
    };
    compile(policy(key("k2", "openai", ""), seven));  // the default is kept even with no model
    EXPECT_EQ(summaries(place()), (std::vector<std::string>{"0 cloud:openai::KEY2 - -", "1 cloud:openai:b2:KEY1 - -",
                                                           "2 cloud:openai:b4:KEY1 - -", "3 cloud:openai:b5:KEY1 - -"}));

    // An unknown provider is dropped after numbering, unlike a blank model. b4 still uses up
    // position 2, so b5 stays at 3, and b6 isn't brought in to fill the gap.
    seven[3] = backup_key("k1", "nobody", "b4");
    shared.route = {};
    compile(policy(key("k2", "openai", ""), seven));
    EXPECT_EQ(summaries(place()), (std::vector<std::string>{"0 cloud:openai::KEY2 - -", "1 cloud:openai:b2:KEY1 - -",
                                                           "3 cloud:openai:b5:KEY1 - -"}));
}

TEST_F(RoutePlacement, NothingUsableRefusesAPersonalPolicyAndServesLocallyOtherwise) {
    // Neither destination can be placed: nokey has no stored key and its variable is unset, and
    // nobody is no known provider. The two blocks differ in the policy id alone.
    const auto unusable = [](std::string id) {
        return policy(key("nokey", "openai", "m"), {backup_key("k1", "nobody", "m")}, {}, std::nullopt, std::move(id));
    };
    {
        Capture logs{"strell_core::routing"};
        compile(unusable("personal_default"));
        rt::Placement p = place();
        ASSERT_TRUE(std::holds_alternative<rt::Refusal>(p));
        EXPECT_EQ(std::get<rt::Refusal>(p),
                  (rt::Refusal{"none of the destinations in this computer's route can be used right now", true}));
        EXPECT_TRUE(logs.contains(Level::Warn, "no destination in the personal route can be used; refusing the request"));
    }
    {
        Capture logs{"strell_core::routing"};
        shared.route = {};
        // The id is matched in full: one that merely begins with personal_default is treated as an
        // ordinary policy.
        compile(unusable("personal_default_2"));
        rt::Placement p = place();
        ASSERT_EQ(summaries(p), (std::vector<std::string>{"- local:8150 - -"}));
        EXPECT_EQ(std::get<0>(p)[0].destination, device());
        EXPECT_TRUE(logs.contains(Level::Warn, "routing plan and default resolved to no placement; serving locally"));
    }
}

TEST_F(RoutePlacement, EnvironmentKeysOnlyWhenAllowed) {
    ScopedEnv key_var("OPENAI_API_KEY", std::string("ENVKEY"));
    // blank is stored with an empty key and missing isn't stored; both turn to the variable once
    // that is allowed.
    compile(policy(device(), {backup_key("blank", "openai", "m"), backup_key("missing", "openai", "n")}));
    EXPECT_EQ(summaries(place()), (std::vector<std::string>{"0 local:8150 - -"}));
    gateway.env_keys_allowed = true;
    EXPECT_EQ(summaries(place()), (std::vector<std::string>{"0 local:8150 - -", "1 cloud:openai:m:ENVKEY - -",
                                                           "2 cloud:openai:n:ENVKEY - -"}));
    ScopedEnv empty_var("OPENAI_API_KEY", std::string(""));
    EXPECT_EQ(summaries(place()), (std::vector<std::string>{"0 local:8150 - -"}));
    // Keys read with the settings are the ones placed, the variable not asked again.
    gateway.env_keys.emplace();
    // The variable is empty at this point, so HELDKEY can come from nowhere but the held map.
    gateway.env_keys->emplace("OPENAI_API_KEY", "HELDKEY");
    EXPECT_EQ(summaries(place()), (std::vector<std::string>{"0 local:8150 - -", "1 cloud:openai:m:HELDKEY - -",
                                                           "2 cloud:openai:n:HELDKEY - -"}));
    gateway.env_keys->clear();
    EXPECT_EQ(summaries(place()), (std::vector<std::string>{"0 local:8150 - -"}));
}

// With no document compiled, placement uses the route in the gateway settings and gives a single
// destination or a refusal. A peer route wins before the key or provider is looked at: cloud
// routes that would be refused without it are placed at the peer.
TEST_F(RoutePlacement, WithoutAPolicyUsesTheOwnRoute) {
    struct Case {
        const char* name;
        st::Route route;
        std::optional<std::string> api_key;
        std::optional<std::string> peer_route;
        rt::Placement want;
    };
    const rt::ProviderEntry* openai = rt::cloud_provider("openai");
    auto one = [](rt::RouteTarget t) {
        return rt::Placement{std::vector<rt::PlacedDestination>{{std::nullopt, std::nullopt, std::nullopt, t, std::nullopt}}};
    };
    const std::vector<Case> cases = {
        {"local", st::RouteLocal{}, std::nullopt, std::nullopt, one(rt::LocalTarget{8150})},
        {"peer", st::RoutePeer{"http://10.0.0.9:8100"}, std::nullopt, std::nullopt,
         one(rt::PeerTarget{"http://10.0.0.9:8100"})},
        {"cloud with a key", st::RouteCloud{"openai", "gpt"}, "SK", std::nullopt,
         one(rt::CloudTarget{"gpt", "SK", openai})},
        {"cloud without a key", st::RouteCloud{"openai", "gpt"}, std::nullopt, std::nullopt,
         rt::Refusal{"cloud route set but no API key is configured", false}},
        {"cloud with an empty key", st::RouteCloud{"openai", "gpt"}, "", std::nullopt,
         rt::Refusal{"cloud route set but no API key is configured", false}},
        {"unknown provider", st::RouteCloud{"nobody", "gpt"}, "SK", std::nullopt,
         rt::Refusal{"unknown cloud provider", false}},
        {"peer route over local", st::RouteLocal{}, std::nullopt, "http://p:1", one(rt::PeerTarget{"http://p:1"})},
        {"peer route over peer", st::RoutePeer{"http://q:2"}, std::nullopt, "http://p:1",
         one(rt::PeerTarget{"http://p:1"})},
        {"peer route over cloud without key", st::RouteCloud{"openai", "gpt"}, std::nullopt, "http://p:1",
         one(rt::PeerTarget{"http://p:1"})},
        {"peer route over unknown provider", st::RouteCloud{"nobody", "gpt"}, "SK", "http://p:1",
         one(rt::PeerTarget{"http://p:1"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // These three are assigned in each round because the cases share one gateway; a peer route
        // left over would hide the next case's own route.
        gateway.route = c.route;
        gateway.api_key = c.api_key;
        gateway.peer_route = c.peer_route;
        // Whole placements are compared, since summaries would lose a refusal's text and flag.
        EXPECT_EQ(place(), c.want);
    }
}

// The hold is 10 minutes, counted from the first matching reading at t0. At 9 min 59 s the default
// still applies, and at exactly 10 min the rule takes over. A cool reading one second later ends a
// Leaves rule but not a Sticky one.
TEST_F(RoutePlacement, RuleHoldsFollowTheClock) {
    for (st::RuleExit exit : {st::RuleExit::Leaves, st::RuleExit::Sticky}) {
        SCOPED_TRACE(st::text_of(exit));
        shared.route = {};
        compile(policy(device(), {}, {rule("hot", {hot}, 10, key("k1", "openai", "cool"), exit)}));
        const auto hot_now = signals({{"device.temp_c", 85.0}});
        const auto cool_now = signals({{"device.temp_c", 60.0}});
        const std::vector<std::string> local{"0 local:8150 - -"};
        const std::vector<std::string> by_rule{"0 cloud:openai:cool:KEY1 hot -"};

        // This call matters for more than its result: it is the reading that starts the hold.
        EXPECT_EQ(summaries(place(hot_now, t0())), local);
        EXPECT_EQ(summaries(place(hot_now, t0() + 9min + 59s)), local);
        EXPECT_EQ(summaries(place(hot_now, t0() + 10min)), by_rule);
        EXPECT_EQ(summaries(place(cool_now, t0() + 10min + 1s)),
                  exit == st::RuleExit::Sticky ? by_rule : local);
        // A new hold starts from the next matching reading.
        EXPECT_EQ(summaries(place(hot_now, t0() + 11min)), exit == st::RuleExit::Sticky ? by_rule : local);
    }
}

TEST_F(RoutePlacement, AHoldOfZeroAppliesAtOnce) {
    compile(policy(device(), {}, {rule("now", {hot}, 0, key("k1", "openai", "m"))}));
    EXPECT_EQ(summaries(place(signals({{"device.temp_c", 85.0}}))),
              (std::vector<std::string>{"0 cloud:openai:m:KEY1 now -"}));
}

TEST(RoutePlanCandidates, NothingWithoutADocument) {
    rt::CompiledRoute compiled;
    // Without a document the candidates are nullopt, not an empty list, which keeps a missing
    // policy apart from one with nothing to offer.
    EXPECT_EQ(rt::route_plan_candidates(compiled, t0()), std::nullopt);
    EXPECT_EQ(rt::default_candidates(compiled), std::nullopt);
    EXPECT_FALSE(rt::is_personal_policy(compiled));
}

}  // namespace
