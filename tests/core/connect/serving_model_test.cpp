/*
 * Checks, mostly through tables of cases, how served models are put in order, chosen, labelled and
 * converted from the routing layer's offers, and how failures to undo are added to an error. The
 * order matters beyond the catalogue: when no usable model is asked for, the choice falls on the
 * first one in that order. Models are built by one helper and refined by lambdas inside the tests,
 * which share no state.
 */
#include "core/connect/serving_model.hpp"

#include <gtest/gtest.h>

#include <system_error>

namespace {

using namespace strell_core;
using namespace strell_core::connect;
namespace sf = served_from;

// What isn't given stays unknown: no claim about tools and no context window. Display name and
// origin keep the type's defaults.
ServingModel model(std::string name, CallsTools tools = CallsTools::Unknown,
                   std::optional<std::uint32_t> window = std::nullopt) {
    ServingModel m;
    m.name = std::move(name);
    m.calls_tools = tools;
    m.context_window = window;
    return m;
}

// Follows pointers into the caller's list, so that list must still be alive here.
std::vector<std::string> names_of(const std::vector<const ServingModel*>& sorted) {
    std::vector<std::string> out;
    for (const ServingModel* m : sorted) out.push_back(m->name);
    return out;
}

TEST(ServingModelChoice, CatalogueOrder) {
    struct Case {
        const char* what;
        std::vector<ServingModel> models;
        std::vector<std::string> want;
    };
    // In the first case c and c2 tie on tools and window, so the name decides. b has no known
    // window and follows them, and a comes last despite its 200000, because tools outrank size. In
    // the second, z is last for the same reason though it alone has a window.
    const Case cases[] = {
        {"tools, then known windows largest first, then names",
         {model("a", CallsTools::No, 200000), model("b"), model("c", CallsTools::Yes, 8192),
          model("c2", CallsTools::Yes, 8192)},
         {"c", "c2", "b", "a"}},
        {"unknown tools rank as yes; a shorter name that begins a longer one first",
         {model("mm", CallsTools::Yes), model("m", CallsTools::Unknown), model("z", CallsTools::No, 9)},
         {"m", "mm", "z"}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(names_of(sort_models_for_catalog(c.models)), c.want) << c.what;

    // The sort hands back the caller's entries, not copies.
    const std::vector<ServingModel> two = {model("b"), model("a")};
    // a sorts first and is the second entry of the list, so the pointer must be the address of
    // two[1]. A caller has to keep its list for as long as it uses the result.
    EXPECT_EQ(sort_models_for_catalog(two)[0], &two[1]);
}

TEST(ServingModelChoice, ChooseAndPick) {
    // qwen is listed first but can't call tools, so the catalogue's first is llama. A default
    // taken from the plain list order would show up as qwen.
    const std::vector<ServingModel> models = {model("qwen", CallsTools::No), model("llama", CallsTools::Yes)};

    EXPECT_EQ(choose_serving_model(models, "llama").value(), "llama");
    EXPECT_EQ(choose_serving_model(models, std::nullopt).value(), "llama");  // the catalogue's first

    // Differs from a served name by its capital only: names are matched exactly, and a miss is an
    // error here, not a fall back to the default.
    auto refused = choose_serving_model(models, "Qwen");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), kModelNotOffered);
    // The names appear in the order of the list passed in, not in catalogue order, which would put
    // llama first.
    EXPECT_EQ(refused.error().to_string(), "'Qwen' isn't serving here; choose one of: qwen, llama");

    // With nothing served, asking for a model by name gives the same error as asking for none, not
    // the one for a model that isn't offered.
    for (auto request : {std::optional<std::string_view>("qwen"), std::optional<std::string_view>()}) {
        auto none = choose_serving_model({}, request);
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().code(), kNoModelServed);
        EXPECT_EQ(none.error().to_string(),
                  "no language model is serving on this device; deploy one and turn on serving in Control");
    }

    struct Case {
        std::optional<std::string_view> requested, fallback;
        std::optional<std::string> want;
    };
    // The request wins if it is served, then the fallback, then the catalogue's first. Unlike
    // choose_serving_model, a name that isn't served is passed over without an error.
    const Case picks[] = {
        {"qwen", "llama", "qwen"},
        {"gone", "qwen", "qwen"},
        {"gone", "also-gone", "llama"},
        {std::nullopt, std::nullopt, "llama"},
    };
    for (const Case& c : picks)
        EXPECT_EQ(pick_model(c.requested, c.fallback, models), c.want) << c.requested.value_or("-");
    // An empty list gives no value even though both names agree.
    EXPECT_EQ(pick_model("qwen", "qwen", {}), std::nullopt);
}

TEST(ServingModelChoice, LabelsAndShownNames) {
    auto with = [](ServingModel m, ServedFrom from, std::optional<std::string> display) {
        m.served_from = std::move(from);
        m.display_name = std::move(display);
        return m;
    };
    struct Case {
        ServingModel m;
        std::string label, picker;
    };
    // A name given by the origin beats the display name, so gpt-x hides Qwen 7B, and without
    // either the model's own name is used. Only the policy case tells the two labels apart: the
    // picker adds how the model is routed.
    const Case cases[] = {
        {with(model("qwen"), sf::ThisDevice{}, "Qwen 7B"), "Qwen 7B via Tarnwick", "Qwen 7B via Tarnwick"},
        {with(model("qwen"), sf::ThisDevice{}, std::nullopt), "qwen via Tarnwick", "qwen via Tarnwick"},
        {with(model("qwen"), sf::Named{"gpt-x"}, "Qwen 7B"), "gpt-x via Tarnwick", "gpt-x via Tarnwick"},
        {with(model("qwen"), sf::Peer{}, "Qwen 7B"), "Qwen 7B on a peer via Tarnwick",
         "Qwen 7B on a peer via Tarnwick"},
        {with(model("m"), sf::Policy{}, std::nullopt), "m via Tarnwick", "m via Tarnwick (routed by policy)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(model_via_label(c.m), c.label);
        EXPECT_EQ(picker_label(c.m), c.picker);
    }

    const std::vector<ServingModel> serving = {with(model("qwen"), sf::ThisDevice{}, "Qwen 7B"), model("bare")};
    const DisplayNames remembered = {{"qwen", "Old Qwen"}, {"llama", "Llama 3"}, {"bare", "Bare Model"}};
    // Three sources in turn: the display name of the serving model, the remembered one, then the
    // name asked for. qwen has both of the first two, so the remembered Old Qwen must lose here
    // and win only once no serving list is given.
    EXPECT_EQ(find_model_by_name("qwen", serving, remembered), "Qwen 7B");
    EXPECT_EQ(find_model_by_name("bare", serving, remembered), "Bare Model");  // serving, but with no name of its own
    EXPECT_EQ(find_model_by_name("qwen", std::nullopt, remembered), "Old Qwen");
    EXPECT_EQ(find_model_by_name("llama", serving, remembered), "Llama 3");
    EXPECT_EQ(find_model_by_name("mistral", serving, {}), "mistral");
}

TEST(ServingModelChoice, ErrorWithUndoFailures) {
    const CoreError io = CoreError::io(std::make_error_code(std::errc::no_space_on_device), "couldn't write x");
    // With no failures to report the error comes back equal, with its kind and message unchanged.
    EXPECT_EQ(error_with_undo_failures(io, {}), io);

    const std::vector<std::string> failed = {"a changed meanwhile, so it was left as it is", "b: gone"};
    struct Case {
        CoreError error;
        std::string code;
    };
    // The code follows the kind of the first error, and one that already has a code keeps it. The
    // undo failures never change the code.
    const Case cases[] = {
        {io, "config_write_failed"},
        {CoreError::json("expected value at line 1 column 1"), "config_unreadable"},
        {CoreError::coded("config_changed", "x changed"), "config_changed"},
        {CoreError::other("no home folder"), "unknown_sanitised"},
    };
    for (const Case& c : cases) {
        const CoreError e = error_with_undo_failures(c.error, failed);
        EXPECT_EQ(e.kind(), CoreErrorKind::Coded);
        EXPECT_EQ(e.code(), c.code);
        // The first error's text stays in front, and the failures follow in brackets, joined by
        // semicolons.
        EXPECT_EQ(e.to_string(), c.error.to_string() +
                                     "; putting things back also failed (a changed meanwhile, so it was left as it "
                                     "is; b: gone)");
    }
}

TEST(ServingModelChoice, FromOfferedModels) {
    namespace rt = routing;
    // The last value says whether the model calls tools, and the three possible answers each
    // occur: true becomes Yes, false No, and no answer Unknown. The flag before it is set for the
    // rules-served entry alone and must arrive as the last field of the result.
    const std::vector<rt::OfferedModel> offered = {
        {"qwen", "Qwen 7B", rt::ServedHere{}, 32768, false, true},
        {"llama", std::nullopt, rt::ServedByPeer{}, std::nullopt, false, false},
        {"mistral", std::nullopt, rt::ServedNamed{"Mistral on a peer"}, 8192, false, std::nullopt},
        {"route", "gpt-x", rt::ServedByRules{}, 131072, true, true},
    };
    // Takes its arguments in the order of the fields of ServingModel, which it fills by position.
    auto with = [](std::string name, std::optional<std::string> display, ServedFrom from,
                   std::optional<std::uint32_t> window, CallsTools tools, bool route) {
        return ServingModel{std::move(name), std::move(display), std::move(from), window, tools, route};
    };
    EXPECT_EQ(serving_models_from_offered(offered),
              (std::vector<ServingModel>{
                  with("qwen", "Qwen 7B", sf::ThisDevice{}, 32768, CallsTools::Yes, false),
                  with("llama", std::nullopt, sf::Peer{}, std::nullopt, CallsTools::No, false),
                  with("mistral", std::nullopt, sf::Named{"Mistral on a peer"}, 8192, CallsTools::Unknown, false),
                  with("route", "gpt-x", sf::Policy{}, 131072, CallsTools::Yes, true),
              }));
}

}  // namespace
