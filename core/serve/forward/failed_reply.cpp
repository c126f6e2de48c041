/*
 * Shapes a destination's failed answer into the client's reply, makes failed answers for refusals
 * decided here, and cuts secrets out of kept ones. Both kinds share one struct, so a refusal made
 * here goes through the same conversion as a real answer. The context size refusal is worded so
 * that the check at the end of the file recognises it.
 */
#include "core/serve/forward/failed_reply.hpp"

#include <boost/json/object.hpp>

#include "core/json/node.hpp"
#include "core/json/write.hpp"
#include "core/platform/process.hpp"
#include "core/serve/errors.hpp"
#include "core/base/text.hpp"

namespace strell_core::serve {

namespace {

// An object whose `error` is an object with a string `message`.
bool is_error_object(const boost::json::value& v) {
    const boost::json::object* o = v.if_object();
    const boost::json::value* e = o ? o->if_contains("error") : nullptr;
    const boost::json::object* eo = e ? e->if_object() : nullptr;
    const boost::json::value* m = eo ? eo->if_contains("message") : nullptr;
    return m && m->is_string();
}

// The `error` member when it is a string.
std::optional<std::string_view> error_string(const boost::json::value& v) {
    const boost::json::object* o = v.if_object();
    const boost::json::value* e = o ? o->if_contains("error") : nullptr;
    if (!e || !e->is_string()) return std::nullopt;
    return std::string_view(e->as_string());
}

std::string status_words(std::uint16_t status) {
    return std::to_string(status) + " " + std::string(reason_phrase(status).value_or("<unknown status code>"));
}

FailedReply json_failed(std::uint16_t status, std::string body) {
    return FailedReply{std::string("application/json"), status, std::move(body)};
}

}  // namespace

Reply upstream_error_reply(FailedReply failed, const OriginContext& origin, bool anthropic_client) {
    Reply reply;
    reply.status = failed.status;
    auto parsed = json::parse_value(failed.body);
    if (anthropic_client) {
        if (failed.content_type) reply.headers.add("content-type", *failed.content_type);
        std::optional<boost::json::value> converted;
        if (parsed) converted = anthropic_error_from_upstream(failed.status, *parsed);
        // An Anthropic client gets the original body, unparsed or unconverted, when no conversion
        // comes out of it.
        reply.body = converted ? json::to_text(*converted) : std::move(failed.body);
    } else {
        reply.headers.add("content-type", "application/json");
        const boost::json::value* first = nullptr;
        // An error may come wrapped in an array: `[{"error":{"message":"x"}}]` is answered with
        // the inner object. Only the first element is looked at.
        if (parsed && parsed->is_array() && !parsed->as_array().empty()) first = &parsed->as_array().front();
        if (parsed && is_error_object(*parsed)) {
            reply.body = std::move(failed.body);
        } else if (first && is_error_object(*first)) {
            reply.body = json::to_text(*first);
        } else {
            std::optional<std::string_view> said;
            // A bare string is used too, so `{"error":"busy"}` gives the message "busy", cut to
            // 200 code points. Anything else, a body that isn't JSON included, is described by its
            // status alone.
            if (parsed) said = first ? error_string(*first) : error_string(*parsed);
            const std::string message =
                said ? std::string(text::first_code_points(text::normalise_unicode_space(*said), kFailedMessageChars))
                     : "the destination answered " + status_words(failed.status);
            reply.body = error_object_body(message, openai_error_type(failed.status));
        }
    }
    cors_headers(origin, reply.headers);
    return reply;
}

FailedReply engine_unavailable_reply(std::string_view detail) {
    return json_failed(503, error_object_body("Strell's model engine can't run: " + std::string(detail),
                                              "engine_unavailable"));
}

FailedReply stored_response_reply() {
    return json_failed(400, error_object_body("this request continues a stored response (previous_response_id), "
                                              "which only OpenAI keeps: send the whole conversation, or route it "
                                              "to OpenAI",
                                              "invalid_request_error"));
}

FailedReply context_size_reply(std::string_view request_body, std::uint64_t context_tokens) {
    std::uint64_t visible = 0;
    // Counts bytes other than ASCII white space, so indentation adds nothing. The message takes
    // four bytes as a token and rounds down: 8003 counted bytes read as "about 2000 tokens".
    for (char c : request_body)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') ++visible;
    json::Writer w;
    w.begin_object();
    w.key("error");
    w.begin_object();
    w.key("code");
    w.number(std::uint64_t{400});
    w.key("message");
    w.string("request (about " + std::to_string(visible / 4) +
             " tokens) exceeds the available context size (" + std::to_string(context_tokens) +
             " tokens) of the model on this computer");
    w.key("type");
    // is_context_size_error looks for this type or for part of the message above; change them
    // together.
    w.string("exceed_context_size_error");
    w.end_object();
    w.end_object();
    return json_failed(400, w.take());
}

namespace {

constexpr std::string_view kRemoved = "[removed]";
// Shorter secrets (none this gateway sends) would match ordinary text.
constexpr std::size_t kShortestSecret = 6;
// The least of a secret's start, cut off at the end of a capped body, that
// is taken out too.
constexpr std::size_t kShortestPiece = 4;

bool remove_from(std::string& text, std::string_view secret) {
    bool removed = false;
    // The search resumes after the marker. Starting again at `at` would never end for a secret
    // such as "removed", which the marker itself contains.
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kRemoved.size())) {
        text.replace(at, secret.size(), kRemoved);
        removed = true;
    }
    // A body cut off at its size cap may end inside the secret.
    for (std::size_t piece = std::min(text.size(), secret.size() - 1); piece >= kShortestPiece; --piece) {
        // Tries the longest piece first so the whole tail goes. With secret "abcdefgh" and a text
        // ending in "abcde", lengths 7 and 6 fail and 5 matches. The full length was handled
        // above, and the caller's minimum length keeps `secret.size() - 1` from wrapping.
        if (std::string_view(text).substr(text.size() - piece) != secret.substr(0, piece)) continue;
        text.replace(text.size() - piece, piece, kRemoved);
        return true;
    }
    return removed;
}

}  // namespace

bool remove_secret(FailedReply& failed, std::string_view secret) {
    if (secret.size() < kShortestSecret) return false;
    bool removed = remove_from(failed.body, secret);
    // The call stands before `||` so the content type is searched even when the body already had a
    // match.
    if (failed.content_type) removed = remove_from(*failed.content_type, secret) || removed;
    return removed;
}

bool is_context_size_error(std::string_view body) {
    // Searches the text instead of parsing it, so a body that is cut off or isn't JSON can still
    // match.
    const std::string text = platform::utf8_lossy(body);
    return text.find("exceed_context_size_error") != std::string::npos ||
           text.find("exceeds the available context size") != std::string::npos;
}

}  // namespace strell_core::serve
