/*
 * Exercises build_route_view, which turns a routing policy, or the personal route when there is no
 * policy, into an ordered list of steps to display, and then checks how that view reads and writes
 * as JSON. Policies come from policy(), and the name lookups the builder calls back into come from
 * names(), so no test needs real pipelines or providers. Live state is a separate argument laid
 * over the steps by position, so those tests keep one policy and vary the LiveRouteState.
 * Expectations are either whole RouteStep values or the exact compact JSON, which also pins which
 * members are left out.
 */
#include "core/daemon/status/route_view.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace strell_core::daemon::status {
namespace {

// Maps a pipeline id to its serving alias. An id that is not here, such as "p-absent" below, makes
// the lookup return nullopt and so drives the fallback to the backup's own model name.
const std::map<std::string, std::string> kAliases = {{"p-llama", "llama-small"}, {"p-coder", "qwen-coder"}};
const std::map<std::string, std::string> kProviders = {{"openai", "OpenAI"}};

// Pass std::nullopt to stand for a device with no served model to name. The lambdas capture
// nothing and read the file-level maps, so the returned object stays usable after this call ends.
RouteNames names(std::optional<std::string> served = "qwen-coder") {
    RouteNames n;
    n.served_alias = std::move(served);
    n.pipeline_alias = [](std::string_view id) -> std::optional<std::string> {
        // The map compares std::string keys with the default comparator, which has no string_view
        // lookup, so the id is copied into a string first.
        auto it = kAliases.find(std::string(id));
        if (it == kAliases.end()) return std::nullopt;
        return it->second;
    };
    n.provider_name = [](std::string_view id) -> std::optional<std::string> {
        auto it = kProviders.find(std::string(id));
        if (it == kProviders.end()) return std::nullopt;
        return it->second;
    };
    return n;
}

// The default destination is the device itself, so a view built from this starts with a "local"
// step. A default-constructed rule is enough for with_rule, because the tests look at whether
// rules exist and not at what they say. The revision "r3" reappears in the expected JSON.
state::RoutingPolicyDocument policy(std::vector<state::BackupDestination> backups = {}, bool with_rule = false) {
    state::RoutingPolicyDocument p;
    p.policy_id = "pol";
    p.revision = "r3";
    p.default_destination = state::DestinationDevice{};
    p.default_backups = std::move(backups);
    if (with_rule) p.rules.push_back(state::Rule{});
    return p;
}

// The remaining fields keep their defaults. Callers set provider or endpoint on the result before
// comparing whole steps, so a field the builder filled in unexpectedly shows up as a mismatch.
RouteStep step(std::string kind, std::optional<std::string> model) {
    RouteStep s;
    s.kind = std::move(kind);
    s.model = std::move(model);
    return s;
}

RouteStep local_backup(std::string pipeline_id, std::string model) {
    RouteStep s = step("local", std::move(model));
    s.pipeline_id = std::move(pipeline_id);
    return s;
}

// Steps without a model stay in the result as nullopt, so index i here is still step i of the
// view.
std::vector<std::optional<std::string>> models_of(const RouteView& v) {
    std::vector<std::optional<std::string>> out;
    for (const auto& s : v.steps) out.push_back(s.model);
    return out;
}

// Its revision "r4" differs from the "r3" of policy(), so a refused document can be told apart
// from the one in force.
const RoutingRefusal kRefused{"r4", "invalid routing_policy: routing policy has duplicate rule id: a"};

TEST(RouteViewWithoutPolicy, FollowsThePersonalRoute) {
    // A plain local route with nothing refused gives no view at all, not a view with one local
    // step.
    EXPECT_EQ(build_route_view(std::nullopt, state::RouteLocal{}, std::nullopt, std::nullopt, names()), std::nullopt);

    // A refusal alone is enough to produce a view. The step list is then written as an empty
    // array, since the local route still adds no step.
    auto refused = build_route_view(std::nullopt, state::RouteLocal{}, kRefused, std::nullopt, names());
    ASSERT_TRUE(refused);
    EXPECT_EQ(json::write_compact(*refused),
              R"({"steps":[],"refused":{"revision":"r4","reason":"invalid routing_policy: routing policy has duplicate rule id: a"}})");

    auto cloud = build_route_view(std::nullopt, state::RouteCloud{"openai", "gpt-4.1"}, std::nullopt, std::nullopt, names());
    ASSERT_TRUE(cloud);
    EXPECT_EQ(json::write_compact(*cloud), R"({"steps":[{"kind":"cloud","model":"gpt-4.1","provider":"OpenAI"}]})");

    // "acme" is not in kProviders, so the provider id itself is shown in place of a display name.
    auto unknown_provider =
        build_route_view(std::nullopt, state::RouteCloud{"acme", "x"}, std::nullopt, std::nullopt, names());
    ASSERT_TRUE(unknown_provider);
    EXPECT_EQ(unknown_provider->steps[0].provider, "acme");

    // A personal peer route carries an endpoint and no model, and the model is left out of the
    // JSON instead of being written as null.
    auto peer = build_route_view(std::nullopt, state::RoutePeer{"http://10.0.0.9:8100"}, std::nullopt, std::nullopt, names());
    ASSERT_TRUE(peer);
    EXPECT_EQ(json::write_compact(*peer), R"({"steps":[{"kind":"peer","endpoint":"http://10.0.0.9:8100"}]})");
}

TEST(RouteViewWithPolicy, AnOverrideFixesTheRouteToOneStep) {
    auto p = policy({state::BackupDevice{"p-llama", "llama", std::nullopt}}, true);
    // The override has to win over everything else supplied here: the default, a backup, a rule
    // and the personal cloud route. The JSON shows one step and "fixed", and even "rules" is
    // absent although the policy holds a rule.
    p.override = state::DestinationKey{"k", "openai", "gpt-4.1"};
    auto v = build_route_view(p, state::RouteCloud{"x", "y"}, std::nullopt, std::nullopt, names());
    ASSERT_TRUE(v);
    EXPECT_EQ(json::write_compact(*v),
              R"({"revision":"r3","steps":[{"kind":"cloud","model":"gpt-4.1","provider":"OpenAI"}],"fixed":true})");
}

TEST(RouteViewWithPolicy, DefaultThenTheFirstFiveBackupsWithoutEmptyModels) {
    const state::BackupDestination b1 = state::BackupDevice{"p-llama", "llama.gguf", std::nullopt};
    const state::BackupDestination b2 = state::BackupKey{"k", "openai", "gpt-4.1", std::nullopt};
    const state::BackupDestination b3 = state::BackupPeer{"dev-2", "qwen", "http://10.0.0.2:8100", std::nullopt};
    const state::BackupDestination b4 = state::BackupDevice{"p-absent", "mistral.gguf", std::nullopt};
    const state::BackupDestination b5 = state::BackupDevice{std::nullopt, "phi.gguf", std::nullopt};
    const state::BackupDestination b6 = state::BackupKey{"k", "openai", "sixth", std::nullopt};
    const state::BackupDestination b7 = state::BackupKey{"k", "openai", "seventh", std::nullopt};

    // One default step plus the first five of seven backups gives six steps, so "sixth" and
    // "seventh" do not appear.
    auto seven = build_route_view(policy({b1, b2, b3, b4, b5, b6, b7}), state::RouteLocal{}, std::nullopt,
                                  std::nullopt, names());
    ASSERT_TRUE(seven);
    EXPECT_EQ(seven->steps.size(), 6u);
    // The default step for this device takes its model from served_alias and has no pipeline id,
    // unlike the local backups that name a pipeline.
    EXPECT_EQ(seven->steps[0], step("local", "qwen-coder"));
    EXPECT_EQ(seven->steps[1], local_backup("p-llama", "llama-small"));  // the pipeline's serving alias
    RouteStep cloud = step("cloud", "gpt-4.1");
    cloud.provider = "OpenAI";
    EXPECT_EQ(seven->steps[2], cloud);
    RouteStep peer = step("peer", "qwen");
    peer.endpoint = "http://10.0.0.2:8100";
    EXPECT_EQ(seven->steps[3], peer);
    EXPECT_EQ(seven->steps[4], local_backup("p-absent", "mistral.gguf"));  // not on this device: its own name
    // This backup names no pipeline, so there is no id to look up and its own model name is used.
    EXPECT_EQ(seven->steps[5], step("local", "phi.gguf"));
    EXPECT_FALSE(seven->rules);
    EXPECT_FALSE(seven->fixed);

    // An empty model in the second backup drops it; the sixth does not move up.
    const state::BackupDestination empty = state::BackupKey{"k", "openai", "", std::nullopt};
    // The cut to five comes before empty models are dropped: b1, empty, b3, b4 and b5 are taken,
    // empty goes, and four backups plus the default make five steps.
    auto dropped = build_route_view(policy({b1, empty, b3, b4, b5, b6, b7}, true), state::RouteLocal{}, std::nullopt,
                                    std::nullopt, names());
    ASSERT_TRUE(dropped);
    EXPECT_EQ(models_of(*dropped), (std::vector<std::optional<std::string>>{"qwen-coder", "llama-small", "qwen",
                                                                              "mistral.gguf", "phi.gguf"}));
    EXPECT_TRUE(dropped->rules);
    const std::string text = json::write_compact(*dropped);
    // Matching the tail of the text shows that "rules" directly follows the steps and that no
    // "fixed", "refused" or "by_rule" member comes after it.
    EXPECT_NE(text.find(R"(],"rules":true})"), std::string::npos) << text;
}

TEST(RouteViewWithPolicy, DefaultOnThisDeviceNamesTheOneServedModel) {
    // Without a served alias the local step is still listed, but its model member is missing from
    // the JSON.
    auto none = build_route_view(policy(), state::RouteLocal{}, std::nullopt, std::nullopt, names(std::nullopt));
    ASSERT_TRUE(none);
    EXPECT_EQ(json::write_compact(*none), R"({"revision":"r3","steps":[{"kind":"local"}]})");
}

TEST(RouteViewWithPolicy, RefusalShowsBesideTheRouteInForce) {
    // The policy in force keeps its step while the refused document is reported next to it; a
    // refusal does not empty the route.
    auto v = build_route_view(policy(), state::RouteLocal{}, kRefused, std::nullopt, names());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->refused, kRefused);
    EXPECT_EQ(v->steps.size(), 1u);
}

TEST(RouteViewLiveState, StatesAndTroublesByPosition) {
    const auto p = policy({state::BackupPeer{"dev-2", "qwen", std::nullopt, std::nullopt},
                           state::BackupKey{"k", "openai", "gpt", std::nullopt}});
    LiveRouteState live;
    // Four states and two troubles meet three steps. Index 1 takes InUse and Blocked, index 2
    // takes Ready and no trouble, and the fourth state has no step to go to.
    live.states = {DestinationState::Failing, DestinationState::InUse, DestinationState::Ready, DestinationState::Ready};
    live.troubles = {std::nullopt, PeerTrouble::Blocked};
    auto v = build_route_view(p, state::RouteLocal{}, std::nullopt, live, names());
    ASSERT_TRUE(v);
    ASSERT_EQ(v->steps.size(), 3u);  // the extra state is ignored
    EXPECT_EQ(v->steps[0].now, DestinationState::Failing);
    EXPECT_EQ(v->steps[1].now, DestinationState::InUse);
    EXPECT_EQ(v->steps[1].trouble, PeerTrouble::Blocked);
    EXPECT_EQ(v->steps[2].now, DestinationState::Ready);
    EXPECT_EQ(v->steps[2].trouble, std::nullopt);  // beyond the end of the trouble list
    EXPECT_EQ(v->by_rule, std::nullopt);

    // A list shorter than the steps is accepted too: step 0 gets InUse and the later steps simply
    // have no state.
    live.states = {DestinationState::InUse};
    v = build_route_view(p, state::RouteLocal{}, std::nullopt, live, names());
    EXPECT_EQ(v->steps[0].now, DestinationState::InUse);
    EXPECT_EQ(v->steps[1].now, std::nullopt);
}

TEST(RouteViewLiveState, WhileARuleAppliesOnlyByRuleIsShown) {
    const auto p = policy({}, true);
    LiveRouteState live;
    // With from_rule set, the states are not laid over the steps, so step 0 has no `now` although
    // states[0] says InUse. The destination in use becomes a step of its own in by_rule, with the
    // provider name looked up as for ordinary steps.
    live.from_rule = true;
    live.states = {DestinationState::InUse};
    live.in_use = state::DestinationKey{"k", "openai", "gpt-mini"};
    auto v = build_route_view(p, state::RouteLocal{}, std::nullopt, live, names());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->steps[0].now, std::nullopt);
    RouteStep expected = step("cloud", "gpt-mini");
    expected.provider = "OpenAI";
    EXPECT_EQ(v->by_rule, expected);

    live.in_use.reset();  // every destination of the rule failing
    v = build_route_view(p, state::RouteLocal{}, std::nullopt, live, names());
    EXPECT_EQ(v->by_rule, std::nullopt);
    // from_rule is still set, so the steps stay without a state and the JSON shows neither "now"
    // nor "by_rule".
    EXPECT_EQ(json::write_compact(*v), R"({"revision":"r3","steps":[{"kind":"local","model":"qwen-coder"}],"rules":true})");
}

TEST(RouteViewJson, ReadingRules) {
    auto step_only_kind = json::read_text<RouteStep>(R"({"kind":"peer"})");
    ASSERT_TRUE(step_only_kind) << step_only_kind.error().text();
    EXPECT_EQ(*step_only_kind, step("peer", std::nullopt));
    // The same step reads without error in the next text, so the failure here comes from the null
    // `rules` and not from the step.
    auto view = json::read_text<RouteView>(R"({"steps":[{"kind":"local","now":"in_use","trouble":"silent"}],"rules":null})");
    EXPECT_FALSE(view);  // `rules` is a boolean, never null
    // The unknown member "x" is skipped, and a null `by_rule` is accepted where a null `rules` is
    // not.
    view = json::read_text<RouteView>(R"({"steps":[{"kind":"local","now":"in_use","trouble":"silent","x":[]}],"by_rule":null})");
    ASSERT_TRUE(view) << view.error().text();
    EXPECT_EQ(view->steps[0].now, DestinationState::InUse);
    EXPECT_EQ(view->steps[0].trouble, PeerTrouble::Silent);

    EXPECT_EQ(json::read_text<RouteView>(R"({"rules":true})").error().message, "missing field `steps`");
    EXPECT_EQ(json::read_text<RouteStep>(R"({"model":"m"})").error().message, "missing field `kind`");
    // Enum values are matched by their exact JSON spelling: a hyphen in place of the underscore is
    // refused, and the message lists the accepted names.
    EXPECT_EQ(json::read_text<RouteStep>(R"({"kind":"local","now":"in-use"})").error().message,
              "unknown variant `in-use`, expected one of `in_use`, `ready`, `failing`, `unavailable`");
    EXPECT_EQ(json::read_text<RouteStep>(R"({"kind":"peer","trouble":"gone"})").error().message,
              "unknown variant `gone`, expected one of `refused`, `blocked`, `silent`");
}

}  // namespace
}  // namespace strell_core::daemon::status
