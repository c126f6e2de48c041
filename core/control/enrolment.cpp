/*
 * Posts JSON to Control and turns the answer into a typed record or an error. post_json takes a
 * request as far as an accepted reply with its body unread; register_with_key builds its body,
 * goes through post_json, reads the text and hands it to read_register_response. A step that fails
 * ends the chain with its own error, so the steps after it work on a success. require_config_blob
 * stands apart, for callers that can't go on without the blob.
 */
#include "core/control/enrolment.hpp"

#include "core/control/device_facts.hpp"
#include "core/json/record.hpp"

namespace strell_core::json {
template <>
struct Record<control::RegisterResponse> {
    using T = control::RegisterResponse;
    static constexpr std::string_view name = "RegisterResponse";
    // A reply without device_id or api_key doesn't read as this record; the other three may be
    // absent, which is why the blob needs a check of its own.
    static constexpr auto members = std::make_tuple(
        req("device_id", &T::device_id), req("api_key", &T::api_key), opt("org_id", &T::org_id).array_optional(),
        opt("device_name", &T::device_name).array_optional(), opt("config", &T::config).array_optional());
};
}  // namespace strell_core::json

namespace strell_core::control {

namespace asio = boost::asio;

Result<RegisterResponse> read_register_response(std::string_view body) {
    auto read = json::read_text<RegisterResponse>(body);
    // The reader's own error is reduced to its text and wrapped, so callers see the same kind of
    // error as for other undecodable replies.
    if (!read) return unexpected(undecodable_reply(read.error().text()));
    return std::move(*read);
}

Result<boost::json::value> require_config_blob(std::optional<boost::json::value> blob, std::string_view context) {
    if (!blob) {
        return unexpected(CoreError::onboarding("Control returned no config blob " + std::string(context) +
                                                "; cannot derive zenoh credentials"));
    }
    return std::move(*blob);
}

asio::awaitable<Result<http::Reply>> post_json(const ControlClient& client, std::string url,
                                               std::optional<std::string> bearer, std::string body,
                                               std::optional<std::chrono::milliseconds> deadline) {
    http::Request request;
    request.method = http::Method::Post;
    request.url = std::move(url);
    request.headers.emplace_back("Content-Type", "application/json");
    if (bearer) request.headers.emplace_back("Authorization", "Bearer " + *bearer);
    request.body = std::move(body);
    request.deadline = deadline;
    // The request is moved away here, so nothing may use it after this line.
    auto sent = co_await client.http.send(std::move(request));
    if (!sent) co_return unexpected(http_error(sent.error()));
    // A reply with a refusal status still counts as sent; this check is what turns it into an
    // error.
    auto accepted = co_await check_control_status(std::move(*sent));
    co_return std::move(accepted);
}

asio::awaitable<Result<RegisterResponse>> register_with_key(const ControlClient& client, std::string token,
                                                            std::string registration_key, std::string name) {
    boost::json::object body;
    body["registration_key"] = registration_key;
    body["name"] = name;
    body["device_type"] = "other";
    body["metadata"] = agent_facts();
    boost::json::value doc = std::move(body);
    std::string text = json::to_text(doc);
    std::string url = client.base + "/devices/register-with-key";
    std::optional<std::string> bearer = std::move(token);
    auto accepted = co_await post_json(client, std::move(url), std::move(bearer), std::move(text));
    if (!accepted) co_return unexpected(std::move(accepted.error()));
    // Failures from here on come after Control accepted the registration, so an error doesn't
    // prove that nothing was registered.
    auto read = co_await read_reply_text(std::move(*accepted));
    if (!read) co_return unexpected(std::move(read.error()));
    co_return read_register_response(*read);
}

}  // namespace strell_core::control
