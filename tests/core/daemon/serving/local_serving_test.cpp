/*
 * Checks which installed models the device serves and under which name, both for models with their
 * own serving settings and for those that a routing policy's backups point at. Most tests build a
 * desired state by hand or through device_with, hand it to the pure lookup functions and compare
 * ids and aliases. The backup cases compare the list of routed pipelines with the set of routed
 * aliases, so the two views can't drift apart. Later tests cover the yes-or-no answers built on
 * the same rules and the map from pipeline id to public name.
 */
#include "core/daemon/serving/local_serving.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/core/daemon/status_builder_fixture.hpp"

namespace strell_core::daemon {
namespace {

using namespace builder_fixture;

// Installed models without serving settings (p-a, p-b), one set to serve
// under "coder" (p-served), one not installed (p-absent), a classifier.
state::DesiredState device_with(std::vector<state::BackupDestination> backups) {
    state::DesiredState d;
    d.pipelines = {language_model("p-a", "a.gguf", true), language_model("p-b", "b.gguf", true),
                   language_model("p-served", "served.gguf", true, "coder"),
                   language_model("p-absent", "absent.gguf", false), classifier("p-cls", true, true)};
    // The policy's main destination is the device itself, so the cases differ only in their
    // backups.
    d.routing_policy = status_policy(state::DestinationDevice{}, std::move(backups));
    return d;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Flattens the result to id and alias pairs and keeps their order, so a case can state which
// backup wins as well as which ones are routed.
Pairs routed_pairs(const state::DesiredState& d) {
    Pairs out;
    for (const RoutedPipeline& r : routed_local_pipelines(d))
        out.emplace_back(state::pipeline_id(r.pipeline->pipeline), r.alias);
    return out;
}

TEST(RoutedLocalPipelines, FollowBackupsUnderTheirRules) {
    struct Case {
        const char* name;
        std::vector<state::BackupDestination> backups;
        Pairs expected;
    };
    // The order of backups decides ties: for p-a as "small" and then "other", the first name
    // stands. The last case shows that cloud backups use up places too: four of them and p-b fill
    // the five that are tried, so p-a in sixth place is dropped although it is installed and idle.
    const std::vector<Case> cases = {
        {"a backup naming an idle installed model routes it", {device_backup("p-a", "small")}, {{"p-a", "small"}}},
        {"the same pipeline twice keeps the first name",
         {device_backup("p-a", "small"), device_backup("p-a", "other")},
         {{"p-a", "small"}}},
        {"two pipelines under one name keep the first",
         {device_backup("p-a", "small"), device_backup("p-b", "small")},
         {{"p-a", "small"}}},
        {"a name a served model has is taken", {device_backup("p-a", "coder")}, {}},
        {"a model set to serve is not routed", {device_backup("p-served", "extra")}, {}},
        {"a model not installed is not routed", {device_backup("p-absent", "absent")}, {}},
        {"a classifier is not routed", {device_backup("p-cls", "cls")}, {}},
        {"unknown ids, no id and empty models give nothing",
         {device_backup("p-none", "x"), device_backup(std::nullopt, "y"), device_backup("p-a", "")},
         {}},
        {"cloud and peer backups give nothing",
         {key_backup("openai", "gpt"), peer_backup("big", "http://10.0.0.2:8100")},
         {}},
        {"a sixth backup is beyond what routing tries",
         {key_backup("openai", "m1"), key_backup("openai", "m2"), key_backup("openai", "m3"),
          key_backup("openai", "m4"), device_backup("p-b", "five"), device_backup("p-a", "six")},
         {{"p-b", "five"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const state::DesiredState d = device_with(c.backups);
        EXPECT_EQ(routed_pairs(d), c.expected);
        // The alias set is worked out from the same expected pairs, so a case can't pass with the
        // list right and the set wrong.
        std::set<std::string> aliases;
        for (const auto& [id, alias] : c.expected) aliases.insert(alias);
        EXPECT_EQ(routed_local_aliases(d), aliases);
    }
}

TEST(RoutedLocalPipelines, NothingWithoutAPolicy) {
    state::DesiredState d = device_with({device_backup("p-a", "small")});
    // The backup for p-a would be routed if the policy were there, so the empty results below come
    // from the missing policy alone.
    d.routing_policy.reset();
    EXPECT_TRUE(route_destinations_iter(d).empty());
    EXPECT_TRUE(routed_local_pipelines(d).empty());
}

TEST(HasLocalServing, CountsServedAndRoutedLanguageModelsOnly) {
    state::DesiredState d;
    // Nothing here may count: p-absent has an alias and a backup but isn't installed, and the
    // classifier and the speech model are no language models, although both are installed.
    d.pipelines = {language_model("p-absent", "absent.gguf", false, "coder"), classifier("p-cls", true, true),
                   speech("s1", true, true)};
    d.routing_policy = status_policy(state::DestinationDevice{}, {device_backup("p-absent", "absent")});
    EXPECT_FALSE(has_local_serving(d));

    // An idle installed model counts once a backup names it; it needs no serving settings of its
    // own.
    d.pipelines.push_back(language_model("p-a", "a.gguf", true));
    d.routing_policy->default_backups.push_back(device_backup("p-a", "small"));
    EXPECT_TRUE(has_local_serving(d));

    // Without the policy p-a is no longer routed, and it has no alias of its own, so the answer
    // falls back to false.
    d.routing_policy.reset();
    EXPECT_FALSE(has_local_serving(d));
    // Entry 0 is p-absent, which already has the alias "coder". Being installed was the one thing
    // it lacked, so it counts now without a policy.
    d.pipelines[0].installed = true;
    EXPECT_TRUE(has_local_serving(d));
}

// A speech model must be both installed and set to serve before its id is compared. Here s0 isn't
// set to serve and s1 isn't installed, so s2 wins over s3 although two lower ids exist. A
// classifier serves once installed, whatever its last flag says, and a language model needs an
// alias.
TEST(PipelineServesModel, SpeechServesOnlyTheLowestIdAmongThoseSetToServe) {
    state::DesiredState d;
    d.pipelines = {speech("s3", true, true), speech("s2", true, true), speech("s1", false, true),
                   speech("s0", true, false), classifier("c", true, false), classifier("c-absent", false, false),
                   language_model("lm", "lm.gguf", true), language_model("lm-on", "on.gguf", true, "on")};
    std::map<std::string, bool> serves;
    for (const auto& e : d.pipelines) serves[state::pipeline_id(e.pipeline)] = pipeline_serves_model(d, e);
    const std::map<std::string, bool> expected = {{"s3", false}, {"s2", true},        {"s1", false},
                                                  {"s0", false}, {"c", true},         {"c-absent", false},
                                                  {"lm", false}, {"lm-on", true}};
    EXPECT_EQ(serves, expected);
}

// A backup's name counts only for a model that is routed because of it. So p-served keeps "coder"
// instead of "ignored", p-cls goes by its own id instead of "cls", and p-absent gets no entry. p-b
// is missing as well, since it is neither served nor named by a backup.
TEST(LocalAliasMap, ServedBackupsTakeTheirServingAliasAndRoutedOnesTheirRoutedName) {
    state::DesiredState d = device_with({device_backup("p-served", "ignored"), device_backup("p-a", "small"),
                                         device_backup("p-cls", "cls"), device_backup("p-absent", "absent")});
    const auto map = local_alias_map(d);
    const std::unordered_map<std::string, std::string> expected = {
        {"p-served", "coder"}, {"p-a", "small"}, {"p-cls", "p-cls"}};
    EXPECT_EQ(map, expected);
}

}  // namespace
}  // namespace strell_core::daemon
