/*
 * Finds the Codex command and its configuration file, and works out the edits that point Codex at
 * the gateway without writing them. A first connect goes through plan_codex_connect, which chooses
 * a model, collects warnings and builds the edits. A later refresh goes through
 * refresh_codex_edits, which takes the gateway address from the document written earlier and
 * settles the model again. Both end in codex_config_edits, so they share one list of keys. No
 * state is kept between calls.
 */
#include "core/connect/codex.hpp"

#include <sys/stat.h>

#include <system_error>

#include "core/connect/tool_executable.hpp"
#include "core/platform/app_identity.hpp"
#include "core/platform/env.hpp"
#include "core/platform/known_folders.hpp"
#include "core/platform/process.hpp"

namespace strell_core::connect {

namespace fs = std::filesystem;

namespace {

// Used in the warning's text only; the test itself compares with kCodexDefaultContext, so the two
// have to be changed together.
constexpr std::string_view kContextWarningFloor = "32K";

// Where the desktop app keeps its own copies of the command, one folder per
// version.
std::optional<fs::path> desktop_app_codex() {
    auto data = platform::local_data_dir();
    if (!data) return std::nullopt;
    std::error_code ec;
    fs::directory_iterator it(*data / "OpenAI" / "Codex" / "bin", ec);
    if (ec) return std::nullopt;
    std::optional<fs::path> newest;
    struct timespec newest_time {};
    // The error_code overloads keep a failed read from throwing; a listing that breaks off still
    // leaves the newest candidate found so far.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        fs::path candidate = it->path() / "codex";
        struct stat st {};
        // lstat doesn't follow links, so a link is judged by its own time. A version folder
        // without the command is skipped.
        if (::lstat(candidate.c_str(), &st) != 0) continue;
        // Seconds decide first, then nanoseconds: 100 s 5 ns beats 100 s 3 ns. On a full tie the
        // entry listed later wins, and directory order is unspecified.
        const bool later = !newest || st.st_mtim.tv_sec > newest_time.tv_sec ||
                           (st.st_mtim.tv_sec == newest_time.tv_sec && st.st_mtim.tv_nsec >= newest_time.tv_nsec);
        if (later) {
            newest = std::move(candidate);
            newest_time = st.st_mtim;
        }
    }
    if (!newest) return std::nullopt;
    std::error_code st_ec;
    // Only the newest candidate is tested. When it is a link or a folder the result is none, not
    // the next older copy.
    if (!fs::is_regular_file(fs::symlink_status(*newest, st_ec))) return std::nullopt;
    return newest;
}

bool same_file(const fs::path& a, const fs::path& b) {
    // Comparing the text first also settles equal paths that don't exist. equivalent then catches
    // two spellings of one file, and gives false on an error.
    if (a.lexically_normal() == b.lexically_normal()) return true;
    std::error_code ec;
    return fs::equivalent(a, b, ec);
}

const boost::json::value* member(const boost::json::value& doc, std::string_view key) {
    // Null stands both for a missing key and for a document that isn't an object. The pointer
    // refers into doc and lives no longer than it does.
    const auto* obj = doc.if_object();
    return obj ? obj->if_contains(key) : nullptr;
}

std::optional<std::string_view> string_member(const boost::json::value& doc, std::string_view key) {
    const auto* v = member(doc, key);
    if (!v || !v->is_string()) return std::nullopt;
    // The view borrows from doc, so a caller that keeps the text must copy it.
    return std::string_view(v->as_string());
}

bool names_gateway_provider(const boost::json::value& doc) {
    // An absent or non-string provider is nullopt, which compares unequal to the name.
    return string_member(doc, "model_provider") == kCodexProvider;
}

// Rounds to the nearest 1024, halves upward: 40000 gives 40512 / 1024, so "39K".
std::string thousands(std::uint64_t tokens) { return std::to_string((tokens + 512) / 1024) + "K"; }

// The keys form one path from the outer table inward, such as model_providers, then the provider,
// then name.
ConfigEdit edit(std::initializer_list<std::string_view> keys, boost::json::value value) {
    ConfigEdit e;
    for (std::string_view k : keys) e.keys.emplace_back(k);
    e.value = std::move(value);
    return e;
}

}  // namespace

std::optional<fs::path> codex_home_dir() {
    // A variable that is set but empty counts as unset and falls through to the profile folder.
    if (auto home = platform::env_var("CODEX_HOME"); home && !home->empty()) return fs::path(*home);
    auto profile = platform::profile_dir();
    if (!profile) return std::nullopt;
    return *profile / ".codex";
}

std::optional<fs::path> codex_config_path() {
    auto home = codex_home_dir();
    if (!home) return std::nullopt;
    return *home / "config.toml";
}

std::vector<fs::path> find_codex_executables() {
    std::vector<fs::path> found;
    // The command found by the general lookup comes first; the desktop app's copy follows only
    // when it is a different file.
    if (auto hit = find_tool_executable(kCodexExecutable)) found.push_back(std::move(*hit));
    if (auto app = desktop_app_codex()) {
        bool listed = false;
        for (const fs::path& f : found) listed = listed || same_file(f, *app);
        if (!listed) found.push_back(std::move(*app));
    }
    return found;
}

bool codex_is_installed() {
    if (!find_codex_executables().empty()) return true;
    auto home = codex_home_dir();
    if (!home) return false;
    std::error_code ec;
    // The configuration folder alone counts as installed, even when no command was found.
    return fs::is_directory(fs::symlink_status(*home, ec));
}

std::vector<ConfigEdit> codex_config_edits(std::string_view base_url, std::span<const ServingModel> models,
                                           std::string_view model, const std::optional<fs::path>& catalogue) {
    const ServingModel* served = serving_model_named(models, model);
    // A model that isn't in the list, or whose window is unknown, gets the default. Both arms are
    // widened to int64 so that the edit holds a signed 64-bit number either way.
    const std::int64_t context =
        served && served->context_window ? std::int64_t{*served->context_window} : std::int64_t{kCodexDefaultContext};
    std::vector<ConfigEdit> edits;
    // Ten is the count with a catalogue; without one the model_catalog_json edit is left out and
    // nine remain.
    edits.reserve(10);
    edits.push_back(edit({"model_provider"}, boost::json::string(kCodexProvider)));
    edits.push_back(edit({"model"}, boost::json::string(model)));
    edits.push_back(edit({"model_context_window"}, context));
    edits.push_back(edit({"model_reasoning_effort"}, nullptr));
    if (catalogue)
        edits.push_back(edit({"model_catalog_json"}, boost::json::string(platform::utf8_lossy(catalogue->native()))));
    edits.push_back(edit({"model_providers", kCodexProvider, "name"}, boost::json::string(platform::kProductName)));
    edits.push_back(edit({"model_providers", kCodexProvider, "base_url"}, boost::json::string(base_url)));
    edits.push_back(edit({"model_providers", kCodexProvider, "wire_api"}, "responses"));
    edits.push_back(edit({"model_providers", kCodexProvider, "stream_idle_timeout_ms"}, kCodexStreamIdleMs));
    edits.push_back(edit({"memories", "generate_memories"}, false));
    return edits;
}

Result<CodexConnectPlan> plan_codex_connect(std::string_view base_url, std::span<const ServingModel> models,
                                            std::optional<std::string_view> requested,
                                            const std::optional<fs::path>& catalogue) {
    auto chosen = choose_serving_model(models, requested);
    if (!chosen) return unexpected(std::move(chosen).error());
    CodexConnectPlan plan;
    plan.model = std::move(*chosen);
    if (const ServingModel* m = serving_model_named(models, plan.model)) {
        // Only a definite No warns; any other value passes without a message. Warnings never stop
        // the plan, and a model can collect both.
        if (m->calls_tools == CallsTools::No)
            plan.warnings.push_back(m->name +
                                    " can't call tools, which Codex needs to read files, edit them and run commands. "
                                    "Pick a model that can.");
        if (m->context_window && *m->context_window < kCodexDefaultContext)
            plan.warnings.push_back(m->name + " has " + thousands(*m->context_window) +
                                    " of context; Codex works best with " + std::string(kContextWarningFloor) +
                                    " or more. Raise it in the model's settings.");
    }
    plan.edits = codex_config_edits(base_url, models, plan.model, catalogue);
    return plan;
}

std::optional<std::vector<ConfigEdit>> refresh_codex_edits(const boost::json::value& written,
                                                           const boost::json::value& current,
                                                           std::span<const ServingModel> models,
                                                           const std::optional<fs::path>& catalogue,
                                                           std::optional<std::string_view> preferred) {
    const auto* providers = member(written, "model_providers");
    const auto* ours = providers ? member(*providers, kCodexProvider) : nullptr;
    const auto base_url = ours ? string_member(*ours, "base_url") : std::nullopt;
    // The address comes from what was written before, not from the current file. Without it there
    // is nothing to rebuild the edits from, so no refresh is offered.
    if (!base_url) return std::nullopt;

    // If A was written and the file now names B under the gateway provider, B is kept as long as
    // it serves. Once B stops serving, or the file names another provider, pick_model decides from
    // the preferred and the written model.
    std::optional<std::string> model;
    // A model picked inside Codex (which rewrites `model` itself) stays
    // while it serves.
    if (auto picked = codex_model_in_doc(current); picked && codex_model_in_doc(written) != picked &&
                                                   serving_model_named(models, *picked))
        model = std::move(picked);
    if (!model) {
        const auto written_model = names_gateway_provider(written) ? string_member(written, "model") : std::nullopt;
        model = pick_model(preferred, written_model, models);
    }
    if (!model) return std::nullopt;
    // The full list is built again even when the model stays the same, so a changed context window
    // reaches the file too.
    return codex_config_edits(*base_url, models, *model, catalogue);
}

std::optional<std::string> codex_model_in_doc(const boost::json::value& doc) {
    // A model set under another provider isn't one of the gateway's, so it is reported as none.
    if (!names_gateway_provider(doc)) return std::nullopt;
    auto model = string_member(doc, "model");
    if (!model) return std::nullopt;
    return std::string(*model);
}

std::string codex_last_model_note(std::string_view model) {
    const std::string m(model);
    return "A new Codex session may still start on " + m + ", the model Codex used last: pick yours with /model. " +
           "If /model lists only " + m + ", restart Codex's background server first: codex app-server daemon restart";
}

}  // namespace strell_core::connect
