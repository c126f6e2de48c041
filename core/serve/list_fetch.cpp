/*
 * Performs a single GET through an HTTP client and returns the status with the body as a stream,
 * and builds a client that follows the environment's proxies.
 */
#include "core/serve/list_fetch.hpp"

#include "core/http/proxy.hpp"
#include "core/serve/client_body.hpp"

namespace strell_core::serve {
namespace asio = boost::asio;

namespace {

class ClientFetcher final : public ListFetcher {
public:
    explicit ClientFetcher(http::Client client) : client_(std::move(client)) {}
    asio::awaitable<Result<FetchedReply>> get(std::string url) override {
        http::Request request;
        request.method = http::Method::Get;
        request.url = std::move(url);
        auto sent = co_await client_.send(std::move(request));
        // Only a failed send is an error; the status of a reply is passed on unjudged, so callers
        // must check it.
        if (!sent) co_return Result<FetchedReply>(unexpected(sent.error().to_core_error()));
        FetchedReply got;
        // Read before the reply is moved into the body stream.
        got.status = static_cast<std::uint16_t>(sent->status());
        got.body = client_body_stream(std::move(*sent));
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
