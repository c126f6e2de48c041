/*
 * Converts between Zenoh wire bytes and typed messages, for the transport handshake, frames and
 * fragments as well as the network messages inside them. Decoding runs a bounds-checked reader
 * over the batch: a header byte selects the message, its flag bits say which fields follow, and
 * any violation is thrown as an internal exception that the two public decode functions turn into
 * an error text. Encoding mirrors this by computing the header flags first and then writing the
 * fields in the order the reader expects, so a change to one side needs the same change on the
 * other. No state is kept between calls.
 */
#include "core/transport/zenoh/codec.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdio>

namespace strell_core::transport::zenoh {

namespace {

namespace id {
// These ids belong to separate levels and overlap: 0x01 is INIT at transport level, PUT inside a
// push and an undeclared key expression inside a declaration. A value therefore has meaning only
// in the reader for its level.
constexpr std::uint8_t kInit = 0x01;
constexpr std::uint8_t kOpen = 0x02;
constexpr std::uint8_t kClose = 0x03;
constexpr std::uint8_t kKeepAlive = 0x04;
constexpr std::uint8_t kFrame = 0x05;
constexpr std::uint8_t kFragment = 0x06;
constexpr std::uint8_t kDeclare = 0x1e;
constexpr std::uint8_t kPush = 0x1d;
constexpr std::uint8_t kInterest = 0x19;
constexpr std::uint8_t kPut = 0x01;
constexpr std::uint8_t kDel = 0x02;
constexpr std::uint8_t kDKeyExpr = 0x00;
constexpr std::uint8_t kUKeyExpr = 0x01;
constexpr std::uint8_t kDSubscriber = 0x02;
constexpr std::uint8_t kUSubscriber = 0x03;
constexpr std::uint8_t kDQueryable = 0x04;
constexpr std::uint8_t kUQueryable = 0x05;
constexpr std::uint8_t kDToken = 0x06;
constexpr std::uint8_t kUToken = 0x07;
constexpr std::uint8_t kDFinal = 0x1a;
}  // namespace id

constexpr std::uint8_t kMidMask = 0x1f;
constexpr std::uint8_t kFlag5 = 0x20;  // A, R, N, T, S, I depending on the message
constexpr std::uint8_t kFlag6 = 0x40;  // S, T, M, E depending on the message
// Set when an extension chain follows; within the chain, the same bit of each extension header
// says whether another comes.
constexpr std::uint8_t kFlagZ = 0x80;

// Extension header bits.
constexpr std::uint8_t kExtMore = 0x80;
// Two bits give the body's form: none, one integer, or length-prefixed bytes. The fourth
// combination, 0x60, is rejected because its length would be unknown.
constexpr std::uint8_t kExtEncMask = 0x60;
constexpr std::uint8_t kExtEncUnit = 0x00;
constexpr std::uint8_t kExtEncZ64 = 0x20;
constexpr std::uint8_t kExtEncZBuf = 0x40;
constexpr std::uint8_t kExtKey = 0x6f;  // encoding and id, without "more" and "mandatory"

// These constants combine encoding and id, so they compare directly with `Ext::key`: 0x43 is 0x40
// (bytes) with id 3.
constexpr std::uint8_t kExtAuth = 0x43;       // zbytes, id 3
constexpr std::uint8_t kExtPatch = 0x27;      // z64, id 7
constexpr std::uint8_t kExtFirst = 0x02;      // FRAGMENT: unit, id 2
constexpr std::uint8_t kExtDrop = 0x03;       // FRAGMENT: unit, id 3
// The nested user/password extension keeps id 2 through the handshake and changes only its
// encoding: a bare marker, then an integer nonce, then the proof bytes.
constexpr std::uint8_t kUsrPwdUnit = 0x02;    // InitSyn / OpenAck
constexpr std::uint8_t kUsrPwdNonce = 0x22;   // InitAck
constexpr std::uint8_t kUsrPwdProof = 0x42;   // OpenSyn

// Thrown by the readers and caught in decode_batch and decode_network_messages, so it does not
// leave this code. Only the pointer is kept, so `what` must be a string literal or otherwise
// outlive the exception.
struct Malformed {
    const char* what;
};

// A forward cursor over borrowed bytes. `pos_` never passes the end, which keeps remaining() from
// wrapping around. Spans it returns point into the input and are valid only as long as that is;
// the copying variants are for fields kept in messages.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}

    bool done() const { return pos_ >= b_.size(); }
    std::size_t remaining() const { return b_.size() - pos_; }
    std::uint8_t peek() const {
        if (done()) throw Malformed{"truncated"};
        return b_[pos_];
    }
    std::uint8_t u8() {
        if (done()) throw Malformed{"truncated"};
        return b_[pos_++];
    }
    // Seven bits per byte, lowest group first, with the top bit meaning that more follow: AC 02 is
    // 0x2c + (2 << 7) = 300. A tenth byte that still announces another is refused, which also
    // bounds the shift at 63.
    std::uint64_t vle() {
        std::uint64_t v = 0;
        for (int i = 0; i < 10; ++i) {
            std::uint8_t b = u8();
            v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
            if ((b & 0x80) == 0) return v;
        }
        throw Malformed{"integer too long"};
    }
    // Checks the range before callers narrow the value, so an oversized id is an error instead of
    // being cut down to some other valid id.
    std::uint64_t vle_max(std::uint64_t max, const char* what) {
        std::uint64_t v = vle();
        if (v > max) throw Malformed{what};
        return v;
    }
    std::span<const std::uint8_t> take(std::size_t n) {
        // Comparing with what remains, rather than adding `n` to the position, cannot overflow for
        // a huge length.
        if (n > remaining()) throw Malformed{"truncated"};
        auto s = b_.subspan(pos_, n);
        pos_ += n;
        return s;
    }
    std::span<const std::uint8_t> rest() { return take(remaining()); }
    std::span<const std::uint8_t> zbytes() { return take(vle_max(0xffffffffu, "length too large")); }
    Bytes zbytes_copy() {
        auto s = zbytes();
        return Bytes(s.begin(), s.end());
    }
    std::string zstring() {
        auto s = zbytes();
        return std::string(s.begin(), s.end());
    }
    std::uint16_t u16le() {
        // Two statements fix the order of the reads; within one expression the bytes could be
        // taken in either order.
        std::uint16_t lo = u8();
        std::uint16_t hi = u8();
        return static_cast<std::uint16_t>(lo | (hi << 8));
    }

private:
    std::span<const std::uint8_t> b_;
    std::size_t pos_ = 0;
};

// One decoded extension. Only the member matching its encoding is filled, and `zbuf` is a view
// into the batch, so a handler must copy what it wants to keep.
struct Ext {
    std::uint8_t key = 0;  // encoding | id
    std::uint64_t z64 = 0;
    std::span<const std::uint8_t> zbuf;
};

// Reads a chain of extensions; the header's Z flag said at least one follows.
// A batch that ends right there had none after all: some 1.x listeners set Z
// on an InitAck that carries no extension.
template <class F>
void read_exts(Reader& r, F&& on_ext) {
    bool more = !r.done();
    while (more) {
        std::uint8_t h = r.u8();
        more = (h & kExtMore) != 0;
        Ext e;
        e.key = h & kExtKey;
        switch (h & kExtEncMask) {
            case kExtEncUnit: break;
            case kExtEncZ64: e.z64 = r.vle(); break;
            case kExtEncZBuf: e.zbuf = r.zbytes(); break;
            default: throw Malformed{"reserved extension encoding"};
        }
        // Called after the body has been consumed, so a handler can ignore an unknown extension
        // and the chain still continues at the right byte.
        on_ext(e);
    }
}

void skip_exts(Reader& r) {
    read_exts(r, [](const Ext&) {});
}

// The extension list carried inside an Auth extension.
template <class F>
void read_inner_exts(std::span<const std::uint8_t> body, F&& on_ext) {
    // A separate reader confines the nested chain to its own body: a bad length inside cannot
    // reach into the outer message.
    Reader r(body);
    if (r.done()) return;
    read_exts(r, on_ext);
}

// The bytes don't show whether a suffix follows. The caller must set the "named" flag in its
// header by the same test, a non-empty suffix, or the reader loses its place.
void write_wire_expr(Writer& w, const WireExpr& k) {
    w.vle(k.scope);
    if (!k.suffix.empty()) w.zbytes(k.suffix);
}

WireExpr read_wire_expr(Reader& r, bool named, bool sender_mapping) {
    WireExpr k;
    k.scope = static_cast<std::uint16_t>(r.vle_max(0xffff, "expression id too large"));
    if (named) k.suffix = r.zstring();
    k.sender_mapping = sender_mapping;
    return k;
}

std::uint8_t whatami_bits(WhatAmI w) { return static_cast<std::uint8_t>(w); }

// Patches beyond what fits a byte are read as the highest one.
std::uint8_t patch_value(std::uint64_t v) { return static_cast<std::uint8_t>(std::min<std::uint64_t>(v, 0xff)); }

WhatAmI read_whatami(std::uint8_t flags) {
    switch (flags & 0x03) {
        case 0: return WhatAmI::Router;
        case 1: return WhatAmI::Peer;
        case 2: return WhatAmI::Client;
        default: throw Malformed{"reserved whatami"};
    }
}

// Shared start of both INIT messages. The id's length goes into the upper four bits as length
// minus one, so ids of 1 to 16 bytes fit.
void write_init_common(Writer& w, std::uint8_t header, std::uint8_t version, WhatAmI whatami, const Bytes& zid,
                       std::uint8_t resolution, std::uint16_t batch_size) {
    w.u8(header);
    w.u8(version);
    // A zero-length id cannot be expressed, so an empty one is sent as a single zero byte.
    std::size_t len = zid.empty() ? 1 : zid.size();
    w.u8(static_cast<std::uint8_t>(((len - 1) << 4) | whatami_bits(whatami)));
    if (zid.empty()) w.u8(0);
    else w.raw(zid);
    if (header & kFlag6) {
        w.u8(resolution);
        w.u16le(batch_size);
    }
}

template <class M>
void read_init_common(Reader& r, std::uint8_t header, M& m) {
    m.version = r.u8();
    // Low two bits give the role, the upper four the id length minus one: 0xf2 is a client with a
    // 16-byte id.
    std::uint8_t flags = r.u8();
    m.whatami = read_whatami(flags);
    auto zid = r.take(1 + (flags >> 4));
    m.zid.assign(zid.begin(), zid.end());
    // Without the flag both fields keep the message's initial values; the sender omits them only
    // when both equal the defaults.
    if (header & kFlag6) {
        m.resolution = r.u8() & 0x3f;
        m.batch_size = r.u16le();
    }
}

std::uint8_t size_flag(std::uint8_t resolution, std::uint16_t batch) {
    // One flag covers both values, so a change to either sends both.
    return (resolution != kDefaultResolution || batch != kDefaultBatchSize) ? kFlag6 : 0;
}

// The Patch extension, last of the INIT extensions; nothing for patch 0.
void write_patch(Writer& w, std::uint8_t patch) {
    if (patch == 0) return;
    w.u8(kExtPatch);
    w.vle(patch);
}

// T: the lease goes in whole seconds when it is one.
std::uint8_t lease_flag(std::uint64_t lease_ms) { return lease_ms % 1000 == 0 ? kFlag6 : 0; }

// Reads a push whose header byte is already consumed. Timestamp, encoding and extensions are read
// only to get past them; the result keeps the key, the payload and whether it is a deletion.
Push read_push(Reader& r, std::uint8_t header) {
    Push p;
    p.key = read_wire_expr(r, header & kFlag5, header & kFlag6);
    if (header & kFlagZ) skip_exts(r);
    std::uint8_t body = r.u8();
    switch (body & kMidMask) {
        case id::kPut: {
            if (body & kFlag5) {  // timestamp: time z64 + id zbytes
                r.vle();
                r.zbytes();
            }
            if (body & kFlag6) {  // encoding: z32 (id << 1 | has schema) [+ schema zbytes]
                std::uint64_t enc = r.vle_max(0xffffffffu, "encoding too large");
                // The lowest bit announces a schema, whose bytes have to be skipped to reach the
                // payload.
                if (enc & 1) r.zbytes();
            }
            if (body & kFlagZ) skip_exts(r);
            p.payload = r.zbytes_copy();
            break;
        }
        case id::kDel:
            p.del = true;
            if (body & kFlag5) {
                r.vle();
                r.zbytes();
            }
            if (body & kFlagZ) skip_exts(r);
            break;
        default: throw Malformed{"unknown push body"};
    }
    return p;
}

// Two headers are involved: the outer one carries the interest id flag and its own extensions,
// while `h` describes the declaration itself. The extensions of the latter come after its body,
// hence the second skip at the end.
Declare read_declare(Reader& r, std::uint8_t header) {
    Declare d;
    if (header & kFlag5) d.interest_id = static_cast<std::uint32_t>(r.vle_max(0xffffffffu, "interest id too large"));
    if (header & kFlagZ) skip_exts(r);
    std::uint8_t h = r.u8();
    const bool named = h & kFlag5;
    const bool mapping = h & kFlag6;
    switch (h & kMidMask) {
        case id::kDKeyExpr: {
            DeclareKeyExpr k;
            k.id = static_cast<std::uint16_t>(r.vle_max(0xffff, "expression id too large"));
            k.key = read_wire_expr(r, named, false);
            d.body = std::move(k);
            break;
        }
        case id::kUKeyExpr:
            d.body = UndeclareKeyExpr{static_cast<std::uint16_t>(r.vle_max(0xffff, "expression id too large"))};
            break;
        case id::kDSubscriber: {
            DeclareSubscriber s;
            s.id = static_cast<std::uint32_t>(r.vle_max(0xffffffffu, "entity id too large"));
            s.key = read_wire_expr(r, named, mapping);
            d.body = std::move(s);
            break;
        }
        case id::kUSubscriber:
            d.body = UndeclareSubscriber{static_cast<std::uint32_t>(r.vle_max(0xffffffffu, "entity id too large"))};
            break;
        // Queryables and tokens are not used, but their fields must still be read so that the next
        // message in the frame starts at the right byte. Only the kind is reported.
        case id::kDQueryable:
        case id::kDToken:
            r.vle();
            read_wire_expr(r, named, mapping);
            d.body = OtherDeclaration{static_cast<std::uint8_t>(h & kMidMask)};
            break;
        case id::kUQueryable:
        case id::kUToken:
            r.vle();
            d.body = OtherDeclaration{static_cast<std::uint8_t>(h & kMidMask)};
            break;
        case id::kDFinal: d.body = DeclareFinal{}; break;
        default: throw Malformed{"unknown declaration"};
    }
    if (h & kFlagZ) skip_exts(r);
    return d;
}

// Interest option bits that describe its key rather than what it asks for.
constexpr std::uint8_t kInterestRestricted = 0x10;
// These two repeat, inside the options byte, the suffix and mapping flags that other messages
// carry in their header, where an interest keeps its mode.
constexpr std::uint8_t kInterestNamed = 0x20;
constexpr std::uint8_t kInterestMapping = 0x40;

Interest read_interest(Reader& r, std::uint8_t header) {
    Interest m;
    m.mode = (header >> 5) & 0x03;
    m.id = static_cast<std::uint32_t>(r.vle_max(0xffffffffu, "interest id too large"));
    // A final interest ends an earlier one and consists of its id alone, with no options byte or
    // key.
    if (m.mode != interest::kFinal) {
        std::uint8_t options = r.u8();
        // The key bits are stripped from the stored options; whether there is a key shows in
        // `key`, and encoding derives the bits again from there.
        m.options = options & ~(kInterestRestricted | kInterestNamed | kInterestMapping);
        if (options & kInterestRestricted)
            m.key = read_wire_expr(r, options & kInterestNamed, options & kInterestMapping);
    }
    if (header & kFlagZ) skip_exts(r);
    return m;
}

// Appends messages until the bytes run out, so whatever comes before an unknown message is kept.
// That message's id is left in `unknown`, which stays untouched when everything was understood.
void read_network_messages(Reader& r, std::vector<NetworkMessage>& out, std::optional<std::uint8_t>& unknown) {
    while (!r.done()) {
        // Peeking leaves the header unconsumed until its kind is known to be readable.
        std::uint8_t h = r.peek();
        std::uint8_t mid = h & kMidMask;
        if (mid == id::kPush) {
            r.u8();
            out.emplace_back(read_push(r, h));
        } else if (mid == id::kDeclare) {
            r.u8();
            out.emplace_back(read_declare(r, h));
        } else if (mid == id::kInterest) {
            r.u8();
            out.emplace_back(read_interest(r, h));
        } else {
            // Requests, responses and OAM are not spoken here; their length is
            // not known without decoding them, so the frame ends here.
            unknown = mid;
            return;
        }
    }
}

// Reads one transport message. For INIT and OPEN, flag 5 separates the acknowledgement from the
// request, and their fields differ: INIT's cookie is in the acknowledgement, OPEN's in the
// request.
TransportMessage read_transport(Reader& r) {
    std::uint8_t h = r.u8();
    switch (h & kMidMask) {
        case id::kInit: {
            if (h & kFlag5) {
                InitAck m;
                read_init_common(r, h, m);
                m.cookie = r.zbytes_copy();
                if (h & kFlagZ)
                    read_exts(r, [&](const Ext& e) {
                        if (e.key == kExtPatch) m.patch = patch_value(e.z64);
                        if (e.key != kExtAuth) return;
                        read_inner_exts(e.zbuf, [&](const Ext& in) {
                            // The optional stays empty without this extension, which distinguishes
                            // no nonce from a nonce of zero.
                            if (in.key == kUsrPwdNonce) m.usrpwd_nonce = in.z64;
                        });
                    });
                return m;
            }
            InitSyn m;
            read_init_common(r, h, m);
            if (h & kFlagZ)
                read_exts(r, [&](const Ext& e) {
                    if (e.key == kExtPatch) m.patch = patch_value(e.z64);
                    if (e.key != kExtAuth) return;
                    read_inner_exts(e.zbuf, [&](const Ext& in) {
                        if (in.key == kUsrPwdUnit) m.usrpwd = true;
                    });
                });
            return m;
        }
        case id::kOpen: {
            std::uint64_t lease = r.vle();
            // Messages always hold milliseconds; the flag says the wire value is in seconds, so 10
            // becomes 10000.
            std::uint64_t lease_ms = (h & kFlag6) ? lease * 1000 : lease;
            std::uint64_t sn = r.vle();
            if (h & kFlag5) {
                OpenAck m;
                m.lease_ms = lease_ms;
                m.initial_sn = sn;
                if (h & kFlagZ)
                    read_exts(r, [&](const Ext& e) {
                        if (e.key != kExtAuth) return;
                        read_inner_exts(e.zbuf, [&](const Ext& in) {
                            if (in.key == kUsrPwdUnit) m.usrpwd = true;
                        });
                    });
                return m;
            }
            OpenSyn m;
            m.lease_ms = lease_ms;
            m.initial_sn = sn;
            m.cookie = r.zbytes_copy();
            if (h & kFlagZ)
                read_exts(r, [&](const Ext& e) {
                    if (e.key != kExtAuth) return;
                    read_inner_exts(e.zbuf, [&](const Ext& in) {
                        if (in.key != kUsrPwdProof) return;
                        // The proof is itself two length-prefixed fields, user name and then HMAC,
                        // and gets its own reader. Both are copied because the batch may be gone
                        // when the message is used.
                        Reader pr(in.zbuf);
                        UsrPwdProof p;
                        p.user = pr.zbytes_copy();
                        p.hmac = pr.zbytes_copy();
                        m.usrpwd = std::move(p);
                    });
                });
            return m;
        }
        case id::kClose: {
            Close m;
            m.session = h & kFlag5;
            m.reason = r.u8();
            if (h & kFlagZ) skip_exts(r);
            return m;
        }
        case id::kKeepAlive:
            if (h & kFlagZ) skip_exts(r);
            return KeepAlive{};
        case id::kFrame: {
            Frame m;
            m.reliable = h & kFlag5;
            m.sn = r.vle();
            if (h & kFlagZ) skip_exts(r);
            read_network_messages(r, m.messages, m.unknown_message);
            // After an unknown message the position is in the middle of the frame. Discarding the
            // remainder keeps decode_batch from taking those bytes for a new transport message.
            if (m.unknown_message) r.rest();
            return m;
        }
        case id::kFragment: {
            Fragment m;
            m.reliable = h & kFlag5;
            m.more = h & kFlag6;
            m.sn = r.vle();
            if (h & kFlagZ)
                read_exts(r, [&](const Ext& e) {
                    if (e.key == kExtFirst) m.first = true;
                    if (e.key == kExtDrop) m.drop = true;
                });
            // A fragment has no length field: its payload is everything left in the batch, so
            // nothing can follow it there.
            auto rest = r.rest();
            m.payload.assign(rest.begin(), rest.end());
            return m;
        }
        default: throw Malformed{"unknown transport message"};
    }
}

}  // namespace

// Counterpart of Reader::vle. 300 is written as AC 02, and 0 still takes one byte because the last
// group is written outside the loop.
void Writer::vle(std::uint64_t v) {
    while (v > 0x7f) {
        buf_.push_back(static_cast<std::uint8_t>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    buf_.push_back(static_cast<std::uint8_t>(v));
}

Bytes encode_vle(std::uint64_t v) {
    Writer w;
    w.vle(v);
    return w.take();
}

void encode(Writer& w, const InitSyn& m) {
    std::uint8_t header = id::kInit | size_flag(m.resolution, m.batch_size);
    // The flag must be set exactly when an extension is written below, otherwise the reader skips
    // the chain or looks for one that isn't there.
    if (m.usrpwd || m.patch) header |= kFlagZ;
    write_init_common(w, header, m.version, m.whatami, m.zid, m.resolution, m.batch_size);
    if (m.usrpwd) {
        // The Auth extension announces a successor only when the patch follows it; write_patch
        // writes nothing for 0.
        w.u8(kExtAuth | (m.patch ? kExtMore : 0));
        const std::uint8_t inner[] = {kUsrPwdUnit};
        w.zbytes(inner);
    }
    write_patch(w, m.patch);
}

void encode(Writer& w, const InitAck& m) {
    std::uint8_t header = id::kInit | kFlag5 | size_flag(m.resolution, m.batch_size);
    if (m.usrpwd_nonce || m.patch) header |= kFlagZ;
    write_init_common(w, header, m.version, m.whatami, m.zid, m.resolution, m.batch_size);
    w.zbytes(m.cookie);
    if (m.usrpwd_nonce) {
        // The nested extension is built in its own buffer because its length has to be written
        // before its bytes.
        Writer inner;
        inner.u8(kUsrPwdNonce);
        inner.vle(*m.usrpwd_nonce);
        w.u8(kExtAuth | (m.patch ? kExtMore : 0));
        w.zbytes(inner.bytes());
    }
    write_patch(w, m.patch);
}

void encode(Writer& w, const OpenSyn& m) {
    std::uint8_t header = id::kOpen | lease_flag(m.lease_ms);
    if (m.usrpwd) header |= kFlagZ;
    w.u8(header);
    w.vle((header & kFlag6) ? m.lease_ms / 1000 : m.lease_ms);
    w.vle(m.initial_sn);
    w.zbytes(m.cookie);
    if (m.usrpwd) {
        // Three levels, built from the inside out: user and HMAC form the proof, the proof is the
        // body of the nested extension, and that is the body of Auth. Each level needs the
        // finished length of the one within.
        Writer proof;
        proof.zbytes(m.usrpwd->user);
        proof.zbytes(m.usrpwd->hmac);
        Writer inner;
        inner.u8(kUsrPwdProof);
        inner.zbytes(proof.bytes());
        w.u8(kExtAuth);
        w.zbytes(inner.bytes());
    }
}

void encode(Writer& w, const OpenAck& m) {
    std::uint8_t header = id::kOpen | kFlag5 | lease_flag(m.lease_ms);
    if (m.usrpwd) header |= kFlagZ;
    w.u8(header);
    w.vle((header & kFlag6) ? m.lease_ms / 1000 : m.lease_ms);
    w.vle(m.initial_sn);
    if (m.usrpwd) {
        w.u8(kExtAuth);
        const std::uint8_t inner[] = {kUsrPwdUnit};
        w.zbytes(inner);
    }
}

void encode(Writer& w, const Close& m) {
    w.u8(id::kClose | (m.session ? kFlag5 : 0));
    w.u8(m.reason);
}

void encode(Writer& w, const KeepAlive&) { w.u8(id::kKeepAlive); }

void encode(Writer& w, const Push& m) {
    std::uint8_t header = id::kPush;
    // Both key flags sit in the header, so they are settled before the key is written. A deletion
    // carries no payload, and any in the message is ignored.
    if (!m.key.suffix.empty()) header |= kFlag5;
    if (m.key.sender_mapping) header |= kFlag6;
    w.u8(header);
    write_wire_expr(w, m.key);
    if (m.del) {
        w.u8(id::kDel);
    } else {
        w.u8(id::kPut);
        w.zbytes(m.payload);
    }
}

void encode(Writer& w, const Declare& m) {
    w.u8(id::kDeclare | (m.interest_id ? kFlag5 : 0));
    if (m.interest_id) w.vle(*m.interest_id);
    // Picks the declaration's layout by its type at compile time; the static_assert in the last
    // branch makes a newly added type fail to build until it is handled here.
    std::visit(
        [&](const auto& b) {
            using B = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<B, DeclareKeyExpr>) {
                w.u8(id::kDKeyExpr | (b.key.suffix.empty() ? 0 : kFlag5));
                w.vle(b.id);
                write_wire_expr(w, b.key);
            } else if constexpr (std::is_same_v<B, UndeclareKeyExpr>) {
                w.u8(id::kUKeyExpr);
                w.vle(b.id);
            } else if constexpr (std::is_same_v<B, DeclareSubscriber>) {
                std::uint8_t h = id::kDSubscriber;
                if (!b.key.suffix.empty()) h |= kFlag5;
                if (b.key.sender_mapping) h |= kFlag6;
                w.u8(h);
                w.vle(b.id);
                write_wire_expr(w, b.key);
            } else if constexpr (std::is_same_v<B, UndeclareSubscriber>) {
                w.u8(id::kUSubscriber);
                w.vle(b.id);
            } else if constexpr (std::is_same_v<B, DeclareFinal>) {
                w.u8(id::kDFinal);
            } else {
                static_assert(std::is_same_v<B, OtherDeclaration>);
                // Only ever read: this side declares no queryables or tokens.
                w.u8(id::kDFinal);
            }
        },
        m.body);
}

void encode(Writer& w, const Interest& m) {
    w.u8(static_cast<std::uint8_t>(id::kInterest | ((m.mode & 0x03) << 5)));
    w.vle(m.id);
    if (m.mode == interest::kFinal) return;
    // Bits derived from the key replace any the caller left in `options`, so the byte cannot
    // contradict the key that follows.
    std::uint8_t options = m.options & ~(kInterestRestricted | kInterestNamed | kInterestMapping);
    if (m.key) {
        options |= kInterestRestricted;
        if (!m.key->suffix.empty()) options |= kInterestNamed;
        if (m.key->sender_mapping) options |= kInterestMapping;
    }
    w.u8(options);
    if (m.key) write_wire_expr(w, *m.key);
}

void encode(Writer& w, const NetworkMessage& m) {
    std::visit([&](const auto& x) { encode(w, x); }, m);
}

// Separate from the frame encoder so that a frame can be started and already encoded messages
// appended; none needs a count or length, as a frame runs to the end of its batch.
void encode_frame_header(Writer& w, bool reliable, std::uint64_t sn) {
    w.u8(id::kFrame | (reliable ? kFlag5 : 0));
    w.vle(sn);
}

void encode(Writer& w, const Frame& m) {
    encode_frame_header(w, m.reliable, m.sn);
    for (const auto& n : m.messages) encode(w, n);
}

namespace {
void write_fragment_header(Writer& w, bool reliable, bool more, std::uint64_t sn, bool first, bool drop) {
    std::uint8_t header = id::kFragment | (reliable ? kFlag5 : 0) | (more ? kFlag6 : 0);
    // Both markers are bodiless extensions. When both are present "first" comes first and carries
    // the "more" bit, so "drop" ends the chain.
    if (first || drop) header |= kFlagZ;
    w.u8(header);
    w.vle(sn);
    if (first) w.u8(kExtFirst | (drop ? kExtMore : 0));
    if (drop) w.u8(kExtDrop);
}
}  // namespace

void encode(Writer& w, const Fragment& m) {
    write_fragment_header(w, m.reliable, m.more, m.sn, m.first, m.drop);
    w.raw(m.payload);
}

// Splits one encoded message into fragments, one per batch, with consecutive sequence numbers. For
// 100 bytes, batches of 50, first number 5 and markers, the headers take 3, 2 and 2 bytes and the
// payloads are 47, 48 and 5. An empty message yields no batches.
std::vector<Bytes> fragment_batches(std::span<const std::uint8_t> message, bool reliable, std::uint64_t first_sn,
                                    std::uint64_t mask, std::size_t batch_size, bool markers) {
    std::vector<Bytes> out;
    std::uint64_t sn = first_sn & mask;
    std::size_t pos = 0;
    while (pos < message.size()) {
        Writer w;
        const bool first = markers && pos == 0;
        // Header byte, sequence number and optional marker. It is recomputed for each fragment
        // because the number's length varies: 127 takes one byte, 128 takes two.
        std::size_t header = 1 + encode_vle(sn).size() + (first ? 1 : 0);
        // At least one byte goes into each fragment, so the loop advances even when the batch size
        // leaves no room after the header.
        std::size_t room = batch_size > header ? batch_size - header : 1;
        std::size_t n = std::min(room, message.size() - pos);
        const bool more = pos + n < message.size();
        write_fragment_header(w, reliable, more, sn, first, false);
        w.raw(message.subspan(pos, n));
        out.push_back(w.take());
        pos += n;
        // Masking wraps the number: with mask 0xff, 255 is followed by 0.
        sn = (sn + 1) & mask;
    }
    return out;
}

// Messages completed before an error stay in the result next to the error text. The one being read
// is dropped whole, including the network messages already decoded within a broken frame.
DecodeResult decode_batch(std::span<const std::uint8_t> batch) {
    DecodeResult out;
    Reader r(batch);
    try {
        while (!r.done()) out.messages.push_back(read_transport(r));
    } catch (const Malformed& m) {
        out.error = m.what;
    }
    return out;
}

// For bytes that are not wrapped in a frame, such as a reassembled message. An unknown message
// still returns true and is reported through `unknown`; on false, `out` keeps what was appended
// before the error.
bool decode_network_messages(std::span<const std::uint8_t> bytes, std::vector<NetworkMessage>& out,
                             std::optional<std::uint8_t>& unknown, std::string& error) {
    Reader r(bytes);
    try {
        read_network_messages(r, out, unknown);
        return true;
    } catch (const Malformed& m) {
        error = m.what;
        return false;
    }
}

std::uint64_t sn_mask(std::uint8_t resolution) {
    switch (resolution & 0x03) {
        case 0: return 0xff;
        case 1: return 0xffff;
        case 2: return 0xffffffffu;
        default: return ~std::uint64_t{0};
    }
}

// The nonce is the HMAC key and the password the message, so the proof differs with each nonce and
// the password itself isn't sent. Both ends must agree on the nonce's byte order, lowest first:
// 0x0102 gives 02 01 followed by six zero bytes.
Bytes usrpwd_hmac(std::uint64_t nonce, std::string_view password) {
    std::uint8_t key[8];
    for (int i = 0; i < 8; ++i) key[i] = static_cast<std::uint8_t>(nonce >> (8 * i));
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    HMAC(EVP_sha256(), key, sizeof key, reinterpret_cast<const unsigned char*>(password.data()), password.size(),
         out.data(), &len);
    // The buffer has room for the largest digest; SHA-256 uses 32 bytes of it.
    out.resize(len);
    return out;
}

// Prints the id from its last byte to its first, treating it as a little-endian number: bytes 01
// ab give "ab01". Each byte keeps two digits, leading zeros included.
std::string zid_text(std::span<const std::uint8_t> zid) {
    std::string out;
    char buf[3];
    for (auto it = zid.rbegin(); it != zid.rend(); ++it) {
        std::snprintf(buf, sizeof buf, "%02x", *it);
        out += buf;
    }
    return out;
}

}  // namespace strell_core::transport::zenoh
