/*
 * Checks how a routing policy document becomes a compiled route, and some smaller parts of
 * routing: the peer route variable, reading a provider's host from a destination reference, and
 * testing a condition against the signals. Compiling works on an existing route, so the tests
 * about rule states compile once, plant states, compile again and look at what survived. A refused
 * document leaves the old route in place, while an accepted one keeps the states of rules that did
 * not change.
 */
#include "core/routing/policy.hpp"

#include <gtest/gtest.h>

#include "core/log/capture.hpp"
#include "fixture.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

using namespace routing_test;
using strell_core::log::Capture;
using strell_core::log::Level;
using Op = st::ConditionOp;

TEST(CompileRoutingPolicy, RefusesDuplicateIdsAndEmptyGroupsAndLeavesTheRouteAlone) {
    st::Rule a = rule("a", {cond("device.cpu_pct", Op::Gt, 50.0)}, 0, device());
    st::Rule upper_a = rule("A", {cond("device.cpu_pct", Op::Gt, 50.0)}, 0, device());
    st::Rule no_groups = a;
    no_groups.id = "none";
    no_groups.match.any.clear();
    st::Rule empty_group = a;
    empty_group.id = "hollow";
    // The empty group is added after a filled one, so the check has to look past the first group
    // to refuse the rule.
    empty_group.match.any.push_back(st::Group{});

    struct Case {
        const char* name;
        std::vector<st::Rule> rules;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"ids differing in case are distinct", {a, upper_a}, std::nullopt},
        {"duplicate id", {a, upper_a, a}, "routing policy has duplicate rule id: a"},
        {"empty any", {a, no_groups}, "routing policy rule none has an empty condition group"},
        {"empty all", {empty_group}, "routing policy rule hollow has an empty condition group"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rt::CompiledRoute compiled;
        // States are planted after this first compile, because compiling a first document clears
        // them.
        ASSERT_TRUE(rt::compile_routing_policy(compiled, policy(device(), {}, {a})));
        compiled.rule_states["a"].latched = true;
        auto before_states = compiled.rule_states;

        // The new document has another default destination, so if a refused document did replace
        // the old one, the check on default_destination would show it.
        auto result = rt::compile_routing_policy(compiled, policy(key("k", "openai", "m"), {}, c.rules));
        if (!c.error) {
            EXPECT_TRUE(result);
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(), *c.error);
        EXPECT_EQ(compiled.document->default_destination, device());
        EXPECT_EQ(compiled.rule_states, before_states);
    }
}

// The limit on backups is not applied to the stored document: it keeps the six, and a single
// warning reports 6 sent and 5 used.
TEST(CompileRoutingPolicy, MoreBackupsThanTriedWarnsAndKeepsThemAll) {
    Capture logs{"strell_core::routing::policy"};
    std::vector<st::BackupDestination> six;
    for (int i = 0; i < 6; ++i) six.push_back(backup_key("k" + std::to_string(i), "openai", "m"));
    rt::CompiledRoute compiled;
    ASSERT_TRUE(rt::compile_routing_policy(compiled, policy(device(), six)));
    EXPECT_EQ(compiled.document->default_backups.size(), 6u);
    EXPECT_EQ(logs.count("the routing names more backups than Strell tries; using the first ones"), 1u);
    EXPECT_TRUE(logs.contains(Level::Warn, "the routing names more backups than Strell tries; using the first ones",
                              {{"sent", "6"}, {"used", "5"}}))
        << logs.text();

    // Five is the limit itself and logs nothing. The log is cleared first, or the earlier warning
    // would be counted.
    logs.clear();
    ASSERT_TRUE(rt::compile_routing_policy(compiled, policy(device(), {six.begin(), six.begin() + 5})));
    EXPECT_EQ(logs.events().size(), 0u);
}

// A state is carried over when the old document has a rule with the same id and the same content.
// The changes tried here, even one to the name alone, drop it. The rule slow stays the same in
// each round and shows that a change to one rule doesn't cost another its state.
TEST(CompileRoutingPolicy, CarriesOverStatesOfUnchangedRulesOnly) {
    const st::Rule hot = rule("hot", {cond("device.temp_c", Op::Gt, 80.0)}, 5, device());
    const st::Rule slow = rule("slow", {cond("llm.tok_s", Op::Lt, 5.0)}, 2, key("k", "openai", "m"));
    const rt::RuleState hot_state{t0(), true};
    const rt::RuleState slow_state{t0() + 30s, false};

    auto renamed = [](st::Rule r) { r.name = "another name"; return r; };
    auto longer = [](st::Rule r) { r.hold_minutes += 1; return r; };
    auto new_id = [](st::Rule r) { r.id = "hot2"; return r; };
    auto other_value = [](st::Rule r) { r.match.any[0].all[0].value = 81.0; return r; };
    // The number 80.0 and the text 80 are different kinds of value, so this counts as a changed
    // condition.
    auto text_value = [](st::Rule r) { r.match.any[0].all[0].value = std::string("80"); return r; };
    auto chained = [](st::Rule r) { r.chain.push_back(st::ChainDevice{}); return r; };
    auto sticky = [](st::Rule r) { r.exit = st::RuleExit::Sticky; return r; };

    struct Case {
        const char* name;
        st::Rule new_hot;
        bool hot_kept;
    };
    const std::vector<Case> cases = {
        {"identical", hot, true},
        {"name changed", renamed(hot), false},
        {"hold changed", longer(hot), false},
        {"renamed to a new id", new_id(hot), false},
        {"condition value changed", other_value(hot), false},
        {"value of another kind", text_value(hot), false},
        {"chain changed", chained(hot), false},
        {"exit changed", sticky(hot), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rt::CompiledRoute compiled;
        ASSERT_TRUE(rt::compile_routing_policy(compiled, policy(device(), {}, {hot, slow})));
        compiled.rule_states = {{"hot", hot_state}, {"slow", slow_state}};

        ASSERT_TRUE(rt::compile_routing_policy(compiled, policy(device(), {}, {c.new_hot, slow})));
        // With a new id such as hot2, the state is not moved along: neither the old id nor the new
        // one has an entry, and slow is the one left.
        std::map<std::string, rt::RuleState> expected{{"slow", slow_state}};
        if (c.hot_kept) expected.emplace("hot", hot_state);
        EXPECT_EQ(compiled.rule_states, expected);
    }
}

TEST(CompileRoutingPolicy, AFirstDocumentStartsWithoutStates) {
    rt::CompiledRoute compiled;
    // The planted id matches the rule in the document, yet there is no earlier document to compare
    // that rule with, so the state is dropped. The aliases are not tied to the document and stay.
    compiled.rule_states["a"] = rt::RuleState{t0(), true};  // left from nothing compiled
    compiled.pipeline_aliases["p"] = "alias";
    ASSERT_TRUE(rt::compile_routing_policy(compiled, policy(device(), {}, {rule("a", {cond("x", Op::Eq, true)}, 0, device())})));
    EXPECT_TRUE(compiled.rule_states.empty());
    EXPECT_EQ(compiled.pipeline_aliases.at("p"), "alias");
}

TEST(PeerRouteOverride, EmptyCountsAsUnset) {
    {
        strell_test_support::ScopedEnv env("TARNWICK_PEER_ROUTE", std::string(""));
        EXPECT_EQ(rt::peer_route_override(), std::nullopt);
    }
    {
        // The value comes back as written, with its spaces; it is not trimmed.
        strell_test_support::ScopedEnv env("TARNWICK_PEER_ROUTE", std::string(" http://10.0.0.5:8100 "));
        EXPECT_EQ(rt::peer_route_override(), " http://10.0.0.5:8100 ");
    }
    strell_test_support::ScopedEnv env("TARNWICK_PEER_ROUTE", std::nullopt);
    EXPECT_EQ(rt::peer_route_override(), std::nullopt);
}

TEST(ParseDestinationRef, ReadsTheProviderHostFromEitherKeyForm) {
    // The provider's base address decides the host, so the variables are pinned: two unset for the
    // built-in addresses, and three set to cover a port written out, a port implied by the scheme
    // and a scheme with no known port.
    strell_test_support::ScopedEnv openai("TARNWICK_OPENAI_BASE", std::nullopt);
    strell_test_support::ScopedEnv anthropic("TARNWICK_ANTHROPIC_BASE", std::nullopt);
    strell_test_support::ScopedEnv mistral("TARNWICK_MISTRAL_BASE", std::string("http://127.0.0.1:4321/v1/"));
    strell_test_support::ScopedEnv kimi("TARNWICK_KIMI_BASE", std::string("ws://localhost/v1"));
    strell_test_support::ScopedEnv qwen("TARNWICK_QWEN_BASE", std::string("gopher://localhost/v1"));

    struct Case {
        const char* text;
        std::optional<rt::HostPort> want;
    };
    // A reference is either cloud:provider:model, where the model may hold more colons but can't
    // be left out, or JSON with the provider under dest. The port comes from the address if it
    // names one, otherwise from the scheme: 443 for https and 80 for ws. Text without a known
    // provider gives nullopt, and so does a provider that is not a string.
    const std::vector<Case> cases = {
        {"cloud:openai:gpt-4o", rt::HostPort{"api.openai.com", 443}},
        {"cloud:openai:model:with:colons", rt::HostPort{"api.openai.com", 443}},
        {"cloud:openai", std::nullopt},
        {"cloud:", std::nullopt},
        {"cloud:nobody:m", std::nullopt},
        {R"({"rule":null,"dest":{"kind":"key","key_id":"k","provider":"anthropic","model":"m"}})",
         rt::HostPort{"api.anthropic.com", 443}},
        {R"({"rule":"r","dest":{"kind":"key","provider":"nobody"}})", std::nullopt},
        {R"({"rule":"r","dest":{"kind":"peer","device_id":"d","model":"m"}})", std::nullopt},
        {R"({"dest":{"provider":7}})", std::nullopt},
        {"local", std::nullopt},
        {"peer:http://10.0.0.2:8100", std::nullopt},
        {"cloud:mistral:m", rt::HostPort{"127.0.0.1", 4321}},
        {"cloud:kimi:m", rt::HostPort{"localhost", 80}},
        {"cloud:qwen:m", std::nullopt},  // no port and a scheme without a known one
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(rt::parse_destination_ref(c.text), c.want);
    }
}

// Values of different kinds are unequal and have no order, so between a number and a text Gt and
// Eq fail while Ne holds. The reading of 50 tries the borders: Lt 50 fails, Le 50 and Eq 50 hold.
// Text is compared with case.
TEST(ConditionHolds, ComparesOnlyLikeWithLike) {
    const rt::Signals s = signals({{"device.cpu_pct", 50.0}, {"device.power", std::string("mains")},
                                   {"flag", true}});
    struct Case {
        st::Condition c;
        bool holds;
    };
    const std::vector<Case> cases = {
        {cond("device.cpu_pct", Op::Lt, 50.0), false},
        {cond("device.cpu_pct", Op::Le, 50.0), true},
        {cond("device.cpu_pct", Op::Gt, 49.5), true},
        {cond("device.cpu_pct", Op::Ge, 50.5), false},
        {cond("device.cpu_pct", Op::Eq, 50.0), true},
        {cond("device.cpu_pct", Op::Gt, std::string("1")), false},
        {cond("device.power", Op::Gt, 1.0), false},
        {cond("device.power", Op::Eq, std::string("mains")), true},
        {cond("device.power", Op::Eq, std::string("Mains")), false},
        {cond("device.power", Op::Ne, std::string("battery")), true},
        {cond("device.power", Op::Eq, 1.0), false},
        {cond("device.power", Op::Ne, 1.0), true},
        {cond("flag", Op::Eq, true), true},
        {cond("flag", Op::Ne, 1.0), true},
        {cond("device.temp_c", Op::Gt, 80.0), false},
        {cond("device.temp_c", Op::Ne, 80.0), false},  // a missing signal fails every op
    };
    for (const Case& c : cases) {
        // The value is not part of the trace, so cases that differ in value alone show the same
        // text when they fail.
        SCOPED_TRACE(c.c.signal + " " + std::string(st::text_of(c.c.op)));
        EXPECT_EQ(rt::condition_holds(c.c, s), c.holds);
    }
}

// Ne is not the plain opposite of Eq: both fail when the signal is missing. Otherwise a rule for
// running off battery would fire when the power source is simply unknown.
TEST(ConditionHolds, PowerInequalityNeedsAKnownPowerSource) {
    const st::Condition not_battery = cond("device.power", Op::Ne, std::string("battery"));
    EXPECT_TRUE(rt::condition_holds(not_battery, signals({{"device.power", std::string("mains")}})));
    EXPECT_FALSE(rt::condition_holds(not_battery, signals({{"device.power", std::string("battery")}})));
    EXPECT_FALSE(rt::condition_holds(not_battery, signals({{"device.cpu_pct", 1.0}})));
}

}  // namespace
