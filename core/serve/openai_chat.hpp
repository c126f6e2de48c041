#pragma once
// Two layers of a relayed event stream that work on its text: the chat-chunk
// rewriter, which gives every streamed tool call an `index` that stays the
// same for the same tool call id within its choice (and remembers each tool
// call's `extra_content`), and the keep-alive relay for Anthropic clients,
// which hands on whole events only, rewords error events into the Anthropic
// shape and sends a ping frame when the stream has been silent for a while.
//
// Both keep at most one unfinished line or event (with a cap) and parse
// nothing unless a line names "tool_calls" or an event is an error.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/serve/chunk_transform.hpp"

namespace strell_core::serve {

inline constexpr std::size_t kToolCallSlotLimit = 1024;
inline constexpr std::size_t kRewriterHoldLimit = 16 * 1024 * 1024;

// Per choice: the tool call id held at each index (empty: none known).
using ToolCallSlots = std::vector<std::string>;
using ToolCallSlotMap = std::map<std::uint64_t, ToolCallSlots>;

// The line (with its line ending) rewritten with the indexes it lacks, or
// none when it passes as it came.
std::optional<std::string> rewrite_tool_call_line(ToolCallSlotMap& slots, std::string_view line);

class ChatChunkRewriter final : public ChunkTransform {
public:
    void chunk(std::string_view in, std::string& out) override;
    void end(std::string& out) override;

private:
    void pass_lines(std::string_view lines, std::string& out);

    std::string held_;
    ToolCallSlotMap slots_;
};

inline constexpr std::chrono::seconds kKeepAliveIdle{20};
inline constexpr std::size_t kKeepAliveHoldLimit = 1024 * 1024;
inline constexpr std::string_view kPingEvent = "event: ping\ndata: {\"type\": \"ping\"}\n\n";

// Error events ("event: error" then a "data:" line) whose data is an error
// in another shape, reworded into the Anthropic shape.
std::string normalise_error_events(std::string_view chunk);

// The keep-alive relay's text side; the relay owns its timer.
class KeepAliveRelay final : public ChunkTransform {
public:
    void chunk(std::string_view in, std::string& out) override;
    void end(std::string& out) override;
    // The idle time passed: a ping, unless an unfinished event is held.
    void idle(std::string& out);

private:
    std::string held_;
};

}  // namespace strell_core::serve
