/*
 * Checks the list of models offered to clients, which offered_model_entries builds from two
 * inputs: the desired state, with its pipelines, route and policy, and the facts reported about
 * local models. Depending on the routing, the list holds an entry for each serving local model,
 * one "route" entry for a remote destination, or nothing. label_by_placement then rewrites the
 * served_by of such entries for the destination actually placed first. The last test covers the
 * lookup of a model by id in a JSON list.
 */
#include "core/routing/offered_models.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace {

using namespace routing_test;

st::PipelineEntry lm(std::string id, std::string file, std::optional<std::string> alias,
                     std::optional<std::uint32_t> n_ctx = std::nullopt) {
    st::LanguageModel m;
    m.pipeline_id = std::move(id);
    m.model_name = std::move(file);
    m.engine.n_ctx = n_ctx;
    // Without an alias, serving stays unset, which is how the tests reach the other sources for a
    // model's name.
    if (alias) m.serving = st::Serving{*alias, {}};
    return st::PipelineEntry{m, true, false};
}

rt::LocalModelFacts view(std::string id, bool serving, std::optional<std::string> alias = std::nullopt,
                         std::optional<std::string> display = std::nullopt,
                         std::optional<std::uint32_t> context = std::nullopt,
                         std::optional<bool> tools = false) {
    rt::LocalModelFacts v;
    v.pipeline_id = std::move(id);
    v.serving = serving;
    v.alias = std::move(alias);
    v.display_name = std::move(display);
    v.context = context;
    // The default of false means a model known not to call tools. A test has to pass nullopt
    // itself for one that hasn't said.
    v.tools = tools;
    return v;
}

rt::OfferedModel route_entry(std::string label, rt::ServedBy by, std::uint32_t context = 131072) {
    // The name is always "route", and what the client is shown goes into the label. The default
    // context of 131072 is also the cap that the backup cases below run into.
    return rt::OfferedModel{"route", std::move(label), std::move(by), context, true, true};
}

struct Offered : ::testing::Test {
    st::DesiredState desired;
    std::vector<rt::LocalModelFacts> models;
};

TEST_F(Offered, LocalEntriesForServingLanguageModels) {
    desired.pipelines = {lm("p1", "qwen-7b.Q4.gguf", "qwen"), lm("p2", "llama.gguf", std::nullopt, 8192),
                         lm("p3", "off.gguf", "off")};
    st::AudioTranscriber stt;
    stt.pipeline_id = "s1";
    desired.pipelines.push_back(st::PipelineEntry{stt, true, false});
    // Only p1 and p2 can give entries: p3 isn't serving, s1 is a transcriber and "gone" has no
    // pipeline in the desired state.
    models = {view("p1", true, std::nullopt, "Qwen 7B", 32768, true), view("p2", true, "llama-alias"),
              view("p3", false), view("s1", true), view("gone", true)};

    // The two entries take their details from different sides. The first has its name from the
    // pipeline's alias and its context, 32768, from the reported facts; the second has its name
    // from the reported alias and its context, 8192, from the configured n_ctx.
    EXPECT_EQ(rt::offered_model_entries(models, desired),
              (std::vector<rt::OfferedModel>{
                  {"qwen", "Qwen 7B", rt::ServedHere{}, 32768, false, true},
                  {"llama-alias", std::nullopt, rt::ServedHere{}, 8192, false, false},
              }));

    // An engine that hasn't said whether the model calls tools leaves it unknown.
    models = {view("p1", true, std::nullopt, std::nullopt, std::nullopt, std::nullopt)};
    EXPECT_EQ(rt::offered_model_entries(models, desired)[0].tools, std::nullopt);

    // Without a serving alias the model file's stem names it.
    models = {view("p2", true)};
    // This replaces the entry that had a context size. The view reports no alias either, so
    // "llama.gguf" gives the name "llama".
    desired.pipelines[1] = lm("p2", "llama.gguf", std::nullopt);
    EXPECT_EQ(rt::offered_model_entries(models, desired)[0].name, "llama");
}

TEST_F(Offered, RouteEntryForARoutedModel) {
    desired.pipelines = {lm("p1", "m.gguf", "local-m")};
    const std::vector<rt::LocalModelFacts> serving = {view("p1", true)};
    // offered_model_entries receives no signals, so this condition can't be evaluated. The mere
    // presence of a rule is what changes the expected label to ServedByRules.
    const st::Rule any_rule = rule("r", {cond("device.cpu_pct", st::ConditionOp::Gt, 1.0)}, 0, device());

    struct Case {
        const char* name;
        st::Route route;
        std::optional<st::RoutingPolicyDocument> policy;
        std::vector<rt::LocalModelFacts> models;
        std::vector<rt::OfferedModel> want;
    };
    // The table goes from the strongest choice down to none. An override to a key wins over rules
    // and backups. A remote default gives one route entry, but with rules present the serving
    // local models are listed instead. A device default lists no local model when nothing serves,
    // so the first usable backup names the entry: the device backup is passed over and "km" is
    // taken, with the smaller of 8192 and 4096 as context. A context of 200000 is cut to 131072.
    const std::vector<Case> cases = {
        {"peer default without rules", st::RouteLocal{},
         policy(peer("d", "pm", "http://x:1")), serving,
         {route_entry("pm on a peer", rt::ServedNamed{"pm on a peer"})}},
        {"peer default with a rule, something serves", st::RouteLocal{},
         policy(peer("d", "pm", "http://x:1"), {}, {any_rule}), serving,
         {{"local-m", std::nullopt, rt::ServedByRules{}, std::nullopt, false, false}}},
        {"peer default with a rule, nothing serves", st::RouteLocal{},
         policy(peer("d", "pm", "http://x:1"), {}, {any_rule}), {},
         {route_entry("pm on a peer", rt::ServedByRules{})}},
        {"key override beats everything", st::RouteLocal{},
         policy(device(), {backup_key("k", "openai", "b", 100)}, {any_rule}, key("k", "openai", "om")), serving,
         {route_entry("om", rt::ServedNamed{"om"})}},
        {"cloud own route", st::RouteCloud{"openai", "gpt"}, std::nullopt, serving,
         {route_entry("gpt", rt::ServedNamed{"gpt"})}},
        {"device default with backups, nothing serves", st::RouteLocal{},
         policy(device(), {backup_device("p9", "x"), backup_key("k", "openai", "km", 8192),
                           backup_peer("d", "pm", "http://x:1", 4096)}),
         {}, {route_entry("km", rt::ServedNamed{"km"}, 4096)}},
        {"backup contexts are capped", st::RouteLocal{},
         policy(device(), {backup_peer("d", "pm", "http://x:1", 200000)}), {},
         {route_entry("pm on a peer", rt::ServedNamed{"pm on a peer"}, 131072)}},
        {"device default, no usable backup, nothing serves", st::RouteLocal{},
         policy(device(), {backup_peer("d", "pm", std::nullopt), backup_key("k", "openai", "")}), {}, {}},
        {"peer default without an address serves locally", st::RouteLocal{},
         policy(peer("d", "pm", std::nullopt)), serving,
         {{"local-m", std::nullopt, rt::ServedNamed{"pm on a peer"}, std::nullopt, false, false}}},
    };
    // Both routing fields are overwritten on each turn, so no case inherits the one before. The
    // pipelines stay as set above.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desired.routing = c.route;
        desired.routing_policy = c.policy;
        EXPECT_EQ(rt::offered_model_entries(c.models, desired), c.want);
    }
}

TEST_F(Offered, LabelByPlacement) {
    desired.pipelines = {lm("p1", "a.gguf", "alias-a"), lm("p2", "b.gguf", "alias-b")};
    models = {view("p1", true, std::nullopt, "Model A"), view("p2", true)};
    const auto base = rt::offered_model_entries(models, desired);
    ASSERT_EQ(base.size(), 2u);

    // The entries are taken by value, so each call relabels a copy and base can be used again for
    // the next placement.
    auto labels = [&](const rt::PlacedDestination* first, std::vector<rt::OfferedModel> entries) {
        rt::label_by_placement(entries, models, desired, first);
        std::vector<rt::ServedBy> out;
        for (const auto& e : entries) out.push_back(e.served_by);
        return out;
    };
    const rt::ProviderEntry* openai = rt::cloud_provider("openai");
    const rt::PlacedDestination cloud{key("k", "openai", "gpt"), std::nullopt, std::nullopt,
                                      rt::CloudTarget{"gpt", "sk", openai}, 0};
    const rt::PlacedDestination policy_peer{peer("d", "pm", "http://x:1"), std::nullopt, "pm",
                                            rt::PeerTarget{"http://x:1"}, 0};
    // This peer has no policy destination and so no model name to show, which is why its entries
    // become ServedByPeer and not "pm on a peer".
    const rt::PlacedDestination own_peer{std::nullopt, std::nullopt, std::nullopt, rt::PeerTarget{"http://x:1"},
                                         std::nullopt};
    const rt::PlacedDestination local{device(), std::nullopt, std::nullopt, rt::LocalTarget{8150}, 0};
    // These two placements name a served alias. The first matches p1, the second matches no local
    // model.
    const rt::PlacedDestination local_a{device(), std::nullopt, "alias-a", rt::LocalTarget{8150}, 1};
    const rt::PlacedDestination local_x{device(), std::nullopt, "alias-x", rt::LocalTarget{8150}, 1};

    using V = std::vector<rt::ServedBy>;
    // Without a placement the labels stay as offered_model_entries made them.
    EXPECT_EQ(labels(nullptr, base), (V{rt::ServedHere{}, rt::ServedHere{}}));
    EXPECT_EQ(labels(&cloud, base), (V{rt::ServedNamed{"gpt"}, rt::ServedNamed{"gpt"}}));
    EXPECT_EQ(labels(&policy_peer, base), (V{rt::ServedNamed{"pm on a peer"}, rt::ServedNamed{"pm on a peer"}}));
    EXPECT_EQ(labels(&own_peer, base), (V{rt::ServedByPeer{}, rt::ServedByPeer{}}));
    EXPECT_EQ(labels(&local, base), (V{rt::ServedHere{}, rt::ServedHere{}}));
    // The request ends at alias-a whichever entry is chosen. Its own entry stays ServedHere, while
    // the alias-b entry is labelled with the model that really answers, by its display name "Model
    // A".
    EXPECT_EQ(labels(&local_a, base), (V{rt::ServedHere{}, rt::ServedNamed{"Model A"}}));
    // No local model has this alias, so the alias itself is shown on both entries.
    EXPECT_EQ(labels(&local_x, base), (V{rt::ServedNamed{"alias-x"}, rt::ServedNamed{"alias-x"}}));

    auto by_rules = base;
    // An entry marked as decided by rules keeps that mark even with a cloud placement; only the
    // other entry takes the name "gpt".
    by_rules[0].served_by = rt::ServedByRules{};
    EXPECT_EQ(labels(&cloud, by_rules), (V{rt::ServedByRules{}, rt::ServedNamed{"gpt"}}));
}

TEST(ModelById, FindsTheFirstObjectWithThatStringId) {
    std::vector<boost::json::value> list = {
        boost::json::value(7), boost::json::value{{"id", 5}}, boost::json::value{{"id", "m"}, {"n", 1}},
        boost::json::value{{"id", "m"}, {"n", 2}}};
    const boost::json::value* found = rt::model_by_id(list, "m");
    ASSERT_NE(found, nullptr);
    // Two objects share the id "m", and n tells them apart: the earlier one wins.
    EXPECT_EQ(found->as_object().at("n").as_int64(), 1);
    // The list does hold an id of 5, but as a number, and it is not converted to match the string.
    // The bare 7 isn't an object and is passed over.
    EXPECT_EQ(rt::model_by_id(list, "5"), nullptr);
    EXPECT_EQ(rt::model_by_id(list, "M"), nullptr);
}

}  // namespace
