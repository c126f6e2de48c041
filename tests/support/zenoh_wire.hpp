#pragma once
// The router side of the Zenoh 1.x wire format, written apart from the
// client's codec so that golden byte vectors can check each against the
// published layouts independently: what a router reads from a client (INIT,
// OPEN with user/password proof, FRAME with PUSH/PUT and DECLARE, FRAGMENT,
// KEEP_ALIVE, CLOSE) and what it sends (INIT/OPEN acknowledgements, CLOSE,
// KEEP_ALIVE, frames with puts and key-expression declarations, fragments).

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
struct OtherNetwork {
    std::uint8_t header = 0;
};
using NetworkMessage = std::variant<PushPut, DeclSubscriber, DeclKeyExpr, OtherNetwork>;

// Throw WireError on malformed input.
std::vector<ClientMessage> decode_client_batch(std::span<const std::uint8_t> batch);
std::vector<NetworkMessage> decode_network(std::span<const std::uint8_t> body);

// --- sent to a client ---

Bytes init_ack(const Bytes& zid, std::uint16_t batch_size, const Bytes& cookie, std::optional<std::uint64_t> nonce);
Bytes open_ack(std::uint64_t lease_ms, std::uint64_t initial_sn, bool usrpwd);
Bytes close(std::uint8_t reason, bool session);
Bytes keep_alive();
// A reliable frame holding the given serialized network messages.
Bytes frame(std::uint64_t sn, const std::vector<Bytes>& messages);
Bytes push_put(std::uint16_t scope, const std::string& suffix, bool sender_mapping, const std::string& payload);
Bytes declare_keyexpr(std::uint16_t id, const std::string& key);
// Reliable fragments of `message`, `chunk` bytes of it per fragment.
std::vector<Bytes> fragments(const Bytes& message, std::uint64_t first_sn, std::size_t chunk);

Bytes vle(std::uint64_t v);
// HMAC-SHA256(key = nonce as 8 bytes little-endian, data = password).
Bytes usrpwd_proof(std::uint64_t nonce, const std::string& password);

}  // namespace strell_test_support::zenoh_wire
