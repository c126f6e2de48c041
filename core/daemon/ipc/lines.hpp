#pragma once
// Line framing of the control pipe: a message is its text followed by a line
// feed, gathered from as many reads as it takes.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/platform/local_socket.hpp"

namespace strell_core::daemon::ipc {

// Reads through a buffer of 8 KiB.
inline constexpr std::size_t kLineBufferSize = 8 * 1024;

struct LineRead {
    enum class Kind {
        line,      // `text` holds one line, without its line feed
        end,       // the stream ended before any byte of a new line
        too_long,  // the line grew past the reader's cap
        failed,    // a read error, in `error`
    };
    Kind kind = Kind::end;
    std::string text;
    bool had_line_feed = false;  // false for a last line cut off by the end of the stream
    std::error_code error;
};

class LineReader {
public:
    // `max_line` bounds a line's length without its line feed.
    LineReader(platform::LocalStream& stream, std::size_t max_line);

    // The next line. Bytes that the end of the stream cuts off form a last line.
    boost::asio::awaitable<LineRead> next();

private:
    platform::LocalStream& stream_;
    std::size_t max_line_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0, end_ = 0;  // unread bytes in buffer_
    bool at_end_ = false;
};

// The line without one carriage return at its end.
std::string_view without_carriage_return(std::string_view line);

}  // namespace strell_core::daemon::ipc
