/*
 * Answers model listings and lookups from the list of served models, and passes message and
 * token-count requests to the serving proxy. run_claude_gateway refuses or routes a request, then
 * forward reads the body, has rewrite_model put a served name in it, sends it, and gives the
 * upstream answer to relay_reply. Listing, lookup and the choice of model all rest on
 * connect::claude_pairs over the same snapshot type, so the ids shown to the app are the ones
 * resolve_claude_model can map back. Refusals and failures come back as ordinary replies built
 * here.
 */
#include "core/serve/anthropic/gateway.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <variant>

#include "core/connect/claude_models.hpp"
#include "core/connect/used.hpp"
#include "core/json/body.hpp"
#include "core/json/write.hpp"
#include "core/log/log.hpp"
#include "core/serve/auth.hpp"
#include "core/serve/client_body.hpp"
#include "core/serve/errors.hpp"
#include "core/serve/models.hpp"
#include "core/serve/request.hpp"

namespace strell_core::serve::anthropic {

namespace {

constexpr std::string_view kModelPathPrefix = "/v1/models/";
constexpr std::string_view kNothingServesText =
    "no language model is serving on this device; deploy one and turn on serving in Control, or disconnect Claude "
    "with `tarnwick disconnect claude`";

namespace asio = boost::asio;
namespace js = boost::json;

// A whole upstream reply up to this size goes back whole; a larger or
// unannounced one is relayed piece by piece.
constexpr std::uint64_t kWholeReplyBytes = 64 * 1024;

// Status, content type JSON, the body; nothing else, no CORS headers.
Reply gateway_json(std::uint16_t status, std::string body) {
    Reply reply;
    reply.status = status;
    reply.headers.add("content-type", "application/json");
    reply.body = std::move(body);
    return reply;
}

// No model serves at all. Claude Code retries an overloaded or unavailable
// gateway for minutes in silence; a refusal it doesn't retry shows the user
// at once why nothing answers, and what to do.
Reply nothing_serves_reply() {
    Reply reply = gateway_json(400, anthropic_error_reply(400, kNothingServesText));
    reply.headers.add("x-should-retry", "false");
    return reply;
}

Reply empty_reply(std::uint16_t status) {
    Reply reply;
    reply.status = status;
    return reply;
}

// Only the log line depends on the kind of error: the callers build their 502 for a cancelled
// request too.
void log_unanswered(const http::ClientError& error) {
    // A request the app called off (it left, or its user stopped it) is no
    // failure of the serving proxy's, and nobody reads its reply.
    if (error.kind == http::ClientErrorKind::Cancelled) return;
    LOG_WARN(kGatewayTarget, "Claude gateway: the serving proxy didn't answer", {"error", error.text()});
}

// The serving proxy's reply: its status, its content type alone, its body.
asio::awaitable<Reply> relay_reply(http::Reply upstream) {
    Reply reply;
    reply.status = static_cast<std::uint16_t>(upstream.status());
    if (const std::string* type = upstream.header("content-type"))
        reply.headers.add("content-type", *type);
    // An announced 65536 bytes is read whole, while 65537 or no announced length is streamed.
    // Reading whole lets a body that breaks off still be answered with a clean 502, since nothing
    // has been handed on yet; a streamed reply has already committed to the upstream status.
    const std::optional<std::uint64_t> length = upstream.head().content_length;
    if (length && *length <= kWholeReplyBytes) {
        auto body = co_await upstream.read_body(static_cast<std::size_t>(kWholeReplyBytes));
        if (!body) {
            log_unanswered(body.error());
            co_return gateway_json(502, anthropic_status_error_body(502));
        }
        reply.body = std::move(*body);
        co_return reply;
    }
    // The upstream reply moves into the stream here, so its status and content type have to be
    // copied out before this.
    reply.stream = client_body_stream(std::move(upstream));
    co_return reply;
}

// The body with its model replaced by the serving name (added as the last
// member when it has none), compact, members in their order; or the refusal.
// What its tree takes is counted in the body's share of the budget.
std::variant<std::string, Reply> rewrite_model(std::string_view bytes, BodyBudgetPermit& permit,
                                               const std::vector<connect::ServingModel>& models) {
    // Declared ahead of the parsed tree, so it is destroyed after it: the parser is given a
    // pointer to this room.
    PermitRoom room(permit);
    auto parsed = strell_core::json::parse_body(bytes, &room);
    if (!parsed && parsed.error() == strell_core::json::BodyParseError::TooLarge)
        return gateway_json(413, anthropic_error_reply(413, kTooManyValuesText));
    if (!parsed && parsed.error() == strell_core::json::BodyParseError::NoRoom)
        return gateway_json(503, anthropic_error_reply(503, body_error_text(BodyReadError::Busy)));
    // Every other parse error ends here with a null pointer, as does valid JSON that is no object,
    // such as [1]; both get the 400.
    js::object* body = parsed ? parsed->if_object() : nullptr;
    if (!body) return gateway_json(400, anthropic_status_error_body(400));
    std::optional<std::string_view> asked;
    if (const js::value* model = body->if_contains("model"); model && model->is_string())
        asked = std::string_view(model->get_string());
    // A missing model, or one that is not a string (say 5), leaves `asked` empty and so takes the
    // first slot's model. `asked` points into the tree, but the result is a string of its own, so
    // the member can be overwritten below.
    std::optional<std::string> resolved = resolve_claude_model(asked, models);
    if (!resolved) return nothing_serves_reply();
    (*body)["model"] = std::move(*resolved);
    return strell_core::json::to_text(*parsed);
}

asio::awaitable<Reply> forward(Request request, std::string path, const ClaudeGatewayInputs& inputs,
                               const std::vector<connect::ServingModel>& models) {
    http::Request out;
    out.method = http::Method::Post;
    // run_claude_gateway lets only two exact paths get this far, so the URL ends in one of those
    // and carries no query.
    out.url = inputs.upstream + path;
    out.headers.emplace_back("content-type", "application/json");
    // Of the client's headers only these three are copied, each when present; anything else it
    // sent, credentials included, stays behind.
    for (std::string_view name : {"anthropic-version", "anthropic-beta", "user-agent"})
        if (std::optional<std::string_view> value = request.headers.text(name))
            out.headers.emplace_back(std::string(name), std::string(*value));

    if (!request.body) co_return gateway_json(400, anthropic_status_error_body(400));
    auto read = co_await read_request_body(request.headers, *request.body);
    if (!read) {
        const BodyReadError error = read.error();
        co_return gateway_json(body_error_status(error), anthropic_error_reply(body_error_status(error),
                                                                               body_error_text(error)));
    }
    std::variant<std::string, Reply> rewritten = rewrite_model(read->bytes, read->permit, models);
    // The rewrite needs both the bytes and the permit and returns a separate string, so they can
    // be given up only after it, and before the long wait for upstream.
    read->permit.release();
    read->bytes = std::string();  // not held while the reply streams
    if (Reply* refused = std::get_if<Reply>(&rewritten)) co_return std::move(*refused);
    out.body = std::move(std::get<std::string>(rewritten));

    auto sent = co_await inputs.client.send(std::move(out));
    // Only a send that yields no reply becomes a 502 here. An upstream error status counts as a
    // reply and is relayed as it is.
    if (!sent) {
        log_unanswered(sent.error());
        co_return gateway_json(502, anthropic_status_error_body(502));
    }
    Reply relayed = co_await relay_reply(std::move(*sent));
    co_return relayed;
}

}  // namespace

std::string claude_upstream_base(std::uint16_t serving_port) {
    return "http://127.0.0.1:" + std::to_string(serving_port);
}

std::string claude_models_list(std::span<const connect::ServingModel> models) {
    return anthropic_model_list_body(claude_gateway_model_entries(models));
}

std::optional<std::string> resolve_claude_model(std::optional<std::string_view> requested,
                                                std::span<const connect::ServingModel> models) {
    if (requested) {
        // Served names are tried before slot names, so a model that happens to be named like a
        // slot gets its own requests. It is found even if it holds no slot.
        const bool serves = std::any_of(models.begin(), models.end(),
                                        [&](const connect::ServingModel& m) { return m.name == *requested; });
        if (serves) return std::string(*requested);
    }
    const std::vector<connect::ClaudePair> pairs = connect::claude_pairs(models);
    if (pairs.empty()) return std::nullopt;
    // With slot s1 held by m1 and s2 by m2, asking for "s2" gives m2, while "x" or no name falls
    // through to m1, the first pair.
    if (requested)
        for (const connect::ClaudePair& pair : pairs)
            if (pair.slot->name == *requested) return pair.model->name;
    return pairs.front().model->name;
}

asio::awaitable<Reply> run_claude_gateway(Request request, std::shared_ptr<const ClaudeGatewayInputs> inputs) {
    // The mere presence of an Origin header refuses the request, whatever its value, and this
    // comes before the path is looked at.
    if (request.headers.has("origin") || !host_is_loopback(request.headers)) co_return empty_reply(403);
    // The snapshot shares ownership of the list and stays in this coroutine's frame, which is what
    // lets forward take the list by reference across its suspensions.
    const auto models = inputs->models.snapshot();
    // A copy, because the request itself is moved into forward while the path is still needed.
    const std::string path(request.path());
    if (request.method == "GET") {
        if (path == "/v1/models") co_return gateway_json(200, claude_models_list(*models));
        if (path.starts_with("/v1/models/")) co_return claude_gateway_models(path, *models);
        co_return empty_reply(404);
    }
    if (request.method != "POST" || (path != "/v1/messages" && path != "/v1/messages/count_tokens"))
        co_return empty_reply(404);
    // Noted before the body is read, so a request that is later refused or gets no answer still
    // counts as use. Token counts are not noted.
    if (path == "/v1/messages" && inputs->pool) connect::note_app_used_as("claude", *inputs->pool);
    Reply reply = co_await forward(std::move(request), path, *inputs, *models);
    co_return reply;
}

std::vector<boost::json::object> claude_gateway_model_entries(std::span<const connect::ServingModel> models) {
    std::vector<boost::json::object> out;
    // Without pairs the result is empty, so the model list is still a 200 with no entries, whereas
    // a message request gets the refusal from nothing_serves_reply.
    for (const connect::ClaudePair& p : connect::claude_pairs(models)) {
        auto o = anthropic_model_object(ModelEntry{std::string(p.slot->name), connect::picker_label(*p.model),
                                                   p.model->context_window.value_or(connect::kClaudeUnknownWindow)});
        o["supports_1m"] = false;
        o["anthropic_family_tier"] = p.slot->tier;
        o["is_family_default"] = p.slot->family_default;
        out.push_back(std::move(o));
    }
    return out;
}

Reply claude_gateway_models(std::string_view path, std::span<const connect::ServingModel> models) {
    std::string_view id = path;
    // "/v1/models/abc" leaves "abc", and "/v1/models/abc/" leaves "abc/", which does not match
    // "abc".
    if (path.starts_with(kModelPathPrefix)) id.remove_prefix(kModelPathPrefix.size());
    for (auto& entry : claude_gateway_model_entries(models)) {
        const auto* found = entry.if_contains("id");
        if (found && found->is_string() && found->get_string() == id) return gateway_json(200, json::to_text(entry));
    }
    return gateway_json(404, anthropic_error_reply(404, "Tarnwick Strell lists no model named " + std::string(id)));
}

}  // namespace strell_core::serve::anthropic
