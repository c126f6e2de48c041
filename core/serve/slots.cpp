#include "core/serve/slots.hpp"

#include <mutex>

namespace strell_core::serve {

// A connection's place in the order of those waiting for a request.
struct ConnectionSlot::Entry {
    Entry* prev = nullptr;
    Entry* next = nullptr;
    bool waiting = false;
    // A newer connection took this slot: it no longer counts.
    bool given_away = false;
    std::function<void()> close;
};

struct ConnectionSlots::State {
    explicit State(std::size_t c) : cap(c) {}
    const std::size_t cap;
    mutable std::mutex mu;
    std::size_t taken = 0;
    // The waiting connections, the one that has waited longest first.
    ConnectionSlot::Entry* first = nullptr;
    ConnectionSlot::Entry* last = nullptr;

    void append(ConnectionSlot::Entry* e) {
        e->prev = last;
        e->next = nullptr;
        (last ? last->next : first) = e;
        last = e;
        e->waiting = true;
    }
    void unlink(ConnectionSlot::Entry* e) {
        if (!e->waiting) return;
        (e->prev ? e->prev->next : first) = e->next;
        (e->next ? e->next->prev : last) = e->prev;
        e->prev = e->next = nullptr;
        e->waiting = false;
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
        } else if (ConnectionSlot::Entry* longest = state_->first) {
            state_->unlink(longest);
            longest->given_away = true;
            close = longest->close;  // called outside the lock: its holder may be ending meanwhile
        } else {
            return std::nullopt;
        }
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
    std::lock_guard lock(state_->mu);
    if (!entry_->given_away && !entry_->waiting) state_->append(entry_.get());
}

bool ConnectionSlot::busy() {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    state_->unlink(entry_.get());
    return !entry_->given_away;
}

void ConnectionSlot::release() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mu);
        state_->unlink(entry_.get());
        if (!entry_->given_away) --state_->taken;
    }
    state_.reset();
    entry_.reset();
}

}  // namespace strell_core::serve
