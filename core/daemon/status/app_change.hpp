#pragma once
// One step of a change to a coding app's connection (connect, disconnect,
// change of model): recorded when the change is requested and again when it
// is resolved, queued by the process that made it and sent to the agent in
// the pipe's AppChanges request, where each becomes an analytics event.
//
// JSON: at, change_id, app, action, initiated_from, step, and for a resolved
// step outcome and error_category (null when none), all in one object.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/daemon/status/debug.hpp"
#include "core/json/record.hpp"
#include "core/state/records.hpp"

namespace strell_core::daemon::status {

using AppAction = state::OperationAction;   // connect, disconnect, change_model
using InitiatedFrom = state::OperationFrom; // desktop, cli

enum class ChangeOutcome : std::uint8_t { Applied, Failed, Cancelled };

struct StepRequested {
    friend bool operator==(const StepRequested&, const StepRequested&) = default;
};
struct StepResolved {
    ChangeOutcome outcome = ChangeOutcome::Applied;
    std::optional<std::string> error_category;  // a connect failure code
    friend bool operator==(const StepResolved&, const StepResolved&) = default;
};
using AppChangeStep = std::variant<StepRequested, StepResolved>;

struct AppChange {
    std::string change_id;
    std::string app;  // tool id
    AppChangeStep step;
    std::uint64_t at = 0;  // whole seconds since 1970
    InitiatedFrom initiated_from = InitiatedFrom::Desktop;
    AppAction action = AppAction::Connect;
    friend bool operator==(const AppChange&, const AppChange&) = default;
};

inline constexpr std::size_t kAppChangesKeptPerFolder = 1000;

// The records waiting to be sent, per connect-state folder, in the order
// they were added. A folder keeps at most kAppChangesKeptPerFolder: adding
// one more drops that folder's oldest. Thread-safe.
class AppChangeQueue {
public:
    void add(const std::filesystem::path& folder, AppChange change);
    // Every record of the folder, oldest first, taken out of the queue.
    std::vector<AppChange> take(const std::filesystem::path& folder);

private:
    std::mutex mutex_;
    std::deque<std::pair<std::filesystem::path, AppChange>> entries_;
};

// The process's one queue.
AppChangeQueue& process_app_change_queue();

}  // namespace strell_core::daemon::status

namespace strell_core::json {

template <>
struct Names<daemon::status::ChangeOutcome> {
    static constexpr std::string_view name = "ChangeOutcome";
    static constexpr std::array<std::string_view, 3> names{"applied", "failed", "cancelled"};
};

// Only the object form; the step's tag and fields stand among the record's
// own members.
template <>
struct Codec<daemon::status::AppChange> {
    static daemon::status::AppChange read(const detail::Src& s);
    static void write(Writer& w, const daemon::status::AppChange& v);
};

}  // namespace strell_core::json
