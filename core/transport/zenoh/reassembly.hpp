#pragma once
// What one reliability channel keeps of the router's side: the sequence
// number expected next and the message being put together from FRAGMENT
// messages. Kept apart from the session so that it can be driven with
// batches alone.

#include <cstddef>
#include <cstdint>

#include "core/transport/zenoh/codec.hpp"

namespace strell_core::transport::zenoh {

class Reassembly {
public:
    // Starts the count at the router's initial sequence number.
    void start_at(std::uint64_t sn) { rx_next_ = sn; }

    // True when `sn` is the next one or later (a gap abandons the message
    // being reassembled); false for an old or repeated one, which is ignored.
    bool accept_sn(std::uint64_t sn, std::uint64_t mask);

    // A whole frame arrived: a message being reassembled is abandoned.
    void frame_seen();

    struct Step {
        enum class Kind : std::uint8_t {
            pending,    // kept (or skipped); more fragments to come
            whole,      // the message is complete, in `whole`
            too_large,  // the message outgrew the limit at `size` bytes and is dropped
        };
        Kind kind = Kind::pending;
        std::size_t size = 0;
    };

    // Takes a fragment whose sequence number was accepted. `markers`: the
    // router marks first fragments and drops (patch 1). A message growing
    // past `limit` bytes is dropped and the rest of it skipped.
    Step take(const Fragment& fragment, bool markers, std::size_t limit, Bytes& whole);

    std::size_t buffered() const noexcept { return partial_.size(); }

private:
    void abandon() {
        partial_.clear();
        discarding_ = false;
    }

    std::uint64_t rx_next_ = 0;
    Bytes partial_;
    // The rest of an oversized fragmented message is skipped.
    bool discarding_ = false;
};

}  // namespace strell_core::transport::zenoh
