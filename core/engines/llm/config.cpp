/*
 * Turns the served models, their ports, planned contexts and local settings into the JSON text
 * that llama-swap starts from. build_swap_config() sorts the models by pipeline id, checks each
 * one, composes its command line into a map keyed by alias, and only then writes JSON, so a
 * refusal leaves no partial text. Names go between double quotes without escaping, so
 * refuse_characters() has to run before quoted() is used. Sorted models and ordered maps keep the
 * text the same when pipelines with distinct ids arrive in another order, which a comparison of
 * two texts depends on.
 */
#include "core/engines/llm/config.hpp"

#include <algorithm>
#include <atomic>
#include <optional>

#include "core/engines/gguf.hpp"
#include "core/json/write.hpp"
#include "core/log/log.hpp"
#include "core/settings/paths.hpp"
#include "core/platform/executable.hpp"

namespace strell_core::engines::llm {

namespace fs = std::filesystem;

namespace {

constexpr const char* kConfigTarget = "strell_core::engines::llm::config";

// Lasts for the whole process, so the note about GPU layers is logged once and not at every
// rebuild of the configuration.
std::atomic<bool> gpu_layers_noted{false};

// Code points 0-31, '"', '\' and 127-159 can't stand inside a quoted
// argument that llama-swap splits into llama-server's command line.
bool has_unquotable(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Where char is signed, a byte from 0x80 up would be negative and pass for a control
        // character; the cast keeps UTF-8 text allowed.
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == '"' || c == '\\' || c == 0x7F) return true;
        // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < s.size()) {
            // U+0085 is C2 85 and is refused, while the pound sign, C2 A3, passes.
            const auto next = static_cast<unsigned char>(s[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

// The text in double quotes, its quotes, backslashes and control characters
// escaped, so that the message shows what the name really holds.
std::string quoted_for_message(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        unsigned code = 0;
        if (c < 0x20 || c == 0x7F) {
            code = c;
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            // The second byte is the code point itself for C2 80 to C2 9F; stepping over it here
            // keeps it from being copied into the message again.
            code = static_cast<unsigned char>(s[++i]);
        } else {
            out += static_cast<char>(c);
            continue;
        }
        out += "\\u{";
        if (code >= 16) out += hex[code >> 4];
        out += hex[code & 15];
        out += '}';
    }
    out += '"';
    return out;
}

// Adds the quotes and escapes nothing; the caller must have refused a path that holds a quote or a
// control character.
std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

struct SwapModelEntry {
    std::string cmd;
    std::uint16_t port = 0;
    std::uint64_t ttl = kIdleUnloadSecs;
};

// The port in "proxy" must be the one given to llama-server with --port, and swap_config_models()
// reads it back from this field. llama-server takes its API key from LLAMA_API_KEY, which keeps
// the key off the command line.
void write_entry(json::Writer& w, const SwapModelEntry& e) {
    w.begin_object();
    w.key("cmd");
    w.string(e.cmd);
    w.key("proxy");
    w.string("http://127.0.0.1:" + std::to_string(e.port));
    w.key("ttl");
    w.number(e.ttl);
    w.key("concurrencyLimit");
    w.number(kConcurrencyLimit);
    w.key("env");
    w.begin_array();
    w.string("LLAMA_API_KEY=" + std::string(kEngineKeyReference));
    w.end_array();
    w.end_object();
}

// Points into `in.settings`, so it is good only as long as the inputs are; null when the model has
// no local settings.
const state::ModelSettings* settings_of(const SwapConfigInputs& in, const std::string& pipeline_id) {
    auto it = in.settings.find(pipeline_id);
    return it == in.settings.end() ? nullptr : &it->second;
}

}  // namespace

std::optional<std::string> refuse_characters(std::string_view what, std::string_view value, bool plain) {
    if (plain && !has_unquotable(value)) return std::nullopt;
    return "the " + std::string(what) + " " + quoted_for_message(value) + " has characters Strell can't pass to the engine";
}

// The alias is checked first, so its message is the one given when both names are refused.
std::optional<std::string> model_refusal(const state::LanguageModel& model) {
    if (auto refused = refuse_characters("serving alias", state::serving_alias(state::Pipeline(model)))) return refused;
    return refuse_characters("model file", model.model_name, state::is_safe_model_name(model.model_name));
}

fs::path llama_server_program(const fs::path& data_root) {
    return paths::engines_dir(data_root, "llm") / "llama" / ("llama-server" + std::string(platform::kExeSuffix));
}

Expected<std::string, std::string> build_swap_config(const SwapConfigInputs& in) {
    // These point into `in.pipelines`, which must not change while the text is built.
    std::vector<const state::LanguageModel*> models_in_order;
    for (const auto& p : in.pipelines)
        if (const auto* lm = std::get_if<state::LanguageModel>(&p)) models_in_order.push_back(lm);
    std::stable_sort(models_in_order.begin(), models_in_order.end(),
                     [](const auto* a, const auto* b) { return a->pipeline_id < b->pipeline_id; });

    const fs::path program = llama_server_program(in.data_root);
    const fs::path models_dir = paths::models_dir(in.data_root);
    std::map<std::string, SwapModelEntry> models;

    for (const state::LanguageModel* lm : models_in_order) {
        const std::string alias = state::serving_alias(state::Pipeline(*lm));
        const auto port = in.ports.find(alias);
        if (port == in.ports.end()) return unexpected("no port chosen for model " + alias);
        // Comes before any quoting below: one refused name fails the whole text, so callers filter
        // with model_refusal() beforehand.
        if (auto refused = model_refusal(*lm)) return unexpected(std::move(*refused));
        if (auto refused = refuse_characters("data folder", in.data_root.string()))
            return unexpected(std::move(*refused));

        const state::ModelSettings* settings = settings_of(in, lm->pipeline_id);
        const bool fit_more = settings && settings->fit_more_context;
        const auto planned = in.context_plan.find(lm->pipeline_id);
        const fs::path model = models_dir / lm->model_name;

        if (gguf::has_hf_config(model)) {
            LOG_WARN(kConfigTarget, "an MLX model serves only on Apple silicon Macs; left out", {"model", alias});
            continue;
        }

        std::string cmd = quoted(program);
        cmd += " --model " + quoted(model) + " --alias \"" + alias + "\" --port " + std::to_string(port->second);
        // The projector is a separate file beside the model; without one the model is served with
        // no --mmproj.
        if (const fs::path projector = gguf::projector_path(model); gguf::is_regular_file_target(projector))
            cmd += " --mmproj " + quoted(projector);
        cmd += " --n-gpu-layers auto";
        // A model missing from the plan gets no --ctx-size, which leaves the size to llama-server.
        if (planned != in.context_plan.end()) cmd += " --ctx-size " + std::to_string(planned->second);
        // llama.cpp needs flash attention for a quantized value cache, so the three flags go
        // together.
        if (fit_more) cmd += " --flash-attn on --cache-type-k q8_0 --cache-type-v q8_0";
        cmd += " --log-prefix --log-timestamps --log-verbosity 4 --log-file " +
               quoted(paths::llama_server_log_path(in.data_root, alias));

        // exchange() returns the old value, so only the first model with a layer count logs the
        // note.
        if (lm->engine.n_gpu_layers && !gpu_layers_noted.exchange(true))
            LOG_INFO(kConfigTarget, "Control's GPU layer count is not used; llama.cpp fits the layers around the context");

        // Aliases are the keys of "models", and emplace() would silently drop the second model of
        // the same name.
        if (models.count(alias) != 0) return unexpected("duplicate serving alias '" + alias + "'");
        // A ttl of 0 tells llama-swap not to unload the model when idle; other models go after
        // kIdleUnloadSecs.
        models.emplace(alias, SwapModelEntry{std::move(cmd), port->second,
                                             settings && settings->keep_loaded ? 0 : kIdleUnloadSecs});
    }

    std::vector<std::string> resident;
    for (const auto& [alias, entry] : models)
        if (in.non_resident.count(alias) == 0) resident.push_back(alias);
    // The matrix is all or nothing. Three resident models with a capacity of 3 get one; with a
    // capacity of 2 they get none, and llama-swap swaps between them.
    const bool matrix = resident.size() >= 2 && in.resident_capacity >= resident.size();

    // Without a matrix llama-swap holds one model at a time, so a second preload would push out
    // the first.
    const std::size_t preload_max = matrix ? std::max<std::uint32_t>(in.resident_capacity, 1) : 1;
    std::vector<std::string> preload;
    for (const state::LanguageModel* lm : models_in_order) {
        if (preload.size() >= preload_max) break;
        const state::ModelSettings* settings = settings_of(in, lm->pipeline_id);
        if (!settings || !settings->keep_loaded) continue;
        std::string alias = state::serving_alias(state::Pipeline(*lm));
        if (in.non_resident.count(alias) == 0) preload.push_back(std::move(alias));
    }

    json::Writer w(true);
    w.begin_object();
    w.key("apiKeys");
    w.begin_array();
    w.string(kEngineKeyReference);
    w.end_array();
    w.key("healthCheckTimeout");
    w.number(kHealthCheckTimeoutSecs);
    w.key("logToStdout");
    w.string("both");
    w.key("models");
    w.begin_object();
    for (const auto& [alias, entry] : models) {
        w.key(alias);
        write_entry(w, entry);
    }
    w.end_object();
    if (matrix) {
        std::map<std::string, std::string> vars;  // ordered as text: m10 before m2
        std::string sets;
        // Three resident models give m0, m1 and m2 in alias order and the set "m0 & m1 & m2",
        // meaning all of them may run together.
        for (std::size_t i = 0; i < resident.size(); ++i) {
            const std::string name = "m" + std::to_string(i);
            vars.emplace(name, resident[i]);
            if (i > 0) sets += " & ";
            sets += name;
        }
        w.key("matrix");
        w.begin_object();
        w.key("vars");
        w.begin_object();
        for (const auto& [name, alias] : vars) {
            w.key(name);
            w.string(alias);
        }
        w.end_object();
        w.key("sets");
        w.begin_object();
        w.key("resident");
        w.string(sets);
        w.end_object();
        w.end_object();
    }
    w.key("performance");
    w.begin_object();
    w.key("disabled");
    w.boolean(true);
    w.end_object();
    if (!preload.empty()) {
        w.key("hooks");
        w.begin_object();
        w.key("on_startup");
        w.begin_object();
        w.key("preload");
        w.begin_array();
        for (const auto& alias : preload) w.string(alias);
        w.end_array();
        w.end_object();
        w.end_object();
    }
    w.end_object();
    return w.take();
}

}  // namespace strell_core::engines::llm
