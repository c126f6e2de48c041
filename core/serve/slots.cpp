#include "core/serve/slots.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace strell_core::serve {

namespace {

std::int64_t nanoseconds_of(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// A connection's slot. Its holder moves it between busy and waiting on
// every request, with atomics only; a newer connection that needs the slot
// takes it from waiting to given away. The list of slots and the count
// change under the lock, when connections come and go.
struct ConnectionSlot::Entry {
    enum Mode { Busy, Waiting, ReadingBody, GivenAway };
    std::atomic<Mode> mode{Busy};
    // When it began to wait, in the order of the slots' clock: the smallest
    // has waited longest. Written by the holder before the slot shows as
    // waiting, read by others only once it does.
    std::atomic<std::uint64_t> since{0};
    // While it waits for more of a body: since when (steady clock, in
    // nanoseconds) the body has come, and how much of it. Written, as
    // `since`, before the slot shows so.
    std::atomic<std::int64_t> body_since{0};
    std::atomic<std::uint64_t> body_bytes{0};
    // Guarded by the lock. A slot is in the list from its admission until it
    // is given away or released.
    Entry* prev = nullptr;
    Entry* next = nullptr;
    std::function<void()> close;
};

struct ConnectionSlots::State {
    explicit State(std::size_t c) : cap(c) {}
    const std::size_t cap;
    std::atomic<std::uint64_t> clock{0};
    mutable std::mutex mu;
    std::size_t taken = 0;
    // Every slot that counts.
    ConnectionSlot::Entry* first = nullptr;

    void add(ConnectionSlot::Entry* e) {
        e->prev = nullptr;
        e->next = first;
        if (first) first->prev = e;
        first = e;
    }
    void remove(ConnectionSlot::Entry* e) {
        (e->prev ? e->prev->next : first) = e->next;
        if (e->next) e->next->prev = e->prev;
        e->prev = e->next = nullptr;
    }
    // The waiting slot that has waited longest, else the one whose body has
    // come slowest, now given away; none when every slot is busy. A slot
    // whose request (or the rest of its body) comes during the search stays
    // its holder's, and the search begins again.
    ConnectionSlot::Entry* give_away_longest() {
        using Entry = ConnectionSlot::Entry;
        for (;;) {
            Entry* longest = nullptr;
            std::uint64_t longest_since = 0;
            Entry* slowest = nullptr;
            double slowest_rate = 0;
            const std::int64_t now = nanoseconds_of(std::chrono::steady_clock::now());
            for (Entry* e = first; e; e = e->next) {
                const Entry::Mode mode = e->mode.load(std::memory_order_acquire);
                if (mode == Entry::Waiting) {
                    const std::uint64_t since = e->since.load(std::memory_order_relaxed);
                    if (!longest || since < longest_since) {
                        longest = e;
                        longest_since = since;
                    }
                } else if (mode == Entry::ReadingBody) {
                    // Bytes a nanosecond, over at least a millisecond.
                    const std::int64_t age = std::max<std::int64_t>(now - e->body_since.load(std::memory_order_relaxed), 1'000'000);
                    const double rate = static_cast<double>(e->body_bytes.load(std::memory_order_relaxed)) / static_cast<double>(age);
                    if (!slowest || rate < slowest_rate) {
                        slowest = e;
                        slowest_rate = rate;
                    }
                }
            }
            Entry* chosen = longest ? longest : slowest;
            if (!chosen) return nullptr;
            auto from = longest ? Entry::Waiting : Entry::ReadingBody;
            if (chosen->mode.compare_exchange_strong(from, Entry::GivenAway, std::memory_order_acq_rel)) {
                remove(chosen);
                return chosen;
            }
        }
    }
};

ConnectionSlots::ConnectionSlots(std::size_t cap) : state_(std::make_shared<State>(cap)) {}

std::optional<ConnectionSlot> ConnectionSlots::admit() {
    auto entry = std::make_unique<ConnectionSlot::Entry>();
    std::function<void()> close;
    {
        std::lock_guard lock(state_->mu);
        if (state_->taken < state_->cap) {
            ++state_->taken;
        } else if (ConnectionSlot::Entry* longest = state_->give_away_longest()) {
            close = longest->close;  // called outside the lock: its holder may be ending meanwhile
        } else {
            return std::nullopt;
        }
        state_->add(entry.get());
    }
    if (close) close();
    return ConnectionSlot(state_, std::move(entry));
}

std::size_t ConnectionSlots::taken() const {
    std::lock_guard lock(state_->mu);
    return state_->taken;
}

ConnectionSlot::ConnectionSlot(std::shared_ptr<ConnectionSlots::State> state, std::unique_ptr<Entry> entry)
    : state_(std::move(state)), entry_(std::move(entry)) {}

ConnectionSlot::ConnectionSlot() = default;

ConnectionSlot::ConnectionSlot(ConnectionSlot&&) noexcept = default;

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        entry_ = std::move(other.entry_);
    }
    return *this;
}

ConnectionSlot::~ConnectionSlot() { release(); }

void ConnectionSlot::set_closer(std::function<void()> close) {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    entry_->close = std::move(close);
}

void ConnectionSlot::idle() {
    if (!state_) return;
    // Only the holder moves a slot out of busy, so a busy one stays busy
    // until the store below; a waiting one keeps its place.
    if (entry_->mode.load(std::memory_order_relaxed) != Entry::Busy) return;
    entry_->since.store(state_->clock.fetch_add(1, std::memory_order_relaxed), std::memory_order_relaxed);
    entry_->mode.store(Entry::Waiting, std::memory_order_release);
}

namespace {

// Back to busy from `from`; false when the slot was given away meanwhile.
bool busy_again(ConnectionSlot::Entry& entry, ConnectionSlot::Entry::Mode from) {
    if (entry.mode.compare_exchange_strong(from, ConnectionSlot::Entry::Busy, std::memory_order_acq_rel)) return true;
    return from != ConnectionSlot::Entry::GivenAway;
}

}  // namespace

bool ConnectionSlot::busy() { return !state_ || busy_again(*entry_, Entry::Waiting); }

void ConnectionSlot::reading_body(std::chrono::steady_clock::time_point since, std::uint64_t bytes) {
    if (!state_) return;
    // As idle(): only the holder moves a slot out of busy.
    if (entry_->mode.load(std::memory_order_relaxed) != Entry::Busy) return;
    entry_->body_since.store(nanoseconds_of(since), std::memory_order_relaxed);
    entry_->body_bytes.store(bytes, std::memory_order_relaxed);
    entry_->mode.store(Entry::ReadingBody, std::memory_order_release);
}

bool ConnectionSlot::body_read() { return !state_ || busy_again(*entry_, Entry::ReadingBody); }

void ConnectionSlot::release() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mu);
        // One given away left the list and the count when it was taken.
        if (entry_->mode.load(std::memory_order_acquire) != Entry::GivenAway) {
            state_->remove(entry_.get());
            --state_->taken;
        }
    }
    state_.reset();
    entry_.reset();
}

}  // namespace strell_core::serve
