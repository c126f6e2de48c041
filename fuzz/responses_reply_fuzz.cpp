// A chat-completions reply through the translator to OpenAI Responses, cut
// into pieces by the first byte; it ends normally or breaks off. Streamed,
// every event written is JSON.

#include <cstdint>
#include <string>

#include "core/runtime/clock.hpp"
#include "core/serve/responses/reply.hpp"
#include "fuzz/stream_checks.hpp"

namespace responses = strell_core::serve::responses;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = strell_fuzz::split_control(data, size);
    const bool streaming = (input.control & 0x80) == 0;
    responses::RequestToolSummary context;
    context.model = "gpt-fuzz";
    int next_id = 0;
    responses::ResponsesReplyStream stream(std::move(context), streaming, "resp_" + std::string(32, '0'),
                                           strell_core::runtime::real_clock(),
                                           [&] { return std::string(31, '0') + char('a' + next_id++ % 6); });
    strell_fuzz::drive_translator(stream, input, streaming, (input.control & 0x40) != 0);
    return 0;
}
