#pragma once
// Cutting an event stream into lines as its pieces come, for the layers of a
// relayed reply that read it line by line (the reply translators, the usage
// meter). Whole lines are handed on straight from the piece they end in;
// only an unfinished last line is kept, until the pieces after it end it.

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace strell_core::serve {

class LineCutter {
public:
    // A line that grows past `limit` bytes is dropped whole: it is never
    // handed on, and no more of it is kept.
    explicit LineCutter(std::size_t limit = std::numeric_limits<std::size_t>::max()) : limit_(limit) {}

    // Hands each line that `piece` ends to `take`, without its line feed.
    // `take` answers false to stop: the rest of the piece is left unread and
    // nothing of it is kept.
    template <class Take>
    void feed(std::string_view piece, Take&& take);

    // The unfinished last line (empty while one is being dropped).
    std::string_view rest() const noexcept { return held_; }
    std::size_t held() const noexcept { return held_.size(); }
    // Lets go of the unfinished line and its memory.
    void clear() {
        std::string().swap(held_);
        dropping_ = false;
    }

private:
    void keep(std::string_view part) {
        if (dropping_) return;
        if (held_.size() + part.size() > limit_) {
            std::string().swap(held_);
            dropping_ = true;
            return;
        }
        held_.append(part);
    }

    std::string held_;
    std::size_t limit_;
    bool dropping_ = false;
};

template <class Take>
void LineCutter::feed(std::string_view piece, Take&& take) {
    while (!piece.empty()) {
        const std::size_t nl = piece.find('\n');
        if (nl == std::string_view::npos) {
            keep(piece);
            return;
        }
        const std::string_view part = piece.substr(0, nl);
        piece.remove_prefix(nl + 1);
        bool go_on = true;
        if (dropping_) {
            dropping_ = false;  // the dropped line ends here
        } else if (held_.empty()) {
            if (part.size() <= limit_) go_on = take(part);
        } else if (held_.size() + part.size() > limit_) {
            std::string().swap(held_);
        } else {
            held_.append(part);
            go_on = take(std::string_view(held_));
            held_.clear();
        }
        if (!go_on) return;
    }
}

// The payload of a `data:` line as the translators read it: the line made
// valid UTF-8 (each invalid sequence becomes U+FFFD, written to `repaired`)
// and trimmed of Unicode white space, so a carriage return goes too; it must
// begin with "data:", and the rest is trimmed the same way. None for every
// other line (event names, comments, blank lines).
std::optional<std::string_view> data_payload(std::string_view line, std::string& repaired);

}  // namespace strell_core::serve
