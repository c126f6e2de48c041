/*
 * Signs a person in by device code: one call obtains the codes, the other polls with the device
 * code until there is a token or a final refusal. They share no state; the caller carries
 * device_code and the interval from the grant to poll_device_token. The first call may repeat its
 * request once, while the second loops through pause, request and verdict, lengthening the pause
 * when Control asks for it. Clock, pause and time limits come from SignInSettings, so the loop can
 * run without real waiting.
 */
#include "core/control/sign_in.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "core/control/enrolment.hpp"
#include "core/json/record.hpp"
#include "core/log/log.hpp"

namespace strell_core::json {
template <>
struct Record<control::DeviceCodeGrant> {
    using T = control::DeviceCodeGrant;
    static constexpr std::string_view name = "DeviceCodeGrant";
    static constexpr auto members = std::make_tuple(
        req("device_code", &T::device_code), req("user_code", &T::user_code),
        req("verification_uri", &T::verification_uri),
        opt("verification_uri_complete", &T::verification_uri_complete).array_optional(),
        opt("interval", &T::interval).array_optional());
};
template <>
struct Record<control::Token> {
    using T = control::Token;
    static constexpr std::string_view name = "Token";
    static constexpr auto members = std::make_tuple(req("access_token", &T::access_token));
};
}  // namespace strell_core::json

namespace strell_core::control {

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view kGrantType = "urn:ietf:params:oauth:grant-type:device_code";

// A first code request worth one more try: Control, or the way to it, was
// slow or not there yet.
bool slow_to_answer(const http::ClientError& e) {
    using K = http::ClientErrorKind;
    // Other kinds of client error aren't repeated and go straight back to the caller.
    return e.kind == K::Timeout || e.kind == K::ConnectRefused || e.kind == K::Unreachable || e.kind == K::Connect ||
           e.kind == K::Dns;
}

bool gateway_busy(unsigned status) { return status == 502 || status == 503 || status == 504; }

// Returns the client's raw error rather than a CoreError, because the caller needs its kind to
// decide on a repeat.
asio::awaitable<Expected<http::Reply, http::ClientError>> send_code_request(const ControlClient& client,
                                                                           std::string body,
                                                                           std::optional<milliseconds> deadline) {
    http::Request request;
    request.method = http::Method::Post;
    request.url = client.base + "/auth/device/code";
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
    request.deadline = deadline;
    auto sent = co_await client.http.send(std::move(request));
    co_return std::move(sent);
}

asio::awaitable<void> timer_pause(milliseconds d) {
    // The timer lives in this coroutine's frame and so lasts until the wait is over.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(d);
    co_await timer.async_wait(asio::use_awaitable);
}

// The error code of a token refusal at /detail/error, when there is one.
std::optional<std::string> detail_error(std::string_view body) {
    // Each level is checked before it is entered, since a refusal may carry any body.
    // {"detail":{"error":"slow_down"}} gives "slow_down"; {"detail":"no"} or text that isn't JSON
    // gives nothing.
    auto doc = json::parse_value(body);
    if (!doc || !doc->is_object()) return std::nullopt;
    const boost::json::value* detail = doc->as_object().if_contains("detail");
    if (!detail || !detail->is_object()) return std::nullopt;
    const boost::json::value* error = detail->as_object().if_contains("error");
    if (!error || !error->is_string()) return std::nullopt;
    return std::string(error->as_string());
}

}  // namespace

asio::awaitable<Result<DeviceCodeGrant>> request_device_code(const ControlClient& client, std::string device_name,
                                                             ClientKind kind, SignInSettings settings) {
    boost::json::object body;
    body["client_metadata"] = device_facts(device_name, kind);
    const boost::json::value doc = std::move(body);
    const std::string text = json::to_text(doc);

    // A copy is sent, because the request consumes its body and the text may be needed again for
    // the repeat.
    std::string first_body = text;
    auto sent = co_await send_code_request(client, std::move(first_body), std::nullopt);
    // A reply is judged by its status and a missing reply by its error kind. A 503 or a timeout is
    // repeated; a 400 goes on to the status check below.
    const bool repeat = sent ? gateway_busy(sent->status()) : slow_to_answer(sent.error());
    if (repeat) {
        LOG_INFO("strell_core::control", "Control was slow to start the sign-in; asking once more");
        std::string second_body = text;
        // The second outcome replaces the first, whatever it is, so a repeat that fails is
        // reported with its own error.
        sent = co_await send_code_request(client, std::move(second_body), settings.repeat_deadline);
    }
    if (!sent) co_return unexpected(http_error(sent.error()));
    auto accepted = co_await check_control_status(std::move(*sent));
    if (!accepted) co_return unexpected(std::move(accepted.error()));
    auto read = co_await read_reply_text(std::move(*accepted));
    if (!read) co_return unexpected(std::move(read.error()));
    auto grant = json::read_text<DeviceCodeGrant>(*read);
    if (!grant) co_return unexpected(undecodable_reply(grant.error().text()));
    co_return std::move(*grant);
}

asio::awaitable<Result<std::string>> poll_device_token(const ControlClient& client, std::string device_code,
                                                       std::uint64_t interval, SignInSettings settings) {
    const runtime::Clock& clock = *settings.clock;
    // The window is measured from here, not from the moment the codes were granted.
    const auto started = clock.now();
    // Any interval beyond the window waits out the rest of the window, so a
    // huge one is capped before it becomes a duration.
    const auto unit = std::max<std::int64_t>(settings.interval_unit.count(), 1);
    // One unit more than fits the window. With 600000 ms and a unit of 1000 this is 601: an
    // interval of 5 gives 5000 ms, while one of a billion is cut to 601000 ms and can't overflow
    // the multiplication.
    const auto window_units = static_cast<std::uint64_t>(settings.window.count() / unit) + 1;
    milliseconds pause_for{static_cast<std::int64_t>(std::min(interval, window_units)) * unit};

    boost::json::object body;
    body["device_code"] = device_code;
    body["grant_type"] = kGrantType;
    const boost::json::value doc = std::move(body);
    const std::string text = json::to_text(doc);

    while (true) {
        // Clamped at zero, so a clock that reads earlier than the start can't make the time left
        // longer than the window.
        const auto elapsed = std::max(clock.now() - started, runtime::Clock::SteadyTime::duration::zero());
        // Tested at the start of a cycle only. A pause cut to the time left is still followed by a
        // request, so approval given late in the window is picked up before the next cycle times
        // out.
        if (elapsed > settings.window) co_return unexpected(CoreError::onboarding("authorization timed out"));
        const auto left = std::chrono::duration_cast<milliseconds>(settings.window - elapsed);
        const milliseconds pause = std::min(pause_for, left);
        if (pause.count() > 0) {
            if (settings.pause) co_await settings.pause(pause);
            else co_await timer_pause(pause);
        }

        http::Request request;
        request.method = http::Method::Post;
        request.url = client.base + "/auth/device/token";
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = text;
        auto sent = co_await client.http.send(std::move(request));
        // A request without a reply ends the polling; there is no retry here.
        if (!sent) co_return unexpected(http_error(sent.error()));
        const unsigned status = sent->status();
        if (status_passes(status)) {
            auto read = co_await read_reply_text(std::move(*sent));
            if (!read) co_return unexpected(std::move(read.error()));
            auto token = json::read_text<Token>(*read);
            if (!token) co_return unexpected(undecodable_reply(token.error().text()));
            co_return std::move(token->access_token);
        }
        // Handled by status alone, before the body is read, so a 429 slows the polling whatever it
        // contains.
        if (status == 429) {
            // The longer pause stays for later cycles: 5 s becomes 10 s, then 15 s. The cap stops
            // it growing without end, and the time left limits the actual wait anyway.
            pause_for = std::min(pause_for + settings.slow_down_step, settings.window + settings.slow_down_step);
            continue;
        }
        CoreError refused = co_await control_api_error(std::move(*sent));
        // The reply has been consumed by now, so the code is taken from the error's text. The
        // error itself stays whole for the last return.
        const std::optional<std::string> code = detail_error(refused.text());
        // Keeps the current pause. A missing code equals none of these strings and falls through
        // to the last return.
        if (code == "authorization_pending") continue;
        if (code == "slow_down") {
            pause_for = std::min(pause_for + settings.slow_down_step, settings.window + settings.slow_down_step);
            continue;
        }
        if (code == "access_denied") co_return unexpected(CoreError::onboarding("authorization denied"));
        if (code == "expired_token") co_return unexpected(CoreError::onboarding("device code expired"));
        co_return unexpected(std::move(refused));
    }
}

}  // namespace strell_core::control
