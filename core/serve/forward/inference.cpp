#include "core/serve/forward/inference.hpp"

#include <boost/json/value.hpp>

#include <algorithm>

#include "core/settings/facts.hpp"
#include "core/http/local_client.hpp"
#include "core/http/proxy.hpp"
#include "core/json/body.hpp"
#include "core/json/write.hpp"
#include "core/log/log.hpp"
#include "core/serve/compact.hpp"
#include "core/serve/errors.hpp"
#include "core/serve/request.hpp"
#include "core/serve/router.hpp"
#include "core/serve/forward/speech.hpp"
#include "core/runtime/recycled_frames.hpp"

// The request's frame (about 2 KiB) serves the thread's next request.
STRELL_RECYCLED_FRAMES(strell_core::serve::Reply, strell_core::serve::ForwardingInference&, strell_core::serve::Request,
                       strell_core::serve::RequestContext);

namespace strell_core::serve {

namespace asio = boost::asio;
namespace bjson = boost::json;
using routing::CloudTarget;
using routing::LocalTarget;
using routing::PeerTarget;

namespace {

// A body that is known to be empty, for requests that came without one.
class NoBody final : public BodyStream {
public:
    bool known_empty() const override { return true; }
    asio::awaitable<BodyStep> read_some(std::string&, std::size_t, std::chrono::steady_clock::time_point) override {
        co_return BodyStep::End;
    }
};

http::Client make_forwarding_client() {
    http::ClientSettings settings = http::local_client_settings();
    settings.proxy = http::proxy_config_from_env();
    auto made = http::Client::create(std::move(settings));
    if (!made) return http::shared_local_http_client();  // only a CA file could fail, and none is given
    return std::move(*made);
}

constexpr std::string_view kNotJson = "the request's body isn't a JSON object that Tarnwick Strell can read";

void close_record(const RequestContext& context, std::string_view category) {
    if (context.outcome) context.outcome->close_request_record(RequestEnd::failed(category));
}

// The header's first value, taken from the list: for a request whose
// headers aren't read for it again.
std::optional<std::string> take_first(HeaderList& headers, std::string_view name) {
    if (std::string* v = headers.first(name)) return std::move(*v);
    return std::nullopt;
}

}  // namespace

std::optional<Destinations> keep_local_destinations(Destinations d, bool from_peer) {
    if (from_peer)
        std::erase_if(d, [](const routing::PlacedDestination& p) { return !std::holds_alternative<LocalTarget>(p.target); });
    if (d.empty()) return std::nullopt;
    return d;
}

std::optional<Destinations> drop_unserved_local_destinations(Destinations d, bool local_model_serves) {
    if (!local_model_serves)
        std::erase_if(d, [](const routing::PlacedDestination& p) { return std::holds_alternative<LocalTarget>(p.target); });
    if (d.empty()) return std::nullopt;
    return d;
}

Destinations keep_token_counting_destinations(Destinations d) {
    std::erase_if(d, [](const routing::PlacedDestination& p) { return std::holds_alternative<CloudTarget>(p.target); });
    return d;
}

Destinations keep_responses_counting_destinations(Destinations d, std::string_view path) {
    if (path != "/v1/responses/input_tokens") return d;
    std::erase_if(d, [](const routing::PlacedDestination& p) {
        const auto* cloud = std::get_if<CloudTarget>(&p.target);
        return cloud && !cloud->provider->native_responses;
    });
    return d;
}

std::optional<std::string> offered_model_for_request(const bjson::value* body, const PeerOffer& offer) {
    const bjson::object* o = body ? body->if_object() : nullptr;
    const bjson::value* model = o ? o->if_contains("model") : nullptr;
    if (!model || !model->is_string()) return std::nullopt;
    const std::string asked(model->get_string());
    if (offer.offered.contains(asked)) return asked;
    return std::nullopt;
}

std::optional<std::string> rewrite_request_model(bjson::value& body, const std::string& name) {
    bjson::object* o = body.if_object();
    if (!o) return std::nullopt;
    if (const bjson::value* m = o->if_contains("model"); m && m->is_string() && m->get_string() == name)
        return std::nullopt;
    (*o)["model"] = name;
    return strell_core::json::to_text(body);
}

namespace {

// Where placement sends the request, or the refusal when it sends it
// nowhere.
Expected<Destinations, Reply> placed_destinations(const RequestContext& context) {
    const GatewayReads& reads = *context.reads;
    const bool anthropic = context.anthropic_shape;
    const OriginContext& origin = context.origin_context;
    routing::Placement placement = routing::route_placement(*reads.gateway_routing, *context.gateway->routing,
                                                            *reads.signals, std::chrono::steady_clock::now());
    if (auto* refusal = std::get_if<routing::Refusal>(&placement)) {
        close_record(context, "no_eligible_destination");
        if (refusal->temporary) return unexpected(error_reply(anthropic, 503, refusal->message, origin));
        LOG_WARN(kServeTarget, "no allowed placement; refusing request", {"reason", refusal->message});
        return unexpected(
            plain_error_reply(anthropic, 403, "this computer's routing allows no destination for this request", origin));
    }
    return std::move(std::get<Destinations>(placement));
}

// The destinations this computer may take the request to: only its own
// engine for a peer's request and any other agent's, past its engine when
// no model serves here, and for the token-counting routes those that count;
// or the reply that says why there are none.
Expected<Destinations, Reply> narrowed_destinations(Destinations placed, std::string_view path,
                                                    const RequestContext& context) {
    const bool anthropic = context.anthropic_shape;
    const OriginContext& origin = context.origin_context;
    auto local_only = keep_local_destinations(std::move(placed), context.from_peer || context.forwarded);
    if (!local_only)
        return unexpected(
            plain_error_reply(anthropic, 503, "this computer has no model to serve another device's request with", origin));
    const bool primary_passed =
        std::holds_alternative<LocalTarget>(local_only->front().target) && !context.local_model_serves;
    auto served = drop_unserved_local_destinations(std::move(*local_only), context.local_model_serves);
    if (!served) {
        close_record(context, "model_unavailable");
        return unexpected(error_reply(
            anthropic, 503, "no model serves on this device, and the routing policy sent this request here", origin));
    }
    if (primary_passed && context.outcome) context.outcome->note_primary_passed_over();
    Destinations destinations = std::move(*served);
    if (path == "/v1/messages/count_tokens") {
        destinations = keep_token_counting_destinations(std::move(destinations));
        if (destinations.empty())
            return unexpected(plain_error_reply(
                anthropic, 503, "counting tokens needs a model on this computer or another device", origin));
    } else if (path == "/v1/responses/input_tokens") {
        destinations = keep_responses_counting_destinations(std::move(destinations), path);
        if (destinations.empty()) {
            close_record(context, "no_eligible_destination");
            return unexpected(error_reply(anthropic, 503,
                                          "counting a Responses request's tokens needs OpenAI, a model on this "
                                          "computer or another device, and the routing policy sends it to none of them",
                                          origin));
        }
    }
    return destinations;
}

// What the route keeps of the request: it is taken from the request, whose
// headers are read no more after this, only its body and the body's framing.
// A target without a query is the path itself: its bytes are taken rather
// than copied, and `path` is not read after this.
RouteRequest kept_request_parts(Request& request, std::string_view path, const RequestContext& context) {
    RouteRequest route;
    if (request.target.size() == path.size()) route.client.path = std::move(request.target);
    else route.client.path = std::string(path);
    route.client.method = std::move(request.method);
    route.client.content_type = take_first(request.headers, "content-type");
    route.client.authorization = take_first(request.headers, "authorization");
    for (std::string_view name : {"anthropic-version", "anthropic-beta"})
        if (const std::string* v = request.headers.first(name)) route.client.forwarded_headers.add_copied(name, *v);
    route.client.peer_credential = context.own_credential;
    return route;
}

// Parses the body once, into a tree counted in the body's share of the memory
// budget and bounded by the body's size whatever its shape; or the refusal.
// The route's model can be set only in a JSON object: any other body would
// reach the destination with whatever model the client wrote, under the
// route's key, so it goes nowhere. A peer's meets the model gate instead.
std::optional<Reply> parse_body(RouteRequest& route, BodyBudgetPermit& permit, const RequestContext& context) {
    const bool anthropic = context.anthropic_shape;
    const OriginContext& origin = context.origin_context;
    if (!route.client.body.empty()) {
        PermitRoom room(permit);
        auto parsed = strell_core::json::parse_body(route.client.body, &room);
        if (parsed) {
            route.body.emplace(std::move(*parsed));
        } else if (parsed.error() != strell_core::json::BodyParseError::NotJson) {
            close_record(context, "request_invalid");
            if (parsed.error() == strell_core::json::BodyParseError::NoRoom)
                return error_reply(anthropic, 503, body_error_text(BodyReadError::Busy), origin);
            return error_reply(anthropic, 413, kTooManyValuesText, origin);
        }
    }
    if ((!route.body || !route.body->is_object()) && !context.from_peer) {
        close_record(context, "request_invalid");
        return error_reply(anthropic, 400, kNotJson, origin);
    }
    return std::nullopt;
}

// A peer asks only for the models offered to it, by the name this computer
// serves them under; the refusal otherwise.
std::optional<Reply> gate_peer_model(RouteRequest& route, const RequestContext& context) {
    if (!context.from_peer) return std::nullopt;
    auto name = offered_model_for_request(route.body ? &*route.body : nullptr, *context.reads->peer_offer);
    if (!name) return peer_gate_reply(context.origin_context);
    if (auto bytes = rewrite_request_model(*route.body, *name)) route.client.body = std::move(*bytes);
    return std::nullopt;
}

void compact_tool_output(RouteRequest& route) {
    if (!route.body) return;
    if (auto compacted = maybe_compact_request(*route.body, route.client.body.size())) {
        route.client.body = std::move(compacted->first);
        route.body = std::move(compacted->second);
    }
}

// What the route executor is given: the gateway's state and the handler's
// settings, as the router read them for this request.
RouteContext route_context(const RequestContext& context, const ForwardingSetup& setup,
                           const http::Client& forwarding) {
    const GatewayContext& gateway = *context.gateway;
    const GatewayReads& reads = *context.reads;
    RouteContext rc;
    rc.forwarding = &forwarding;
    rc.origin = context.origin_context;
    rc.breaker = gateway.breaker.get();
    rc.refused = gateway.refused.get();
    rc.display_names = reads.served_models.value.get();
    rc.local_engine = reads.local_engine.value.get();
    if (context.with_usage) rc.usage = gateway.usage.get();
    rc.outcome = context.outcome;
    rc.retry_passes = setup.retry_passes;
    rc.translation = &setup.translation;
    rc.reply_translation = &setup.reply_translation;
    rc.settings = setup.route;
    rc.provider_bases = &setup.environment.provider_bases;
    rc.outbound_proxy = setup.environment.outbound_proxy;
    rc.drain = gateway.drain;
    return rc;
}

}  // namespace

ForwardingInference::ForwardingInference(ForwardingSetup setup)
    : setup_(std::move(setup)), forwarding_(make_forwarding_client()) {}

asio::awaitable<Reply> ForwardingInference::handle_inference(Request request, RequestContext context) {
    // The request outlives this call's every use of its path.
    const std::string_view path = request.path();
    Expected<Destinations, Reply> placed = placed_destinations(context);
    if (!placed) co_return std::move(placed).error();
    Expected<Destinations, Reply> destinations = narrowed_destinations(std::move(*placed), path, context);
    if (!destinations) co_return std::move(destinations).error();
    RouteRequest route = kept_request_parts(request, path, context);

    // The body, under the limit and the memory budget.
    NoBody none;
    BodyStream& stream = request.body ? *request.body : static_cast<BodyStream&>(none);
    BodyReadLimits limits;
    limits.max_bytes = setup_.environment.max_request_bytes;
    auto body = co_await read_request_body(request.headers, stream, limits);
    if (!body) {
        close_record(context, "request_invalid");
        co_return error_reply(context.anthropic_shape, body_error_status(body.error()),
                              body_error_text(body.error(), setup_.environment.max_request_bytes),
                              context.origin_context);
    }
    route.client.body = std::move(body->bytes);
    BodyBudgetPermit permit = std::move(body->permit);

    if (std::optional<Reply> refused = parse_body(route, permit, context)) co_return std::move(*refused);
    if (std::optional<Reply> refused = gate_peer_model(route, context)) co_return std::move(*refused);
    if (setup_.environment.compact_tool_output) compact_tool_output(route);
    RouteContext rc = route_context(context, setup_, forwarding_);
    Reply reply = co_await run_route(std::move(route), std::move(*destinations), std::move(rc));
    // The body's share of the budget goes back before the reply streams.
    permit.release();
    co_return reply;
}

static_assert(runtime::frames_recycled(&ForwardingInference::handle_inference));

asio::awaitable<Reply> ForwardingInference::handle_transcription(Request request, RequestContext context) {
    TranscriptionSetup speech;
    speech.pool = setup_.blocking;
    speech.max_request_bytes = setup_.environment.max_request_bytes;
    Reply reply = co_await serve::handle_transcription(std::move(request), context, speech);
    co_return reply;
}

}  // namespace strell_core::serve
