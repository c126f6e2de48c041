#pragma once
// `pending.json`: the changes of coding tools that wait until the tool's app
// has closed (Claude Desktop takes a new model only once it is quit), with
// `pending.lock`, which serialises every read, change and save of the list
// between the threads of this process and between processes.
//
// The list is a JSON array, pretty, without a final line feed; the file is
// gone while nothing waits. A list that can't be read is moved aside as
// `pending.json.damaged` (one warning) rather than overwritten by the next
// save: the waiting disconnects in it are the only note of which tools'
// files are still to be put back.
//
// Lock order: connect.lock, then pending.lock. pending.lock is a plain
// flock, not re-entrant: an operation that holds it calls none that takes
// it. Reading takes no lock; every save replaces the file whole.
//
// Operations that drop entries report each operation that loses its last
// entry as cancelled (queue_cancelled_changes), unless the thread is inside
// an app change run (app_change_running), whose runner compares the list
// before and after the whole change itself.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/json/record.hpp"
#include "core/runtime/clock.hpp"
#include "core/state/records.hpp"

namespace strell_core::connect {

inline constexpr std::string_view kPendingFile = "pending.json";
inline constexpr std::string_view kPendingLockFile = "pending.lock";
inline constexpr std::string_view kPendingDamagedFile = "pending.json.damaged";
// A waiting change's operation is given up after this long (its entry stays).
inline constexpr std::uint64_t kWaitingOperationLifetimeSeconds = 604800;

// An exclusive hold on pending.lock; released when destroyed.
class PendingLock {
public:
    PendingLock(PendingLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    PendingLock& operator=(PendingLock&&) = delete;
    PendingLock(const PendingLock&) = delete;
    ~PendingLock();

private:
    friend Result<PendingLock> lock_pending(const std::filesystem::path& connect_dir);
    explicit PendingLock(int fd) : fd_(fd) {}
    int fd_;
};

// Creates the folder when missing, opens (creating, never truncating)
// pending.lock and waits, without a time limit, for its exclusive lock.
Result<PendingLock> lock_pending(const std::filesystem::path& connect_dir);

// The list in stored order; empty for a missing, unreadable or unparsable
// file. An unparsable one is first renamed to pending.json.damaged
// (replacing an older one) with a warning; when that rename fails it stays,
// silently, and keeps reading as empty.
std::vector<state::Pending> load_pending_changes(const std::filesystem::path& connect_dir);

// Writes the list (an empty one removes the file). Takes no lock: callers
// that read, change and save hold lock_pending around the whole sequence. A
// `dir` that isn't valid UTF-8 fails with a JSON error.
Result<void> save_pending_changes(const std::filesystem::path& connect_dir, std::span<const state::Pending> list);

// Replaces every waiting change of `tool` (exact id) with `entries`, saving
// the list even when nothing changed.
Result<void> pending_changes_locked(const std::filesystem::path& connect_dir, std::string_view tool,
                                    std::vector<state::Pending> entries);

// Removes every waiting change of `tool`; true when there was one. Without
// pending.json it answers false at once and creates nothing.
Result<bool> cancel_waiting_change(const std::filesystem::path& connect_dir, std::string_view tool);

// Adds the change at the end, in place of every waiting change of the same
// tool, part and settings folder (a change without a folder matches any).
Result<void> save_waiting_change(const std::filesystem::path& connect_dir, state::Pending change);

// Adds the change at the end unless a waiting change of the same tool and
// part (and folder, when both name one) waits already, whatever its kind:
// that one is kept and nothing is saved. True when the change was added.
Result<bool> queue_waiting_change_once(const std::filesystem::path& connect_dir, state::Pending change);

// Removes the waiting changes that save_waiting_change would replace with a
// change of this tool, part and folder, saving the list even when none
// went; true when one did. Without pending.json it answers false at once and
// creates nothing.
Result<bool> cancel_matching_waiting_changes(const std::filesystem::path& connect_dir, std::string_view tool,
                                             const std::optional<std::string>& part,
                                             const std::optional<std::filesystem::path>& settings_dir);

// Removes the entries with these ids; with no ids it touches nothing.
Result<void> remove_waiting_changes(const std::filesystem::path& connect_dir, std::span<const std::string> ids);

// Under connect.lock then pending.lock: takes the operation off every entry
// whose operation has an entry recorded at or before `now` - 7 days (the
// entries keep waiting), and reports each such operation once, in list
// order, as cancelled with "timed_out".
Result<void> expire_waiting_operations(const std::filesystem::path& connect_dir, std::uint64_t now);

// A new waiting change of `tool` made at the clock's time: id
// "{nanoseconds since 1970}-{process id}", `since` in seconds (0 before
// 1970), no part, folder or operation.
state::Pending new_waiting_change(std::string_view tool, state::PendingChange change,
                                  const runtime::Clock& clock = runtime::real_clock());

}  // namespace strell_core::connect

namespace strell_core::json {

template <>
struct Record<state::Pending> {
    using T = state::Pending;
    static constexpr std::string_view name = "Pending";
    static constexpr auto members =
        std::make_tuple(def("id", &T::id), req("tool", &T::tool), opt("part", &T::part).omit_none(),
                        req("change", &T::change), req("since", &T::since), opt("dir", &T::dir).omit_none(),
                        opt("operation", &T::operation).omit_none());
};

}  // namespace strell_core::json
