// Byte vectors written by hand from Zenoh's published message layouts. Each
// one is checked against the client's codec and, separately, against the
// test router's, so the two cannot drift into agreeing on a wrong format.

#include <gtest/gtest.h>

#include "core/transport/zenoh/codec.hpp"
#include "tests/support/zenoh_wire.hpp"

namespace strell_core::transport::zenoh {
namespace {

namespace wire = strell_test_support::zenoh_wire;

Bytes hex(std::string_view text) {
    Bytes out;
    int hi = -1;
    for (char c : text) {
        int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (v < 0) continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

template <class M>
Bytes enc(const M& m) {
    Writer w;
    encode(w, m);
    return w.take();
}

template <class M>
M only(const Bytes& batch) {
    auto d = decode_batch(batch);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.messages.size(), 1u);
    const M* m = d.messages.empty() ? nullptr : std::get_if<M>(&d.messages.front());
    EXPECT_NE(m, nullptr);
    return m ? *m : M{};
}

template <class M>
M only_wire(const Bytes& batch) {
    auto msgs = wire::decode_client_batch(batch);
    EXPECT_EQ(msgs.size(), 1u);
    const M* m = msgs.empty() ? nullptr : std::get_if<M>(&msgs.front());
    EXPECT_NE(m, nullptr);
    return m ? *m : M{};
}

// HMAC-SHA256 keyed by 02 01 00 00 00 00 00 00 (nonce 258, little endian) over
// "secret", as `openssl dgst -sha256 -mac HMAC` computes it.
const Bytes kProof = hex("967640775192cf81d200a369bee263b1f4124f2179b1f6ebac7292278e8132a7");

TEST(ZenohGolden, Vle) {
    struct Case {
        std::uint64_t v;
        const char* bytes;
    };
    const Case cases[] = {{0, "00"},          {127, "7f"},           {128, "80 01"},
                          {300, "ac 02"},     {16384, "80 80 01"},   {0xffffffffu, "ff ff ff ff 0f"},
                          {~0ull, "ff ff ff ff ff ff ff ff ff 01"}};
    for (const auto& c : cases) {
        EXPECT_EQ(encode_vle(c.v), hex(c.bytes)) << c.v;
        EXPECT_EQ(wire::vle(c.v), hex(c.bytes)) << c.v;
    }
}

TEST(ZenohGolden, InitSynWithAndWithoutUserPassword) {
    // |Z|S|A|INIT|, version 9, zid length 4 - 1 with whatami client (2), zid;
    // with authentication: Auth (zbytes ext 3 = 0x43) holding the unit usrpwd ext 0x02.
    const Bytes plain = hex("01 09 32 01 02 03 04");
    const Bytes auth = hex("81 09 32 01 02 03 04 43 01 02");
    InitSyn syn;
    syn.zid = {1, 2, 3, 4};
    EXPECT_EQ(enc(syn), plain);
    syn.usrpwd = true;
    EXPECT_EQ(enc(syn), auth);

    auto r = only_wire<wire::InitSyn>(auth);
    EXPECT_EQ(r.version, 0x09);
    EXPECT_EQ(r.whatami, 2);
    EXPECT_EQ(r.zid, (Bytes{1, 2, 3, 4}));
    EXPECT_FALSE(r.size_params);
    EXPECT_TRUE(r.usrpwd);
    EXPECT_FALSE(only_wire<wire::InitSyn>(plain).usrpwd);

    // A smaller batch size brings the size parameters: resolution 0x0a, u16 LE.
    syn.usrpwd = false;
    syn.batch_size = 1024;
    EXPECT_EQ(enc(syn), hex("41 09 32 01 02 03 04 0a 00 04"));
    EXPECT_EQ(only_wire<wire::InitSyn>(hex("41 09 32 01 02 03 04 0a 00 04")).batch_size, 1024);
}

TEST(ZenohGolden, InitAckWithCookieBatchSizeAndNonce) {
    // |Z|S|A|INIT| = e1, router zid aa bb, resolution, batch 1024, cookie
    // c1 c2 c3, Auth holding the usrpwd nonce 258 as z64 ext 0x22.
    const Bytes golden = hex("e1 09 10 aa bb 0a 00 04 03 c1 c2 c3 43 03 22 82 02");
    EXPECT_EQ(wire::init_ack({0xaa, 0xbb}, 1024, {0xc1, 0xc2, 0xc3}, 258), golden);
    auto ack = only<InitAck>(golden);
    EXPECT_EQ(ack.version, 0x09);
    EXPECT_EQ(ack.whatami, WhatAmI::Router);
    EXPECT_EQ(ack.zid, (Bytes{0xaa, 0xbb}));
    EXPECT_EQ(ack.resolution, 0x0a);
    EXPECT_EQ(ack.batch_size, 1024);
    EXPECT_EQ(ack.cookie, (Bytes{0xc1, 0xc2, 0xc3}));
    ASSERT_TRUE(ack.usrpwd_nonce);
    EXPECT_EQ(*ack.usrpwd_nonce, 258u);

    InitAck ours;
    ours.zid = {0xaa, 0xbb};
    ours.batch_size = 1024;
    ours.cookie = {0xc1, 0xc2, 0xc3};
    ours.usrpwd_nonce = 258;
    EXPECT_EQ(enc(ours), golden);
}

TEST(ZenohGolden, OpenSynWithUserPasswordProof) {
    // |Z|T|A|OPEN| = c2 (lease in seconds), lease 10, initial SN 0x12345,
    // cookie, Auth (0x43, 41 bytes) holding usrpwd zbytes ext 0x42 (39 bytes):
    // user "alice" and the 32-byte HMAC, each as zbytes.
    const Bytes golden = cat({hex("c2 0a c5 c6 04 03 c1 c2 c3 43 29 42 27 05"), text_bytes("alice"), hex("20"), kProof});
    EXPECT_EQ(usrpwd_hmac(258, "secret"), kProof);
    EXPECT_EQ(wire::usrpwd_proof(258, "secret"), kProof);

    OpenSyn open;
    open.lease_ms = 10000;
    open.initial_sn = 0x12345;
    open.cookie = {0xc1, 0xc2, 0xc3};
    open.usrpwd = UsrPwdProof{text_bytes("alice"), usrpwd_hmac(258, "secret")};
    EXPECT_EQ(enc(open), golden);

    auto r = only_wire<wire::OpenSyn>(golden);
    EXPECT_EQ(r.lease_ms, 10000u);
    EXPECT_EQ(r.initial_sn, 0x12345u);
    EXPECT_EQ(r.cookie, (Bytes{0xc1, 0xc2, 0xc3}));
    EXPECT_TRUE(r.usrpwd);
    EXPECT_EQ(r.user, "alice");
    EXPECT_EQ(r.hmac, kProof);

    // A lease that is not whole seconds goes in milliseconds (no T flag).
    OpenSyn ms;
    ms.lease_ms = 2500;
    ms.initial_sn = 1;
    EXPECT_EQ(enc(ms), hex("02 c4 13 01 00"));
    EXPECT_EQ(only_wire<wire::OpenSyn>(hex("02 c4 13 01 00")).lease_ms, 2500u);
}

TEST(ZenohGolden, OpenAck) {
    const Bytes auth = hex("e2 0a 05 43 01 02");  // |Z|T|A|OPEN|, 10 s, SN 5, usrpwd unit
    const Bytes millis = hex("22 c4 13 05");      // 2500 ms, SN 5
    EXPECT_EQ(wire::open_ack(10000, 5, true), auth);
    EXPECT_EQ(wire::open_ack(2500, 5, false), millis);
    auto a = only<OpenAck>(auth);
    EXPECT_EQ(a.lease_ms, 10000u);
    EXPECT_EQ(a.initial_sn, 5u);
    EXPECT_TRUE(a.usrpwd);
    auto m = only<OpenAck>(millis);
    EXPECT_EQ(m.lease_ms, 2500u);
    EXPECT_FALSE(m.usrpwd);
    EXPECT_EQ(enc(OpenAck{10000, 5, true}), auth);
}

TEST(ZenohGolden, FrameWithPushPut) {
    // Reliable FRAME SN 7; PUSH with N (named): scope 0, suffix; PUT, payload "{}".
    const Bytes golden = cat({hex("25 07 3d 00 17"), text_bytes("vexel/devices/d1/status"), hex("01 02 7b 7d")});
    Writer w;
    encode_frame_header(w, true, 7);
    encode(w, Push{WireExpr{0, "vexel/devices/d1/status", false}, false, text_bytes("{}")});
    EXPECT_EQ(w.bytes(), golden);

    auto f = only_wire<wire::Frame>(golden);
    EXPECT_TRUE(f.reliable);
    EXPECT_EQ(f.sn, 7u);
    auto net = wire::decode_network(f.body);
    ASSERT_EQ(net.size(), 1u);
    auto& p = std::get<wire::PushPut>(net[0]);
    EXPECT_EQ(p.scope, 0);
    EXPECT_EQ(p.suffix, "vexel/devices/d1/status");
    EXPECT_EQ(p.payload, text_bytes("{}"));
}

TEST(ZenohGolden, DeclareSubscriber) {
    // FRAME SN 8; DECLARE; D_SUBSCRIBER with N: id 1, scope 0, suffix (31 bytes).
    const Bytes golden = cat({hex("25 08 1e 22 01 00 1f"), text_bytes("vexel/devices/d1/commands/inbox")});
    Declare d;
    d.body = DeclareSubscriber{1, WireExpr{0, "vexel/devices/d1/commands/inbox", false}};
    EXPECT_EQ(enc(Frame{true, 8, {d}, std::nullopt}), golden);
    // The router declares another session's subscriber the same way, with no
    // interest id when it answers no interest's current part.
    EXPECT_EQ(wire::frame(8, {wire::declare_subscriber(1, "vexel/devices/d1/commands/inbox", std::nullopt)}), golden);
    EXPECT_FALSE(std::get<Declare>(only<Frame>(golden).messages.at(0)).interest_id);

    auto f = only_wire<wire::Frame>(golden);
    auto net = wire::decode_network(f.body);
    ASSERT_EQ(net.size(), 1u);
    auto& s = std::get<wire::DeclSubscriber>(net[0]);
    EXPECT_EQ(s.id, 1u);
    EXPECT_EQ(s.suffix, "vexel/devices/d1/commands/inbox");
}

TEST(ZenohGolden, KeepAliveAndClose) {
    EXPECT_EQ(enc(KeepAlive{}), hex("04"));
    EXPECT_EQ(wire::keep_alive(), hex("04"));
    EXPECT_TRUE(std::holds_alternative<wire::KeepAlive>(wire::decode_client_batch(hex("04")).at(0)));
    only<KeepAlive>(hex("04"));

    // |Z|X|S|CLOSE| with S (whole session), reason: generic from the client,
    // invalid from a router refusing credentials.
    EXPECT_EQ(enc(Close{close_reason::kGeneric, true}), hex("23 00"));
    auto c = only_wire<wire::Close>(hex("23 00"));
    EXPECT_TRUE(c.session);
    EXPECT_EQ(c.reason, 0);
    EXPECT_EQ(wire::close(0x02, true), hex("23 02"));
    auto refused = only<Close>(hex("23 02"));
    EXPECT_TRUE(refused.session);
    EXPECT_EQ(refused.reason, close_reason::kInvalid);

    // Several messages in one batch.
    auto both = decode_batch(hex("04 23 00"));
    ASSERT_EQ(both.messages.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<KeepAlive>(both.messages[0]));
    EXPECT_TRUE(std::holds_alternative<Close>(both.messages[1]));
}

TEST(ZenohGolden, PushThroughAKeyExpressionTheRouterDeclared) {
    // D_KEYEXPR with N: id 1, scope 0, "vexel/devices/d1"; then PUSH with N and
    // M (the sender's mapping): scope 1, suffix "/commands/inbox".
    const Bytes declare = cat({hex("25 03 1e 20 01 00 10"), text_bytes("vexel/devices/d1")});
    const Bytes push = cat({hex("25 04 7d 01 0f"), text_bytes("/commands/inbox"), hex("01 05"), text_bytes("hello")});
    EXPECT_EQ(wire::frame(3, {wire::declare_keyexpr(1, "vexel/devices/d1")}), declare);
    EXPECT_EQ(wire::frame(4, {wire::push_put(1, "/commands/inbox", true, "hello")}), push);

    auto d = only<Frame>(declare);
    EXPECT_EQ(d.sn, 3u);
    ASSERT_EQ(d.messages.size(), 1u);
    const auto& k = std::get<DeclareKeyExpr>(std::get<Declare>(d.messages[0]).body);
    EXPECT_EQ(k.id, 1);
    EXPECT_EQ(k.key.suffix, "vexel/devices/d1");

    auto p = only<Frame>(push);
    ASSERT_EQ(p.messages.size(), 1u);
    const auto& put = std::get<Push>(p.messages[0]);
    EXPECT_EQ(put.key.scope, 1);
    EXPECT_TRUE(put.key.sender_mapping);
    EXPECT_EQ(put.key.suffix, "/commands/inbox");
    EXPECT_EQ(put.payload, text_bytes("hello"));
}

TEST(ZenohGolden, Fragments) {
    // PUSH "a/b" PUT "xyz" (10 bytes) in two reliable fragments of at most 8
    // bytes: M (more) on the first, SNs 9 and 10.
    const Bytes message = hex("3d 00 03 61 2f 62 01 03 78 79 7a");
    const Bytes first = hex("66 09 3d 00 03 61 2f 62");
    const Bytes last = hex("26 0a 01 03 78 79 7a");
    EXPECT_EQ(enc(Push{WireExpr{0, "a/b", false}, false, text_bytes("xyz")}), message);
    EXPECT_EQ(wire::fragments(message, 9, 6), (std::vector<Bytes>{first, last}));
    EXPECT_EQ(fragment_batches(message, true, 9, 0xffffffffu, 8, false), (std::vector<Bytes>{first, last}));

    auto a = only<Fragment>(first);
    auto b = only<Fragment>(last);
    EXPECT_TRUE(a.more);
    EXPECT_FALSE(b.more);
    EXPECT_EQ(a.sn, 9u);
    EXPECT_EQ(b.sn, 10u);
    auto ra = only_wire<wire::Fragment>(first);
    EXPECT_TRUE(ra.more);
    EXPECT_EQ(ra.payload, hex("3d 00 03 61 2f 62"));

    // SNs wrap at the negotiated resolution.
    auto wrapped = fragment_batches(message, true, 0xffffffffu, 0xffffffffu, 8, false);
    EXPECT_EQ(only<Fragment>(wrapped[1]).sn, 0u);
}

TEST(ZenohGolden, MalformedInputIsReportedNotTrusted) {
    EXPECT_NE(decode_batch(hex("25")).error, "");                 // frame without its SN
    EXPECT_NE(decode_batch(hex("25 01 1d 00 01 05")).error, "");  // payload length beyond the batch
    EXPECT_NE(decode_batch(hex("1f")).error, "");                 // not a transport message
    // A network message this client does not speak (here a REQUEST) ends the
    // frame; what came before it is kept.
    auto f = only<Frame>(hex("25 01 3d 00 01 61 01 00 1c 00 00"));
    EXPECT_EQ(f.messages.size(), 1u);
    ASSERT_TRUE(f.unknown_message);
    EXPECT_EQ(*f.unknown_message, 0x1c);
}

TEST(ZenohGolden, InitSynWithThePatchExtension) {
    // As 1.x initiators send it: Z, then Patch (z64 ext 7 = 0x27) value 1 as
    // the last extension; after Auth, Auth's header carries "more" (0xc3).
    const Bytes plain = hex("81 09 32 01 02 03 04 27 01");
    const Bytes auth = hex("81 09 32 01 02 03 04 c3 01 02 27 01");
    InitSyn syn;
    syn.zid = {1, 2, 3, 4};
    syn.patch = kPatchFragmentMarkers;
    EXPECT_EQ(enc(syn), plain);
    syn.usrpwd = true;
    EXPECT_EQ(enc(syn), auth);

    for (const auto& golden : {plain, auth}) {
        auto r = only_wire<wire::InitSyn>(golden);
        EXPECT_EQ(r.patch, 1);
        EXPECT_EQ(r.zid, (Bytes{1, 2, 3, 4}));
        EXPECT_EQ(only<InitSyn>(golden).patch, 1);
    }
    EXPECT_TRUE(only_wire<wire::InitSyn>(auth).usrpwd);
    EXPECT_FALSE(only_wire<wire::InitSyn>(plain).usrpwd);
}

TEST(ZenohGolden, InitAckWithThePatchExtension) {
    // The router's answer: Auth with the nonce ("more" set), then Patch 1.
    const Bytes golden = hex("e1 09 10 aa bb 0a 00 04 03 c1 c2 c3 c3 03 22 82 02 27 01");
    EXPECT_EQ(wire::init_ack({0xaa, 0xbb}, 1024, {0xc1, 0xc2, 0xc3}, 258, 1), golden);
    auto ack = only<InitAck>(golden);
    EXPECT_EQ(ack.patch, 1);
    ASSERT_TRUE(ack.usrpwd_nonce);
    EXPECT_EQ(*ack.usrpwd_nonce, 258u);
    EXPECT_EQ(ack.batch_size, 1024);

    InitAck ours;
    ours.zid = {0xaa, 0xbb};
    ours.batch_size = 1024;
    ours.cookie = {0xc1, 0xc2, 0xc3};
    ours.usrpwd_nonce = 258;
    ours.patch = 1;
    EXPECT_EQ(enc(ours), golden);
    // Without authentication the Patch extension stands alone.
    EXPECT_EQ(wire::init_ack({0xaa, 0xbb}, 65535, {0xc1}, std::nullopt, 1), hex("a1 09 10 aa bb 01 c1 27 01"));
}

TEST(ZenohGolden, AZFlagWithNothingLeftMeansNoExtensions) {
    // |Z|S|A|INIT| = a1 with the cookie as the last bytes of the batch, as
    // some 1.x listeners send it; the same for an InitSyn.
    const Bytes ack_golden = hex("a1 09 10 aa bb 03 c1 c2 c3");
    auto ack = only<InitAck>(ack_golden);
    EXPECT_EQ(ack.cookie, (Bytes{0xc1, 0xc2, 0xc3}));
    EXPECT_FALSE(ack.usrpwd_nonce);
    EXPECT_EQ(ack.patch, 0);

    const Bytes syn_golden = hex("81 09 32 01 02 03 04");
    auto syn = only_wire<wire::InitSyn>(syn_golden);
    EXPECT_FALSE(syn.usrpwd);
    EXPECT_EQ(syn.patch, 0);
    EXPECT_EQ(only<InitSyn>(syn_golden).zid, (Bytes{1, 2, 3, 4}));
}

TEST(ZenohGolden, FragmentsWithMarkers) {
    // Patch 1: the first fragment carries Z and the unit ext First (02), so
    // 8-byte batches hold 5 bytes of the message in the first and 6 in the
    // second; Drop (unit ext 03) abandons a message.
    const Bytes message = hex("3d 00 03 61 2f 62 01 03 78 79 7a");
    const Bytes first = hex("e6 09 02 3d 00 03 61 2f");
    const Bytes last = hex("26 0a 62 01 03 78 79 7a");
    const Bytes drop = hex("a6 0b 03");
    EXPECT_EQ(fragment_batches(message, true, 9, 0xffffffffu, 8, true), (std::vector<Bytes>{first, last}));
    EXPECT_EQ(wire::fragments(message, 9, 5, true).front(), first);
    Fragment dropping;
    dropping.sn = 0x0b;
    dropping.drop = true;
    EXPECT_EQ(enc(dropping), drop);

    auto a = only<Fragment>(first);
    EXPECT_TRUE(a.first);
    EXPECT_TRUE(a.more);
    EXPECT_EQ(a.payload, hex("3d 00 03 61 2f"));
    auto b = only<Fragment>(last);
    EXPECT_FALSE(b.first);
    EXPECT_FALSE(b.more);
    EXPECT_TRUE(only<Fragment>(drop).drop);

    auto ra = only_wire<wire::Fragment>(first);
    EXPECT_TRUE(ra.first);
    EXPECT_EQ(ra.payload, hex("3d 00 03 61 2f"));
    EXPECT_FALSE(only_wire<wire::Fragment>(last).first);
    EXPECT_TRUE(only_wire<wire::Fragment>(drop).drop);
}

TEST(ZenohGolden, Undeclarations) {
    // FRAME SN 5: U_SUBSCRIBER id 1 with Z and the key as mandatory zbytes
    // ext 0x0f (5f: flags N, scope 0, then "a/b" to the extension's end),
    // then U_KEYEXPR id 2.
    const Bytes with_key = hex("25 05 1e 83 01 5f 05 01 00 61 2f 62 1e 01 02");
    const Bytes plain = hex("25 05 1e 03 01 1e 01 02");
    Declare sub;
    sub.body = UndeclareSubscriber{1};
    Declare expr;
    expr.body = UndeclareKeyExpr{2};
    EXPECT_EQ(enc(Frame{true, 5, {sub, expr}, std::nullopt}), plain);
    // A router undeclares with the key, as in the first.
    EXPECT_EQ(wire::frame(5, {wire::undeclare_subscriber(1, "a/b")}),
              Bytes(with_key.begin(), with_key.begin() + 12));

    for (const auto& golden : {with_key, plain}) {
        auto f = only<Frame>(golden);
        ASSERT_EQ(f.messages.size(), 2u);
        EXPECT_FALSE(f.unknown_message);
        EXPECT_EQ(std::get<UndeclareSubscriber>(std::get<Declare>(f.messages[0]).body).id, 1u);
        EXPECT_EQ(std::get<UndeclareKeyExpr>(std::get<Declare>(f.messages[1]).body).id, 2);

        auto net = wire::decode_network(only_wire<wire::Frame>(golden).body);
        ASSERT_EQ(net.size(), 2u);
        EXPECT_EQ(std::get<wire::UndeclSubscriber>(net[0]).id, 1u);
        EXPECT_EQ(std::get<wire::UndeclKeyExpr>(net[1]).id, 2);
    }
}

TEST(ZenohGolden, InterestAndItsAnswer) {
    // INTEREST current+future (mode 3: 0x79), id 7, options R|N|S|K (33),
    // scope 0, "vexel/**"; a final interest is the header and the id.
    const Bytes golden = cat({hex("25 06 79 07 33 00 08"), text_bytes("vexel/**"), hex("19 07")});
    Interest current;
    current.id = 7;
    current.mode = interest::kCurrentFuture;
    current.options = interest::kKeyExprs | interest::kSubscribers;
    current.key = WireExpr{0, "vexel/**", false};
    Interest final_one;
    final_one.id = 7;
    final_one.mode = interest::kFinal;
    EXPECT_EQ(enc(Frame{true, 6, {current, final_one}, std::nullopt}), golden);

    auto f = only<Frame>(golden);
    ASSERT_EQ(f.messages.size(), 2u);
    const auto& in = std::get<Interest>(f.messages[0]);
    EXPECT_EQ(in.id, 7u);
    EXPECT_EQ(in.mode, interest::kCurrentFuture);
    EXPECT_EQ(in.options, interest::kKeyExprs | interest::kSubscribers);
    ASSERT_TRUE(in.key);
    EXPECT_EQ(in.key->suffix, "vexel/**");
    EXPECT_EQ(std::get<Interest>(f.messages[1]).mode, interest::kFinal);

    auto net = wire::decode_network(only_wire<wire::Frame>(golden).body);
    ASSERT_EQ(net.size(), 2u);
    const auto& rin = std::get<wire::Interest>(net[0]);
    EXPECT_EQ(rin.id, 7u);
    EXPECT_EQ(rin.mode, 3);
    EXPECT_TRUE(rin.restricted);
    EXPECT_EQ(rin.suffix, "vexel/**");
    EXPECT_EQ(std::get<wire::Interest>(net[1]).mode, 0);

    // The router's answer: D_SUBSCRIBER and D_FINAL, each with I (3e) and id 7.
    const std::string inbox = "vexel/devices/d1/commands/inbox";
    const Bytes answer = cat({hex("3e 07 22 01 00 1f"), text_bytes(inbox)});
    const Bytes done = hex("3e 07 1a");
    EXPECT_EQ(wire::declare_subscriber(1, inbox, 7), answer);
    EXPECT_EQ(wire::declare_final(7), done);
    auto replies = only<Frame>(cat({hex("25 00"), answer, done}));
    ASSERT_EQ(replies.messages.size(), 2u);
    const auto& d = std::get<Declare>(replies.messages[0]);
    EXPECT_EQ(d.interest_id, std::optional<std::uint32_t>(7));
    EXPECT_EQ(std::get<DeclareSubscriber>(d.body).key.suffix, inbox);
    const auto& fin = std::get<Declare>(replies.messages[1]);
    EXPECT_EQ(fin.interest_id, std::optional<std::uint32_t>(7));
    EXPECT_TRUE(std::holds_alternative<DeclareFinal>(fin.body));
    Declare ours;
    ours.interest_id = 7;
    ours.body = DeclareFinal{};
    EXPECT_EQ(enc(ours), done);
}

}  // namespace
}  // namespace strell_core::transport::zenoh
