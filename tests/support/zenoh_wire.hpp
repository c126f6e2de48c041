#pragma once
// The router side of the Zenoh 1.x wire format, written apart from the
// client's codec so that golden byte vectors can check each against the
// published layouts independently: what a router reads from a client (INIT
// with the Patch extension, OPEN with user/password proof, FRAME with PUSH,
// DECLARE and INTEREST, FRAGMENT with its markers, KEEP_ALIVE, CLOSE) and
// what it sends (INIT/OPEN acknowledgements, CLOSE, KEEP_ALIVE, frames with
// puts, key-expression and subscriber declarations and undeclarations,
// fragments).

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace strell_test_support::zenoh_wire {

using Bytes = std::vector<std::uint8_t>;

struct WireError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// --- read from a client ---

struct InitSyn {
    std::uint8_t version = 0;
    std::uint8_t whatami = 0;  // 0 router, 1 peer, 2 client
    Bytes zid;
    bool size_params = false;
    std::uint8_t resolution = 0x0a;
    std::uint16_t batch_size = 65535;
    bool usrpwd = false;
    std::uint8_t patch = 0;
};

struct OpenSyn {
    std::uint64_t lease_ms = 0;
    std::uint64_t initial_sn = 0;
    Bytes cookie;
    bool usrpwd = false;
    std::string user;
    Bytes hmac;
};

struct KeepAlive {};
struct Close {
    std::uint8_t reason = 0;
    bool session = false;
};
struct Frame {
    bool reliable = false;
    std::uint64_t sn = 0;
    Bytes body;  // network messages, decoded with decode_network
};
struct Fragment {
    bool reliable = false;
    bool more = false;
    std::uint64_t sn = 0;
    Bytes payload;
    bool first = false;
    bool drop = false;
};

using ClientMessage = std::variant<InitSyn, OpenSyn, KeepAlive, Close, Frame, Fragment>;

struct PushPut {
    std::uint16_t scope = 0;
    std::string suffix;
    bool sender_mapping = false;
    Bytes payload;
};
struct DeclSubscriber {
    std::uint32_t id = 0;
    std::uint16_t scope = 0;
    std::string suffix;
};
struct DeclKeyExpr {
    std::uint16_t id = 0;
    std::uint16_t scope = 0;
    std::string suffix;
};
struct UndeclSubscriber {
    std::uint32_t id = 0;
};
struct UndeclKeyExpr {
    std::uint16_t id = 0;
};
struct Interest {
    std::uint32_t id = 0;
    std::uint8_t mode = 0;     // 0 final, 1 current, 2 future, 3 current and future
    std::uint8_t options = 0;  // as sent, with the R/N/M key bits
    bool restricted = false;   // to the key below, else every key
    std::uint16_t scope = 0;
    std::string suffix;
};
// Read past without being routed: DEL bodies, queryables, tokens, D_FINAL.
struct Skipped {
    std::uint8_t header = 0;
};
// A message whose length is not known without decoding it (requests,
// responses, OAM): the rest of the frame is left unread.
struct OtherNetwork {
    std::uint8_t header = 0;
};
using NetworkMessage =
    std::variant<PushPut, DeclSubscriber, DeclKeyExpr, UndeclSubscriber, UndeclKeyExpr, Interest, Skipped, OtherNetwork>;

// Throw WireError on malformed input.
std::vector<ClientMessage> decode_client_batch(std::span<const std::uint8_t> batch);
std::vector<NetworkMessage> decode_network(std::span<const std::uint8_t> body);

// --- sent to a client ---

// `patch` 0 leaves the Patch extension out.
Bytes init_ack(const Bytes& zid, std::uint16_t batch_size, const Bytes& cookie, std::optional<std::uint64_t> nonce,
               std::uint8_t patch = 0);
Bytes open_ack(std::uint64_t lease_ms, std::uint64_t initial_sn, bool usrpwd);
Bytes close(std::uint8_t reason, bool session);
Bytes keep_alive();
// A frame holding the given serialized network messages.
Bytes frame(std::uint64_t sn, const std::vector<Bytes>& messages, bool reliable = true);
Bytes push_put(std::uint16_t scope, const std::string& suffix, bool sender_mapping, const std::string& payload);
Bytes declare_keyexpr(std::uint16_t id, const std::string& key);
// A subscriber declaration (with the interest it answers, if any), its
// undeclaration (naming the key, as a router does), and the final
// declaration that ends an interest's answer.
Bytes declare_subscriber(std::uint32_t id, const std::string& key, std::optional<std::uint32_t> interest_id);
Bytes undeclare_subscriber(std::uint32_t id, const std::string& key);
Bytes declare_final(std::uint32_t interest_id);
// Fragments of `message`, `chunk` bytes of it per fragment; with `markers`
// (patch 1) the first carries the First extension.
std::vector<Bytes> fragments(const Bytes& message, std::uint64_t first_sn, std::size_t chunk, bool markers = false,
                             bool reliable = true);

Bytes vle(std::uint64_t v);
// HMAC-SHA256(key = nonce as 8 bytes little-endian, data = password).
Bytes usrpwd_proof(std::uint64_t nonce, const std::string& password);

}  // namespace strell_test_support::zenoh_wire
