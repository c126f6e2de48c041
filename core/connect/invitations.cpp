/*
 * Decides whether an app may be shown the connect offer and keeps the per-app record behind that
 * decision. Each changing call goes through change_invitation, which loads the whole store, hands
 * one record to a callback and saves the result, all under one mutex. take_invitation applies the
 * rule and counts the showing in that same pass, so two threads can't both take the same offer.
 * The pending lookups at the end only filter a loaded list.
 */
#include "core/connect/invitations.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <string>

#include "core/connect/list_file.hpp"
#include "core/connect/pending.hpp"

namespace strell_core::connect {

namespace fs = std::filesystem;

namespace {

using Invitations = std::map<std::string, Invitation>;

constexpr ListAside kInvitationsAside{kInvitationsDamagedFile,
                                      "the record of connection offers can't be read; it's kept as invitations.damaged"};

// Held from load to save, so one thread's change can't overwrite another's. It isn't recursive: a
// `change` callback must not call read_invitation or another changing operation.
std::mutex& store_lock() {
    static std::mutex m;
    return m;
}

fs::path store_path(const fs::path& connect_dir) { return connect_dir / kInvitationsFile; }

// Stops at the maximum: wrapping to 0 would bring refusals back under the limit and switch offers
// on again.
std::uint32_t count_up(std::uint32_t n) { return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1; }

// The store as the file holds it; empty when missing or unreadable. With
// `set_aside`, an unreadable file is moved out of the way of the next write.
Invitations load_invitations(const fs::path& connect_dir, bool set_aside) {
    const fs::path file = store_path(connect_dir);
    auto text = read_list_text(file);
    if (!text) return {};
    auto store = json::read_text<Invitations>(*text);
    if (store) return std::move(*store);
    // Must come before the caller saves, or the new store would replace the damaged text. Plain
    // reads pass false and leave the file in place.
    if (set_aside) set_list_aside(file, kInvitationsAside, store.error().text());
    return {};
}

Result<void> save_invitations(const fs::path& file, const Invitations& store) {
    return write_list_text(file, json::write_pretty(store));
}

// One changing operation: the app's record (the default when it has none)
// changed by `change`, dropped when it ends up the default, and the whole
// store written back whatever happened.
template <class Change>
Result<void> change_invitation(const fs::path& connect_dir, std::string_view app, Change change) {
    std::lock_guard guard(store_lock());
    Invitations store = load_invitations(connect_dir, true);
    const std::string key(app);
    Invitation record = store.count(key) ? store[key] : Invitation{};
    change(record);
    // Clearing "Don't ask again" for an app with no record therefore adds no entry; erasing an
    // absent key does nothing.
    if (record == Invitation{})
        store.erase(key);
    else
        store.insert_or_assign(key, record);
    return save_invitations(store_path(connect_dir), store);
}

}  // namespace

bool invitations_off(const Invitation& invitation) {
    return invitation.suppressed || invitation.refusals >= kInvitationRefusalLimit;
}

Invitation read_invitation(const fs::path& connect_dir, std::string_view app) {
    std::lock_guard guard(store_lock());
    const Invitations store = load_invitations(connect_dir, false);
    auto it = store.find(std::string(app));
    return it == store.end() ? Invitation{} : it->second;
}

Result<bool> take_invitation(const fs::path& connect_dir, std::string_view app, std::uint64_t now) {
    bool offered = false;
    auto saved = change_invitation(connect_dir, app, [&](Invitation& r) {
        if (invitations_off(r)) return;
        if (r.last_shown) {
            const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
            // The sum is capped so it can't wrap to a small time. Last shown at 1000 gives 605800:
            // a call at 605799 is turned down, one at 605800 offers.
            const std::uint64_t next = *r.last_shown > max - kInvitationInterval ? max : *r.last_shown + kInvitationInterval;
            if (now < next) return;
        }
        offered = true;
        r.shown = count_up(r.shown);
        r.last_shown = now;
    });
    if (!saved) return unexpected(std::move(saved).error());
    return offered;
}

Result<void> note_refusal(const fs::path& connect_dir, std::string_view app) {
    return change_invitation(connect_dir, app, [](Invitation& r) { r.refusals = count_up(r.refusals); });
}

Result<void> set_dont_ask(const fs::path& connect_dir, std::string_view app, bool value) {
    // Refusals stay as they are, so passing false doesn't bring back offers for an app already
    // refused twice; forget_invitation does.
    return change_invitation(connect_dir, app, [value](Invitation& r) { r.suppressed = value; });
}

Result<void> forget_invitation(const fs::path& connect_dir, std::string_view app) {
    return change_invitation(connect_dir, app, [](Invitation& r) { r = Invitation{}; });
}

std::vector<state::Pending> pending_changes_for_app(const fs::path& connect_dir, std::string_view app) {
    std::vector<state::Pending> out;
    for (auto& p : load_pending_changes(connect_dir))
        if (p.tool == app) out.push_back(std::move(p));
    return out;
}

bool has_waiting_connect(const fs::path& connect_dir, std::string_view app) {
    const auto changes = pending_changes_for_app(connect_dir, app);
    return std::any_of(changes.begin(), changes.end(), [](const state::Pending& p) {
        return std::holds_alternative<state::PendingConnect>(p.change);
    });
}

}  // namespace strell_core::connect
