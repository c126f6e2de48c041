/*
 * Keeps each destination's recent failures in one map and answers from it whether that destination
 * may be tried. A caller asks breaker_allow before an attempt and reports afterwards through
 * breaker_record_failure, breaker_mark_trouble or breaker_reset; a key without an entry counts as
 * closed. Several functions first read holds_entries_ without the lock and return early when the
 * map is empty. For that to work, each insertion or removal must be followed by note_entries while
 * the mutex is still held.
 */
#include "core/serve/breaker.hpp"

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <limits>

#include "core/json/write.hpp"

namespace strell_core::serve {

std::string_view failure_class_name(FailureClass c) {
    switch (c) {
        case FailureClass::Auth: return "auth";
        case FailureClass::ModelNotFound: return "model_not_found";
        case FailureClass::Outage: return "outage";
        case FailureClass::PeerOffline: return "peer_offline";
        case FailureClass::PeerModelNotOffered: return "peer_model_not_offered";
    }
    // Reached only by a value outside the enumerators; with no default case, a compiler can warn
    // when a new one isn't handled.
    return "outage";
}

Breaker::Breaker(std::chrono::steady_clock::duration open_for, std::uint32_t threshold, const runtime::Clock& clock)
    : open_for_(open_for), threshold_(threshold), clock_(clock) {}

std::optional<BreakerEntry> Breaker::entry(std::string_view key) const {
    if (!may_hold_entries()) return std::nullopt;
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

// The caller must hold mu_ and use the reference only while it does, since another thread may
// erase the entry once the lock is released.
BreakerEntry& Breaker::find_or_create(std::string_view key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        it = entries_.emplace(std::string(key), BreakerEntry{}).first;
        note_entries();
    }
    return it->second;
}


std::string breaker_key(const routing::PlacedDestination& placed) {
    if (placed.destination) {
        if (auto described = state::describe_destination(*placed.destination)) {
            boost::json::object key;
            // The rule is part of the key, so one destination reached through two rules has two
            // separate histories. Without a rule, null keeps the key's shape the same.
            key["rule"] = placed.rule_id ? boost::json::value(*placed.rule_id) : boost::json::value(nullptr);
            key["dest"] = std::move(*described);
            return json::to_text(key, false);
        }
    }
    if (std::holds_alternative<routing::LocalTarget>(placed.target)) return "local";
    if (const auto* cloud = std::get_if<routing::CloudTarget>(&placed.target)) {
        std::string key = "cloud:";
        // A target without a provider leaves that place empty, as in "cloud::model".
        key += cloud->provider ? cloud->provider->id : std::string_view{};
        key += ':';
        key += cloud->model;
        return key;
    }
    return "peer:" + std::get<routing::PeerTarget>(placed.target).endpoint;
}

bool breaker_allow(Breaker& breaker, std::string_view key) {
    if (!breaker.may_hold_entries()) return true;
    std::lock_guard lock(breaker.mu_);
    auto it = breaker.entries_.find(key);
    if (it == breaker.entries_.end() || !it->second.open_until) return true;
    const SteadyTime now = breaker.clock_.now();
    if (now < *it->second.open_until) return false;
    // Moving the hold on under the same lock is what limits each period to one probe. With 30 s
    // and a hold ending at 30, a call at 31 gets through and sets 61, and a call at 32 is refused.
    // If the probe never reports back, the next one goes at 61.
    it->second.open_until = now + breaker.open_for_;
    return true;
}

bool breaker_allow(Breaker& breaker, const BreakerKey& key) {
    // The flag is tested first so that the key text isn't built when the map is empty.
    return !breaker.may_hold_entries() || breaker_allow(breaker, key.text());
}

bool breaker_peek(const Breaker& breaker, std::string_view key) { return !breaker_held_until(breaker, key); }

bool breaker_peek(const Breaker& breaker, const BreakerKey& key) {
    return !breaker.may_hold_entries() || breaker_peek(breaker, key.text());
}

std::optional<SteadyTime> breaker_held_until(const Breaker& breaker, std::string_view key) {
    if (!breaker.may_hold_entries()) return std::nullopt;
    std::lock_guard lock(breaker.mu_);
    auto it = breaker.entries_.find(key);
    if (it == breaker.entries_.end() || !it->second.open_until) return std::nullopt;
    // The hold's last instant counts as over, which matches the strict comparison in
    // breaker_allow.
    if (breaker.clock_.now() >= *it->second.open_until) return std::nullopt;
    return it->second.open_until;
}

void breaker_record_failure(Breaker& breaker, std::string_view key, const std::optional<state::Destination>& destination,
                            const std::optional<std::string>& rule_id, FailureClass failure_class, bool immediate,
                            SteadyTime at) {
    // Raised before the entry is updated, so a woken waiter may still find the map without this
    // failure.
    if (failure_class == FailureClass::Auth) breaker.auth_notice_.notify_one();
    std::lock_guard lock(breaker.mu_);
    BreakerEntry& e = breaker.find_or_create(key);
    // Stops at the maximum, because wrapping to zero would look like a clean history.
    if (e.failures < std::numeric_limits<std::uint32_t>::max()) e.failures += 1;
    e.immediate = immediate;
    e.troubled = false;
    // Raises the count to the threshold so that the next test opens the breaker at once, without
    // lowering a higher count.
    if (failure_class == FailureClass::Auth || immediate) e.failures = std::max(e.failures, breaker.threshold_);
    // With a threshold of 3, the first two failures set no hold; a third that started at 100 s
    // holds until 130 s. The count stays up afterwards, so a failed probe opens the breaker again
    // by itself.
    if (e.failures >= breaker.threshold_) e.open_until = at + breaker.open_for_;
    if (destination) {
        if (!e.first_failure) e.first_failure = at;
        e.last_failure = at;
        e.destination = *destination;
        e.rule_id = rule_id;
        e.failure_class = failure_class;
    }
}

void breaker_mark_trouble(Breaker& breaker, std::string_view key, bool answered) {
    std::lock_guard lock(breaker.mu_);
    BreakerEntry& e = breaker.find_or_create(key);
    // An answer wipes the failure count and any hold; without one, both stay. `troubled` is set
    // afterwards because the blank entry would clear it.
    if (answered) e = BreakerEntry{};
    e.troubled = true;
}

void breaker_reset(Breaker& breaker, const BreakerKey& key) {
    if (breaker.may_hold_entries()) breaker_reset(breaker, key.text());
}

void breaker_reset(Breaker& breaker, std::string_view key) {
    if (!breaker.may_hold_entries()) return;
    std::lock_guard lock(breaker.mu_);
    if (auto it = breaker.entries_.find(key); it != breaker.entries_.end()) breaker.entries_.erase(it);
    breaker.note_entries();
}

bool breaker_state(const Breaker& breaker, std::string_view key) {
    if (!breaker.may_hold_entries()) return false;
    std::lock_guard lock(breaker.mu_);
    auto it = breaker.entries_.find(key);
    // True below the threshold as well, and still true after a hold has ended: it tells of
    // trouble, not of whether the destination may be tried.
    return it != breaker.entries_.end() && (it->second.failures > 0 || it->second.troubled);
}

bool breaker_reset_after_offline(Breaker& breaker, std::string_view key) {
    std::lock_guard lock(breaker.mu_);
    auto it = breaker.entries_.find(key);
    // Each counted failure overwrites `immediate`, so an entry whose latest failure was an
    // ordinary one is left alone.
    if (it == breaker.entries_.end() || !it->second.immediate) return false;
    breaker.entries_.erase(it);
    breaker.note_entries();
    return true;
}

std::vector<std::string> breaker_list(const Breaker& breaker) {
    std::lock_guard lock(breaker.mu_);
    std::vector<std::string> keys;
    keys.reserve(breaker.entries_.size());
    for (const auto& [k, e] : breaker.entries_) keys.push_back(k);
    return keys;
}

std::vector<BreakerFailingRecord> breaker_snapshot(Breaker& breaker, std::chrono::steady_clock::duration min_span,
                                                   SteadyTime now) {
    using Duration = std::chrono::steady_clock::duration;
    // Doubling a span above half the maximum would overflow, so such a span uses the maximum
    // itself.
    const Duration forget_after =
        min_span > Duration::max() / 2 ? Duration::max() : min_span * 2;
    // `now` comes from the caller, and a failure may be stamped later than it; its age then counts
    // as zero.
    auto elapsed = [&](SteadyTime t) { return t >= now ? Duration::zero() : now - t; };

    struct Listed {
        // Views a key inside the map: it holds because the lock is kept until return and old
        // entries are erased before the list is filled.
        std::string_view key;
        BreakerFailingRecord record;
    };
    std::vector<Listed> listed;

    std::lock_guard lock(breaker.mu_);
    // Entries without a last_failure, such as those only marked as troubled, don't age out here.
    std::erase_if(breaker.entries_, [&](const auto& kv) {
        return kv.second.last_failure && elapsed(*kv.second.last_failure) >= forget_after;
    });
    breaker.note_entries();
    for (const auto& [key, e] : breaker.entries_) {
        if (!e.first_failure || !e.last_failure || !e.destination || !e.failure_class) continue;
        // The span runs from first to last failure, not up to `now`. With a min_span of 5 minutes,
        // failures at minutes 0 and 6 are listed until minute 16, when the entry is forgotten; a
        // lone failure spans zero and isn't listed.
        if (*e.last_failure - *e.first_failure < min_span) continue;
        listed.push_back({key, BreakerFailingRecord{*e.destination, e.rule_id, *e.first_failure, *e.failure_class}});
    }
    // The map has no order of its own; ties of `since` go by key so that
    // the status does not reshuffle from one tick to the next.
    std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
        if (a.record.since != b.record.since) return a.record.since < b.record.since;
        return a.key < b.key;
    });
    // Cut only after sorting, so the destinations that have been failing longest are the ones
    // kept.
    if (listed.size() > kSnapshotMax) listed.resize(kSnapshotMax);
    std::vector<BreakerFailingRecord> out;
    out.reserve(listed.size());
    for (Listed& l : listed) out.push_back(std::move(l.record));
    return out;
}

}  // namespace strell_core::serve
