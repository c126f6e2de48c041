#pragma once
// Claude Code's settings.json: the edits that point every new Claude Code
// session at the Claude gateway (the `env` variables and the `/model`
// picker), the same edits rebuilt when the served models change, the note
// for a model whose context is too small for Claude Code, and the
// disconnect's put-back, which also undoes a `/model` pick of a model the
// connection offered. Where Claude Code keeps its folder is here as well.
//
// Every write but the put-back's `model` reset goes through the change
// journal. The edit builders are pure; the rest is blocking file work.

#include <boost/json/value.hpp>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/connect/config_doc.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/listing.hpp"
#include "core/connect/serving_model.hpp"
#include "core/base/error.hpp"

namespace strell_core::connect {

// The bearer token the Claude apps send to the Claude gateway: a fixed
// placeholder, since the gateway listens on loopback only.
inline constexpr std::string_view kClaudeGatewayToken = "pelorn-sidecar";
inline constexpr std::string_view kClaudeSettingsFile = "settings.json";

// "http://127.0.0.1:{port}", the port from TARNWICK_CLAUDE_GATEWAY_PORT.
std::string claude_gateway_address();

// Claude Code's configuration folder below the home folder ("~/.claude");
// none without a home folder.
std::optional<std::filesystem::path> default_claude_config_dir();
// The folder in use: CLAUDE_CONFIG_DIR when set and not empty, else the
// default one.
std::optional<std::filesystem::path> claude_code_config_dir();
// settings.json in the folder in use.
std::optional<std::filesystem::path> claude_code_settings_path();
std::filesystem::path claude_settings_file_in(const std::filesystem::path& folder);

// The edits of settings.json, in this order: ANTHROPIC_BASE_URL and
// ANTHROPIC_AUTH_TOKEN; ANTHROPIC_DEFAULT_MODEL and the four tiers' models
// (haiku, sonnet, opus, fable) set to `chosen`; when a served model is named
// `chosen`, the tiers' _NAME (its label) and _DESCRIPTION ("On this device"
// or "Routed by policy"); the provider switches emptied (ANTHROPIC_API_KEY,
// ANTHROPIC_MODEL, CLAUDE_CODE_USE_BEDROCK/_VERTEX/_FOUNDRY); the context
// and output limits; telemetry, error reports and the auto-mode server off;
// then `modelPicker`. The picker holds, in catalogue order, the chosen
// model, the `current` one (the user's `/model` pick, passed only when it
// serves) and every model with 64K of context or more; the context limit is
// the smallest window among them (unknown counting as 32K), the output
// limit a quarter of it, at most 32768.
std::vector<ConfigEdit> claude_code_env_edits(std::string_view gateway, std::span<const ServingModel> models,
                                              std::string_view chosen, std::optional<std::string_view> current);

struct ClaudeCodeConnectPlan {
    std::string model;
    std::vector<ConfigEdit> edits;
    std::vector<std::string> notes;  // the chosen model's context notes
};

// The model choice (its error as it is), the chosen model's notes and its edits.
Result<ClaudeCodeConnectPlan> plan_claude_code_connect(std::string_view gateway, std::span<const ServingModel> models,
                                                       std::optional<std::string_view> requested,
                                                       std::optional<std::string_view> current);

// The edits that bring a connected settings.json up to date: none unless
// `written` (what the connection last wrote) holds env.ANTHROPIC_BASE_URL as
// text, whose address is kept, or when nothing serves. The model stays the
// preferred one, else the one written, else the catalogue's first, each
// while it serves; `current` (the file now, null when unreadable) gives the
// user's `/model` pick.
std::optional<std::vector<ConfigEdit>> refresh_claude_code_edits(const boost::json::value& written,
                                                                 const boost::json::value& current,
                                                                 std::span<const ServingModel> models,
                                                                 std::optional<std::string_view> preferred);

// Advice when the model's window (32K when unknown) is below 128K; none from 128K.
std::optional<std::string> claude_context_note(const ServingModel& model);

// The file as strict JSON; null when it can't be read or isn't JSON.
boost::json::value read_settings_json(const std::filesystem::path& path);

// The name is the written document's ANTHROPIC_DEFAULT_MODEL or one of its
// picker options' models.
bool names_offered_model(const boost::json::value& doc, std::string_view name);

// A document a Claude Code connection wrote: an object whose `env` object
// has ANTHROPIC_BASE_URL (any value). Other `claude` records are Claude
// Desktop's.
bool is_claude_code_doc(const boost::json::value& written_doc);

// put_config_back for the settings file, after which a top-level `model`
// naming a model the connection offered gets its value from before the
// first connect back (or goes, when it had none). The record is read first:
// a damaged one fails with its JSON error before anything is put back. The
// reset is written only while the file still holds what was just read, so
// a save by Claude Code in between fails with `config_changed` instead of
// being overwritten; the put-back itself stays done.
Result<PutBack> put_back_claude_code_settings(const ConnectRecordsLock& held, const std::filesystem::path& connect_dir,
                                              const std::filesystem::path& settings_path);

// Selectors over list_connect_records' listing, keeping its order.
std::vector<ListedRecord> claude_records(std::span<const ListedRecord> listing);
// The first intact Claude Code record.
std::optional<ListedRecord> find_claude_code_record(std::span<const ListedRecord> listing);
// The settings paths of the Claude Code records, as display_path shows them.
std::vector<std::string> claude_code_record_paths(std::span<const ListedRecord> records);

}  // namespace strell_core::connect
