/*
 * Checks build_swap_config by its returned text: whole configs against golden files, refusals
 * against their exact message, and smaller facts by searching the text. The tests fill a
 * SwapConfigInputs by hand, and built() turns success and refusal into one string, so a single
 * comparison covers both outcomes. The data root is a temporary folder whose path changes from run
 * to run, so golden() writes that path into the expected text before the two are compared.
 */
#include "core/engines/llm/config.hpp"

#include <gtest/gtest.h>

#include "core/log/capture.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace strell_core;
using engines::llm::build_swap_config;
using engines::llm::SwapConfigInputs;
using strell_test_support::read_text;
using strell_test_support::TempDir;
using strell_test_support::write_text;

// The log target the capture in the folder-model test listens on; the expected warning is found
// only while the config builder logs under this same name.
constexpr const char* kConfigTarget = "strell_core::engines::llm::config";

// Without an alias, serving stays unset and the tests expect the model to be served under its file
// name without the extension: "a.gguf" takes its port from the entry "a".
state::Pipeline llm(std::string id, std::string model, std::optional<std::string> alias = std::nullopt) {
    state::LanguageModel lm;
    lm.pipeline_id = std::move(id);
    lm.model_name = std::move(model);
    if (alias) lm.serving = state::Serving{*alias, {}};
    return lm;
}

// The golden file with the data root put in place of "@ROOT@".
std::string golden(const std::string& name, const fs::path& root) {
    std::string text = read_text(fs::path(STRELL_SOURCE_DIR) / "tests/core/engines/llm/golden" / name);
    const std::string mark = "@ROOT@";
    // The search goes on from the spot just replaced, so the loop ends only if the root path
    // doesn't contain the mark itself.
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
        text.replace(at, mark.size(), root.string());
    return text;
}

// The prefix keeps a refusal from being taken for config text, and when a golden comparison fails
// it shows the reason in the test output.
std::string built(const SwapConfigInputs& in) {
    auto text = build_swap_config(in);
    if (!text) return "refused: " + text.error();
    return *text;
}

TEST(SwapConfig, GoldenFiles) {
    TempDir dir;
    const fs::path root = dir.path();
    // The projector is matched by name: qwen.gguf in the first block goes with qwen.mmproj.gguf.
    // The folder below has the name that would fit coder.gguf in the second block.
    write_text(root / "models" / "qwen.mmproj.gguf", "projector");
    fs::create_directories(root / "models" / "coder.mmproj.gguf");  // a folder is no projector

    {
        SCOPED_TRACE("one keep-loaded model with a projector, plan 8192 and fit_more_context");
        SwapConfigInputs in;
        in.data_root = root;
        in.pipelines = {llm("p1", "qwen.gguf", "Qwen chat")};
        in.resident_capacity = 1;
        // The context plan and the settings are keyed by pipeline id, while the ports are keyed by
        // the name the model is served under.
        in.context_plan = {{"p1", 8192}};
        in.settings = {{"p1", {std::nullopt, true, true}}};
        in.ports = {{"Qwen chat", 8200}};
        EXPECT_EQ(built(in), golden("one_model.json", root));
    }
    {
        SCOPED_TRACE("three models, one of them not resident");
        SwapConfigInputs in;
        in.data_root = root;
        // The ids are out of order on purpose of the comparison, and the image classifier has no
        // port: were it counted as a language model, the result would be a refusal for the missing
        // port.
        in.pipelines = {llm("p3", "embed.gguf", "embed"), llm("p1", "coder.gguf"),
                        llm("p2", "chat.gguf", "chat"), state::ImageClassifier{"p0", "vision.onnx"}};
        in.resident_capacity = 3;
        in.non_resident = {"embed"};
        in.context_plan = {{"p1", 16384}};
        in.settings = {{"p2", {std::nullopt, false, true}}, {"p3", {std::nullopt, false, true}}};
        in.ports = {{"chat", 8201}, {"coder", 8200}, {"embed", 8202}};
        EXPECT_EQ(built(in), golden("three_models.json", root));
    }
    {
        SCOPED_TRACE("eleven resident candidates");
        SwapConfigInputs in;
        in.data_root = root;
        in.resident_capacity = 11;
        // Gives a.gguf on port 8200 up to k.gguf on port 8210. There are no aliases, so the port
        // keys are the bare letters.
        for (int i = 0; i < 11; ++i) {
            const std::string n = std::string(1, static_cast<char>('a' + i));
            in.pipelines.push_back(llm("p" + n, n + ".gguf"));
            in.ports[n] = static_cast<std::uint16_t>(8200 + i);
        }
        EXPECT_EQ(built(in), golden("eleven_models.json", root));
    }
    {
        SCOPED_TRACE("no language model");
        SwapConfigInputs in;
        in.data_root = root;
        // No ports are set either; with nothing to serve, the builder still returns a config and
        // doesn't refuse.
        in.pipelines = {state::ImageClassifier{"p0", "vision.onnx"}};
        EXPECT_EQ(built(in), golden("no_models.json", root));
    }
}

TEST(SwapConfig, Refusals) {
    TempDir dir;
    struct Case {
        const char* name;
        std::vector<state::Pipeline> pipelines;
        std::map<std::string, std::uint16_t> ports;
        fs::path root;
        std::string message;
    };
    const std::map<std::string, std::uint16_t> ab = {{"a", 8200}, {"b", 8201}};
    // Apart from the first row, every served name has a port, so a missing port can't be the
    // reason for the refusal.
    const std::vector<Case> cases = {
        {"no port", {llm("p1", "a.gguf"), llm("p2", "b.gguf")}, {{"a", 8200}}, dir.path(),
         "no port chosen for model b"},
        {"a quote in the alias", {llm("p1", "a.gguf"), llm("p2", "b.gguf", "say \"hi\"")},
         {{"a", 8200}, {"say \"hi\"", 8201}}, dir.path(),
         "the serving alias \"say \\\"hi\\\"\" has characters Strell can't pass to the engine"},
        {"a tab in the alias", {llm("p1", "a.gguf", "x\ty")}, {{"x\ty", 8200}}, dir.path(),
         "the serving alias \"x\\ty\" has characters Strell can't pass to the engine"},
        {"a C1 control in the alias", {llm("p1", "a.gguf", "x\xC2\x85")}, {{"x\xC2\x85", 8200}}, dir.path(),
         "the serving alias \"x\\u{85}\" has characters Strell can't pass to the engine"},
        {"a backslash in the model file", {llm("p1", "a\\b.gguf", "a")}, {{"a", 8200}}, dir.path(),
         "the model file \"a\\\\b.gguf\" has characters Strell can't pass to the engine"},
        {"a model file outside the models folder", {llm("p1", "../a.gguf", "a")}, {{"a", 8200}}, dir.path(),
         "the model file \"../a.gguf\" has characters Strell can't pass to the engine"},
        {"a quote in the data folder", {llm("p1", "a.gguf")}, ab, dir / "my \"data\"",
         "the data folder \"" + (dir / "my \\\"data\\\"").string() + "\" has characters Strell can't pass to the engine"},
        {"two models under one alias", {llm("p1", "a.gguf"), llm("p2", "other.gguf", "a")}, ab, dir.path(),
         "duplicate serving alias 'a'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SwapConfigInputs in;
        in.data_root = c.root;
        in.pipelines = c.pipelines;
        in.ports = c.ports;
        EXPECT_EQ(built(in), "refused: " + c.message);
    }

    // Nothing in the data folder is refused while no model names it.
    SwapConfigInputs none;
    none.data_root = dir / "my \"data\"";
    EXPECT_TRUE(build_swap_config(none));
}

// Two models share one alias, which the refusal test shows to be an error. Here the config is
// built, because the folder model is dropped before it can count as a duplicate.
TEST(SwapConfig, FolderModelsAreLeftOutWithAWarning) {
    TempDir dir;
    write_text(dir / "models" / "mlx" / "config.json", "{}");
    SwapConfigInputs in;
    in.data_root = dir.path();
    in.pipelines = {llm("p1", "mlx", "mlx-chat"), llm("p2", "a.gguf", "mlx-chat")};
    in.ports = {{"mlx-chat", 8200}};
    in.resident_capacity = 2;
    log::Capture logs{kConfigTarget};
    auto text = build_swap_config(in);
    ASSERT_TRUE(text) << text.error();
    EXPECT_TRUE(logs.contains(log::Level::Warn, "an MLX model serves only on Apple silicon Macs; left out",
                              {{"model", "mlx-chat"}}))
        << logs.text();
    // The GGUF model under the same alias is the only entry; no duplicate.
    EXPECT_NE(text->find("\"mlx-chat\": {"), std::string::npos);
    // The needle is the folder's path with an escaped closing quote, the way a quoted path stands
    // inside a JSON string.
    EXPECT_EQ(text->find("models/mlx\\\""), std::string::npos);
    EXPECT_NE(text->find("a.gguf"), std::string::npos);
}

TEST(SwapConfig, PreloadFollowsCapacityAndSettings) {
    TempDir dir;
    SwapConfigInputs in;
    in.data_root = dir.path();
    in.pipelines = {llm("p2", "b.gguf"), llm("p1", "a.gguf"), llm("p3", "c.gguf")};
    in.ports = {{"a", 8200}, {"b", 8201}, {"c", 8202}};
    in.settings = {{"p2", {std::nullopt, false, true}}, {"p3", {std::nullopt, false, true}}};
    // Changes only the capacity in the shared inputs, then cuts out the text from the key up to
    // and including the first closing bracket. "none" stands for a config without a preload list.
    const auto preload_of = [&](std::uint32_t capacity) {
        in.resident_capacity = capacity;
        const std::string text = built(in);
        const auto at = text.find("\"preload\": [");
        if (at == std::string::npos) return std::string("none");
        return text.substr(at, text.find(']', at) - at + 1);
    };
    // Even capacity 0 preloads one model. It is b and not a: p1 has no settings entry and is
    // missing from all three lists.
    EXPECT_EQ(preload_of(0), "\"preload\": [\n        \"b\"\n      ]");
    EXPECT_EQ(preload_of(2), "\"preload\": [\n        \"b\"\n      ]");  // no matrix for 3 candidates
    EXPECT_EQ(preload_of(3), "\"preload\": [\n        \"b\",\n        \"c\"\n      ]");
}

}  // namespace
