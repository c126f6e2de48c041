/*
 * Builds the gateway's error replies and rewrites upstream error bodies into the Anthropic shape.
 * The status alone picks the error type, through one mapping for each shape; the body builders
 * wrap that type and a message in JSON, and the reply builders add the status, content type and
 * CORS headers. Upstream errors take a separate path that yields only a JSON body, leaving the
 * HTTP status to the caller. Nothing here keeps state between calls.
 */
#include "core/serve/errors.hpp"

#include <boost/json/object.hpp>

#include <array>
#include <utility>

#include "core/json/write.hpp"
#include "core/base/text.hpp"

namespace strell_core::serve {

namespace {

// The status code registry's reason phrases.
constexpr std::array<std::pair<std::uint16_t, std::string_view>, 62> kReasons{{
    {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
    {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
    {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
    {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
    {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
    {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
    {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
    {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
    {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
    {413, "Content Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {421, "Misdirected Request"},
    {422, "Unprocessable Content"}, {423, "Locked"}, {424, "Failed Dependency"}, {425, "Too Early"},
    {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
    {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
    {510, "Not Extended"}, {511, "Network Authentication Required"}, {0, ""},
}};

// Error replies carry the CORS headers too, since a browser page could not read the refusal
// without them.
Reply json_error(std::uint16_t status, std::string body, const OriginContext& origin) {
    Reply reply;
    reply.status = status;
    reply.headers.add("content-type", "application/json");
    reply.body = std::move(body);
    cors_headers(origin, reply.headers);
    return reply;
}


}  // namespace

// 503 is tested first and 4xx next, so what falls through is the rest: 500 and 502, but also a
// status below 400, give "server_error".
std::string_view openai_error_type(std::uint16_t status) noexcept {
    if (status == 503) return "unavailable";
    if (status >= 400 && status <= 499) return "invalid_request_error";
    return "server_error";
}

// Statuses without a case of their own fall to "api_error", other 4xx included: 422 is "api_error"
// here but "invalid_request_error" in the OpenAI mapping.
std::string_view anthropic_error_type(std::uint16_t status) noexcept {
    switch (status) {
        case 400: return "invalid_request_error";
        case 401: return "authentication_error";
        case 403: return "permission_error";
        case 404: return "not_found_error";
        case 413: return "request_too_large";
        case 429: return "rate_limit_error";
        case 503:
        case 529: return "overloaded_error";
        default: return "api_error";
    }
}

std::optional<std::string_view> reason_phrase(std::uint16_t status) noexcept {
    // The table's last entry has code 0 and an empty text; the check for 0 keeps a status of 0
    // from matching it and returning an empty phrase.
    for (const auto& [code, text] : kReasons)
        if (code == status && code != 0) return text;
    return std::nullopt;
}

std::string error_object_body(std::string_view message, std::string_view type) {
    json::Writer w;
    w.begin_object();
    w.key("error");
    w.begin_object();
    w.key("message");
    w.string(message);
    w.key("type");
    w.string(type);
    w.end_object();
    w.end_object();
    return w.take();
}

std::string openai_error_body(std::uint16_t status, std::string_view message) {
    return error_object_body(message, openai_error_type(status));
}

boost::json::value anthropic_error_body(std::uint16_t status, std::string_view message) {
    boost::json::object inner;
    inner["type"] = anthropic_error_type(status);
    inner["message"] = message;
    boost::json::object outer;
    outer["type"] = "error";
    outer["error"] = std::move(inner);
    return outer;
}

std::string anthropic_error_reply(std::uint16_t status, std::string_view message) {
    return json::to_text(anthropic_error_body(status, message));
}

// Three statuses have a text of their own; the others use the reason phrase, so 404 reads "Not
// Found", and a status outside the table, such as 529, reads "error".
std::string anthropic_status_error_body(std::uint16_t status) {
    std::string_view text;
    switch (status) {
        case 403: text = "no allowed destination for this request"; break;
        case 502: text = "the model did not answer"; break;
        case 503: text = "no model on this device can serve this request"; break;
        default: text = reason_phrase(status).value_or("error"); break;
    }
    return anthropic_error_reply(status, text);
}

Reply error_reply(bool anthropic, std::uint16_t status, std::string_view message, const OriginContext& origin) {
    return json_error(status, anthropic ? anthropic_error_reply(status, message) : openai_error_body(status, message),
                      origin);
}

// In the Anthropic shape the message is dropped, so a caller must not count on its details
// reaching that client.
Reply plain_error_reply(bool anthropic, std::uint16_t status, std::string_view message, const OriginContext& origin) {
    if (!anthropic) return error_reply(false, status, message, origin);
    return json_error(status, anthropic_status_error_body(status), origin);
}

// Built without json_error because the header is the whole answer: a body or content type would
// make it look like an ordinary 503.
Reply peer_gate_reply(const OriginContext& origin) {
    Reply reply;
    reply.status = 503;
    reply.headers.add(std::string(kPeerGateHeader), std::string(kPeerGateValue));
    cors_headers(origin, reply.headers);
    return reply;
}

// Accepts the message either inside an "error" object or at the top level. For example, status 500
// with {"error":{"message":"busy","code":503}} becomes an "overloaded_error" with the text "busy",
// because the body's code outranks the status.
std::optional<boost::json::value> anthropic_error_from_upstream(std::uint16_t status, const boost::json::value& body) {
    const boost::json::object* top = body.if_object();
    if (top) {
        if (const boost::json::value* t = top->if_contains("type"); t && t->is_string() && t->as_string() == "error")
            return std::nullopt;
    }
    const boost::json::value* source = &body;
    // An "error" that isn't an object, such as a plain string, leaves the whole body as the
    // source, so a "message" beside it is still found.
    if (top)
        if (const boost::json::value* e = top->if_contains("error"); e && e->is_object()) source = e;
    // A body that is an array or a bare value has no object to search, so obj is null and the
    // result is none; past the message check obj is known to be set.
    const boost::json::object* obj = source->if_object();
    const boost::json::value* message = obj ? obj->if_contains("message") : nullptr;
    if (!message || !message->is_string()) return std::nullopt;
    std::uint16_t code = status;
    if (const boost::json::value* c = obj->if_contains("code")) {
        // Both integer kinds are checked because Boost.JSON's parser stores a small positive
        // number as int64, while a value built in code may be uint64. A code that is text or
        // outside 100 to 999 is ignored and the status stands, which also keeps the cast to 16
        // bits from truncating.
        if (c->is_uint64() && c->as_uint64() >= 100 && c->as_uint64() <= 999)
            code = static_cast<std::uint16_t>(c->as_uint64());
        else if (c->is_int64() && c->as_int64() >= 100 && c->as_int64() <= 999)
            code = static_cast<std::uint16_t>(c->as_int64());
    }
    const std::string_view text = message->as_string();
    // The lowered copy serves only the search below; the client gets the text with its own
    // capitals.
    std::string lowered(text);
    for (char& ch : lowered)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    // A context overflow is reported as 400 whatever the upstream's code was, so the type becomes
    // "invalid_request_error" and not a server fault. With status 500, "Context size exceeded"
    // turns into "prompt is too long: Context size exceeded".
    if (text::contains(lowered, "context size") || text::contains(lowered, "context length"))
        return anthropic_error_body(400, "prompt is too long: " + std::string(text));
    return anthropic_error_body(code, text);
}

}  // namespace strell_core::serve
