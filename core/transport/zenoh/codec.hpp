#pragma once
// The Zenoh 1.x wire format (protocol version 0x09), the subset a client
// session needs. Layouts used here (bit 7 first; "z" = VLE integer, "zbytes" =
// z length then bytes):
//
//   VLE        7 bits per byte, least significant group first, bit 7 set on
//              every byte but the last; at most 10 bytes for 64 bits.
//   header     |flags(3)|id(5)|; transport ids INIT 0x01 OPEN 0x02 CLOSE 0x03
//              KEEP_ALIVE 0x04 FRAME 0x05 FRAGMENT 0x06; network ids DECLARE
//              0x1e PUSH 0x1d INTEREST 0x19 (requests, responses and OAM,
//              0x1a..0x1c and 0x1f, are not spoken here); data ids PUT 0x01
//              DEL 0x02. Flag Z (0x80) announces extensions.
//   extension  |Z|ENC(2)|M|id(4)| then nothing (unit, ENC 0), a z64 (ENC 1)
//              or zbytes (ENC 2); M marks it mandatory. Unknown ones are
//              skipped by their encoding. A Z flag with nothing left in the
//              batch reads as no extensions (some 1.x listeners send that).
//   INIT       |Z|S|A|0x01| version, |zid_len-1(4)|x|x|whatami(2)| (router 0,
//              peer 1, client 2), zid; if S: resolution byte (bits 0-1 frame
//              SN, 2-3 request id: 0=8,1=16,2=32,3=64 bits; default 0x0a) and
//              batch size u16 LE (default 65535); if A (InitAck): cookie
//              zbytes; extensions: Auth = zbytes ext 0x3 (byte 0x43), then
//              Patch = z64 ext 0x7 (byte 0x27): 1 means FRAGMENT markers;
//              1.x initiators send 1, the listener answers with its own.
//   OPEN       |Z|T|A|0x02| lease z (seconds when T, else ms), initial SN z;
//              if !A (OpenSyn): cookie zbytes echoed from InitAck; Auth 0x43.
//   Auth body  a list of extensions; user/password is id 0x2: unit (0x02) in
//              InitSyn, the nonce as z64 (0x22) in InitAck, zbytes (0x42) of
//              user zbytes + HMAC-SHA256(key = nonce as 8 bytes LE, data =
//              password) zbytes in OpenSyn, unit (0x02) in OpenAck.
//   CLOSE      |Z|X|S|0x03| reason u8 (S: whole session).
//   KEEP_ALIVE |Z|X|X|0x04|.
//   FRAME      |Z|X|R|0x05| SN z (R: reliable), then network messages to the
//              end of the batch.
//   FRAGMENT   |Z|M|R|0x06| SN z (M: more follow), extensions, then a piece
//              of one serialized network message to the end of the batch.
//              With patch 1: unit ext First 0x02 on a message's first
//              fragment, unit ext Drop 0x03 when the sender gave up on it.
//   WireExpr   scope z16, then suffix zbytes when the message's N flag is set.
//   PUSH       |Z|M|N|0x1d| WireExpr (M: scope declared by the sender),
//              extensions, then PUT |Z|E|T|0x01| [timestamp z64 + id zbytes if
//              T] [encoding z32 (+ schema zbytes when bit 0) if E] extensions,
//              payload zbytes; or DEL |Z|X|T|0x02|.
//   DECLARE    |Z|X|I|0x1e| [interest id z32 if I] extensions, then one
//              declaration: D_KEYEXPR |Z|X|N|0x00| id z16 + WireExpr;
//              U_KEYEXPR 0x01 id z16; D_SUBSCRIBER |Z|M|N|0x02| id z32 +
//              WireExpr; U_SUBSCRIBER 0x03 id z32; queryables 0x04/0x05 and
//              tokens 0x06/0x07 the same shape; D_FINAL 0x1a. Undeclarations
//              may carry the key as ext 0x0f (zbytes, mandatory: 0x5f):
//              flags |M|N|, scope z16, then the suffix unprefixed to the end.
//   INTEREST   |Z|MOD(2)|0x19| id z32; unless MOD is 0 (final): options
//              |A|M|N|R|T|Q|S|K| and, if R, scope z16 + suffix zbytes if N.
//              MOD 1 current, 2 future, 3 both; the answer to 1 and 3 is the
//              matching declarations and D_FINAL, each with I = the id.
//   Link       tcp/ and tls/ prefix each batch with its length as u16 LE; ws/
//              sends one binary message per batch.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace strell_core::transport::zenoh {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kProtocolVersion = 0x09;
inline constexpr std::uint16_t kDefaultBatchSize = 65535;
inline constexpr std::uint8_t kDefaultResolution = 0x0a;  // 32-bit frame SN and request id
// The protocol patch this side speaks: FRAGMENT first/drop markers.
inline constexpr std::uint8_t kPatchFragmentMarkers = 1;

namespace close_reason {
inline constexpr std::uint8_t kGeneric = 0x00;
inline constexpr std::uint8_t kUnsupported = 0x01;
inline constexpr std::uint8_t kInvalid = 0x02;
inline constexpr std::uint8_t kMaxSessions = 0x03;
inline constexpr std::uint8_t kMaxLinks = 0x04;
inline constexpr std::uint8_t kExpired = 0x05;
}  // namespace close_reason

enum class WhatAmI : std::uint8_t { Router = 0, Peer = 1, Client = 2 };

// --- Transport messages ---

struct InitSyn {
    std::uint8_t version = kProtocolVersion;
    WhatAmI whatami = WhatAmI::Client;
    Bytes zid;
    std::uint8_t resolution = kDefaultResolution;
    std::uint16_t batch_size = kDefaultBatchSize;
    bool usrpwd = false;
    std::uint8_t patch = 0;  // 0: no Patch extension
};

struct InitAck {
    std::uint8_t version = kProtocolVersion;
    WhatAmI whatami = WhatAmI::Router;
    Bytes zid;
    std::uint8_t resolution = kDefaultResolution;
    std::uint16_t batch_size = kDefaultBatchSize;
    Bytes cookie;
    std::optional<std::uint64_t> usrpwd_nonce;
    std::uint8_t patch = 0;
};

struct UsrPwdProof {
    Bytes user;
    Bytes hmac;
};

struct OpenSyn {
    std::uint64_t lease_ms = 10000;
    std::uint64_t initial_sn = 0;
    Bytes cookie;
    std::optional<UsrPwdProof> usrpwd;
};

struct OpenAck {
    std::uint64_t lease_ms = 10000;
    std::uint64_t initial_sn = 0;
    bool usrpwd = false;
};

struct Close {
    std::uint8_t reason = close_reason::kGeneric;
    bool session = true;
};

struct KeepAlive {};

// --- Network messages ---

struct WireExpr {
    std::uint16_t scope = 0;
    std::string suffix;
    // True when the scope is an id declared by the sender of the message.
    bool sender_mapping = false;
};

struct Push {
    WireExpr key;
    bool del = false;  // a DEL body instead of PUT
    Bytes payload;
};

struct DeclareKeyExpr {
    std::uint16_t id = 0;
    WireExpr key;
};
struct UndeclareKeyExpr {
    std::uint16_t id = 0;
};
struct DeclareSubscriber {
    std::uint32_t id = 0;
    WireExpr key;
};
struct UndeclareSubscriber {
    std::uint32_t id = 0;
};
// The end of the declarations that answer an interest.
struct DeclareFinal {};
// Queryables and tokens: read so that the rest of the frame stays readable,
// otherwise ignored.
struct OtherDeclaration {
    std::uint8_t id = 0;
};

struct Declare {
    std::optional<std::uint32_t> interest_id;
    std::variant<DeclareKeyExpr, UndeclareKeyExpr, DeclareSubscriber, UndeclareSubscriber, DeclareFinal,
                 OtherDeclaration>
        body;
};

namespace interest {
inline constexpr std::uint8_t kFinal = 0;
inline constexpr std::uint8_t kCurrent = 1;
inline constexpr std::uint8_t kFuture = 2;
inline constexpr std::uint8_t kCurrentFuture = 3;
// Option bits: what the interest is about.
inline constexpr std::uint8_t kKeyExprs = 0x01;
inline constexpr std::uint8_t kSubscribers = 0x02;
inline constexpr std::uint8_t kQueryables = 0x04;
inline constexpr std::uint8_t kTokens = 0x08;
}  // namespace interest

// A request for the declarations matching a key (for example, the
// subscribers a publisher should send to).
struct Interest {
    std::uint32_t id = 0;
    std::uint8_t mode = interest::kCurrentFuture;
    std::uint8_t options = 0;  // the kind bits (and aggregate); R, N and M follow from `key`
    std::optional<WireExpr> key;  // none: every key expression
};

using NetworkMessage = std::variant<Push, Declare, Interest>;

struct Frame {
    bool reliable = true;
    std::uint64_t sn = 0;
    std::vector<NetworkMessage> messages;
    // Set when reading stopped at a network message this codec does not speak;
    // the messages before it are kept.
    std::optional<std::uint8_t> unknown_message;
};

struct Fragment {
    bool reliable = true;
    bool more = false;
    std::uint64_t sn = 0;
    Bytes payload;
    bool first = false;  // First marker: a new message starts here
    bool drop = false;   // Drop marker: the message being reassembled is abandoned
};

using TransportMessage = std::variant<InitSyn, InitAck, OpenSyn, OpenAck, Close, KeepAlive, Frame, Fragment>;

// --- Encoding ---

class Writer {
public:
    void u8(std::uint8_t b) { buf_.push_back(b); }
    void vle(std::uint64_t v);
    void raw(std::span<const std::uint8_t> b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
    void raw(std::string_view s) { buf_.insert(buf_.end(), s.begin(), s.end()); }
    void zbytes(std::span<const std::uint8_t> b) { vle(b.size()); raw(b); }
    void zbytes(std::string_view s) { vle(s.size()); raw(s); }
    void u16le(std::uint16_t v) { u8(static_cast<std::uint8_t>(v & 0xff)); u8(static_cast<std::uint8_t>(v >> 8)); }
    std::size_t size() const { return buf_.size(); }
    Bytes& bytes() { return buf_; }
    Bytes take() { return std::move(buf_); }

private:
    Bytes buf_;
};

// Appends one message to `w`.
void encode(Writer& w, const InitSyn& m);
void encode(Writer& w, const InitAck& m);
void encode(Writer& w, const OpenSyn& m);
void encode(Writer& w, const OpenAck& m);
void encode(Writer& w, const Close& m);
void encode(Writer& w, const KeepAlive& m);
void encode(Writer& w, const Push& m);
void encode(Writer& w, const Declare& m);
void encode(Writer& w, const Interest& m);
void encode(Writer& w, const NetworkMessage& m);
// The FRAME header only; network messages follow it in the same batch.
void encode_frame_header(Writer& w, bool reliable, std::uint64_t sn);
void encode(Writer& w, const Frame& m);
void encode(Writer& w, const Fragment& m);

// One serialized network message cut into FRAGMENT batches of at most
// `batch_size` bytes, numbered from `first_sn` (each fragment takes the next
// SN modulo `sn_mask + 1`), the first one with the First marker when
// `markers` (patch 1). Used when a message does not fit one frame.
std::vector<Bytes> fragment_batches(std::span<const std::uint8_t> message, bool reliable, std::uint64_t first_sn,
                                    std::uint64_t sn_mask, std::size_t batch_size, bool markers);

// --- Decoding ---

// Every transport message of one batch, or the reason it is malformed.
struct DecodeResult {
    std::vector<TransportMessage> messages;
    std::string error;  // empty when the whole batch was read
};
DecodeResult decode_batch(std::span<const std::uint8_t> batch);

// Network messages laid end to end (a frame body or a reassembled fragment).
// Returns false with `error` set when they are malformed.
bool decode_network_messages(std::span<const std::uint8_t> bytes, std::vector<NetworkMessage>& out,
                             std::optional<std::uint8_t>& unknown, std::string& error);

// VLE alone, for tests and for length prefixes.
Bytes encode_vle(std::uint64_t v);

// The mask of a frame-SN resolution byte (bits 0-1): 2^bits - 1.
std::uint64_t sn_mask(std::uint8_t resolution);

// HMAC-SHA256 of the password keyed by the nonce's 8 little-endian bytes.
Bytes usrpwd_hmac(std::uint64_t nonce, std::string_view password);

// Lowercase hex of a Zenoh id, most significant byte first (as Zenoh shows it).
std::string zid_text(std::span<const std::uint8_t> zid);

}  // namespace strell_core::transport::zenoh
