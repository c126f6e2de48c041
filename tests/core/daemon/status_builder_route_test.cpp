/*
 * Checks how the routing part of the desired state becomes the list of steps a status shows. The
 * tests move from plain routing without a policy, through a policy's chain and its override, to a
 * preview that marks the steps. Expected steps are built with step() and compared as whole values,
 * so a field set by mistake fails as surely as a wrong one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/daemon/status_builder.hpp"
#include "tests/core/daemon/status_builder_fixture.hpp"

namespace strell_core::daemon {
namespace {

using namespace builder_fixture;
using status::DestinationState;
using status::PeerTrouble;
using status::RouteStep;

// Optional fields that aren't passed stay empty, and `now` and `trouble` aren't touched. An
// expected step therefore describes one that no preview has marked.
RouteStep step(std::string kind, std::optional<std::string> model, std::optional<std::string> provider = std::nullopt,
               std::optional<std::string> pipeline_id = std::nullopt, std::optional<std::string> endpoint = std::nullopt) {
    RouteStep s;
    s.kind = std::move(kind);
    s.model = std::move(model);
    s.provider = std::move(provider);
    s.pipeline_id = std::move(pipeline_id);
    s.endpoint = std::move(endpoint);
    return s;
}

// One served model ("coder") and one idle installed model the backups may route.
state::DesiredState device() {
    state::DesiredState d;
    d.pipelines = {language_model("p-served", "served.gguf", true, "coder"), language_model("p-a", "a.gguf", true)};
    return d;
}

TEST(RouteView, WithoutAPolicy) {
    state::DesiredState d = device();
    // Neither a policy, a remote route nor a refusal is set, so there is no view at all, not an
    // empty one.
    EXPECT_FALSE(build_route_view(d, std::nullopt).has_value());

    // A preview is not consulted without a policy.
    RoutePreview preview;
    preview.state = PreviewState::First;
    preview.step_marks = {0};
    // The provider isn't a known one, and the step must keep its id as written.
    d.routing = state::RouteCloud{"no-such-provider", "m"};
    auto view = build_route_view(d, preview);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->steps, (std::vector<RouteStep>{step("cloud", "m", "no-such-provider")}));
    EXPECT_FALSE(view->revision.has_value());
    EXPECT_FALSE(view->fixed || view->rules);

    // This kind of route holds only an address, so the step has no model name.
    d.routing = state::RoutePeer{"http://10.0.0.2:8100"};
    view = build_route_view(d, std::nullopt);
    EXPECT_EQ(view->steps,
              (std::vector<RouteStep>{step("peer", std::nullopt, std::nullopt, std::nullopt, "http://10.0.0.2:8100")}));

    d.routing = state::RouteLocal{};
    // Local routing adds no step, yet the refusal alone is enough to produce a view, so that it
    // can be shown.
    d.routing_refused = state::RoutingRefusal{std::nullopt, "invalid routing_policy: x"};
    view = build_route_view(d, std::nullopt);
    ASSERT_TRUE(view.has_value());
    EXPECT_TRUE(view->steps.empty());
    EXPECT_EQ(view->refused, d.routing_refused);
}

TEST(RouteView, ChainShowsTheDefaultAndTheFirstFiveBackupsThatNameAModel) {
    state::DesiredState d = device();
    // The limit is counted before nameless backups are dropped. The first five are "small", the
    // one with an empty model, "big", "gone" and "anon"; the empty one falls out, leaving four
    // steps after the default. "sixth" doesn't move up into the gap. "p-gone" is in no pipeline
    // list and still gets its step.
    d.routing_policy = status_policy(state::DestinationKey{"k", "anthropic", "claude-x"},
                              {device_backup("p-a", "small"), key_backup("openai", ""),
                               peer_backup("big", "http://10.0.0.2:8100"), device_backup("p-gone", "gone"),
                               device_backup(std::nullopt, "anon"), key_backup("openai", "sixth"),
                               key_backup("openai", "seventh")});
    d.routing_policy->rules = {some_rule()};
    const auto view = build_route_view(d, std::nullopt);
    ASSERT_TRUE(view.has_value());
    const std::vector<RouteStep> expected = {
        step("cloud", "claude-x", "Anthropic"),
        step("local", "small", std::nullopt, "p-a"),
        step("peer", "big", std::nullopt, std::nullopt, "http://10.0.0.2:8100"),
        step("local", "gone", std::nullopt, "p-gone"),
        step("local", "anon"),
    };
    EXPECT_EQ(view->steps, expected);
    // The chain built directly must match the one inside the view, so that callers of either see
    // the same steps in the same order.
    EXPECT_EQ(chain_steps(d, *d.routing_policy), expected);
    EXPECT_EQ(view->revision, "7");
    EXPECT_TRUE(view->rules);
    EXPECT_FALSE(view->fixed);
}

TEST(RouteView, LocalStepNamesTheOneServedModel) {
    state::DesiredState d = device();
    const state::Destination local = state::DestinationDevice{};
    // p-a is installed but not set to serve, so "coder" is the only candidate and its alias can be
    // named.
    EXPECT_EQ(route_step_for(d, local), step("local", "coder"));
    d.pipelines.push_back(language_model("p-two", "two.gguf", true, "second"));
    // With two served models the destination no longer points to one of them, so the name is left
    // out instead of picking the first.
    EXPECT_EQ(route_step_for(d, local), step("local", std::nullopt));
    d.pipelines.clear();
    EXPECT_EQ(route_step_for(d, local), step("local", std::nullopt));
}

TEST(RouteView, OverrideFixesASingleStep) {
    state::DesiredState d = device();
    // The backup and the rule are there to be ignored: once an override is set, neither may show
    // up in the view.
    d.routing_policy = status_policy(state::DestinationDevice{}, {key_backup("openai", "gpt")});
    d.routing_policy->rules = {some_rule()};
    d.routing_policy->override = state::DestinationPeer{"dev-2", "big", std::nullopt};
    const auto view = build_route_view(d, std::nullopt);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->steps, (std::vector<RouteStep>{step("peer", "big")}));
    EXPECT_TRUE(view->fixed);
    // The policy still holds a rule, but the flag is false because the override decides before it.
    EXPECT_FALSE(view->rules);
}

TEST(RouteView, PreviewMarksTheStepsOrGivesTheRulesStep) {
    state::DesiredState d = device();
    d.routing_policy = status_policy(state::DestinationPeer{"dev-2", "big", "http://10.0.0.2:8100"},
                              {key_backup("openai", "gpt")});

    RoutePreview marks;
    marks.state = PreviewState::First;
    // Marks match steps by position: the peer default is skipped and shows as Failing, the key
    // backup serves and shows as InUse. The third mark has no step and is ignored.
    marks.step_marks = {kStepSkipped, kStepServes, kStepReady};
    // The first value gives the peer step its Blocked trouble; 255 gives the second step none.
    marks.model_marks = {1, 255};
    auto view = build_route_view(d, marks);
    ASSERT_EQ(view->steps.size(), 2u);
    EXPECT_EQ(view->steps[0].now, DestinationState::Failing);
    EXPECT_EQ(view->steps[0].trouble, PeerTrouble::Blocked);
    EXPECT_EQ(view->steps[1].now, DestinationState::InUse);
    EXPECT_FALSE(view->steps[1].trouble.has_value());
    EXPECT_FALSE(view->by_rule.has_value());

    // Fewer model marks than steps: no trouble past them.
    marks.model_marks = {};
    view = build_route_view(d, marks);
    EXPECT_FALSE(view->steps[0].trouble.has_value());
    EXPECT_EQ(view->steps[0].now, DestinationState::Failing);

    RoutePreview rule;
    // When a rule picks the destination, the result goes into by_rule and the policy's own chain
    // stays unmarked, even though a step mark is supplied here.
    rule.state = PreviewState::First;
    rule.from_rule = true;
    rule.step_marks = {kStepServes};
    rule.first = routing::PlacedDestination{state::Destination{state::DestinationKey{"k", "openai", "gpt-r"}},
                                            "r1", std::nullopt, routing::CloudTarget{}, 0};
    view = build_route_view(d, rule);
    EXPECT_EQ(view->by_rule, step("cloud", "gpt-r", "OpenAI"));
    for (const RouteStep& s : view->steps) EXPECT_FALSE(s.now.has_value());

    // The preview still says it came from a rule, but there is no destination to build a step
    // from, so by_rule must stay empty.
    rule.state = PreviewState::NoDestination;
    rule.first.reset();
    EXPECT_FALSE(build_route_view(d, rule)->by_rule.has_value());

    // A preview in its empty state counts as none.
    marks.state = PreviewState::None;
    view = build_route_view(d, marks);
    for (const RouteStep& s : view->steps) EXPECT_FALSE(s.now.has_value());
}

TEST(RouteView, StepsOfTheirOwn) {
    // A known provider id is turned into its display name, while an unknown one such as "acme" is
    // shown as it is.
    EXPECT_EQ(cloud_step("openai", "gpt"), step("cloud", "gpt", "OpenAI"));
    EXPECT_EQ(cloud_step("acme", "m"), step("cloud", "m", "acme"));
    EXPECT_EQ(peer_step(std::nullopt, std::nullopt), step("peer", std::nullopt));
}

}  // namespace
}  // namespace strell_core::daemon
