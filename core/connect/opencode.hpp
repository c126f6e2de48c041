#pragma once
// OpenCode: where it keeps its settings (a user-level opencode.json and one
// per project), what a connection writes there (a provider entry for the
// gateway with every serving model, and the default and small model), how
// the entry follows the serving models, whether an open OpenCode must be
// restarted to see a change, and every text its operations show. Edits go
// through the change journal, which remembers a context size given once and
// reuses it whenever the entry is written again.
//
// Blocking work only: the operations read files, the process table and run
// `opencode --version`.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/connect/integration.hpp"

namespace strell_core::connect {

// The context size OpenCode assumes for a model that doesn't say, and needs
// at least.
inline constexpr std::uint32_t kOpenCodeAssumedContext = 32768;
// The most output a model's entry allows.
inline constexpr std::uint32_t kOpenCodeOutputCap = 16384;

struct OpenCodeSettings {
    // How long `opencode --version` may take.
    std::chrono::milliseconds version_limit{5000};
};

// The registry's OpenCode.
const ToolIntegration& opencode_integration();

// `$XDG_CONFIG_HOME/opencode/opencode.json` (when set and not empty), else
// `~/.config/opencode/opencode.json`; none without either.
std::optional<std::filesystem::path> opencode_config_path();

// The project's opencode.json (the folder made absolute), or the user-level
// file. Errors: "cannot make an empty path absolute" (I/O), "no home folder".
Result<std::filesystem::path> opencode_target_path(const std::optional<std::filesystem::path>& project);

// How OpenCode's configuration names a model of the gateway: "tarnwick/{model}".
std::string opencode_model_ref(std::string_view model);

// A model the file's opencode.jsonc twin sets, which OpenCode takes over
// opencode.json's: the twin and the model it names, when that is a model
// that doesn't come through the gateway (one of another provider than
// "tarnwick"). The twin is read as OpenCode reads it, comments and all.
struct OpenCodeOverride {
    std::filesystem::path twin;
    std::string model;
};
std::optional<OpenCodeOverride> opencode_jsonc_override(const std::filesystem::path& file);

// What to do about such a twin to use `ref` ("tarnwick/{model}").
std::string opencode_override_advice(const OpenCodeOverride& found, std::string_view ref);

// True while an OpenCode runs that reads its settings only at start: one
// whose major version is 0 or 1, or whose version can't be told.
bool opencode_needs_restart(const OpenCodeSettings& settings = {});

// The first white-space-separated word that reads as a version ("v" signs,
// one "+" and everything from the first "." dropped) gives its major number.
std::optional<std::uint32_t> leading_major_version(std::string_view text);

// The model after "tarnwick/" in the document's `model`.
std::optional<std::string> opencode_model_in_doc(const boost::json::value& doc);

// The advice on a model's context size; none for 32K or more.
std::optional<std::string> opencode_context_note(const ServingModel& model);

// The three edits that point OpenCode at the gateway (`base_v1`, ending in
// "/v1") with these models and `chosen` as the default and small model.
std::vector<ConfigEdit> opencode_config_edits(std::string_view base_v1, std::span<const ServingModel> models,
                                              std::string_view chosen);

struct OpenCodeConnectPlan {
    std::string model;
    std::vector<ConfigEdit> edits;
    std::vector<std::string> notes;
    std::optional<std::uint32_t> context;  // the context size every model was given
};

// Chooses the model (choose_serving_model's errors), gives every model the
// context override when there is one, and gathers the edits and the notes
// on the chosen model.
Result<OpenCodeConnectPlan> plan_opencode_config(std::string_view base_v1, std::vector<ServingModel> models,
                                                 std::optional<std::string_view> requested,
                                                 std::optional<std::uint32_t> context);

// The plan for one file: the override is the options' context, else the one
// the file's journal record remembers (when a folder is given).
Result<OpenCodeConnectPlan> plan_opencode_for_file(const std::optional<std::filesystem::path>& connect_dir,
                                                   const std::filesystem::path& target, const ServingNow& serving,
                                                   const ConnectOptions& options);

// The edits that bring a written entry up to date with what serves; none
// when the document has no gateway address or nothing serves.
std::optional<std::vector<ConfigEdit>> refresh_opencode_edits(const boost::json::value& written,
                                                              std::span<const ServingModel> models,
                                                              std::optional<std::uint32_t> context,
                                                              std::optional<std::string_view> preferred);

}  // namespace strell_core::connect
