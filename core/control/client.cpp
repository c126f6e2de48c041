/*
 * Builds the HTTP client used for Control and supplies the steps a call is put together from. A
 * caller gets the address and the key header from the client's identity, sends the request, then
 * hands the reply to the status check; a passing reply comes back with its body unread, while a
 * refusal is drained up to a limit and turned into an error. Nothing here changes a client once
 * built, so the address and key of a call come from one identity.
 */
#include "core/control/client.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/settings/facts.hpp"
#include "core/http/proxy.hpp"
#include "core/json/record.hpp"
#include "core/log/log.hpp"
#include "core/platform/process.hpp"
#include "core/settings/service_addresses.hpp"

namespace strell_core::control {

namespace asio = boost::asio;

namespace {

struct Detail {
    std::string detail;
};

}  // namespace
}  // namespace strell_core::control

namespace strell_core::json {
// A specialisation of json's template can't be declared inside control, and it must come before
// read_detail, whose read_text<Detail> uses it; hence control is closed above and reopened below.
template <>
struct Record<control::Detail> {
    static constexpr std::string_view name = "Detail";
    static constexpr auto members = std::make_tuple(json::def("detail", &control::Detail::detail));
};
}  // namespace strell_core::json

namespace strell_core::control {

ControlClient control_client_new(std::optional<state::Identity> identity, const ControlClientSettings& settings) {
    // Copied out of the identity before the identity itself is moved into the client below.
    std::string base = identity ? identity->api_url : facts::base_url_from_env(kApiBaseSetting, kDefaultApiBase);
    http::ClientSettings cs;
    cs.deadline = settings.deadline;
    cs.max_redirects = settings.max_redirects;
    cs.proxy = http::proxy_config_from_env();
    auto made = http::Client::create(std::move(cs));
    if (!made) {
        LOG_ERROR("strell_core::control", "build control HTTP client", {"error", made.error().text()});
        std::fprintf(stderr, "build control HTTP client: %s\n", made.error().text().c_str());
        std::abort();
    }
    return ControlClient{std::move(base), std::move(identity), std::move(*made)};
}

Result<std::string> agent_url(const ControlClient& client, std::string_view suffix) {
    if (!client.identity) return unexpected(CoreError::not_onboarded());
    std::string url = client.base;
    url.append("/agent/").append(percent_encode_path_segment(client.identity->device_id)).append(suffix);
    return url;
}

Result<http::Request> with_device_key(const ControlClient& client, http::Request request) {
    if (!client.identity) return unexpected(CoreError::not_onboarded());
    // The header is appended, not replaced, so a request passed through twice would carry it
    // twice.
    request.headers.emplace_back("Authorization", "Bearer " + client.identity->api_key);
    return request;
}

std::string percent_encode_path_segment(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Bytes are taken as unsigned so that c >> 4 stays within 0 to 15 for bytes above 0x7F: the
    // UTF-8 bytes C3 A9 become "%C3%A9". "a/b" becomes "a%2Fb" and so stays one path segment.
    for (unsigned char c : text) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

asio::awaitable<Result<http::Reply>> check_control_status(http::Reply reply) {
    if (status_passes(reply.status())) co_return std::move(reply);
    CoreError refused = co_await control_api_error(std::move(reply));
    co_return unexpected(std::move(refused));
}

asio::awaitable<CoreError> control_api_error(http::Reply reply) {
    const auto status = static_cast<std::uint16_t>(reply.status());
    std::string body;
    while (body.size() < kRefusalBodyLimit) {
        auto piece = co_await reply.next_piece();
        if (!piece) {
            // A body that breaks off is dropped whole, so the error still carries the status but
            // no half text.
            body.clear();
            break;
        }
        if (piece->empty()) break;
        // Only what still fits is taken: with 60 KiB held, a 10 KiB piece adds 4 KiB, and the loop
        // then ends without reading on.
        body.append(piece->substr(0, kRefusalBodyLimit - body.size()));
    }
    co_return CoreError::control_api(status, platform::utf8_lossy(body));
}

asio::awaitable<Result<std::string>> read_reply_text(http::Reply reply, std::size_t limit) {
    auto body = co_await reply.read_body(limit);
    if (!body) co_return unexpected(http_error(body.error()));
    co_return std::move(*body);
}

CoreError undecodable_reply(std::string_view reader_text) {
    return CoreError::http("failed to decode the reply body: " + std::string(reader_text));
}

// A request called off by its own caller is no failure of Control.
CoreError http_error(const http::ClientError& error) {
    if (error.kind == http::ClientErrorKind::Cancelled) return CoreError::cancelled();
    return error.to_core_error();
}

Result<std::string> read_detail(std::string_view body) {
    auto read = json::read_text<Detail>(body);
    if (!read) return unexpected(CoreError::json(read.error()));
    return std::move(read->detail);
}

}  // namespace strell_core::control
