// The text layers of a relayed chat-completions event stream, fed the same
// pieces: the tool-call index rewriter, the keep-alive relay with its error
// rewording, the end-marker scanner (which must find a marker however the
// stream is cut) and the usage meter. A whole reply goes through the usage
// reader, which must agree with the parsed document.

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/serve/extra_content.hpp"
#include "core/serve/forward/relay.hpp"
#include "core/serve/openai_chat.hpp"
#include "core/serve/usage.hpp"
#include "fuzz/pieces.hpp"

namespace serve = strell_core::serve;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = strell_fuzz::split_control(data, size);
    serve::ChatChunkRewriter rewriter;
    serve::KeepAliveRelay keep_alive;
    serve::EndMarkerScanner scanner;
    serve::StreamUsage usage;
    std::string rewritten, relayed;
    strell_fuzz::for_each_piece(input.rest, input.control, [&](std::string_view piece) {
        rewriter.chunk(piece, rewritten);
        keep_alive.chunk(piece, relayed);
        if (input.control & 0x40) keep_alive.idle(relayed);
        scanner.feed(piece);
        usage.feed(piece);
    });
    rewriter.end(rewritten);
    keep_alive.end(relayed);
    (void)usage.finish();
    bool marked = false;
    for (std::string_view marker : {"[DONE]", "message_stop", "response.completed"})
        marked = marked || input.rest.find(marker) != std::string_view::npos;
    if (scanner.seen_end() != marked) std::abort();
    (void)serve::count_sse_usage(input.rest);
    (void)serve::normalise_error_events(input.rest);
    // The usage reader walks the text without parsing it into a document; it
    // must read what the parsed document says.
    boost::system::error_code ec;
    const boost::json::value parsed = boost::json::parse(input.rest, ec);
    if (serve::read_usage(input.rest) != (ec ? serve::TokenCounts{} : serve::usage_of_value(parsed))) std::abort();
    serve::clear_extra_content_cache();
    return 0;
}
