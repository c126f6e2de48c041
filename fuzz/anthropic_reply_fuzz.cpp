// A chat-completions reply (an event stream or a whole body, in the pieces
// the first byte chooses) through the translator back to Anthropic
// Messages; it ends normally or breaks off. Streamed, every event written is
// JSON; pending text stays under the translator's cap.

#include <cstdint>
#include <string>

#include "core/serve/anthropic/reply.hpp"
#include "fuzz/stream_checks.hpp"

namespace anthropic = strell_core::serve::anthropic;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = strell_fuzz::split_control(data, size);
    const bool streaming = (input.control & 0x80) == 0;
    // A small cap, so that inputs reach it.
    const std::size_t cap = (input.control & 0x40) ? 4096 : anthropic::kMaxPendingBytes;
    int next_id = 0;
    anthropic::AnthropicReplyStream stream("claude-fuzz", streaming, cap,
                                           [&] { return std::string(31, '0') + char('a' + next_id++ % 6); });
    strell_fuzz::drive_translator(stream, input, streaming, (input.control & 0x20) != 0);
    return 0;
}
