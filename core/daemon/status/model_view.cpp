/*
 * Converts load states to and from their status text and JSON, and rounds a download's speed and
 * remaining time for display. The conversions share one name table in which a name's position is
 * the enum's value, so both must keep the same order. Reading JSON accepts two forms, while
 * writing gives the plain name.
 */
#include "core/daemon/status/model_view.hpp"

#include <cmath>
#include <limits>
#include <span>

namespace strell_core::daemon::status {

std::string_view load_state_text(LoadState state) { return json::name_of(state); }

std::optional<LoadState> load_state_from_text(std::string_view text) {
    const auto& names = json::Names<LoadState>::names;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == text) return static_cast<LoadState>(i);
    return std::nullopt;
}

ProgressView progress_view(std::uint8_t pct, double bytes_per_sec, std::uint64_t bytes_left) {
    ProgressView view{std::string(kDownloadingStage), pct, std::nullopt, std::nullopt};
    // Negated so that a NaN rate also leaves here, with just the stage and percentage set.
    if (!(bytes_per_sec >= 1.0)) return view;
    view.bytes_per_sec = static_cast<std::uint64_t>(std::round(bytes_per_sec / kRateShownStep) * kRateShownStep);
    if (bytes_left > 0) {
        // Divides by the measured rate, not the rounded one shown: 1,000,000 bytes at 300,000 per
        // second take 3.3 seconds, which rounds up to one step, so 5.
        const double steps = std::ceil(static_cast<double>(bytes_left) / bytes_per_sec / static_cast<double>(kEtaShownStep));
        const double eta = steps * static_cast<double>(kEtaShownStep);
        // A rate of a few bytes per second against a file of exabytes would overflow.
        view.eta_secs = eta < 18446744073709551616.0 ? static_cast<std::uint64_t>(eta)
                                                     : std::numeric_limits<std::uint64_t>::max();
    }
    return view;
}

}  // namespace strell_core::daemon::status

namespace strell_core::json {

using daemon::status::LoadState;

LoadState Codec<LoadState>::read(const detail::Src& s) {
    std::span<const std::string_view> names(Names<LoadState>::names);
    if (s.node.kind == Node::Kind::String) return static_cast<LoadState>(detail::kind_index(s, names));
    if (s.node.kind == Node::Kind::Object && s.node.members.size() == 1) {
        const Member& m = s.node.members[0];
        // The key becomes a string node so that it goes through the same lookup as the plain form;
        // an unknown name fails there, before the value is checked.
        Node key;
        key.kind = Node::Kind::String;
        key.string = m.key;
        key.end = key.end_ws = m.key_end_ws;
        const auto index = detail::kind_index(detail::Src{key, s.located}, names);
        if (!m.value.is_null()) {
            try {
                detail::invalid_type(detail::Src{m.value, s.located}, "unit variant");
            } catch (detail::ReadFail& f) {
                detail::place_after(f, s, m.value);
                throw;
            }
        }
        return static_cast<LoadState>(index);
    }
    // Relies on invalid_type throwing, as no return follows.
    detail::invalid_type(s, "enum LoadState");
}

void Codec<LoadState>::write(Writer& w, LoadState v) { w.string(name_of(v)); }

}  // namespace strell_core::json
