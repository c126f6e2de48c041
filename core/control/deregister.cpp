/*
 * Sends the DELETE that removes a device at Control and judges the answer. One function makes a
 * single attempt and hands back whatever status came; the other runs it once or twice, then sorts
 * the status into done or refused. A missing identity ends the work before anything is sent.
 */
#include "core/control/deregister.hpp"

#include "core/log/log.hpp"

namespace strell_core::control {

namespace asio = boost::asio;

asio::awaitable<Result<http::Reply>> delete_device_at_control(const ControlClient& client, std::string url,
                                                              std::chrono::milliseconds limit) {
    http::Request request;
    request.method = http::Method::Delete;
    request.url = std::move(url);
    auto keyed = with_device_key(client, std::move(request));
    if (!keyed) co_return unexpected(std::move(keyed.error()));
    keyed->deadline = limit;
    auto sent = co_await client.http.send(std::move(*keyed));
    if (!sent) co_return unexpected(http_error(sent.error()));
    co_return std::move(*sent);
}

asio::awaitable<Result<void>> deregister(const ControlClient& client, DeregisterSettings settings) {
    auto url = agent_url(client, "");
    if (!url) co_return unexpected(std::move(url.error()));
    std::string first_url = *url;
    auto reply = co_await delete_device_at_control(client, std::move(first_url), settings.limit);
    if (!reply) {
        LOG_WARN("strell_core::control", "deregister failed; retrying once", {"error", reply.error().to_string()});
        std::string second_url = *url;
        // If the first DELETE took effect and only its reply was lost, this one may meet a 404 or
        // 401, which counts as done below.
        reply = co_await delete_device_at_control(client, std::move(second_url), settings.limit);
        if (!reply) co_return unexpected(std::move(reply.error()));
    }
    const unsigned status = reply->status();
    if (status_passes(status) || status == 401 || status == 404) co_return Result<void>{};
    CoreError refused = co_await control_api_error(std::move(*reply));
    co_return unexpected(std::move(refused));
}

}  // namespace strell_core::control
