/*
 * Adapts an outbound HTTP reply to the relay's pull interface, one awaited piece per call to next;
 * a failed piece is thrown there as a runtime_error.
 */
#include "core/serve/client_body.hpp"

#include <stdexcept>

namespace strell_core::serve {

namespace {

class ClientBody final : public ReplyStream {
public:
    explicit ClientBody(http::Reply reply) : reply_(std::move(reply)) {}
    boost::asio::awaitable<bool> next(std::string& out) override {
        auto piece = co_await reply_.next_piece();
        if (!piece) throw std::runtime_error(piece.error().text());
        // An empty piece is the body's end, and out is left untouched.
        if (piece->empty()) co_return false;
        out.assign(piece->data(), piece->size());
        co_return true;
    }

private:
    http::Reply reply_;
};

}  // namespace

std::unique_ptr<ReplyStream> client_body_stream(http::Reply reply) {
    return std::make_unique<ClientBody>(std::move(reply));
}

}  // namespace strell_core::serve
