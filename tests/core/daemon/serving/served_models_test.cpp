// The models the coding tools are offered, from the status's models and the
// desired state, labelled by where requests go first.

#include "core/daemon/serving/served_models.hpp"

#include <gtest/gtest.h>

#include "core/routing/providers.hpp"

namespace served_models_test {

namespace connect = strell_core::connect;
namespace daemon = strell_core::daemon;
namespace routing = strell_core::routing;
namespace state = strell_core::state;
namespace status = strell_core::daemon::status;

// Serving settings are filled in for every model built here, so in the desired state both test
// models count as set to serve.
state::PipelineEntry language_model(std::string id, std::string alias) {
    state::LanguageModel m;
    m.pipeline_id = std::move(id);
    m.model_name = m.pipeline_id + ".gguf";
    m.serving = state::Serving{std::move(alias), {}};
    return state::PipelineEntry{m, true, false};
}

status::ModelView view(std::string id, bool serving, std::string alias) {
    status::ModelView v;
    v.pipeline_id = std::move(id);
    v.serving = serving;
    v.alias = std::move(alias);
    v.display_name = "Shown " + v.pipeline_id;
    v.context = 16384;
    v.tools = true;
    return v;
}

TEST(ToolServingModels, ServingModelsLabelledByTheFirstDestination) {
    state::DesiredState desired;
    desired.pipelines = {language_model("p1", "qwen"), language_model("p2", "llama")};
    // The desired state sets both models to serve, but the view of p2 says it is not serving. Only
    // p1 may come out, so the serving flag in the status decides.
    const std::vector<status::ModelView> models = {view("p1", true, "qwen"), view("p2", false, "llama")};

    connect::ServingModel qwen;
    qwen.name = "qwen";
    qwen.display_name = "Shown p1";
    qwen.context_window = 16384;
    qwen.calls_tools = connect::CallsTools::Yes;
    EXPECT_EQ(daemon::tool_serving_models(models, desired, nullptr), std::vector<connect::ServingModel>{qwen});

    // Only the cloud target is filled in. The entry keeps the local model's name, context and tool
    // use, and served_from alone changes, to the cloud model's name "gpt-5".
    const routing::PlacedDestination cloud{std::nullopt, std::nullopt, std::nullopt,
                                           routing::CloudTarget{"gpt-5", "sk", routing::cloud_provider("openai")}, 0};
    qwen.served_from = connect::served_from::Named{"gpt-5"};
    EXPECT_EQ(daemon::tool_serving_models(models, desired, &cloud), std::vector<connect::ServingModel>{qwen});

    // With no views the list is empty, although the desired state still holds two models set to
    // serve.
    EXPECT_TRUE(daemon::tool_serving_models({}, desired, nullptr).empty());
}

}  // namespace served_models_test
