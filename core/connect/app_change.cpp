/*
 * Keeps the steps of connection changes in one queue for the process, and reads and writes them as
 * JSON. A step is built from an operation and the clock, added under its folder, and leaves the
 * queue when that folder's steps are taken. Waiting changes carry their operation, so comparing
 * their list before and after an edit shows which operations need a cancelled step. The queue's
 * mutex is held only inside add and take, while tagging waiting changes holds the lock of their
 * own list.
 */
#include "core/connect/app_change.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <span>

#include "core/connect/pending.hpp"

namespace strell_core::connect {

void AppChangeQueue::add(const std::filesystem::path& folder, AppChange change) {
    std::lock_guard lock(mutex_);
    entries_.emplace_back(folder, std::move(change));
    std::size_t in_folder = 0;
    for (const auto& e : entries_)
        if (e.first == folder) ++in_folder;
    if (in_folder <= kAppChangesKeptPerFolder) return;
    // One add can put the folder only one over its limit, so dropping its first entry, the oldest,
    // is enough: the 1001st pushes out the first. Entries of other folders stand in between and
    // stay.
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first == folder) {
            entries_.erase(it);
            return;
        }
    }
}

std::vector<AppChange> AppChangeQueue::take(const std::filesystem::path& folder) {
    std::lock_guard lock(mutex_);
    std::vector<AppChange> taken;
    std::deque<std::pair<std::filesystem::path, AppChange>> kept;
    for (auto& e : entries_) {
        if (e.first == folder) taken.push_back(std::move(e.second));
        else kept.push_back(std::move(e));
    }
    // By now every element of entries_ has been moved from, so the kept ones must replace it
    // before the mutex is released.
    entries_ = std::move(kept);
    return taken;
}

AppChangeQueue& process_app_change_queue() {
    // Made on the first call, and only once even when several threads make that call together.
    static AppChangeQueue queue;
    return queue;
}

void queue_app_change(const std::filesystem::path& connect_dir, AppChange change) {
    process_app_change_queue().add(connect_dir, std::move(change));
}

std::vector<AppChange> take_app_changes(const std::filesystem::path& connect_dir) {
    return process_app_change_queue().take(connect_dir);
}

AppChange new_app_change(const state::Operation& operation, std::string_view tool, AppChangeStep step,
                         const runtime::Clock& clock) {
    // The sign is tested before the cast, since a negative count would become a huge unsigned one:
    // -5 gives 0.
    const std::int64_t seconds = clock.unix_seconds();
    return AppChange{operation.id,  std::string(tool), std::move(step), seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0,
                     operation.from, operation.action};
}

void queue_cancelled_changes(const std::filesystem::path& connect_dir, std::span<const state::Pending> before,
                             std::span<const state::Pending> after) {
    // Holds views, not copies, so the records of `after` must stay unchanged while it is used.
    std::set<std::string_view> still;
    for (const state::Pending& p : after)
        if (p.operation) still.insert(p.operation->id);
    std::set<std::string_view> reported;
    for (const state::Pending& p : before) {
        if (!p.operation || still.contains(p.operation->id)) continue;
        // Entries can share an operation, and the insert fails from the second on: three dropped
        // entries of one operation give one record.
        if (!reported.insert(p.operation->id).second) continue;
        queue_app_change(connect_dir, new_app_change(*p.operation, p.tool, StepResolved{ChangeOutcome::Cancelled, {}}));
    }
}

namespace {

// A connect or disconnect of the tool that wasn't there before the change.
bool is_new_change_of(const state::Pending& p, std::string_view tool, std::span<const std::string> before_ids) {
    // A waiting update is never counted as new, whatever its id.
    if (p.tool != tool || std::holds_alternative<state::PendingUpdate>(p.change)) return false;
    return std::find(before_ids.begin(), before_ids.end(), p.id) == before_ids.end();
}

// One flag for each thread, so that a change running on one doesn't silence the reports of
// another.
thread_local bool t_app_change_running = false;

}  // namespace

Result<bool> tag_new_waiting_changes(const std::filesystem::path& connect_dir, std::string_view tool,
                                     std::span<const std::string> before_ids, const state::Operation& operation) {
    // A first look without the lock only decides whether there is anything
    // to mark.
    const auto is_new = [&](const state::Pending& p) { return is_new_change_of(p, tool, before_ids); };
    const std::vector<state::Pending> seen = load_pending_changes(connect_dir);
    if (std::none_of(seen.begin(), seen.end(), is_new)) return false;

    auto lock = lock_pending(connect_dir);
    if (!lock) return unexpected(std::move(lock).error());
    // Read again, because the list may have changed between the first look and the lock; only this
    // reading is edited. `old` stays as read for the comparison after the save.
    const std::vector<state::Pending> old = load_pending_changes(connect_dir);
    std::vector<state::Pending> list = old;
    bool marked = false;
    for (state::Pending& p : list) {
        if (!is_new(p)) continue;
        p.operation = operation;
        marked = true;
    }
    // Saved before anything is queued, so that a failed save reports no cancellation.
    if (auto saved = save_pending_changes(connect_dir, list); !saved) return unexpected(std::move(saved).error());
    // A re-marked entry may have been the last of an earlier operation.
    if (!app_change_running()) queue_cancelled_changes(connect_dir, old, list);
    // Can still be false, when the entries seen at first were gone by the second reading.
    return marked;
}

bool app_change_running() { return t_app_change_running; }
// Holds until the same thread sets it again, so a runner must clear it on every way out, or later
// re-marking on that thread queues no cancelled steps.
void set_app_change_running(bool running) { t_app_change_running = running; }

}  // namespace strell_core::connect

namespace strell_core::json {

using connect::AppChange;
using connect::StepRequested;
using connect::StepResolved;

namespace {

// In the order of AppChangeStep's alternatives: the writer picks the name by the variant's index,
// and the reader takes index 0 as requested.
constexpr std::array<std::string_view, 2> kStepNames{"requested", "resolved"};

// Reads the value with the codec of the field's own type. A failure is caught by reference and
// given its place, and the bare throw passes on that same changed object.
template <class F>
void read_member(F& field, const Member& m, const detail::Src& parent) {
    try {
        field = Codec<F>::read(detail::Src{m.value, parent.located});
    } catch (detail::ReadFail& f) {
        detail::place_after(f, parent, m.value);
        throw;
    }
}

std::size_t step_index(const detail::Src& s) {
    if (s.node.kind == Node::Kind::String) return detail::kind_index(s, kStepNames);
    // A number is taken as the variant's index: 0 is requested, 1 is resolved, and 2 or more is
    // refused.
    if (s.node.kind == Node::Kind::UInt) {
        if (s.node.uint < kStepNames.size()) return static_cast<std::size_t>(s.node.uint);
        detail::invalid_value(s, "variant index 0 <= i < 2");
    }
    detail::invalid_type(s, "variant identifier");
}

// The step, from the members the record set aside. These carry no place of
// their own: a failure takes the place of the enclosing list, if any.
connect::AppChangeStep read_step(const std::vector<const Member*>& rest) {
    // All members are looked through first, so the tag may stand after the fields that depend on
    // it, and a second tag is noticed.
    const Member* tag = nullptr;
    for (const Member* m : rest) {
        if (m->key != "step") continue;
        if (tag) detail::fail("duplicate field `step`");
        tag = m;
    }
    if (!tag) detail::fail("missing field `step`");
    // A requested step ends here, so an outcome or error_category beside it is ignored.
    if (step_index(detail::Src{tag->value, false}) == 0) return StepRequested{};

    StepResolved resolved;
    bool has_outcome = false, has_category = false;
    const detail::Src unplaced{tag->value, false};
    for (const Member* m : rest) {
        if (m->key == "outcome") {
            if (has_outcome) detail::fail("duplicate field `outcome`");
            has_outcome = true;
            read_member(resolved.outcome, *m, unplaced);
        } else if (m->key == "error_category") {
            if (has_category) detail::fail("duplicate field `error_category`");
            has_category = true;
            read_member(resolved.error_category, *m, unplaced);
        }
    }
    // The outcome must be there, or its default, applied, would pass for a result that was never
    // given. A missing error_category just stays empty.
    if (!has_outcome) detail::fail("missing field `outcome`");
    return resolved;
}

}  // namespace

AppChange Codec<AppChange>::read(const detail::Src& s) {
    if (s.node.kind != Node::Kind::Object) detail::invalid_type(s, "struct AppChange");
    AppChange out;
    std::array<bool, 5> seen{};
    // A name's index here is also its place in `seen` and its case in the switch below, so the
    // three must change together.
    constexpr std::array<std::string_view, 5> names{"at", "change_id", "app", "action", "initiated_from"};
    std::vector<const Member*> rest;
    for (const Member& m : s.node.members) {
        std::size_t i = 0;
        while (i < names.size() && names[i] != m.key) ++i;
        if (i == names.size()) {
            // Unknown names land here too and cause no failure, as read_step looks only for its
            // own three.
            rest.push_back(&m);
            continue;
        }
        if (seen[i]) detail::fail_at("duplicate field `" + m.key + "`", s, m.key_end_ws);
        seen[i] = true;
        switch (i) {
            case 0: read_member(out.at, m, s); break;
            case 1: read_member(out.change_id, m, s); break;
            case 2: read_member(out.app, m, s); break;
            case 3: read_member(out.action, m, s); break;
            case 4: read_member(out.initiated_from, m, s); break;
        }
    }
    // Checked before the step is read, so a record without `at` and `step` fails on `at`.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (!seen[i]) detail::fail_at("missing field `" + std::string(names[i]) + "`", s, s.node.end);
    out.step = read_step(rest);
    return out;
}

void Codec<AppChange>::write(Writer& w, const AppChange& v) {
    w.begin_object();
    w.key("at");
    w.number(v.at);
    w.key("change_id");
    w.string(v.change_id);
    w.key("app");
    w.string(v.app);
    w.key("action");
    Codec<connect::ChangeAction>::write(w, v.action);
    w.key("initiated_from");
    Codec<connect::ChangeOrigin>::write(w, v.initiated_from);
    w.key("step");
    w.string(kStepNames[v.step.index()]);
    // Null for a requested step, whose object then ends with the tag.
    if (const auto* resolved = std::get_if<StepResolved>(&v.step)) {
        w.key("outcome");
        w.string(name_of(resolved->outcome));
        w.key("error_category");
        Codec<std::optional<std::string>>::write(w, resolved->error_category);
    }
    w.end_object();
}

}  // namespace strell_core::json
