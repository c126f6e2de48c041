#pragma once
// The reply to a routed request once a destination answered: the answer's
// status and content type, the CORS headers, and a body that streams the
// answer through the relay layers, innermost first:
//
//   answer body
//   stall watch          event streams of this computer's engine   (timed)
//   chat-chunk rewriter  event streams of chat completions
//   usage meter          here instead when the answer is translated
//   Anthropic reply      when the answer is translated to Anthropic Messages
//   Responses reply      when the answer is translated to OpenAI Responses
//   keep-alive relay     event streams to Anthropic clients        (timed)
//                        (an orderly stop's cut of an event stream enters here)
//   outcome watch        when the request has an outcome record
//   reply-end watch      when the request reports usage
//   usage meter          when the request reports usage
//
// Which layers are present is decided once per answer. Pieces are relayed
// as they come; the only copies kept are bounded.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/client.hpp"
#include "core/serve/auth.hpp"
#include "core/serve/chunk_transform.hpp"
#include "core/serve/drain.hpp"
#include "core/serve/forward/peer_trouble.hpp"
#include "core/serve/message.hpp"
#include "core/serve/outcome.hpp"
#include "core/serve/stall.hpp"
#include "core/serve/usage.hpp"

namespace strell_core::serve {

inline constexpr std::string_view kRequestsTarget = "strell_core::requests";

// Builds a reply translator for an answer (`sse`: the answer is an event stream).
using ReplyTranslatorFactory = std::function<std::unique_ptr<ChunkTransform>(bool sse)>;

struct RelayOptions {
    std::optional<UsageContext> usage_context;
    // The reply's translators, each set when the answer is translated into
    // its API: the Anthropic Messages one and the OpenAI Responses one.
    ReplyTranslatorFactory messages_translator;
    ReplyTranslatorFactory responses_translator;
    std::optional<StallTarget> stall_target;
    std::optional<std::string> destination_label;
    std::shared_ptr<RequestOutcome> outcome;
    bool anthropic_client = false;
    bool rewrite_chat_chunks = false;
    // The gateway's drain: an event stream still open when the stop's limit
    // passes ends with an error event in `client_api`'s shape.
    std::shared_ptr<GatewayDrain> drain;
    ClientApi client_api = ClientApi::Chat;
};

// The time limits of the timed layers (shrunk by tests).
struct RelayTimings {
    std::chrono::steady_clock::duration stall_limit = kStallLimit;
    std::chrono::steady_clock::duration keep_alive_idle = std::chrono::seconds(20);
};

// text/event-stream (case-sensitive, parameters allowed) in header text.
bool is_event_stream(const std::string* content_type) noexcept;

// Finds the end marker of the three streamed APIs ("[DONE]", "message_stop",
// "response.completed") anywhere in the raw bytes of a stream, whatever its
// framing: with or without "event:" lines, "type" first or last in a data
// line. The last 32 bytes are kept between chunks, so a marker split across
// two reads is still found. Model text that holds a marker word can at worst
// make a stream that is later cut short look finished; a stream that did
// finish is never taken for a cut one.
class EndMarkerScanner {
public:
    static constexpr std::size_t kCarried = 32;

    void feed(std::string_view chunk);
    bool seen_end() const noexcept { return seen_; }

private:
    char carry_[kCarried];
    std::size_t carried_ = 0;
    bool seen_ = false;
};

// The reply is built at once and streams as the answer comes, except a
// translated whole answer, read to its end first so that the status can be
// the translation's (an answer it had to turn into an error), and a whole
// answer of a known length up to 1 MiB, read first so that it goes out with
// its length in one write.
// `origin` is read before the first wait.
boost::asio::awaitable<Reply> forward_and_relay(http::Reply answer, std::chrono::system_clock::time_point start_wall,
                                                std::chrono::steady_clock::time_point start,
                                                const OriginContext& origin, RelayOptions options,
                                                RelayTimings timings = {});

// Why a peer did not answer, for the client's all-failed reply.
std::string peer_failure_text(std::string_view endpoint, PeerTrouble trouble);

}  // namespace strell_core::serve
