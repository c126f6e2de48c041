/*
 * Turns the agent's status records into the short texts the console prints. A model's line joins
 * its subject to a state text, which tries the download, the installation and the engine in turn,
 * and for a model held by a running engine goes on to the port, the context and the load state.
 * Functions that compare times take a Now from the caller instead of reading the clock, so one
 * report can be worded from a single instant. No state is kept between calls.
 */
#include "app/status/wording.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>

#include "core/settings/paths.hpp"

namespace tarnwick::status {

namespace {

// Whole seconds of a span the agent measured, with nonsense (negative, NaN,
// beyond any clock) read as none or as the most there can be.
std::uint64_t whole_secs_of(double secs) {
    // Written as a negated comparison because NaN compares false with everything: it lands here
    // together with zero and the negatives.
    if (!(secs > 0)) return 0;
    // The bound is 2^64 - 2048, the largest double below 2^64. The next double up no longer fits
    // in 64 bits, and converting it would be undefined behaviour.
    if (secs >= 18446744073709549568.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(secs);
}

std::string one_decimal(double v, const char* unit) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f %s", v, unit);
    return buf;
}

bool held_by_running_engine(const st::StatusSnapshot& snapshot, const std::string& alias) {
    return std::any_of(snapshot.engines.begin(), snapshot.engines.end(), [&](const st::EngineHealth& e) {
        return e.running && std::find(e.models.begin(), e.models.end(), alias) != e.models.end();
    });
}

std::string progress_text(const st::ProgressView& p) {
    std::string text = p.stage + " " + std::to_string(p.pct) + "%";
    if (p.bytes_per_sec) text += ", " + format_size(*p.bytes_per_sec) + "/s";
    if (p.eta_secs) text += ", " + format_duration(*p.eta_secs) + " left";
    return text;
}

std::string serving_text(const st::ModelView& m, Now now) {
    // A set `inference` settles the text by itself: port, context, settings and load state are
    // then left out.
    if (m.inference) return *m.inference ? "running inference" : "loaded (inference off)";
    if (!m.port) return "serving";
    std::string text = "serving on " + std::to_string(*m.port);
    if (m.context) {
        // A context from any source other than these two is shown without saying who set it.
        text += ", context " + std::to_string(*m.context);
        if (m.context_source == "device") text += " (set here)";
        else if (m.context_source == "control") text += " (set by Control)";
    }
    if (m.settings) {
        if (m.settings->fit_more_context) text += ", 8-bit context";
        if (m.settings->keep_loaded) text += ", kept loaded";
    }
    if (auto load = describe_load_state(m, now)) text += ", " + *load;
    return text;
}

}  // namespace

std::uint64_t Now::whole_secs() const { return whole_secs_of(secs); }

Now Now::at(std::chrono::system_clock::time_point t) {
    // The cast to double keeps the fraction of a second, which load_percent uses and whole_secs
    // drops.
    const auto since = std::chrono::duration<double>(t.time_since_epoch()).count();
    if (since < 0) return Now{0, true};
    return Now{since, false};
}

std::string format_age(std::uint64_t secs) {
    if (secs < 60) return std::to_string(secs) + "s ago";
    if (secs < 3600) return std::to_string(secs / 60) + "m ago";
    if (secs < 86400) return std::to_string(secs / 3600) + "h ago";
    return std::to_string(secs / 86400) + "d ago";
}

std::string format_duration(std::uint64_t secs) {
    if (secs < 60) return std::to_string(secs) + " s";
    // Rounding up happens before the split into hours, so 3541 s becomes 60 minutes and reads "1 h
    // 0 min", never "60 min".
    const std::uint64_t mins = secs / 60 + (secs % 60 != 0 ? 1 : 0);
    if (mins < 60) return std::to_string(mins) + " min";
    return std::to_string(mins / 60) + " h " + std::to_string(mins % 60) + " min";
}

std::string format_size(std::uint64_t bytes) {
    // The unit is chosen on the exact byte count, before rounding: 999,999,999 bytes reads "1000.0
    // MB", one byte more "1.0 GB".
    if (bytes <= 999'999'999) return one_decimal(static_cast<double>(bytes) / 1e6, "MB");
    return one_decimal(static_cast<double>(bytes) / 1e9, "GB");
}

std::string gpu_summary(const std::vector<st::GpuView>& gpus) {
    if (gpus.empty()) return "CPU only";
    std::string text;
    for (const auto& g : gpus) {
        if (!text.empty()) text += "; ";
        text += g.name + " (" + g.device + "), " + format_size(g.free_bytes) + " free";
    }
    return text;
}

std::string shown_model_name(const st::ModelView& model) {
    if (model.display_name) return *model.display_name;
    if (model.alias) return *model.alias;
    return model.model_name;
}

std::string model_subject(const st::ModelView& model) {
    std::vector<std::string> extras;
    // The alias only beside a display name: otherwise it already is the name.
    if (model.display_name && model.alias) extras.push_back(*model.alias);
    if (model.size_bytes) extras.push_back(format_size(*model.size_bytes));
    std::string line = shown_model_name(model);
    // The first extra opens the bracket and later ones follow a comma, so an alias and a size give
    // " (qwen3, 4.9 GB" and the line below closes it. With no extras there are no brackets.
    for (std::size_t i = 0; i < extras.size(); ++i) line += (i == 0 ? " (" : ", ") + extras[i];
    if (!extras.empty()) line += ")";
    return line + " [" + model.pipeline_id + "]";
}

std::string model_state_text(const st::StatusSnapshot& snapshot, const st::ModelView& m, Now now) {
    // The order of these checks decides the text: progress hides everything else, so a model under
    // download isn't called "not installed", and the engine is looked at only for a model that is
    // installed and set to serve.
    if (m.progress) return progress_text(*m.progress);
    if (!m.installed) {
        if (!m.retry_at) return "not installed";
        const std::uint64_t at = *m.retry_at;
        // Comparing first keeps the unsigned subtraction from wrapping once the retry time has
        // passed; the wait is then 0. With a retry at 1000 and the clock at 900.5, the wait is 100
        // s, shown as "2 min".
        const std::uint64_t wait = now.before_epoch ? at : (at > now.whole_secs() ? at - now.whole_secs() : 0);
        return "download retries in " + format_duration(wait);
    }
    if (!m.serving) return "installed";
    if (m.state == st::LoadState::Starting) return "starting";
    // A model without an alias can't be matched to an engine, so it falls through to the failure
    // or the stopped engine.
    if (m.alias && held_by_running_engine(snapshot, *m.alias)) return serving_text(m, now);
    if (m.state == st::LoadState::Failed && m.load_error) return "not running: " + *m.load_error;
    return "not running (engine stopped)";
}

std::string describe_model_state(const st::StatusSnapshot& snapshot, const st::ModelView& model, Now now) {
    return model_subject(model) + ": " + model_state_text(snapshot, model, now);
}

std::optional<unsigned> load_percent(const st::ModelView& model, Now now) {
    if (model.state != st::LoadState::Loading) return std::nullopt;
    const double expected = model.load_expected_secs.value_or(0);
    // Rules out a missing, zero, negative or NaN estimate before it is used as the divisor below.
    if (!(expected > 0)) return std::nullopt;
    // The clock may have been set back since loading began; the elapsed time then counts as 0
    // instead of going negative. For 8 s elapsed of an expected 30 the result is 26, as the cast
    // drops the fraction.
    const double elapsed = model.state_since ? std::max(0.0, now.secs - *model.state_since) : 0.0;
    // Never 100 while it still loads: the estimate is only an estimate.
    return static_cast<unsigned>(std::clamp(elapsed / expected * 100.0, 0.0, 99.0));
}

std::optional<std::string> describe_load_state(const st::ModelView& model, Now now) {
    if (!model.state) return std::nullopt;
    switch (*model.state) {
        case st::LoadState::Starting: return "starting";
        case st::LoadState::Loading: {
            // Without a usable estimate there is no percentage, and the text gives the time spent
            // loading instead.
            if (auto pct = load_percent(model, now))
                return "loading into memory, about " + std::to_string(*pct) + "%";
            const double elapsed = model.state_since ? std::max(0.0, now.secs - *model.state_since) : 0.0;
            return "loading into memory, " + format_duration(whole_secs_of(elapsed)) + " so far";
        }
        case st::LoadState::Loaded:
            // Needs both counts: if either is missing, or all layers are on the GPU, the text is
            // plain "loaded".
            if (model.layers_on_gpu && model.layers && *model.layers_on_gpu < *model.layers)
                return "loaded, partly on the CPU (" + std::to_string(*model.layers_on_gpu) + " of " +
                       std::to_string(*model.layers) + " layers on the GPU)";
            return "loaded";
        case st::LoadState::Idle: return "loads on the next request";
        case st::LoadState::Failed:
            return model.load_error ? "failed to load: " + *model.load_error : std::string("failed to load");
    }
    // Reached only by a value outside the named states, which is worded like a missing one.
    return std::nullopt;
}

void print_health_block(const st::Health& health, const std::filesystem::path& root, std::ostream& out, Now now) {
    out << "  health: " << strell_core::json::name_of(health.verdict) << "\n";
    for (const auto& condition : health.conditions) out << "    " << condition << "\n";
    if (!health.recent.empty()) {
        out << "  recent:\n";
        // Takes the first entries in the order the record holds them; those past the limit are
        // dropped without a note.
        const std::size_t shown = std::min(health.recent.size(), kProblemsShown);
        for (std::size_t i = 0; i < shown; ++i) {
            const st::Problem& p = health.recent[i];
            // A problem stamped later than the clock reads gets age 0, "0s ago", since the
            // unsigned subtraction would wrap to a huge age.
            const std::uint64_t age =
                now.before_epoch || p.at > now.whole_secs() ? 0 : now.whole_secs() - p.at;
            char columns[64];
            // Only the two padded columns go through the fixed buffer. The message is streamed
            // after it, so its length isn't cut to the buffer's size.
            std::snprintf(columns, sizeof columns, "    %8s  %-7s  ", format_age(age).c_str(),
                          std::string(strell_core::json::name_of(p.severity)).c_str());
            out << columns << p.message;
            if (p.count > 1) out << " (x" << p.count << ")";
            out << "\n";
        }
    }
    if (health.verdict != st::Verdict::Healthy) out << "  logs: " << strell_core::paths::logs_dir(root).string() << "\n";
}

}  // namespace tarnwick::status
