#pragma once
// The open connections a listener takes, counted in slots. A connection that
// waits for its next request keeps its slot only until a newer connection
// needs one: when every slot is taken, the connection that has waited longest
// is closed and the new one takes its slot, so idle keep-alive connections
// never lock others out. Without one, the connection whose request body has
// come slowest while it waits for more of it gives way (its request ends), so
// slow bodies lock nobody out either. A new connection is refused only while
// every slot's connection has a request in flight and none waits for its body.
//
//   ConnectionSlots slots(512);
//   auto slot = slots.admit();       // none: every slot is busy
//   slot->set_closer([] { ... ask the connection's own thread to close ... });
//   slot->idle();                    // before each wait for a request head
//   if (!slot->busy()) close_after_this_request = true;
//
// Every member may be called from any thread. idle() and busy(), called on
// every request, take no lock; a mutex guards the count and the list of
// slots, which change as connections come and go.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace strell_core::serve {

class ConnectionSlot;

class ConnectionSlots {
public:
    explicit ConnectionSlots(std::size_t cap);

    // A slot for a new connection: a free one, else the one the connection
    // that has waited longest for a request holds (that connection's closer
    // is called); none when every slot's connection has a request in flight.
    std::optional<ConnectionSlot> admit();
    // Slots held by connections that are still counted.
    std::size_t taken() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

class ConnectionSlot {
public:
    ConnectionSlot();  // holds no slot
    ConnectionSlot(ConnectionSlot&&) noexcept;
    ConnectionSlot& operator=(ConnectionSlot&&) noexcept;
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    ~ConnectionSlot();

    // Called at most once, on the admitting thread, when a newer connection
    // takes this slot while this one waits for a request: it must only ask
    // the connection's own thread to close it. Set before the first idle().
    void set_closer(std::function<void()> close);
    // The connection waits for a request: it may be closed for a newer one.
    void idle();
    // A request came. False when a newer connection took the slot meanwhile:
    // the connection answers this request and closes.
    bool busy();
    // The request waits for more of its body, `bytes` of which came since
    // `since`: it may give way to a newer connection (its closer is called).
    void reading_body(std::chrono::steady_clock::time_point since, std::uint64_t bytes);
    // The wait for the body is over. False when a newer connection took the
    // slot meanwhile: the connection ends this request and closes.
    bool body_read();
    // Gives the slot back (the destructor does it too).
    void release();

    struct Entry;

private:
    friend class ConnectionSlots;
    ConnectionSlot(std::shared_ptr<ConnectionSlots::State> state, std::unique_ptr<Entry> entry);

    std::shared_ptr<ConnectionSlots::State> state_;
    std::unique_ptr<Entry> entry_;
};

}  // namespace strell_core::serve
