#pragma once
// Token usage of relayed replies, in the three dialects the gateway speaks
// (chat completions, Anthropic Messages, OpenAI Responses), and the one
// record each finished request leaves for the agent's main loop.
//
// A whole reply is read once at its end (`read_usage`); a streamed one is fed
// to a `StreamUsage` chunk by chunk, which keeps at most one line and parses
// only the few events that carry usage. `count_sse_usage` answers whether a
// piece of a stream carries generated text (the first-token test).

#include <boost/json/fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/channel.hpp"
#include "core/serve/event_lines.hpp"

namespace strell_core::serve {

// (prompt tokens, generated tokens) of one usage object.
struct TokenPair {
    std::optional<std::uint64_t> prompt;
    std::uint64_t generated = 0;
    friend bool operator==(const TokenPair&, const TokenPair&) = default;
};

inline constexpr std::string_view kSourceUsage = "usage";
inline constexpr std::string_view kSourceDeltaCount = "delta_count";

struct TokenCounts {
    std::optional<std::uint64_t> prompt;
    std::optional<std::uint64_t> generated;
    std::string_view source = kSourceUsage;
    friend bool operator==(const TokenCounts&, const TokenCounts&) = default;
};

// The counts of a chat-completions `usage` object, each when it is a count
// (a whole number from 0 that fits 64 bits); all absent for anything that is
// no object. The reply translators read theirs with it.
struct ChatUsage {
    std::optional<std::uint64_t> prompt_tokens, completion_tokens, total_tokens;
    std::optional<std::uint64_t> cached_tokens;     // prompt_tokens_details.cached_tokens
    std::optional<std::uint64_t> reasoning_tokens;  // completion_tokens_details.reasoning_tokens
};
ChatUsage read_chat_usage(const boost::json::value& usage);

// The counts of a whole reply: its top-level `usage`, else `response.usage`.
TokenCounts read_usage(std::string_view body);
// The same of a reply already parsed.
TokenCounts usage_of_value(const boost::json::value& reply);

// Does a piece of a stream (complete lines) carry generated text?
bool count_sse_usage(std::string_view chunk);

inline constexpr std::size_t kUsageLineLimit = 2 * 1024 * 1024;

class StreamUsage {
public:
    // Every chunk of the stream, in order.
    void feed(std::string_view chunk);
    // After the last chunk: the final line without a line feed, then the counts.
    TokenCounts finish();

private:
    void line_done(std::string_view line);

    LineCutter lines_{kUsageLineLimit};
    std::optional<TokenPair> pair_;
    std::optional<std::uint64_t> start_prompt_;
    std::uint64_t data_events_ = 0;
    std::uint64_t block_deltas_ = 0;
    std::uint64_t dotted_deltas_ = 0;
    bool message_start_ = false;
    bool response_created_ = false;
};

// One finished request, sent to the main loop.
struct UsageRecord {
    enum class Kind : std::uint8_t { Generation, Transcription };
    Kind kind = Kind::Generation;
    std::uint64_t audio_bytes = 0;
    std::optional<std::uint64_t> tokens_prompt;
    std::optional<std::uint64_t> tokens_generated;
    std::optional<double> ttft_ms;
    std::string model;
    std::string token_source{kSourceUsage};
    // "local", "peer", or the cloud provider's id.
    std::string location;
    std::chrono::system_clock::time_point start{};
    double duration = 0.0;  // seconds
    std::uint64_t prompt_length = 0;
    bool stream = false;
};

using UsageSender = runtime::Sender<UsageRecord>;

}  // namespace strell_core::serve

namespace strell_core::serve {

// What the upstream request knows of a request for its usage record.
struct UsageContext {
    std::string model;
    std::uint64_t prompt_chars = 0;
    bool stream = false;  // the request body's `stream` is true
    std::string location;
    // The gateway's queue, which outlives every request.
    const UsageSender* sender = nullptr;
};

}  // namespace strell_core::serve
