/*
 * Edits the list of waiting changes under pending.lock: load it whole, build the new list in
 * memory, save it, then compare old and new to report operations left without an entry. Edits
 * other than pending_changes_locked and expire_waiting_operations go through drop_and_save, which
 * relies on its caller for the lock. pending_changes_locked takes the lock itself and follows the
 * same steps. expire_waiting_operations keeps every entry, strips operations from some and queues
 * its reports directly, with connect.lock taken before pending.lock.
 */
#include "core/connect/pending.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <set>

#include "core/connect/app_change.hpp"
#include "core/connect/connect_lock.hpp"
#include "core/connect/list_file.hpp"
#include "core/base/text.hpp"

namespace strell_core::connect {

namespace fs = std::filesystem;

namespace {

// Reads errno when called, so it has to run before any other call that may change errno, such as
// the close in lock_pending.
CoreError errno_error() { return CoreError::io({errno, std::system_category()}); }

// Removes the entries `drop` picks, appends `added` when given, saves the
// list (also when it is as it was) and reports the operations that lost
// their last entry. Whether any entry went. The caller holds pending.lock.
template <class Drop>
Result<bool> drop_and_save(const fs::path& dir, Drop drop, std::optional<state::Pending> added = std::nullopt) {
    // The old list is kept untouched to the end, because the report compares it with the saved
    // one.
    const std::vector<state::Pending> old = load_pending_changes(dir);
    std::vector<state::Pending> list;
    for (const state::Pending& p : old)
        if (!drop(p)) list.push_back(p);
    // Worked out before `added` goes in: replacing one of three entries leaves two here, so this
    // is true although three are saved.
    const bool dropped = list.size() < old.size();
    if (added) list.push_back(std::move(*added));
    // The save comes before the report, so a failed save cancels no operation.
    if (auto saved = save_pending_changes(dir, list); !saved) return unexpected(std::move(saved).error());
    if (!app_change_running()) queue_cancelled_changes(dir, old, list);
    return dropped;
}

// The same tool and part, and the same settings folder unless either side
// names none.
bool same_waiting_part(const state::Pending& p, std::string_view tool, const std::optional<std::string>& part,
                       const std::optional<fs::path>& dir) {
    // A missing part matches only a missing part, unlike the folder below.
    if (p.tool != tool || p.part != part) return false;
    // Entries for "/a" and "/b" can wait side by side, as they don't match each other; a change
    // without a folder matches both and so replaces both.
    return !p.dir || !dir || fs::path(*p.dir) == *dir;
}

// Looks without pending.lock, since lock_pending would create the folder and the lock file.
// Callers that go on read the list afresh under the lock. Any error of the lookup counts as no
// file.
bool pending_file_exists(const fs::path& dir) {
    std::error_code ec;
    (void)fs::status(dir / kPendingFile, ec);
    return !ec;
}

}  // namespace

// Closing the descriptor releases the flock. A moved-from lock holds -1 and closes nothing, so the
// hold ends once, with its last owner.
PendingLock::~PendingLock() {
    if (fd_ >= 0) ::close(fd_);
}

Result<PendingLock> lock_pending(const fs::path& connect_dir) {
    std::error_code ec;
    fs::create_directories(connect_dir, ec);
    if (ec) return unexpected(CoreError::io(ec));
    const fs::path file = connect_dir / kPendingLockFile;
    // Each call opens the file anew, so the flock also keeps threads of one process apart, and a
    // second call by a thread that holds the lock would wait forever. O_CLOEXEC keeps the
    // descriptor out of programs this process starts, which could otherwise prolong the hold;
    // O_NOFOLLOW makes the open fail on a symbolic link.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return unexpected(errno_error());
    // A signal can end the wait with EINTR, which isn't a failure, so the wait starts again.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        auto e = errno_error();
        ::close(fd);
        return unexpected(std::move(e));
    }
    return PendingLock(fd);
}

std::vector<state::Pending> load_pending_changes(const fs::path& connect_dir) {
    // Overwriting a list that can't be read would lose the waiting
    // disconnects in it, and with them the only note of which tools' files
    // are still to be put back.
    static constexpr ListAside kAside{
        kPendingDamagedFile, "the list of app changes waiting for their apps to close can't be read; it's kept"};
    return load_list_file<state::Pending>(connect_dir / kPendingFile, &kAside);
}

Result<void> save_pending_changes(const fs::path& connect_dir, std::span<const state::Pending> list) {
    // Checked ahead of the write, so one bad folder path fails the save with the file unchanged.
    for (const state::Pending& p : list)
        if (p.dir && !text::is_valid_utf8(*p.dir)) return unexpected(CoreError::json(std::string(kListPathNotText)));
    return save_list_file(connect_dir / kPendingFile, list);
}

Result<void> pending_changes_locked(const fs::path& connect_dir, std::string_view tool,
                                    std::vector<state::Pending> entries) {
    auto lock = lock_pending(connect_dir);
    if (!lock) return unexpected(std::move(lock).error());
    const std::vector<state::Pending> old = load_pending_changes(connect_dir);
    std::vector<state::Pending> list;
    // Other tools' entries keep their order, and the new ones follow at the end.
    for (const state::Pending& p : old)
        if (p.tool != tool) list.push_back(p);
    std::move(entries.begin(), entries.end(), std::back_inserter(list));
    if (auto saved = save_pending_changes(connect_dir, list); !saved) return unexpected(std::move(saved).error());
    // An operation that `entries` carries on still has an entry in the new list, so it isn't
    // reported as cancelled.
    if (!app_change_running()) queue_cancelled_changes(connect_dir, old, list);
    return {};
}

Result<bool> cancel_waiting_change(const fs::path& connect_dir, std::string_view tool) {
    if (!pending_file_exists(connect_dir)) return false;
    auto lock = lock_pending(connect_dir);
    if (!lock) return unexpected(std::move(lock).error());
    return drop_and_save(connect_dir, [&](const state::Pending& p) { return p.tool == tool; });
}

Result<void> save_waiting_change(const fs::path& connect_dir, state::Pending change) {
    auto lock = lock_pending(connect_dir);
    if (!lock) return unexpected(std::move(lock).error());
    // The fields to match are copied first: `change` is moved away before the predicate runs,
    // which would otherwise compare moved-from strings.
    const std::optional<fs::path> dir = change.dir ? std::optional<fs::path>(*change.dir) : std::nullopt;
    const std::string tool = change.tool;
    const std::optional<std::string> part = change.part;
    auto saved = drop_and_save(
        connect_dir, [&](const state::Pending& p) { return same_waiting_part(p, tool, part, dir); },
        std::move(change));
    if (!saved) return unexpected(std::move(saved).error());
    return {};
}

Result<bool> queue_waiting_change_once(const fs::path& connect_dir, state::Pending change) {
    auto lock = lock_pending(connect_dir);
    if (!lock) return unexpected(std::move(lock).error());
    const std::optional<fs::path> dir = change.dir ? std::optional<fs::path>(*change.dir) : std::nullopt;
    const std::vector<state::Pending> old = load_pending_changes(connect_dir);
    if (std::any_of(old.begin(), old.end(),
                    [&](const state::Pending& p) { return same_waiting_part(p, change.tool, change.part, dir); }))
        return false;
    // The predicate drops nothing, which makes this a plain append. The list is loaded a second
    // time, but the lock held since before the check keeps other lock holders from changing it in
    // between.
    auto saved = drop_and_save(connect_dir, [](const state::Pending&) { return false; }, std::move(change));
    if (!saved) return unexpected(std::move(saved).error());
    return true;
}

Result<bool> cancel_matching_waiting_changes(const fs::path& connect_dir, std::string_view tool,
                                             const std::optional<std::string>& part,
                                             const std::optional<fs::path>& settings_dir) {
    if (!pending_file_exists(connect_dir)) return false;
    auto lock = lock_pending(connect_dir);
    if (!lock) return unexpected(std::move(lock).error());
    return drop_and_save(connect_dir,
                         [&](const state::Pending& p) { return same_waiting_part(p, tool, part, settings_dir); });
}

Result<void> remove_waiting_changes(const fs::path& connect_dir, std::span<const std::string> ids) {
    if (ids.empty()) return {};
    auto lock = lock_pending(connect_dir);
    if (!lock) return unexpected(std::move(lock).error());
    // Ids that match no entry are passed over, and the list is saved all the same.
    auto dropped = drop_and_save(connect_dir, [&](const state::Pending& p) {
        return std::find(ids.begin(), ids.end(), p.id) != ids.end();
    });
    if (!dropped) return unexpected(std::move(dropped).error());
    return {};
}

Result<void> expire_waiting_operations(const fs::path& connect_dir, std::uint64_t now) {
    if (!pending_file_exists(connect_dir)) return {};
    // With `now` at 1000000 the cut-off is 395200: an entry from 395200 expires, one from 395201
    // doesn't. The test keeps the unsigned subtraction from wrapping round for a small `now`.
    const std::uint64_t cut_off =
        now >= kWaitingOperationLifetimeSeconds ? now - kWaitingOperationLifetimeSeconds : 0;
    // Declared in lock order, so pending.lock goes first and connect.lock last.
    auto records_lock = ConnectRecordsLock::take(connect_dir);
    if (!records_lock) return unexpected(std::move(records_lock).error());
    auto lock = lock_pending(connect_dir);
    if (!lock) return unexpected(std::move(lock).error());

    std::vector<state::Pending> list = load_pending_changes(connect_dir);
    std::vector<std::pair<state::Operation, std::string>> picked;  // the operation and its first entry's tool
    std::set<std::string> picked_ids;
    for (const state::Pending& p : list) {
        if (p.since > cut_off || !p.operation) continue;
        // insert gives true only for an id not seen before, so an operation with several old
        // entries is picked once, with the tool of the first old one. The operation is copied
        // because the loop below resets it in the list.
        if (picked_ids.insert(p.operation->id).second) picked.emplace_back(*p.operation, p.tool);
    }
    if (picked.empty()) return {};
    // A second pass is needed as entries share operations: with a cut-off of 500, an operation on
    // entries from 100 and 900 is picked through the first and has to leave both.
    for (state::Pending& p : list)
        if (p.operation && picked_ids.contains(p.operation->id)) p.operation.reset();
    // Saved before anything is queued: if this fails the operations stay in the list and a later
    // call can pick them again.
    if (auto saved = save_pending_changes(connect_dir, list); !saved) return unexpected(std::move(saved).error());

    for (const auto& [operation, tool] : picked) {
        AppChange change = new_app_change(operation, tool, StepResolved{ChangeOutcome::Cancelled, "timed_out"});
        // Dated with the caller's `now`, the same time the cut-off came from.
        change.at = now;
        queue_app_change(connect_dir, std::move(change));
    }
    return {};
}

state::Pending new_waiting_change(std::string_view tool, state::PendingChange change, const runtime::Clock& clock) {
    using namespace std::chrono;
    const auto since_1970 = clock.system_now().time_since_epoch();
    const auto ns = duration_cast<nanoseconds>(since_1970).count();
    const auto secs = duration_cast<seconds>(since_1970).count();
    state::Pending p;
    // At 1.5 seconds after 1970, process 42 gives the id "1500000000-42" and a `since` of 1. A
    // clock set before 1970 counts as 0 in both.
    p.id = std::to_string(ns > 0 ? ns : 0) + "-" + std::to_string(::getpid());
    p.tool = std::string(tool);
    p.change = std::move(change);
    p.since = secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
    return p;
}

}  // namespace strell_core::connect
