/*
 * Folds watcher events into the main loop's picture of the engine and tells the loop what, if
 * anything, to do about each one. The event is visited in place, so a handler may move strings out
 * of it, and a handler that returns an empty WatchAction has only changed the state. A separate
 * text check recognises engine errors that mean the port was taken.
 */
#include "core/daemon/engine_watch.hpp"

#include <array>
#include <utility>

namespace strell_core::daemon {

namespace {

template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

EngineWatchState new_engine_watch_state() { return {}; }

WatchAction apply_watch_event(EngineWatchState& state, WatchEvent event) {
    return std::visit(
        Overload{
            [&](watch::ReportedNames& e) -> WatchAction {
                std::unordered_set<std::string> names;
                names.reserve(e.names.size());
                for (auto& n : e.names) names.insert(std::move(n));
                state.reported = std::move(names);
                return {};
            },
            [&](watch::LoadState& e) -> WatchAction {
                state.load_states.insert_or_assign(std::move(e.model), e.code);
                return {};
            },
            [&](watch::LoadFailed& e) -> WatchAction {
                // The model is marked before the duplicate test below, and a later success does
                // not unmark it here.
                state.errored.insert(e.model);
                auto it = state.load_errors.find(e.model);
                // Only the last text per model is kept: errors A, A, B, A give three actions, for
                // the first A, for B and for the final A.
                if (it != state.load_errors.end() && it->second == e.error) return {};
                state.load_errors.insert_or_assign(e.model, e.error);
                return watch::ModelLoadFailed{std::move(e.model), std::move(e.error)};
            },
            [&](watch::Offload& e) -> WatchAction {
                state.offload.insert_or_assign(e.model, LayerPlacement{e.on_gpu, e.total});
                // With 20 of 33 layers on the GPU this returns PartlyOnCpu; 33 of 33, or 0 of 0,
                // returns nothing.
                if (e.on_gpu < e.total) return watch::PartlyOnCpu{std::move(e.model), e.on_gpu, e.total};
                return {};
            },
            [&](watch::RestartEngine& e) -> WatchAction { return watch::RestartEngineNamed{std::move(e.engine)}; },
            [&](watch::ClearReported&) -> WatchAction {
                state.reported.clear();
                return {};
            },
        },
        event);
}

bool bind_error_text(std::string_view error) {
    std::string lower(error);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // The signs must stay in lower case, because they are searched for in the lowered copy.
    static constexpr std::array<std::string_view, 3> kSigns{
        "another program was using port", "couldn't bind http server socket", "address already in use"};
    for (auto sign : kSigns) {
        if (lower.find(sign) != std::string::npos) return true;
    }
    return false;
}

}  // namespace strell_core::daemon
