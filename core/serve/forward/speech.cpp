/*
 * Carries one audio upload from a local caller to the speech-to-text server on the same computer
 * and brings its answer back. handle_transcription turns away peers, requests without a serving
 * model and forms of the wrong type before it reads the body, then has the form prepared behind a
 * one-permit gate, posts it over loopback and copies the answer's status, type and body into the
 * reply. Its own errors, apart from the one for peers, are logged and built in one place,
 * audio_format_refusal_text. A usage record is queued only after a 2xx answer.
 */
#include "core/serve/forward/speech.hpp"

#include <chrono>

#include "core/settings/facts.hpp"
#include "core/http/client.hpp"
#include "core/http/local_client.hpp"
#include "core/json/node.hpp"
#include "core/log/log.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/semaphore.hpp"
#include "core/serve/audio/prepare.hpp"
#include "core/serve/errors.hpp"
#include "core/serve/forward/relay.hpp"
#include "core/serve/request.hpp"
#include "core/base/text.hpp"

namespace strell_core::serve {

namespace {

namespace asio = boost::asio;

// Log messages, not reply text: kRefused marks a request turned away before anything is sent on,
// kFailed a preparation, send or answer that went wrong.
constexpr std::string_view kRefused = "transcription refused";
constexpr std::string_view kFailed = "transcription failed";
constexpr std::string_view kTakesText = "Strell takes WAV, MP3 and FLAC audio, and Opus audio in WebM or Ogg";

// Uploads are prepared one at a time, in the order they asked.
const runtime::Semaphore& preparation_gate() {
    // Built on the first call and shared by the whole process, so its single permit holds across
    // all requests.
    static const runtime::Semaphore gate(1);
    return gate;
}

// Stands in when a request has no body stream, so the reading code needs no null case; it ends at
// once and leaves the buffer alone.
class EmptyBody final : public BodyStream {
public:
    bool known_empty() const override { return true; }
    asio::awaitable<BodyStep> read_some(std::string&, std::size_t, std::chrono::steady_clock::time_point) override {
        co_return BodyStep::End;
    }
};

// Tests a prefix of 19 characters, the length of "multipart/form-data", so a boundary parameter
// may follow it; a missing header gives false.
bool multipart_type(const std::string* value) {
    return value && is_header_text(*value) && value->size() >= 19 && value->rfind("multipart/form-data", 0) == 0;
}

// These kinds mean no connection was made, which the caller is told as a 503 worth retrying; other
// send errors become a 502.
bool could_not_connect(http::ClientErrorKind kind) {
    return kind == http::ClientErrorKind::ConnectRefused || kind == http::ClientErrorKind::Unreachable ||
           kind == http::ClientErrorKind::Connect;
}

// Whole milliseconds, rounded down (1.9 ms gives 1); a negative span counts as 0, since the
// unsigned cast would turn it into a huge number.
std::uint64_t millis_since(std::chrono::steady_clock::time_point start) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

using PrepareOutcome = Expected<audio::PreparedAudio, audio::AudioRefusal>;

}  // namespace

Reply audio_format_refusal_text(std::string_view kind, std::uint16_t status, std::string_view message,
                                const OriginContext& origin) {
    LOG_INFO(kRequestsTarget, kind, {"path", kTranscriptionPath}, {"status", static_cast<unsigned>(status)},
             {"why", message});
    return error_reply(false, status, message, origin);
}

Reply audio_refusal_reply(const audio::AudioRefusal& refusal, const OriginContext& origin) {
    switch (refusal.kind) {
        case audio::AudioRefusal::Kind::Unsupported:
            // The refusal's text completes the sentence, so it has to read as a noun phrase: "an
            // M4A file" gives "This upload is an M4A file."
            return audio_format_refusal_text(kRefused, 415,
                                             std::string(kTakesText) + ". This upload is " + refusal.text + ".", origin);
        case audio::AudioRefusal::Kind::TooLong:
            return audio_format_refusal_text(kRefused, 413, "The audio is longer than an hour; send it in parts.",
                                             origin);
        case audio::AudioRefusal::Kind::Unreadable:
            return audio_format_refusal_text(
                kRefused, 400, "Strell couldn't read this " + refusal.label + " audio: " + refusal.text + ".", origin);
    }
    // A kind without a case above ends here and is logged as a failure, not a refusal.
    return audio_format_refusal_text(kFailed, 500, "Strell couldn't prepare the audio", origin);
}

// Returns fixed phrases, so the server's own words stay out of the log. A body that isn't a JSON
// object with a string "error" leaves the text empty and gives "no reason given". Audio words are
// tested before "model": "Model failed to decode" counts as unreadable audio.
std::string whisper_error_reason(std::string_view body) {
    std::string text;
    auto parsed = json::parse_value(body);
    if (parsed && parsed->is_object()) {
        const auto* error = parsed->as_object().if_contains("error");
        if (error && error->is_string()) text = text::lower_ascii(error->get_string());
    }
    if (text::contains(text, "decode") || text::contains(text, "audio") || text::contains(text, "wav"))
        return "it couldn't read the audio";
    if (text::contains(text, "model")) return "its model failed";
    if (!text.empty()) return "another error";
    return "no reason given";
}

// The context is held by reference across every suspension, so it must outlive the coroutine;
// request and setup are taken by value.
asio::awaitable<Reply> handle_transcription(Request request, const RequestContext& context,
                                            TranscriptionSetup setup) {
    const OriginContext& origin = context.origin_context;
    if (context.from_peer) co_return peer_gate_reply(origin);
    if (!context.speech)
        co_return audio_format_refusal_text(kRefused, 503, "No speech-to-text model is serving on this computer.",
                                            origin);
    const SpeechServing speech = *context.speech;
    const std::string* type_header = request.headers.first("content-type");
    if (!multipart_type(type_header))
        co_return audio_format_refusal_text(kRefused, 400,
                                            "send the audio as multipart/form-data, in a field named file", origin);
    // The whole header value is kept, since a multipart type carries the boundary that splits the
    // form.
    const std::string content_type = *type_header;

    EmptyBody none;
    BodyStream& stream = request.body ? *request.body : static_cast<BodyStream&>(none);
    BodyReadLimits limits;
    limits.max_bytes = setup.max_request_bytes;
    auto read = co_await read_request_body(request.headers, stream, limits);
    if (!read)
        co_return audio_format_refusal_text(kRefused, body_error_status(read.error()),
                                            body_error_text(read.error(), setup.max_request_bytes), origin);
    ReadBody upload = std::move(*read);
    // Taken now because the bytes are moved into the preparation job below; the usage record needs
    // the size later.
    const std::uint64_t upload_bytes = upload.bytes.size();
    LOG_INFO(kRequestsTarget, "received", {"path", kTranscriptionPath}, {"bytes", upload_bytes});
    // The wall clock dates the usage record and the steady clock measures spans, which a change of
    // system time can't distort. Both start before the gate, so waiting for a turn counts in the
    // total.
    const auto wall_start = std::chrono::system_clock::now();
    const auto start = std::chrono::steady_clock::now();

    // Prepared one at a time, on the blocking pool; the gate is let go once
    // the outcome is in hand and a converted body has its share.
    runtime::Semaphore::Permit turn = co_await preparation_gate().acquire();
    // Two layers: an empty optional means preparation didn't run or threw (500), a held error is a
    // refusal of the audio, and a held value is the form to send.
    std::optional<PrepareOutcome> outcome;
    if (setup.pool) {
        // The body goes to the job and comes back in the outcome when it is
        // sent on as it is.
        auto job = [content_type, body = std::move(upload.bytes)]() mutable {
            return audio::prepare_audio(content_type, std::move(body));
        };
        try {
            outcome.emplace(co_await setup.pool->run(std::move(job)));
        } catch (...) {
            outcome.reset();
        }
    }
    if (!outcome) {
        // Released by hand here and on the other exits, so the next upload needn't wait for this
        // coroutine to be torn down.
        turn.release();
        co_return audio_format_refusal_text(kFailed, 500, "Strell couldn't prepare the audio", origin);
    }
    if (!*outcome) {
        turn.release();
        co_return audio_refusal_reply(outcome->error(), origin);
    }
    audio::PreparedAudio prepared = std::move(**outcome);
    outcome.reset();
    // Declared outside the block below so that a converted body's share is held through the send
    // and the answer.
    BodyBudgetPermit converted_share;
    if (prepared.converted) {
        // Rounded up to whole KiB: 1025 bytes take 2. An empty body gives 0, which is raised to a
        // share of 1 below.
        const std::uint64_t kib = (prepared.body.size() + 1023) / 1024;
        // The share is a 32-bit number; 2^32 KiB would be cut to 0 by the cast, so such a size is
        // refused as too large before the budget is asked.
        const BodyReadError short_of =
            kib > 0xFFFFFFFFull ? BodyReadError::TooLarge : BodyReadError::Busy;
        std::shared_ptr<BodyBudget> budget = body_budget();
        const auto share = static_cast<std::uint32_t>(kib == 0 ? 1 : kib);
        // The budget is asked without waiting, so a spent one refuses this upload as busy instead
        // of holding up the gate.
        if (short_of == BodyReadError::TooLarge || !budget->try_take(share)) {
            turn.release();
            co_return audio_format_refusal_text(kRefused, body_error_status(short_of),
                                                body_error_text(short_of, setup.max_request_bytes), origin);
        }
        converted_share = BodyBudgetPermit(std::move(budget), share);
    }
    turn.release();

    http::Request forward;
    forward.method = http::Method::Post;
    forward.url = "http://127.0.0.1:" + std::to_string(speech.port) + "/inference";
    // The type comes from the preparation, not from the client's header, because it has to
    // describe the body actually sent.
    forward.headers.push_back({"Content-Type", prepared.content_type});
    forward.body = std::move(prepared.body);
    const http::Client& client = setup.client ? *setup.client : http::shared_local_http_client();
    auto sent = co_await client.send(std::move(forward));
    if (!sent) {
        if (could_not_connect(sent.error().kind))
            co_return audio_format_refusal_text(kFailed, 503,
                                                "The speech-to-text model is starting; try again in a moment.", origin);
        LOG_DEBUG(kSpeechTarget, "whisper-server didn't answer", {"error", sent.error().text()});
        co_return audio_format_refusal_text(kFailed, 502, "the speech-to-text model didn't answer", origin);
    }
    http::Reply answer = std::move(*sent);
    const unsigned status = answer.status();
    std::optional<std::string> answer_type;
    if (const std::string* t = answer.header("content-type")) answer_type = *t;
    // The first limit that is set wins: the answer's own cap, then the setup's request limit, then
    // the general one.
    const std::uint64_t cap = setup.answer_cap.value_or(setup.max_request_bytes.value_or(facts::max_request_bytes()));
    auto body = co_await answer.read_body(static_cast<std::size_t>(cap));
    // Nothing has gone to the client yet, so a broken answer can still become a 502 even if its
    // status was 200.
    if (!body) co_return audio_format_refusal_text(kFailed, 502, "the speech-to-text model's answer broke off", origin);
    const std::uint64_t total_ms = millis_since(start);

    // The status only decides what is logged and counted; an error answer still reaches the client
    // with its own status and body.
    if (status < 200 || status > 299) {
        LOG_INFO(kRequestsTarget, kFailed, {"path", kTranscriptionPath}, {"status", status},
                 {"audio", prepared.format}, {"why", whisper_error_reason(*body)}, {"total_ms", total_ms});
    } else {
        LOG_INFO(kRequestsTarget, "reply finished", {"destination", "local"}, {"model", speech.alias},
                 {"audio", prepared.format}, {"total_ms", total_ms},
                 {"bytes", static_cast<std::uint64_t>(body->size())});
        if (context.gateway && context.gateway->usage) {
            UsageRecord record;
            record.kind = UsageRecord::Kind::Transcription;
            // The size of the upload as the client sent it, not of a converted body.
            record.audio_bytes = upload_bytes;
            record.model = speech.alias;
            record.token_source = "none";
            record.location = "local";
            record.start = wall_start;
            record.duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            (void)context.gateway->usage->try_send(std::move(record));  // a full or closed queue drops it
        }
    }

    Reply reply;
    reply.status = static_cast<std::uint16_t>(status);
    if (answer_type) reply.headers.add("content-type", std::move(*answer_type));
    cors_headers(origin, reply.headers);
    reply.body = std::move(*body);
    co_return reply;
}

}  // namespace strell_core::serve
