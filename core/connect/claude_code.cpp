/*
 * Works out the settings that point Claude Code at the gateway, and takes them out again on a
 * disconnect. For a connect, plan_claude_code_connect picks the model and claude_code_env_edits
 * turns the served models into edits; refresh_claude_code_edits builds the same list anew from
 * settings written earlier. These only return edits and write no file.
 * put_back_claude_code_settings does write: under the connect lock it restores the file from its
 * journal record, then deals with a model picked while connected. The functions at the end pick
 * Claude Code's records out of a listing.
 */
#include "core/connect/claude_code.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>

#include "core/settings/facts.hpp"
#include "core/files/fsutil.hpp"
#include "core/json/node.hpp"
#include "core/platform/env.hpp"
#include "core/platform/known_folders.hpp"

namespace strell_core::connect {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kClaudeTool = "claude";
// This is 64K. claude_context_note spells the same limit as a literal 64 in its text, so the two
// must change together.
constexpr std::uint32_t kPickerMinWindow = 65536;
// Stands in for a window that isn't known, in the limits as well as in the note. It lies below
// kPickerMinWindow, so such a model is treated as a small one.
constexpr std::uint32_t kUnknownWindow = 32768;
constexpr std::uint32_t kOutputCap = 32768;
// This is 128K, which the second text of claude_context_note repeats as a literal 128.
constexpr std::uint32_t kNoNoteWindow = 131072;
constexpr std::array<std::string_view, 4> kTiers = {"HAIKU", "SONNET", "OPUS", "FABLE"};
// Written as empty strings and not left alone, so that a key, a model or a cloud provider already
// set in the settings' env doesn't stand beside the gateway's values.
constexpr std::array<std::string_view, 5> kEmptied = {"ANTHROPIC_API_KEY", "ANTHROPIC_MODEL",
                                                      "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX",
                                                      "CLAUDE_CODE_USE_FOUNDRY"};

std::string_view origin_text(const ServingModel& m) {
    // Anything but ThisDevice reads as routed, including an alternative added to the variant
    // later.
    return std::holds_alternative<served_from::ThisDevice>(m.served_from) ? "On this device" : "Routed by policy";
}

ConfigEdit env_edit(std::string_view name, std::string value) {
    // The path names one member inside env, so the edit is aimed at that variable and not at the
    // whole object.
    return ConfigEdit{{"env", std::string(name)}, boost::json::value(std::move(value))};
}

// Gives nullptr both for a missing key and for a value that isn't an object, so lookups can be
// chained over a file the user may have edited into another shape. The pointer is into `v` and
// lasts no longer than it.
const boost::json::value* settings_member(const boost::json::value& v, std::string_view key) {
    const auto* o = v.if_object();
    return o ? o->if_contains(key) : nullptr;
}

const boost::json::string* env_string(const boost::json::value& doc, std::string_view key) {
    const auto* env = settings_member(doc, "env");
    const auto* v = env ? settings_member(*env, key) : nullptr;
    return v ? v->if_string() : nullptr;
}

// Settings text as Claude Code reads it: plain JSON, past a byte-order mark.
boost::json::value parse_or_null(std::string_view text, const fs::path& settings) {
    return load_config_as_json(text, settings);
}

}  // namespace

std::string claude_gateway_address() {
    return fmt::format("http://127.0.0.1:{}",
                       facts::claude_gateway_port());
}

std::optional<fs::path> default_claude_config_dir() {
    auto home = platform::profile_dir();
    if (!home) return std::nullopt;
    return *home / ".claude";
}

std::optional<fs::path> claude_code_config_dir() {
    // A variable that is set but empty counts as not set. Taken as a path it would make the
    // settings file relative to the working directory.
    if (auto set = platform::env_var("CLAUDE_CONFIG_DIR"); set && !set->empty()) return fs::path(*set);
    return default_claude_config_dir();
}

std::optional<fs::path> claude_code_settings_path() {
    auto dir = claude_code_config_dir();
    if (!dir) return std::nullopt;
    return claude_settings_file_in(*dir);
}

fs::path claude_settings_file_in(const fs::path& folder) { return folder / kClaudeSettingsFile; }

// Builds the full list of edits from its arguments alone. The texts are copied into the edits, so
// the views passed in need not outlive the call.
std::vector<ConfigEdit> claude_code_env_edits(std::string_view gateway, std::span<const ServingModel> models,
                                              std::string_view chosen, std::optional<std::string_view> current) {
    std::vector<const ServingModel*> picker;
    for (const ServingModel* m : sort_models_for_catalog(models)) {
        // The chosen and the current model are listed whatever their window, so the picker doesn't
        // lose a model in use. Others need a known window of at least 65536: one with 40000, or
        // with none given, is left out.
        if (m->name == chosen || (current && m->name == *current) ||
            (m->context_window && *m->context_window >= kPickerMinWindow))
            picker.push_back(m);
    }
    // Used as it is when the picker is empty, which happens when neither name is among the models
    // and none has a large enough window.
    std::uint32_t limit = kUnknownWindow;
    if (!picker.empty()) {
        limit = UINT32_MAX;
        // One limit has to hold for every model in the picker, so the smallest window wins: 200000
        // and 65536 give 65536. A listed model without a known window brings it down to 32768.
        for (const ServingModel* m : picker) limit = std::min(limit, m->context_window.value_or(kUnknownWindow));
    }
    // A quarter of the context, up to the cap: 65536 gives 16384, while 200000 would give 50000
    // and is held to 32768.
    const std::uint32_t output = std::min(limit / 4, kOutputCap);
    // Null when the chosen name isn't among the models. The name and description edits are then
    // left out, but the model itself is still set.
    const ServingModel* entry = serving_model_named(models, chosen);

    std::vector<ConfigEdit> edits;
    // The most there can be: 3 for address, token and default model, 12 for the tiers, 5 emptied,
    // 5 limits and switches, and the picker. Without an entry it is 18.
    edits.reserve(26);
    edits.push_back(env_edit("ANTHROPIC_BASE_URL", std::string(gateway)));
    edits.push_back(env_edit("ANTHROPIC_AUTH_TOKEN", std::string(kClaudeGatewayToken)));
    edits.push_back(env_edit("ANTHROPIC_DEFAULT_MODEL", std::string(chosen)));
    // All tiers point at the one chosen model, so a request for any of them names a model the
    // gateway was given.
    for (auto tier : kTiers) edits.push_back(env_edit(fmt::format("ANTHROPIC_DEFAULT_{}_MODEL", tier), std::string(chosen)));
    if (entry) {
        const std::string label = model_via_label(*entry);
        for (auto tier : kTiers) edits.push_back(env_edit(fmt::format("ANTHROPIC_DEFAULT_{}_MODEL_NAME", tier), label));
        for (auto tier : kTiers)
            edits.push_back(env_edit(fmt::format("ANTHROPIC_DEFAULT_{}_MODEL_DESCRIPTION", tier),
                                     std::string(origin_text(*entry))));
    }
    for (auto name : kEmptied) edits.push_back(env_edit(name, ""));
    edits.push_back(env_edit("CLAUDE_CODE_MAX_CONTEXT_TOKENS", std::to_string(limit)));
    edits.push_back(env_edit("CLAUDE_CODE_MAX_OUTPUT_TOKENS", std::to_string(output)));
    edits.push_back(env_edit("DISABLE_TELEMETRY", "1"));
    edits.push_back(env_edit("DISABLE_ERROR_REPORTING", "1"));
    edits.push_back(env_edit("CLAUDE_CODE_AUTO_MODE_SERVER", "0"));

    boost::json::array options;
    for (const ServingModel* m : picker) {
        boost::json::object o;
        o["model"] = m->name;
        o["label"] = model_via_label(*m);
        o["description"] = origin_text(*m);
        options.push_back(std::move(o));
    }
    boost::json::object picker_object;
    picker_object["options"] = std::move(options);
    picker_object["replaceBuiltInOptions"] = true;
    // A single edit on the top-level key, so the picker is set as one value and not option by
    // option.
    edits.push_back(ConfigEdit{{"modelPicker"}, std::move(picker_object)});
    return edits;
}

Result<ClaudeCodeConnectPlan> plan_claude_code_connect(std::string_view gateway, std::span<const ServingModel> models,
                                                       std::optional<std::string_view> requested,
                                                       std::optional<std::string_view> current) {
    auto chosen = choose_serving_model(models, requested);
    if (!chosen) return unexpected(std::move(chosen).error());
    ClaudeCodeConnectPlan plan;
    // The note is about the chosen model only; small windows of other models in the picker are not
    // mentioned.
    for (const ServingModel& m : models)
        if (m.name == *chosen)
            if (auto note = claude_context_note(m)) plan.notes.push_back(std::move(*note));
    plan.edits = claude_code_env_edits(gateway, models, *chosen, current);
    // Moved last, because the note and the edits above still read the name.
    plan.model = std::move(*chosen);
    return plan;
}

// `written` is what a connect put in the file and `current` is what the file holds now. Returns
// nothing when `written` has no gateway address as a string or when no model can be picked, so the
// caller has no edits to apply.
std::optional<std::vector<ConfigEdit>> refresh_claude_code_edits(const boost::json::value& written,
                                                                 const boost::json::value& current,
                                                                 std::span<const ServingModel> models,
                                                                 std::optional<std::string_view> preferred) {
    const auto* address = env_string(written, "ANTHROPIC_BASE_URL");
    if (!address) return std::nullopt;
    std::optional<std::string_view> written_default;
    if (const auto* d = env_string(written, "ANTHROPIC_DEFAULT_MODEL")) written_default = std::string_view(*d);
    // The default written earlier is offered as well as the preferred model, so the choice can
    // stay the same across refreshes.
    const auto chosen = pick_model(preferred, written_default, models);
    if (!chosen) return std::nullopt;
    std::optional<std::string_view> picked;
    // A model picked in the file itself counts only while it is still served. It is then passed as
    // the current one, which keeps it in the picker even with a small window.
    if (const auto* m = settings_member(current, "model"); m && m->is_string() && serving_model_named(models, m->get_string()))
        picked = std::string_view(m->get_string());
    // The address is carried over from the written settings, not worked out again.
    return claude_code_env_edits(std::string_view(*address), models, *chosen, picked);
}

std::optional<std::string> claude_context_note(const ServingModel& model) {
    const std::uint64_t n = model.context_window.value_or(kUnknownWindow);
    if (n >= kNoNoteWindow) return std::nullopt;
    // Adding 512 rounds to the nearest K: 100000 gives 98K and an unknown window 32K. From 131072
    // up there is no note at all.
    const std::string head = fmt::format("{} has {}K of context", model.name, (n + 512) / 1024);
    if (n < kPickerMinWindow)
        return fmt::format("{}; Claude Code needs {}K or more. Raise it in the model's settings.", head, 64);
    return fmt::format(
        "{}; Claude Code works best with {}K or more: a long session compacts sooner, and an open one at once when it "
        "switches to this model. Raise it in the model's settings if it fits.",
        head, 128);
}

// A file that is missing and one that can't be read both give null, so a caller that has to tell
// them apart can't use this.
boost::json::value read_settings_json(const fs::path& path) {
    auto text = fsutil::read_file_if_present(path);
    if (!text || !*text) return nullptr;
    return parse_or_null(**text, path);
}

// Tells whether a model name could have come from the settings a connect wrote, either as the
// default or as a picker option. A malformed option is passed over and the search goes on.
bool names_offered_model(const boost::json::value& doc, std::string_view name) {
    if (!doc.is_object()) return false;
    if (const auto* d = env_string(doc, "ANTHROPIC_DEFAULT_MODEL"); d && *d == name) return true;
    const auto* picker = settings_member(doc, "modelPicker");
    const auto* options = picker ? settings_member(*picker, "options") : nullptr;
    if (!options || !options->is_array()) return false;
    for (const auto& option : options->get_array()) {
        const auto* m = settings_member(option, "model");
        if (m && m->is_string() && m->get_string() == name) return true;
    }
    return false;
}

bool is_claude_code_doc(const boost::json::value& written_doc) {
    const auto* env = settings_member(written_doc, "env");
    // Only the key has to be there, whatever its value, while refresh_claude_code_edits also needs
    // it to be a string.
    return env && env->is_object() && env->get_object().contains("ANTHROPIC_BASE_URL");
}

Result<PutBack> put_back_claude_code_settings(const ConnectRecordsLock& held, const fs::path& connect_dir,
                                              const fs::path& settings_path) {
    // The record is read before put_config_back runs, as it can't be counted on afterwards. A
    // record that can't be read or parsed stops the disconnect while the settings are still
    // untouched.
    const fs::path record_path = record_file_path(connect_dir, kClaudeTool, settings_path);
    auto record_text = fsutil::read_file_if_present(record_path);
    if (!record_text)
        return unexpected(fsutil::read_failure(platform::display_path(record_path), record_text.error()));
    std::optional<Record> record;
    if (*record_text) {
        auto read = read_record(**record_text);
        if (!read) return unexpected(CoreError::json(read.error()));
        record = std::move(*read);
    }

    auto outcome = put_config_back(held, connect_dir, kClaudeTool, settings_path);
    // Without a record nothing shows which models were offered, so the `model` key is left alone.
    if (!outcome || !record) return outcome;

    // Read again because put_config_back may just have rewritten or removed the file. If it is
    // gone, doesn't load or isn't plain JSON, the first step's outcome stands.
    auto now = fsutil::read_file_if_present(settings_path);
    if (!now) return unexpected(fsutil::read_failure(platform::display_path(settings_path), now.error()));
    if (!*now) return outcome;
    auto doc = load_config_doc(**now, settings_path);
    if (!doc || doc->kind() != ConfigKind::Json) return outcome;
    const boost::json::value view = config_doc_to_json(*doc);
    const auto* picked = settings_member(view, "model");
    // `model` isn't among the edits of a connect, so it was set some other way. It is undone only
    // if it names a model the connect offered; any other name is the user's own and stays.
    if (!picked || !picked->is_string() || !names_offered_model(parse_or_null(record->written, settings_path), picked->get_string()))
        return outcome;

    // Null when the record has no original text. The lookup below then finds no earlier model, and
    // the key is removed instead of set back.
    const boost::json::value before = record->original ? parse_or_null(*record->original, settings_path) : boost::json::value();
    static const std::vector<std::string> kModelKey = {"model"};
    if (const auto* earlier = settings_member(before, "model")) {
        if (auto r = set_config_key_path(*doc, kModelKey, *earlier); !r) return unexpected(std::move(r).error());
    } else if (auto r = remove_config_key_path(*doc, kModelKey); !r) {
        return unexpected(std::move(r).error());
    }
    // Written only if the file still holds the text read above, so an edit made in between isn't
    // overwritten. An error from here comes after the main settings were already put back.
    if (auto r = replace_config_if_unchanged(settings_path, config_doc_text(*doc), fsutil::Expectation::holds(**now)); !r)
        return unexpected(std::move(r).error());
    return outcome;
}

// Goes by the tool id alone, so records whose written text isn't Claude Code's env settings are
// included. The order of the listing is kept.
std::vector<ListedRecord> claude_records(std::span<const ListedRecord> listing) {
    std::vector<ListedRecord> out;
    for (const ListedRecord& r : listing)
        if (r.record.tool == kClaudeTool) out.push_back(r);
    return out;
}

std::optional<ListedRecord> find_claude_code_record(std::span<const ListedRecord> listing) {
    // The first match in listing order wins. A record whose keys are no longer intact is passed
    // over here, though claude_code_record_paths still names its file.
    for (const ListedRecord& r : listing)
        if (r.record.tool == kClaudeTool && is_claude_code_doc(r.written_doc) && r.keys_intact) return r;
    return std::nullopt;
}

std::vector<std::string> claude_code_record_paths(std::span<const ListedRecord> records) {
    std::vector<std::string> out;
    for (const ListedRecord& r : records)
        if (is_claude_code_doc(r.written_doc)) out.push_back(platform::display_path(r.record.path));
    return out;
}

}  // namespace strell_core::connect
