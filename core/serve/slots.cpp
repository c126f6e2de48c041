#include "core/serve/slots.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace strell_core::serve {

// A connection's slot. Its holder moves it between busy and waiting on
// every request, with atomics only; a newer connection that needs the slot
// takes it from waiting to given away. The list of slots and the count
// change under the lock, when connections come and go.
struct ConnectionSlot::Entry {
    enum Mode { Busy, Waiting, GivenAway };
    std::atomic<Mode> mode{Busy};
    // When it began to wait, in the order of the slots' clock: the smallest
    // has waited longest. Written by the holder before the slot shows as
    // waiting, read by others only once it does.
    std::atomic<std::uint64_t> since{0};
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
    // The waiting slot that has waited longest, now given away; none when
    // every slot is busy. A slot whose request comes during the search stays
    // its holder's, and the search begins again.
    ConnectionSlot::Entry* give_away_longest() {
        for (;;) {
            ConnectionSlot::Entry* longest = nullptr;
            std::uint64_t longest_since = 0;
            for (ConnectionSlot::Entry* e = first; e; e = e->next) {
                if (e->mode.load(std::memory_order_acquire) != ConnectionSlot::Entry::Waiting) continue;
                const std::uint64_t since = e->since.load(std::memory_order_relaxed);
                if (!longest || since < longest_since) {
                    longest = e;
                    longest_since = since;
                }
            }
            if (!longest) return nullptr;
            auto waiting = ConnectionSlot::Entry::Waiting;
            if (longest->mode.compare_exchange_strong(waiting, ConnectionSlot::Entry::GivenAway,
                                                      std::memory_order_acq_rel)) {
                remove(longest);
                return longest;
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

bool ConnectionSlot::busy() {
    if (!state_) return true;
    auto mode = Entry::Waiting;
    if (entry_->mode.compare_exchange_strong(mode, Entry::Busy, std::memory_order_acq_rel)) return true;
    return mode != Entry::GivenAway;
}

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
