#pragma once
// POST /v1/audio/transcriptions for callers on this computer: reads the
// upload under the gateway's body limits, has it checked and, for Opus in
// WebM or Ogg, converted to WAV (one upload at a time, on the blocking pool),
// sends the form to the local whisper-server's /inference and relays its
// answer unchanged. Its request lines go to strell_core::requests.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/serve/audio/refusal.hpp"
#include "core/serve/context.hpp"
#include "core/serve/message.hpp"

namespace strell_core::http {
class Client;
}
namespace strell_core::runtime {
class BlockingPool;
}

namespace strell_core::serve {

inline constexpr std::string_view kSpeechTarget = "strell_core::serve::speech";
inline constexpr std::string_view kTranscriptionPath = "/v1/audio/transcriptions";

struct TranscriptionSetup {
    runtime::BlockingPool* pool = nullptr;
    // The client that reaches whisper-server; null: the shared loopback client.
    const http::Client* client = nullptr;
    // The longest answer read from whisper-server; none: the request body limit.
    std::optional<std::uint64_t> answer_cap;
    // The request body limit in bytes; none: TARNWICK_MAX_REQUEST_MIB as it reads now.
    std::optional<std::uint64_t> max_request_bytes;
};

boost::asio::awaitable<Reply> handle_transcription(Request request, const RequestContext& context,
                                                   TranscriptionSetup setup);

// Logs the refusal (message `kind`, with path, status and why) and builds
// the OpenAI-shaped error reply.
Reply audio_format_refusal_text(std::string_view kind, std::uint16_t status, std::string_view message,
                                const OriginContext& origin);
Reply audio_refusal_reply(const audio::AudioRefusal& refusal, const OriginContext& origin);

// A short reason for the log from whisper-server's error body.
std::string whisper_error_reason(std::string_view body);

}  // namespace strell_core::serve
