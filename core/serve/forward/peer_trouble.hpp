#pragma once
// Why the last attempt to reach each peer failed without an HTTP reply. The
// route executor writes a mark after every peer attempt and reads it to word
// its final error; the status reads it for the peer's route step. A mark
// lives until the peer answers with any HTTP reply, or the process ends.
//
// One process-wide map keyed by the peer's endpoint text (exact bytes), under
// one mutex held for a single look-up or change.

#include <cstdint>
#include <string_view>

namespace strell_core::serve {

enum class PeerTrouble : std::uint8_t {
    Refused = 0,  // the address turned the connection away
    Blocked = 1,  // not reachable on the network
    Silent = 2,   // no answer of either kind (a time limit, another transport error)
    None = 255,   // no trouble known
};

// The endpoint's mark; None when it has none.
PeerTrouble peer_trouble(std::string_view endpoint);

// None removes the endpoint's mark; any other value sets it.
void set_peer_trouble(std::string_view endpoint, PeerTrouble value);

}  // namespace strell_core::serve
