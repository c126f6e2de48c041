#pragma once
// What the agent knows of Codex's own files and programs: where its home
// folder and config.toml are, where its executables are, which keys of
// config.toml a connection sets and to what, which model Codex is pointed at
// and what to warn about it, and how those edits follow the serving models.
//
// Pure decisions, but for the file-system lookups of the home folder and
// the executables (blocking; call them from blocking work). The edits are
// applied through the change journal by the Codex integration
// (core/connect/codex_integration.hpp).

#include <boost/json/value.hpp>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/connect/config_doc.hpp"
#include "core/connect/serving_model.hpp"
#include "core/base/error.hpp"

namespace strell_core::connect {

// The provider id the edits give the gateway in config.toml.
inline constexpr std::string_view kCodexProvider = "tarnwick";
// The context window written for a model whose window isn't known, and the
// least Codex works well with.
inline constexpr std::uint32_t kCodexDefaultContext = 32768;
// How long Codex may go without a streamed byte: long local generations
// stay within it.
inline constexpr std::int64_t kCodexStreamIdleMs = 1'800'000;

// `CODEX_HOME` when set and not empty, else "~/.codex"; none without either.
std::optional<std::filesystem::path> codex_home_dir();
// config.toml in the Codex home.
std::optional<std::filesystem::path> codex_config_path();

// The Codex programs on this computer: the shared search's hit (PATH, then
// the installers' folders), then the newest `codex` among the desktop app's
// `$XDG_DATA_HOME/OpenAI/Codex/bin/<entry>/` folders, when it is a regular
// file (not a link) and not the same file as the first. Never fails.
std::vector<std::filesystem::path> find_codex_executables();

// A Codex program is found, or the Codex home is a real folder (a link to
// one doesn't count).
bool codex_is_installed();

// The edits of config.toml that point Codex at the gateway, in order:
// provider, model, its context window (kCodexDefaultContext when unknown),
// no reasoning effort, the catalogue (only when given), the provider's
// table, and memories off.
std::vector<ConfigEdit> codex_config_edits(std::string_view base_url, std::span<const ServingModel> models,
                                           std::string_view model,
                                           const std::optional<std::filesystem::path>& catalogue);

struct CodexConnectPlan {
    std::string model;
    std::vector<ConfigEdit> edits;
    std::vector<std::string> warnings;  // the tools warning before the context warning
};

// The model for a connect (choose_serving_model, whose error comes back
// unchanged), the warnings about it and the edits.
Result<CodexConnectPlan> plan_codex_connect(std::string_view base_url, std::span<const ServingModel> models,
                                            std::optional<std::string_view> requested,
                                            const std::optional<std::filesystem::path>& catalogue);

// The edits that bring a connected config.toml up to date: the gateway
// address the journal wrote, and the model the user picked inside Codex
// while it serves, else the preferred model, the written one or the
// catalogue's first. None when the written document has no gateway address
// or nothing serves.
std::optional<std::vector<ConfigEdit>> refresh_codex_edits(const boost::json::value& written,
                                                           const boost::json::value& current,
                                                           std::span<const ServingModel> models,
                                                           const std::optional<std::filesystem::path>& catalogue,
                                                           std::optional<std::string_view> preferred);

// The document's `model` when its `model_provider` is the gateway's.
std::optional<std::string> codex_model_in_doc(const boost::json::value& doc);

// What a disconnect says about the model Codex may still start on.
std::string codex_last_model_note(std::string_view model);

}  // namespace strell_core::connect
