#pragma once
// One step of a person's change to a coding app's connection (connect,
// disconnect, change of model): recorded when the change is requested and
// again when it is resolved, queued in the process that made it and taken
// from there by the agent's analytics (in the agent) or sent to the agent in
// the pipe's AppChanges request (by the command line), where each becomes an
// analytics event. A change that leaves a waiting change behind resolves
// later, maybe in another process: its waiting change carries its Operation.
//
// JSON: at, change_id, app, action, initiated_from, step, and for a resolved
// step outcome and error_category (null when none), all in one object.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/json/record.hpp"
#include "core/runtime/clock.hpp"
#include "core/state/records.hpp"

namespace strell_core::connect {

using ChangeAction = state::OperationAction;  // connect, disconnect, change_model
using ChangeOrigin = state::OperationFrom;    // desktop, cli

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
    ChangeOrigin initiated_from = ChangeOrigin::Desktop;
    ChangeAction action = ChangeAction::Connect;
    friend bool operator==(const AppChange&, const AppChange&) = default;
};

inline constexpr std::size_t kAppChangesKeptPerFolder = 1000;

// The records waiting to be taken, per connect state folder (paths compared
// component by component, letter case counting), in the order they were
// added. A folder keeps at most kAppChangesKeptPerFolder: adding one more
// drops that folder's oldest. Thread-safe; no I/O under its mutex.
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

void queue_app_change(const std::filesystem::path& connect_dir, AppChange change);
std::vector<AppChange> take_app_changes(const std::filesystem::path& connect_dir);

// A record of `operation` for `tool`, stamped with the clock's whole seconds
// (0 before 1970).
AppChange new_app_change(const state::Operation& operation, std::string_view tool, AppChangeStep step,
                         const runtime::Clock& clock = runtime::real_clock());

// Queues one "cancelled" record for each operation that the list before an
// edit of pending.json carries and the list after no longer does (under any
// tool), with the tool of its first entry before.
void queue_cancelled_changes(const std::filesystem::path& connect_dir, std::span<const state::Pending> before,
                             std::span<const state::Pending> after);

// Gives `operation` to the tool's waiting connects and disconnects whose ids
// aren't in `before_ids` (the entries the change made), under pending.lock;
// true when it gave it to any. When the tool has none it answers false
// without locking or writing. Errors: pending.lock's, or the save's.
Result<bool> tag_new_waiting_changes(const std::filesystem::path& connect_dir, std::string_view tool,
                                     std::span<const std::string> before_ids, const state::Operation& operation);

// The calling thread runs an app change: operations that drop waiting
// changes leave reporting them to the runner.
bool app_change_running();
void set_app_change_running(bool running);

}  // namespace strell_core::connect

namespace strell_core::json {

template <>
struct Names<connect::ChangeOutcome> {
    static constexpr std::string_view name = "ChangeOutcome";
    static constexpr std::array<std::string_view, 3> names{"applied", "failed", "cancelled"};
};

// Only the object form; the step's tag and fields stand among the record's
// own members.
template <>
struct Codec<connect::AppChange> {
    static connect::AppChange read(const detail::Src& s);
    static void write(Writer& w, const connect::AppChange& v);
};

}  // namespace strell_core::json
