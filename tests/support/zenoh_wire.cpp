/*
 * Translates between Zenoh batches and plain structs, for the router's side of a session. Decoding
 * has two stages: decode_client_batch splits a batch into transport messages and leaves the body
 * of a Frame as raw bytes, which decode_network then reads as network messages. The builders go
 * the other way and each return finished bytes, so that network messages can be packed by frame()
 * or cut up by fragments(). Both directions rest on a small reader and writer that share one
 * variable-length integer format. Nothing is kept between calls, and input that cannot be read
 * raises WireError.
 */
#include "tests/support/zenoh_wire.hpp"

#include <algorithm>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace strell_test_support::zenoh_wire {

namespace {

// A read cursor over bytes it does not own, so the buffer must outlive it. pos never passes
// b.size(), which keeps the subtractions in bytes() and rest() from wrapping.
struct In {
    std::span<const std::uint8_t> b;
    std::size_t pos = 0;

    bool more() const { return pos < b.size(); }
    std::uint8_t byte() {
        if (pos >= b.size()) throw WireError("truncated message");
        return b[pos++];
    }
    // Reads seven bits per byte, lowest group first, with the top bit set while more follow: 0xac
    // 0x02 gives 0x2c + (2 << 7) = 300. Ten groups are enough for 64 bits, so an eleventh byte is
    // never read.
    std::uint64_t z() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 70; shift += 7) {
            std::uint8_t x = byte();
            v |= std::uint64_t(x & 0x7f) << shift;
            if (!(x & 0x80)) return v;
        }
        throw WireError("integer longer than 10 bytes");
    }
    Bytes bytes(std::size_t n) {
        // n may come straight from the wire and be as large as 64 bits allow, so it is compared
        // with what is left; pos + n could wrap and pass.
        if (n > b.size() - pos) throw WireError("truncated message");
        Bytes out(b.begin() + pos, b.begin() + pos + n);
        pos += n;
        return out;
    }
    Bytes zbytes() { return bytes(z()); }
    std::string zstring() {
        Bytes x = zbytes();
        return std::string(x.begin(), x.end());
    }
    Bytes rest() { return bytes(b.size() - pos); }
};

struct Out {
    Bytes b;
    void byte(std::uint8_t x) { b.push_back(x); }
    // The do-while makes zero still produce one byte. 300 becomes 0xac 0x02, the form In::z()
    // reads back.
    void z(std::uint64_t v) {
        do {
            std::uint8_t x = v & 0x7f;
            v >>= 7;
            if (v) x |= 0x80;
            b.push_back(x);
        } while (v);
    }
    void raw(const Bytes& x) { b.insert(b.end(), x.begin(), x.end()); }
    void raw(const std::string& x) { b.insert(b.end(), x.begin(), x.end()); }
    void zbytes(const Bytes& x) { z(x.size()); raw(x); }
    void zbytes(const std::string& x) { z(x.size()); raw(x); }
};

// One extension: header, then by its encoding bits (5-6) nothing, a VLE or
// length-prefixed bytes. Returns whether another follows.
struct Ext {
    // Bit 7 says another extension follows, bits 5-6 give the encoding, bit 4 marks it mandatory
    // and the low four bits are the id. Callers mask with 0x7f and so match id, encoding and
    // mandatory bit together.
    std::uint8_t header;
    std::uint64_t value = 0;
    Bytes body;
};

Ext read_ext(In& in) {
    Ext e{in.byte(), 0, {}};
    switch ((e.header >> 5) & 0x3) {
        case 0: break;
        case 1: e.value = in.z(); break;
        case 2: e.body = in.zbytes(); break;
        default: throw WireError("reserved extension encoding");
    }
    return e;
}

// A Z flag with the batch already at its end means no extensions.
std::vector<Ext> read_exts(In& in) {
    std::vector<Ext> out;
    bool more = in.more();
    while (more) {
        out.push_back(read_ext(in));
        // When bit 7 promises another extension but the input has ended, the next read_ext throws.
        more = out.back().header & 0x80;
    }
    return out;
}

// The body of an Auth extension is itself a chain of extensions, one per authentication method.
// This returns those inner entries flattened into one list; they own their bytes and do not refer
// back to exts.
std::vector<Ext> auth_entries(const std::vector<Ext>& exts) {
    std::vector<Ext> out;
    for (const auto& e : exts) {
        if ((e.header & 0x7f) != 0x43) continue;  // Auth, zbytes, id 3
        In in{e.body};
        if (!in.more()) continue;
        auto inner = read_exts(in);
        out.insert(out.end(), inner.begin(), inner.end());
    }
    return out;
}

}  // namespace

// The low five bits of a header byte choose the message and the top three are flags whose meaning
// depends on it. A WireError anywhere discards the whole batch, including messages already decoded
// from it.
std::vector<ClientMessage> decode_client_batch(std::span<const std::uint8_t> batch) {
    std::vector<ClientMessage> out;
    In in{batch};
    while (in.more()) {
        const std::uint8_t h = in.byte();
        const bool z = h & 0x80;
        switch (h & 0x1f) {
            case 0x01: {  // INIT
                if (h & 0x20) throw WireError("a client does not send InitAck");
                InitSyn m;
                m.version = in.byte();
                std::uint8_t f = in.byte();
                // One byte holds both: the low two bits are the role, the high four the id's
                // length minus one. 0x30 means a 4-byte id, and 0xf0 the longest, 16 bytes.
                m.whatami = f & 0x3;
                m.zid = in.bytes((f >> 4) + 1);
                if (h & 0x40) {
                    m.size_params = true;
                    m.resolution = in.byte();
                    // Low byte first, so 0x00 0x80 is 32768. The two reads are separate statements
                    // because the operands of | have no fixed evaluation order.
                    std::uint16_t lo = in.byte();
                    std::uint16_t hi = in.byte();
                    m.batch_size = static_cast<std::uint16_t>(lo | (hi << 8));
                }
                if (z) {
                    auto exts = read_exts(in);
                    // The patch is capped at 255 before narrowing; a plain cast would turn 256
                    // into 0, the same as no patch.
                    for (const auto& e : exts)
                        if ((e.header & 0x7f) == 0x27) m.patch = static_cast<std::uint8_t>(std::min<std::uint64_t>(e.value, 0xff));
                    // In INIT the client only offers user/password, with a body-less entry of id
                    // 2; the credentials come in OPEN.
                    for (const auto& e : auth_entries(exts))
                        if ((e.header & 0x7f) == 0x02) m.usrpwd = true;
                }
                out.emplace_back(std::move(m));
                break;
            }
            case 0x02: {  // OPEN
                if (h & 0x20) throw WireError("a client does not send OpenAck");
                OpenSyn m;
                std::uint64_t lease = in.z();
                // Flag 0x40 means the lease is in seconds: 10 with the flag is stored as 10000,
                // without it as 10.
                m.lease_ms = (h & 0x40) ? lease * 1000 : lease;
                m.initial_sn = in.z();
                m.cookie = in.zbytes();
                if (z)
                    for (const auto& e : auth_entries(read_exts(in))) {
                        // Id 2 again, but now with a length-prefixed body (0x40): the user name,
                        // then the HMAC, each with its own length.
                        if ((e.header & 0x7f) != 0x42) continue;
                        In p{e.body};
                        m.usrpwd = true;
                        m.user = p.zstring();
                        m.hmac = p.zbytes();
                    }
                out.emplace_back(std::move(m));
                break;
            }
            case 0x03: {
                Close c;
                c.session = h & 0x20;
                c.reason = in.byte();
                // The extensions are not used, but must be consumed so that the next header byte
                // is read from the right place.
                if (z) read_exts(in);
                out.emplace_back(c);
                break;
            }
            case 0x04:
                if (z) read_exts(in);
                out.emplace_back(KeepAlive{});
                break;
            case 0x05: {
                Frame f;
                f.reliable = h & 0x20;
                f.sn = in.z();
                if (z) read_exts(in);
                // A frame carries no length, so its body runs to the end of the batch and the loop
                // ends here. The same holds for a fragment's payload below.
                f.body = in.rest();
                out.emplace_back(std::move(f));
                break;
            }
            case 0x06: {
                Fragment f;
                f.reliable = h & 0x20;
                f.more = h & 0x40;
                f.sn = in.z();
                // Both markers are extensions without a body, so their presence alone sets the
                // field.
                if (z)
                    for (const auto& e : read_exts(in)) {
                        if ((e.header & 0x7f) == 0x02) f.first = true;
                        if ((e.header & 0x7f) == 0x03) f.drop = true;
                    }
                f.payload = in.rest();
                out.emplace_back(std::move(f));
                break;
            }
            default: throw WireError("unexpected transport message");
        }
    }
    return out;
}

namespace {

// PUT or DEL after a PUSH's key: [timestamp] [encoding, PUT only] [exts], then
// the payload of a PUT. Returns whether it was a PUT.
bool read_push_body(In& in, Bytes& payload) {
    std::uint8_t b = in.byte();
    const std::uint8_t id = b & 0x1f;
    if (id != 0x01 && id != 0x02) throw WireError("unknown push body");
    if (b & 0x20) {  // timestamp
        in.z();
        in.zbytes();
    }
    if (id == 0x01 && (b & 0x40)) {  // encoding
        // The low bit of the encoding number says that a schema follows.
        if (in.z() & 1) in.zbytes();
    }
    if (b & 0x80) read_exts(in);
    // A DEL ends here, leaving payload untouched.
    if (id == 0x02) return false;
    payload = in.zbytes();
    return true;
}

// Starts from Skipped and replaces it for the kinds the router acts on. Other known kinds must
// still be read field by field, since a declaration has no overall length; for the same reason an
// unknown one can only be rejected.
NetworkMessage read_declaration(In& in) {
    const std::uint8_t d = in.byte();
    NetworkMessage out = Skipped{d};
    switch (d & 0x1f) {
        case 0x00: {  // D_KEYEXPR
            DeclKeyExpr k;
            k.id = static_cast<std::uint16_t>(in.z());
            k.scope = static_cast<std::uint16_t>(in.z());
            if (d & 0x20) k.suffix = in.zstring();
            out = k;
            break;
        }
        case 0x01: out = UndeclKeyExpr{static_cast<std::uint16_t>(in.z())}; break;
        case 0x02: {  // D_SUBSCRIBER
            DeclSubscriber s;
            s.id = static_cast<std::uint32_t>(in.z());
            s.scope = static_cast<std::uint16_t>(in.z());
            if (d & 0x20) s.suffix = in.zstring();
            out = s;
            break;
        }
        case 0x03: out = UndeclSubscriber{static_cast<std::uint32_t>(in.z())}; break;
        case 0x04:  // D_QUERYABLE, D_TOKEN: id, key
        case 0x06:
            in.z();
            in.z();
            if (d & 0x20) in.zstring();
            break;
        case 0x05:  // U_QUERYABLE, U_TOKEN: id
        case 0x07: in.z(); break;
        case 0x1a: break;  // D_FINAL
        default: throw WireError("unknown declaration");
    }
    if (d & 0x80) read_exts(in);  // an undeclaration's key (ext 0x0f) among them
    return out;
}

// Mode 0 ends an earlier interest and carries only its id. The other modes add an options byte,
// whose bit 0x10 says a key restriction follows and whose bit 0x20 says that key has a suffix.
Interest read_interest(In& in, std::uint8_t h) {
    Interest m;
    m.mode = (h >> 5) & 0x3;
    m.id = static_cast<std::uint32_t>(in.z());
    if (m.mode != 0) {
        m.options = in.byte();
        m.restricted = m.options & 0x10;
        if (m.restricted) {
            m.scope = static_cast<std::uint16_t>(in.z());
            if (m.options & 0x20) m.suffix = in.zstring();
        }
    }
    if (h & 0x80) read_exts(in);
    return m;
}

}  // namespace

std::vector<NetworkMessage> decode_network(std::span<const std::uint8_t> body) {
    std::vector<NetworkMessage> out;
    In in{body};
    while (in.more()) {
        const std::uint8_t h = in.byte();
        switch (h & 0x1f) {
            case 0x1d: {  // PUSH
                PushPut p;
                p.scope = static_cast<std::uint16_t>(in.z());
                if (h & 0x20) p.suffix = in.zstring();
                p.sender_mapping = h & 0x40;
                if (h & 0x80) read_exts(in);
                if (read_push_body(in, p.payload)) out.emplace_back(std::move(p));
                else out.emplace_back(Skipped{h});
                break;
            }
            case 0x1e:  // DECLARE
                // The id of the interest this declaration answers; read past, not reported.
                if (h & 0x20) in.z();
                if (h & 0x80) read_exts(in);
                out.push_back(read_declaration(in));
                break;
            case 0x19: out.emplace_back(read_interest(in, h)); break;
            // The length of such a message is not known here, so the rest of the body is given up,
            // while the messages decoded before it are still returned.
            default: out.emplace_back(OtherNetwork{h}); return out;
        }
    }
    return out;
}

// A batch size of 65535, an absent nonce and a patch of 0 are each expressed by leaving their
// field out. The flags in the first byte must agree with what is written below, or the reader
// loses its place.
Bytes init_ack(const Bytes& zid, std::uint16_t batch_size, const Bytes& cookie, std::optional<std::uint64_t> nonce,
               std::uint8_t patch) {
    Out o;
    std::uint8_t h = 0x01 | 0x20;
    if (batch_size != 65535) h |= 0x40;
    if (nonce || patch) h |= 0x80;
    o.byte(h);
    o.byte(0x09);
    // The length minus one goes in the high four bits, so zid must hold 1 to 16 bytes: 16 gives
    // 0xf0. The low bits, 0, mean router.
    o.byte(static_cast<std::uint8_t>(((zid.size() - 1) << 4) | 0x00));
    o.raw(zid);
    if (h & 0x40) {
        o.byte(0x0a);
        o.byte(batch_size & 0xff);
        o.byte(batch_size >> 8);
    }
    o.zbytes(cookie);
    if (nonce) {
        Out inner;
        // Id 2 with an integer value (0x20): the nonce that the client's HMAC is keyed with.
        inner.byte(0x22);
        inner.z(*nonce);
        o.byte(patch ? 0xc3 : 0x43);  // Auth, "more" when Patch follows
        o.zbytes(inner.b);
    }
    if (patch) {
        o.byte(0x27);
        o.z(patch);
    }
    return o.b;
}

Bytes open_ack(std::uint64_t lease_ms, std::uint64_t initial_sn, bool usrpwd) {
    Out o;
    // Whole seconds are sent as seconds with flag 0x40: 10000 goes out as 10, while 2500 stays
    // 2500 without the flag.
    const bool seconds = lease_ms % 1000 == 0;
    o.byte(0x02 | 0x20 | (seconds ? 0x40 : 0) | (usrpwd ? 0x80 : 0));
    o.z(seconds ? lease_ms / 1000 : lease_ms);
    o.z(initial_sn);
    if (usrpwd) {
        o.byte(0x43);
        // The body is a single inner entry, id 2 without a value, telling the client that
        // user/password was accepted.
        o.zbytes(Bytes{0x02});
    }
    return o.b;
}

Bytes close(std::uint8_t reason, bool session) { return Bytes{static_cast<std::uint8_t>(0x03 | (session ? 0x20 : 0)), reason}; }

Bytes keep_alive() { return Bytes{0x04}; }

// Messages are joined without lengths or separators, so each must be complete. The total is not
// checked against the batch size; that is up to the caller.
Bytes frame(std::uint64_t sn, const std::vector<Bytes>& messages, bool reliable) {
    Out o;
    o.byte(0x05 | (reliable ? 0x20 : 0));
    o.z(sn);
    for (const auto& m : messages) o.raw(m);
    return o.b;
}

// With scope 0 the suffix is the full key. With a declared scope the suffix may be empty, and then
// its flag is cleared and no length is written. sender_mapping says that the scope was declared by
// the sender of this message.
Bytes push_put(std::uint16_t scope, const std::string& suffix, bool sender_mapping, const std::string& payload) {
    Out o;
    o.byte(0x1d | (suffix.empty() ? 0 : 0x20) | (sender_mapping ? 0x40 : 0));
    o.z(scope);
    if (!suffix.empty()) o.zbytes(suffix);
    o.byte(0x01);
    o.zbytes(payload);
    return o.b;
}

// Scope 0 makes key a full key expression; afterwards id can stand for it as the scope of
// push_put.
Bytes declare_keyexpr(std::uint16_t id, const std::string& key) {
    Out o;
    o.byte(0x1e);
    o.byte(0x00 | 0x20);
    o.z(id);
    o.z(0);
    o.zbytes(key);
    return o.b;
}

// With interest_id the declaration is an answer to that interest; without it, one sent unasked.
Bytes declare_subscriber(std::uint32_t id, const std::string& key, std::optional<std::uint32_t> interest_id) {
    Out o;
    o.byte(0x1e | (interest_id ? 0x20 : 0));
    if (interest_id) o.z(*interest_id);
    o.byte(0x02 | 0x20);
    o.z(id);
    o.z(0);
    o.zbytes(key);
    return o.b;
}

Bytes undeclare_subscriber(std::uint32_t id, const std::string& key) {
    // The key as the mandatory zbytes extension 0x0f: flags (N), scope 0,
    // then the suffix to the extension's end, with no length of its own.
    Out expr;
    expr.byte(0x01);
    expr.z(0);
    expr.raw(key);
    Out o;
    o.byte(0x1e);
    o.byte(0x03 | 0x80);
    o.z(id);
    // Id 0x0f, mandatory (0x10), length-prefixed (0x40). For key "a/b" the body is 01 00 61 2f 62,
    // written after a length of 5.
    o.byte(0x0f | 0x10 | 0x40);
    o.zbytes(expr.b);
    return o.b;
}

// Tells the client that all current answers to the interest have been sent.
Bytes declare_final(std::uint32_t interest_id) {
    Out o;
    o.byte(0x1e | 0x20);
    o.z(interest_id);
    o.byte(0x1a);
    return o.b;
}

// Cuts an encoded message into pieces with consecutive sequence numbers: 2500 bytes with a chunk
// of 1000 give 1000, 1000 and 500, the first two flagged as having more to come. chunk must be
// above 0 or the loop never advances, and it counts payload only, so the caller leaves room for
// the header. An empty message gives no fragments.
std::vector<Bytes> fragments(const Bytes& message, std::uint64_t first_sn, std::size_t chunk, bool markers,
                             bool reliable) {
    std::vector<Bytes> out;
    std::uint64_t sn = first_sn;
    for (std::size_t pos = 0; pos < message.size(); pos += chunk, ++sn) {
        const std::size_t n = std::min(chunk, message.size() - pos);
        const bool more = pos + n < message.size();
        const bool first = markers && pos == 0;
        Out o;
        o.byte(0x06 | (reliable ? 0x20 : 0) | (more ? 0x40 : 0) | (first ? 0x80 : 0));
        // Sequence numbers wrap at 32 bits: 0xffffffff is followed by 0.
        o.z(sn & 0xffffffffu);
        if (first) o.byte(0x02);
        o.raw(Bytes(message.begin() + pos, message.begin() + pos + n));
        out.push_back(std::move(o.b));
    }
    return out;
}

Bytes vle(std::uint64_t v) {
    Out o;
    o.z(v);
    return o.b;
}

// HMAC-SHA256 with the nonce as key and the password as data, 32 bytes long, to compare with the
// hmac of an OpenSyn.
Bytes usrpwd_proof(std::uint64_t nonce, const std::string& password) {
    unsigned char key[8];
    // The nonce is laid out low byte first whatever the host's byte order: 0x0102 becomes 02 01
    // and six zeros.
    for (int i = 0; i < 8; ++i) key[i] = static_cast<unsigned char>((nonce >> (8 * i)) & 0xff);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key, 8, reinterpret_cast<const unsigned char*>(password.data()), password.size(), md, &len);
    return Bytes(md, md + len);
}

}  // namespace strell_test_support::zenoh_wire
