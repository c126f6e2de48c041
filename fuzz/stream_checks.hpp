#pragma once
// Driving a reply translator with an input's pieces, and the check on what
// it wrote: every "data:" line of an event stream it produced is one JSON
// text.

#include <boost/json/parse.hpp>

#include <cstdlib>
#include <string>
#include <string_view>

#include "core/serve/chunk_transform.hpp"
#include "fuzz/pieces.hpp"

namespace strell_fuzz {

inline void require_json_data_lines(std::string_view out) {
    while (!out.empty()) {
        const auto nl = out.find('\n');
        const std::string_view line = out.substr(0, nl);
        if (line.substr(0, 6) == "data: ") {
            boost::system::error_code ec;
            (void)boost::json::parse(line.substr(6), ec);
            if (ec) std::abort();
        }
        if (nl == std::string_view::npos) break;
        out.remove_prefix(nl + 1);
    }
}

// Feeds the pieces, then ends the stream normally or (`break_off`) as a
// broken connection; checks the event stream it wrote.
inline void drive_translator(strell_core::serve::ChunkTransform& layer, const Input& input, bool streaming,
                             bool break_off) {
    std::string out;
    for_each_piece(input.rest, input.control, [&](std::string_view piece) { layer.chunk(piece, out); });
    if (break_off) (void)layer.error(out);
    else layer.end(out);
    if (streaming) require_json_data_lines(out);
    (void)layer.status_override();
}

}  // namespace strell_fuzz
