/*
 * Carries one bodiless request to Control and back, either as the raw reply or, with the status
 * check and the read added on top, as the text of an accepted reply. The first failing step ends
 * the call and its error is passed on.
 */
#include "core/control/device_call.hpp"

namespace strell_core::control {

namespace asio = boost::asio;

// A coroutine that keeps `client` by reference and `suffix` as a view: both must live until it has
// run, as they do when it is awaited where it is made.
asio::awaitable<Result<http::Reply>> send_device_request(const ControlClient& client, http::Method method,
                                                         std::string_view suffix) {
    auto url = agent_url(client, suffix);
    if (!url) co_return unexpected(std::move(url.error()));
    http::Request request;
    request.method = method;
    request.url = std::move(*url);
    auto keyed = with_device_key(client, std::move(request));
    if (!keyed) co_return unexpected(std::move(keyed.error()));
    auto sent = co_await client.http.send(std::move(*keyed));
    if (!sent) co_return unexpected(http_error(sent.error()));
    Result<http::Reply> reply(std::move(*sent));
    co_return reply;
}

asio::awaitable<Result<std::string>> device_call_body(const ControlClient& client, http::Method method,
                                                      std::string_view suffix) {
    auto sent = co_await send_device_request(client, method, suffix);
    if (!sent) co_return unexpected(std::move(sent.error()));
    auto accepted = co_await check_control_status(std::move(*sent));
    if (!accepted) co_return unexpected(std::move(accepted.error()));
    auto text = co_await read_reply_text(std::move(*accepted));
    co_return text;
}

}  // namespace strell_core::control
