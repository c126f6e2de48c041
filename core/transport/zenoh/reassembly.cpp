/*
 * Checks sequence numbers and joins fragments into whole messages for one channel; accept_sn must
 * pass a number before take sees its fragment.
 */
#include "core/transport/zenoh/reassembly.hpp"

#include <utility>

namespace strell_core::transport::zenoh {

bool Reassembly::accept_sn(std::uint64_t sn, std::uint64_t mask) {
    // Distance ahead, modulo the number space. With mask 255 and 250 expected, 2 is 8 ahead and
    // accepted after a gap, while 249 is 255 ahead, above 127, and counts as old.
    const std::uint64_t ahead = (sn - rx_next_) & mask;
    if (ahead > mask / 2) return false;
    if (ahead != 0) abandon();
    rx_next_ = (sn + 1) & mask;
    return true;
}

void Reassembly::frame_seen() { abandon(); }

Reassembly::Step Reassembly::take(const Fragment& g, bool markers, std::size_t limit, Bytes& whole) {
    if (markers) {
        // With markers a message starts only at a First fragment, and Drop
        // abandons the one under way.
        if (g.first) abandon();
        else if (partial_.empty() && !discarding_) return {};
        if (g.drop) {
            abandon();
            return {};
        }
    }
    if (discarding_) {
        if (!g.more) discarding_ = false;
        return {};
    }
    if (partial_.size() + g.payload.size() > limit) {
        const std::size_t size = partial_.size() + g.payload.size();
        // Swapping frees the memory, which clear() would keep.
        Bytes().swap(partial_);
        discarding_ = g.more;
        return {Step::Kind::too_large, size};
    }
    partial_.insert(partial_.end(), g.payload.begin(), g.payload.end());
    if (g.more) return {};
    whole = std::exchange(partial_, Bytes{});
    return {Step::Kind::whole, whole.size()};
}

}  // namespace strell_core::transport::zenoh
