#pragma once
// A request body handed over in given pieces, for handler and body tests.

#include <chrono>
#include <deque>
#include <string>

#include "core/serve/message.hpp"

namespace serve_test {

class PiecesBody final : public strell_core::serve::BodyStream {
public:
    using Step = strell_core::serve::BodyStep;
    // Each piece is handed out whole (or cut at `max`); after the last one
    // comes `last` (End unless a failure is wanted).
    explicit PiecesBody(std::deque<std::string> pieces, Step last = Step::End, bool empty = false)
        : pieces_(std::move(pieces)), last_(last), empty_(empty) {}

    bool known_empty() const override { return empty_; }
    boost::asio::awaitable<Step> read_some(std::string& out, std::size_t max,
                                           std::chrono::steady_clock::time_point) override {
        ++reads;
        if (pieces_.empty()) co_return last_;
        std::string& front = pieces_.front();
        const std::size_t n = std::min(max, front.size());
        out.append(front, 0, n);
        front.erase(0, n);
        if (front.empty()) pieces_.pop_front();
        co_return Step::Data;
    }
    int reads = 0;

private:
    std::deque<std::string> pieces_;
    Step last_;
    bool empty_;
};

}  // namespace serve_test
