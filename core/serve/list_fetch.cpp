#include "core/serve/list_fetch.hpp"

#include <stdexcept>

#include "core/http/proxy.hpp"

namespace strell_core::serve {
namespace asio = boost::asio;

namespace {

// The reply's body piece by piece; a broken body ends the reading with the
// client's error text.
class ClientBody final : public ReplyStream {
public:
    explicit ClientBody(http::Reply reply) : reply_(std::move(reply)) {}
    asio::awaitable<bool> next(std::string& out) override {
        auto piece = co_await reply_.next_piece();
        if (!piece) throw std::runtime_error(piece.error().text());
        if (piece->empty()) co_return false;
        out.assign(piece->data(), piece->size());
        co_return true;
    }

private:
    http::Reply reply_;
};

class ClientFetcher final : public ListFetcher {
public:
    explicit ClientFetcher(http::Client client) : client_(std::move(client)) {}
    asio::awaitable<Result<FetchedReply>> get(std::string url) override {
        http::Request request;
        request.method = http::Method::Get;
        request.url = std::move(url);
        auto sent = co_await client_.send(std::move(request));
        if (!sent) co_return Result<FetchedReply>(unexpected(sent.error().to_core_error()));
        FetchedReply got;
        got.status = static_cast<std::uint16_t>(sent->status());
        got.body = std::make_unique<ClientBody>(std::move(*sent));
        co_return Result<FetchedReply>(std::move(got));
    }

private:
    http::Client client_;
};

}  // namespace

std::shared_ptr<ListFetcher> http_list_fetcher(http::Client client) {
    return std::make_shared<ClientFetcher>(std::move(client));
}

Expected<http::Client, http::ClientError> list_fetch_client() {
    http::ClientSettings settings;
    settings.proxy = http::proxy_config_from_env();
    return http::Client::create(std::move(settings));
}

}  // namespace strell_core::serve
