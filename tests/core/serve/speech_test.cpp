// The transcription route in process, with an in-process whisper-server
// stand-in: what reaches whisper-server, what the client gets back, the
// request lines and the usage record, and every refusal's exact body.

#include "core/serve/forward/speech.hpp"

#include <gtest/gtest.h>

#include "core/log/capture.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/runtime.hpp"
#include "core/serve/audio/form.hpp"
#include "tests/core/serve/body_stream.hpp"
#include "tests/support/audio_builders.hpp"
#include "tests/support/gateway_client.hpp"
#include "tests/support/http_stand_in.hpp"

namespace {

namespace sv = strell_core::serve;
namespace b = strell_test_support::audio;
using strell_core::log::Capture;
using strell_core::log::Level;
using strell_test_support::HttpStandIn;
using strell_test_support::StandInReply;

constexpr const char* kType = "multipart/form-data; boundary=BB";

// Pastes the message in without JSON escaping, so a message holding a quote or backslash would
// give a broken body. Replies are compared as text, so member order and spacing count too.
std::string error_body(const std::string& message, const std::string& type) {
    return R"({"error":{"message":")" + message + R"(","type":")" + type + R"("}})";
}

struct SpeechRoute : ::testing::Test {
    strell_core::runtime::Runtime rt;
    HttpStandIn whisper;
    // Both ends are kept here: the handler sends through a copy of the first, and the tests read
    // what it sent from the second.
    std::pair<sv::UsageSender, strell_core::runtime::Receiver<sv::UsageRecord>> usage =
        strell_core::runtime::channel<sv::UsageRecord>(8);
    sv::GatewayContext gateway;
    sv::TranscriptionSetup setup;

    SpeechRoute() {
        gateway.usage = std::make_shared<const sv::UsageSender>(usage.first);
        setup.pool = &rt.blocking();
        whisper.on("POST", "/inference", StandInReply::json(R"({"text":"hello"})"));
    }

    sv::RequestContext context(bool from_peer = false) {
        sv::RequestContext c;
        c.from_peer = from_peer;
        c.speech = sv::SpeechServing{"talk", whisper.port()};
        c.gateway = &gateway;
        return c;
    }

    // Sends one upload through the handler and waits for the reply. A type of nullopt leaves the
    // Content-Type header out altogether, while a ctx of nullopt means the working context.
    sv::Reply post(std::string body, std::optional<std::string> type = std::string(kType),
                   std::optional<sv::RequestContext> ctx = std::nullopt) {
        sv::Request r;
        r.method = "POST";
        r.target = "/v1/audio/transcriptions";
        if (type) r.headers.add("Content-Type", *type);
        // The length has to be read before the next statement moves the body away.
        r.headers.add("Content-Length", std::to_string(body.size()));
        r.body = std::make_unique<serve_test::PiecesBody>(std::deque<std::string>{std::move(body)});
        return rt.block_on(sv::handle_transcription(std::move(r), ctx.value_or(context()), setup));
    }

    // Counting takes the records out of the channel, so a second call sees only those sent since
    // the first.
    std::size_t usage_records() {
        std::size_t n = 0;
        while (usage.second.try_recv()) ++n;
        return n;
    }
};

TEST_F(SpeechRoute, AWavFormReachesWhisperServerAsItCameAndItsAnswerComesBack) {
    Capture logs{"strell_core::requests"};
    // The explicit 16 is needed because the header holds NUL bytes; without it the string would
    // end after "RIFF\x24".
    const std::string wav = std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + std::string(40, '\x01');
    const std::string body = b::form_body({{"model", "whisper-1"}, {"file", wav, "a.wav", "audio/wav"}}, "BB");
    const sv::Reply reply = post(body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"text":"hello"})");
    ASSERT_TRUE(reply.headers.first("content-type"));
    EXPECT_EQ(*reply.headers.first("content-type"), "application/json");
    const auto requests = whisper.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& got = requests[0];
    EXPECT_EQ(got.path, "/inference");
    // Byte for byte the same form, which is why the client's own Content-Type, boundary included,
    // must arrive with it unchanged.
    EXPECT_EQ(got.body, body);
    ASSERT_TRUE(got.header("content-type"));
    EXPECT_EQ(*got.header("content-type"), kType);
    EXPECT_FALSE(got.header("authorization"));
    EXPECT_TRUE(logs.contains(Level::Info, "received",
                              {{"path", "/v1/audio/transcriptions"}, {"bytes", std::to_string(body.size())}}));
    // Here bytes is the size of the answer, {"text":"hello"} being 16 characters, whereas the
    // "received" line above gives the size of the upload.
    EXPECT_TRUE(logs.contains(Level::Info, "reply finished",
                              {{"destination", "local"}, {"model", "talk"}, {"audio", "wav"}, {"bytes", "16"}}))
        << logs.text();
    // try_recv doesn't wait, so the record must already be queued when the reply is returned.
    // Taking it here lets the last check of the test show that there was just one.
    auto record = usage.second.try_recv();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->kind, sv::UsageRecord::Kind::Transcription);
    // The whole form is counted, field headers and boundaries included, not just the 56 bytes of
    // the WAV.
    EXPECT_EQ(record->audio_bytes, body.size());
    EXPECT_EQ(record->model, "talk");
    EXPECT_EQ(record->location, "local");
    EXPECT_EQ(record->token_source, "none");
    EXPECT_EQ(usage_records(), 0u);
}

TEST_F(SpeechRoute, OpusInWebmAndOggArrivesAsOneWavPart) {
    const auto packets = b::opus_packets(10);
    const std::pair<std::string, const char*> uploads[] = {{b::webm_opus(packets), "webm-opus"},
                                                           {b::ogg_opus(packets), "ogg-opus"}};
    std::size_t n = 0;
    for (const auto& [file, label] : uploads) {
        Capture logs{"strell_core::requests"};
        // Both uploads claim audio/webm and have a name without an extension, so the ogg-opus
        // label can only come from the bytes of the file.
        const std::string body =
            b::form_body({{"model", "whisper-1"}, {"file", file, "rec", "audio/webm"}, {"language", "en"}}, "BB");
        ASSERT_EQ(post(body).status, 200) << label;
        EXPECT_TRUE(logs.contains(Level::Info, "reply finished", {{"audio", label}})) << logs.text();
        const auto requests = whisper.requests();
        ASSERT_EQ(requests.size(), ++n);
        const auto& got = requests.back();
        // The boundary is taken from the header that arrived, as a form that was rebuilt need not
        // use the client's "BB".
        auto boundary = sv::audio::multipart_boundary(*got.header("content-type"));
        ASSERT_TRUE(boundary);
        auto parts = sv::audio::split_multipart(got.body, *boundary);
        ASSERT_TRUE(parts);
        ASSERT_EQ(parts->size(), 3u);
        EXPECT_EQ(parts->at(0).body, "whisper-1");
        // The client's file name "rec" and its audio/webm type must be gone, since the part now
        // holds WAV.
        EXPECT_EQ(parts->at(1).headers,
                  "Content-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\nContent-Type: audio/wav");
        const std::string_view wav = parts->at(1).body;
        // A 44-byte header, then 320 samples of 2 bytes for each of the 10 packets: 6444 bytes in
        // all. At 16000 Hz, 320 samples are 20 ms.
        ASSERT_EQ(wav.size(), 44u + 10 * 320 * 2);
        // Bytes 22 and 23 are the channel count and 24 to 27 the sample rate, low byte first: 80
        // 3e 00 00 is 0x3e80, or 16000.
        EXPECT_EQ(wav.substr(22, 6), std::string_view("\x01\0\x80\x3e\0\0", 6));  // mono, 16000 Hz
        EXPECT_EQ(parts->at(2).headers, "Content-Disposition: form-data; name=\"language\"");
        EXPECT_EQ(parts->at(2).body, "en");
    }
    EXPECT_EQ(usage_records(), 2u);
}

TEST_F(SpeechRoute, WhisperServerErrorsAreRelayedAsTheyAreAndOnlyLogged) {
    Capture logs{"strell_core::requests"};
    HttpStandIn failing;
    failing.on("POST", "/inference", StandInReply::json(R"({"error":"Failed to decode audio"})", 500));
    auto ctx = context();
    ctx.speech->port = failing.port();
    const sv::Reply reply = post(b::form_body({{"file", "ID3...."}}, "BB"), std::string(kType), ctx);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, R"({"error":"Failed to decode audio"})");
    // The reason is worded for the log alone; the client gets the original error text. The "ID3"
    // at the start of the file is enough for the mp3 label.
    EXPECT_TRUE(logs.contains(Level::Info, "transcription failed",
                              {{"path", "/v1/audio/transcriptions"},
                               {"status", "500"},
                               {"audio", "mp3"},
                               {"why", "it couldn't read the audio"}}))
        << logs.text();
    EXPECT_EQ(usage_records(), 0u);
}

TEST_F(SpeechRoute, RefusalsHaveTheirStatusAndExactBody) {
    const auto packets = b::opus_packets(2);
    // An Opus packet that can't be decoded: the low bits of 0x03 say that a frame count follows,
    // and a count of 0 isn't allowed.
    const std::string bad("\x03\x00", 2);
    const std::string vorbis_head = std::string("\x01vorbis", 7) + std::string(23, '\0');
    // The literal is split because F is a hex digit: "\x7FFLAC" would read the next F as part of
    // the escape. The MP4 row splits before "ftyp" for the same reason.
    const std::string flac_head = std::string("\x7F" "FLAC", 5) + std::string(10, '\0');
    const std::string takes = "Strell takes WAV, MP3 and FLAC audio, and Opus audio in WebM or Ogg. This upload is ";
    auto form = [](const std::string& file) { return b::form_body({{"file", file}}, "BB"); };
    struct Case {
        std::string name;
        std::string body;
        std::optional<std::string> type;
        std::uint16_t status;
        std::string reply;
    };
    // Each row gives the upload, its Content-Type (nullopt for none), and the status and body
    // expected. In the row with undecodable packets, 3 of 5 are bad, which is more than half, so
    // the whole upload is refused instead of the two good packets being sent on.
    const Case cases[] = {
        {"case of the type", form("RIFF"), "Multipart/Form-Data; boundary=BB", 400,
         error_body("send the audio as multipart/form-data, in a field named file", "invalid_request_error")},
        {"no type", form("RIFF"), std::nullopt, 400,
         error_body("send the audio as multipart/form-data, in a field named file", "invalid_request_error")},
        {"AAC", form("\xFF\xF1\x50\x80"), kType, 415, error_body(takes + "AAC.", "invalid_request_error")},
        {"MP4", form(std::string("\0\0\0\x20" "ftypisom", 12)), kType, 415,
         error_body(takes + "MP4.", "invalid_request_error")},
        {"unknown", form("hello"), kType, 415,
         error_body(takes + "a format Strell doesn't recognise.", "invalid_request_error")},
        {"Vorbis in WebM", form(b::webm_file({b::WebmTrack{1, "A_VORBIS", 2, std::nullopt, std::nullopt}}, {"x"})),
         kType, 415, error_body(takes + "Vorbis in WebM.", "invalid_request_error")},
        {"Vorbis in Ogg", form(b::ogg_stream(1, {vorbis_head})), kType, 415,
         error_body(takes + "Vorbis in Ogg.", "invalid_request_error")},
        {"FLAC in Ogg", form(b::ogg_stream(1, {flac_head})), kType, 415,
         error_body(takes + "FLAC in Ogg.", "invalid_request_error")},
        {"mapping family 1", form(b::ogg_stream(1, {b::opus_head(2, 0, 1), b::opus_tags(), packets[0]})), kType, 415,
         error_body(takes + "Opus with more than two channels.", "invalid_request_error")},
        {"just over an hour", form(b::ogg_opus(std::vector<std::string>(30'001))), kType, 413,
         error_body("The audio is longer than an hour; send it in parts.", "invalid_request_error")},
        {"3 of 5 undecodable", form(b::ogg_opus({packets[0], bad, packets[1], bad, bad})), kType, 400,
         error_body("Strell couldn't read this ogg-opus audio: most of its audio couldn't be decoded.",
                    "invalid_request_error")},
        {"no audio in Ogg", form(b::ogg_page(1, 0, {1}, "x")), kType, 400,
         error_body("Strell couldn't read this Ogg audio: it holds no audio.", "invalid_request_error")},
    };
    for (const Case& c : cases) {
        // A new capture for each row, so a line logged for an earlier row with the same status
        // can't satisfy this one's check.
        Capture logs{"strell_core::requests"};
        const sv::Reply reply = post(c.body, c.type);
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_EQ(reply.body, c.reply) << c.name;
        EXPECT_TRUE(logs.contains(Level::Info, "transcription refused", {{"status", std::to_string(c.status)}}))
            << c.name << logs.text();
    }
    EXPECT_TRUE(whisper.requests().empty());
    EXPECT_EQ(usage_records(), 0u);
}

TEST_F(SpeechRoute, NoServingModelAPeerAndAWhisperServerNotThere) {
    const std::string body = b::form_body({{"file", "ID3..."}}, "BB");
    auto none = context();
    none.speech.reset();
    const sv::Reply unserved = post(body, std::string(kType), none);
    EXPECT_EQ(unserved.status, 503);
    EXPECT_EQ(unserved.body, error_body("No speech-to-text model is serving on this computer.", "unavailable"));

    // The model is serving in this context, so the refusal comes from the request being a peer's.
    // A peer gets an empty body and a header with the reason instead of the JSON error.
    const sv::Reply peer = post(body, std::string(kType), context(true));
    EXPECT_EQ(peer.status, 503);
    EXPECT_EQ(peer.body, "");
    ASSERT_TRUE(peer.headers.first("x-vexel-peer-gate"));
    EXPECT_EQ(*peer.headers.first("x-vexel-peer-gate"), "model-not-offered");

    // Capturing starts only now, so the two 503 replies above can't supply the line looked for
    // below.
    Capture logs{"strell_core::requests"};
    auto gone = context();
    gone.speech->port = strell_test_support::free_tcp_port();
    const sv::Reply starting = post(body, std::string(kType), gone);
    EXPECT_EQ(starting.status, 503);
    EXPECT_EQ(starting.body,
              error_body("The speech-to-text model is starting; try again in a moment.", "unavailable"));
    EXPECT_TRUE(logs.contains(Level::Info, "transcription failed", {{"status", "503"}}));
    EXPECT_EQ(usage_records(), 0u);
}

TEST_F(SpeechRoute, AnAnswerLongerThanTheLimitBreaksOff) {
    HttpStandIn wordy;
    wordy.on("POST", "/inference", StandInReply::json(std::string(5000, 'x')));
    auto ctx = context();
    ctx.speech->port = wordy.port();
    setup.answer_cap = 4096;
    const sv::Reply reply = post(b::form_body({{"file", "ID3..."}}, "BB"), std::string(kType), ctx);
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.body, error_body("the speech-to-text model's answer broke off", "server_error"));
    EXPECT_EQ(usage_records(), 0u);
}

// The reason is one of a few fixed phrases, so the server's own wording isn't repeated. Text that
// fits no known kind gives "another error"; an empty or non-string error, a body that isn't JSON
// and one that isn't an object all give "no reason given".
TEST(WhisperErrorReason, FromTheErrorMember) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"error":"Failed to decode audio"})", "it couldn't read the audio"},
        {R"({"error":"bad WAV header"})", "it couldn't read the audio"},
        {R"({"error":"Model crashed"})", "its model failed"},
        {R"({"error":"timeout"})", "another error"},
        {R"({"error":""})", "no reason given"},
        {R"({"error":42})", "no reason given"},
        {"not json", "no reason given"},
        {R"(["error"])", "no reason given"},
    };
    for (const auto& [body, why] : cases) EXPECT_EQ(sv::whisper_error_reason(body), why) << body;
}

}  // namespace
