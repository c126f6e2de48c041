#pragma once
// llama-swap's configuration file, swap_config.json: one entry per served
// language model with the llama-server command line that serves it, which
// models stay loaded together, and which load at start. The text is rebuilt
// whole on every engine start; the engine compares it with the running one's
// to know whether llama-swap must restart.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/state/model_settings.hpp"
#include "core/state/pipeline.hpp"

namespace strell_core::engines::llm {

inline constexpr std::uint64_t kHealthCheckTimeoutSecs = 120;
inline constexpr std::uint64_t kIdleUnloadSecs = 300;
inline constexpr std::uint64_t kConcurrencyLimit = 64;
// llama-swap puts the engine key from its own environment in place of this.
inline constexpr std::string_view kEngineKeyReference = "${env.TARNWICK_ENGINE_KEY}";

struct SwapConfigInputs {
    std::vector<state::Pipeline> pipelines;  // only language models become entries
    std::filesystem::path data_root;
    std::uint32_t resident_capacity = 0;   // models that can stay loaded at once
    std::set<std::string> non_resident;    // serving aliases neither kept together nor preloaded
    std::map<std::string, std::uint32_t> context_plan;  // pipeline id to planned context
    state::ModelSettingsMap settings;                   // pipeline id to local settings
    std::map<std::string, std::uint16_t> ports;         // serving alias to llama-server port
};

// The whole file text (pretty JSON, no final newline), or the message of the
// first refusal: a model without a port, a name or folder that can't be
// quoted on a command line, two models under one alias. Folder models are
// left out with a warning. Looks only at whether projector files and
// config.json files exist.
Expected<std::string, std::string> build_swap_config(const SwapConfigInputs& in);

// The refusal of a serving alias or model file name (`what`: "serving alias",
// "model file") that can't stand inside a quoted llama-server argument; none
// when it can. `plain` false refuses the value whatever its characters (a
// model name that is more than one file name would reach outside the models
// folder). The command fold refuses such names with the same words, so that
// one model's name can't fail the configuration of every model.
std::optional<std::string> refuse_characters(std::string_view what, std::string_view value, bool plain = true);

// Why the model's alias or file name can't be passed to the engine; none
// when both can. The engine leaves such a model out and serves the others.
std::optional<std::string> model_refusal(const state::LanguageModel& model);

// llama-server's program in the llama.cpp build folder, engines/llm/llama.
std::filesystem::path llama_server_program(const std::filesystem::path& data_root);

}  // namespace strell_core::engines::llm
