#pragma once
// The gateway's one circuit breaker. Per destination it keeps the run of
// failures since the destination last answered well; after `threshold`
// counted failures in a row (at once for refused credentials or when this
// device looks offline) it refuses the destination for `open_for` counted
// from the failed attempt's start, then lets exactly one request through as a
// probe per open period. It also tells the status which destinations have
// kept failing and which are in trouble.
//
// All state is in memory behind one mutex, held for a single map operation
// and never across a wait. Times come from the clock given at construction.

#include <boost/json/object.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/routing/placement.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/notify.hpp"
#include "core/state/routing_destination.hpp"

namespace strell_core::serve {

using SteadyTime = std::chrono::steady_clock::time_point;

// As the agent builds the breaker.
inline constexpr std::chrono::seconds kBreakerOpenFor{30};
inline constexpr std::uint32_t kBreakerThreshold = 3;

enum class FailureClass : std::uint8_t { Auth = 0, ModelNotFound = 1, Outage = 2, PeerOffline = 3, PeerModelNotOffered = 4 };

// "auth", "model_not_found", "outage", "peer_offline", "peer_model_not_offered".
std::string_view failure_class_name(FailureClass c);

struct BreakerEntry {
    std::uint32_t failures = 0;
    std::optional<SteadyTime> open_until;     // none: closed
    std::optional<SteadyTime> first_failure;  // start of the first recorded failure
    std::optional<SteadyTime> last_failure;   // start of the latest recorded failure
    std::optional<state::Destination> destination;
    std::optional<std::string> rule_id;
    std::optional<FailureClass> failure_class;
    bool immediate = false;  // the latest counted failure opened at once (offline)
    bool troubled = false;   // the latest outcome was a failure that does not count
    friend bool operator==(const BreakerEntry&, const BreakerEntry&) = default;
};

struct BreakerFailingRecord {
    state::Destination destination;
    std::optional<std::string> rule_id;
    SteadyTime since;  // the entry's first failure
    FailureClass failure_class = FailureClass::Outage;
    friend bool operator==(const BreakerFailingRecord&, const BreakerFailingRecord&) = default;
};

class BreakerKey;

class Breaker {
public:
    Breaker(std::chrono::steady_clock::duration open_for, std::uint32_t threshold,
            const runtime::Clock& clock = runtime::real_clock());
    Breaker(const Breaker&) = delete;
    Breaker& operator=(const Breaker&) = delete;

    std::chrono::steady_clock::duration open_for() const { return open_for_; }
    std::uint32_t threshold() const { return threshold_; }

    // Raised once per failure of class Auth; a raise nobody waits for is kept
    // for the next wait.
    const runtime::Notify& auth_notice() const { return auth_notice_; }

    // A copy of the key's entry (for tests and diagnostics).
    std::optional<BreakerEntry> entry(std::string_view key) const;

private:
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using Map = std::unordered_map<std::string, BreakerEntry, KeyHash, std::equal_to<>>;

    BreakerEntry& find_or_create(std::string_view key);

    const std::chrono::steady_clock::duration open_for_;
    const std::uint32_t threshold_;
    const runtime::Clock& clock_;
    runtime::Notify auth_notice_;
    mutable std::mutex mu_;
    Map entries_;
    // Whether entries_ holds any key, kept under mu_: every request asks, and
    // with no failures anywhere (the usual state) it needs no lock.
    std::atomic<bool> holds_entries_{false};
    void note_entries() { holds_entries_.store(!entries_.empty(), std::memory_order_release); }
    bool may_hold_entries() const { return holds_entries_.load(std::memory_order_acquire); }

    friend bool breaker_allow(Breaker&, std::string_view);
    friend bool breaker_allow(Breaker&, const BreakerKey&);
    friend bool breaker_peek(const Breaker&, const BreakerKey&);
    friend std::optional<SteadyTime> breaker_held_until(const Breaker&, std::string_view);
    friend void breaker_record_failure(Breaker&, std::string_view, const std::optional<state::Destination>&,
                                       const std::optional<std::string>&, FailureClass, bool, SteadyTime);
    friend void breaker_mark_trouble(Breaker&, std::string_view, bool);
    friend void breaker_reset(Breaker&, std::string_view);
    friend void breaker_reset(Breaker&, const BreakerKey&);
    friend bool breaker_state(const Breaker&, std::string_view);
    friend bool breaker_reset_after_offline(Breaker&, std::string_view);
    friend std::vector<std::string> breaker_list(const Breaker&);
    friend std::vector<BreakerFailingRecord> breaker_snapshot(Breaker&, std::chrono::steady_clock::duration,
                                                              SteadyTime);
};

// The key the breaker keeps a placed destination under: for a policy "key" or
// "peer" destination the compact JSON {"rule":…,"dest":…}; otherwise "local",
// "cloud:{provider}:{model}" or "peer:{endpoint}" from the target.
std::string breaker_key(const routing::PlacedDestination& placed);

// A placed destination's key, made the first time it is read: a breaker that
// holds no entries answers without it, and most requests meet only those.
class BreakerKey {
public:
    explicit BreakerKey(const routing::PlacedDestination& placed) : placed_(&placed) {}
    const std::string& text() const {
        if (!made_) made_ = breaker_key(*placed_);
        return *made_;
    }

private:
    const routing::PlacedDestination* placed_;
    mutable std::optional<std::string> made_;
};

// {kind "key", key_id, provider, model} or {kind "peer", device_id, model};
// nothing for this device's engine.

// May the destination be tried now? Past its open time this answers true
// once and moves the open time on by `open_for` (that caller is the probe).
bool breaker_allow(Breaker& breaker, std::string_view key);
bool breaker_allow(Breaker& breaker, const BreakerKey& key);
// The same question without any change.
bool breaker_peek(const Breaker& breaker, std::string_view key);
bool breaker_peek(const Breaker& breaker, const BreakerKey& key);
// When the destination's hold ends, while it is held off; none while it may
// be tried.
std::optional<SteadyTime> breaker_held_until(const Breaker& breaker, std::string_view key);
// Counts one failure of the attempt that started at `at`. Only failures with
// a destination are remembered for the status.
void breaker_record_failure(Breaker& breaker, std::string_view key, const std::optional<state::Destination>& destination,
                            const std::optional<std::string>& rule_id, FailureClass failure_class, bool immediate,
                            SteadyTime at);
// A failure that does not count. `answered`: the destination replied with an
// HTTP status, which clears its history.
void breaker_mark_trouble(Breaker& breaker, std::string_view key, bool answered);
void breaker_reset(Breaker& breaker, std::string_view key);
void breaker_reset(Breaker& breaker, const BreakerKey& key);
// An entry with counted failures or trouble.
bool breaker_state(const Breaker& breaker, std::string_view key);
// Removes an entry opened because this device looked offline; true when it did.
bool breaker_reset_after_offline(Breaker& breaker, std::string_view key);
std::vector<std::string> breaker_list(const Breaker& breaker);
// Forgets entries whose latest failure is at least twice `min_span` old, then
// lists (oldest first failure first, at most kSnapshotMax) those whose
// recorded failures span at least `min_span`.
std::vector<BreakerFailingRecord> breaker_snapshot(Breaker& breaker, std::chrono::steady_clock::duration min_span,
                                                   SteadyTime now);

inline constexpr std::size_t kSnapshotMax = 8;

}  // namespace strell_core::serve
