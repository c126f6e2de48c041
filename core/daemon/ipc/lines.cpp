/*
 * Cuts a byte stream into lines: the bytes of one line are gathered from the buffer and from
 * further reads, and whatever follows its line feed waits in the buffer for the next call.
 */
#include "core/daemon/ipc/lines.hpp"

#include <algorithm>

namespace strell_core::daemon::ipc {

LineReader::LineReader(platform::LocalStream& stream, std::size_t max_line)
    : stream_(stream), max_line_(max_line), buffer_(kLineBufferSize) {}

boost::asio::awaitable<LineRead> LineReader::next() {
    LineRead out;
    for (;;) {
        const char* first = buffer_.data() + begin_;
        const char* last = buffer_.data() + end_;
        const char* lf = std::find(first, last, '\n');
        const std::size_t taken = static_cast<std::size_t>(lf - first);
        // Checked before appending, so the text never outgrows the cap; a line of exactly
        // `max_line_` bytes passes.
        if (out.text.size() + taken > max_line_) {
            out.kind = LineRead::Kind::too_long;
            out.text.clear();
            co_return out;
        }
        out.text.append(first, lf);
        if (lf != last) {
            begin_ += taken + 1;
            out.kind = LineRead::Kind::line;
            out.had_line_feed = true;
            co_return out;
        }
        // All buffered bytes are now in `out.text`, so the next read may overwrite them.
        begin_ = end_ = 0;
        if (at_end_) {
            out.kind = out.text.empty() ? LineRead::Kind::end : LineRead::Kind::line;
            co_return out;
        }
        auto r = co_await stream_.read_some(std::span<char>(buffer_.data(), buffer_.size()));
        if (r.end) {
            at_end_ = true;
            // One more pass, with the buffer empty, returns the cut-off line or the end.
            continue;
        }
        if (r.error) {
            out.kind = LineRead::Kind::failed;
            out.error = r.error;
            out.text.clear();
            co_return out;
        }
        end_ = r.bytes;
    }
}

std::string_view without_carriage_return(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace strell_core::daemon::ipc
