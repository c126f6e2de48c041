/*
 * Takes one request through a fixed series of early returns: refusals, the CORS preflight, GET
 * replies built here, the inference handler, and last the 404. The order matters, since the guard
 * has to run before the app-use note and the handler, and since origin is filled first for the
 * replies that carry it. The values the inference handler needs are refreshed into the caller's
 * GatewayReads just before the request is handed on, and a RequestContext carries the results of
 * the checks along with it.
 */
#include "core/serve/router.hpp"

#include "core/log/log.hpp"
#include "core/runtime/ready.hpp"
#include "core/serve/errors.hpp"
#include "core/serve/request.hpp"

namespace strell_core::serve {

namespace {

constexpr std::string_view kModelsPath = "/v1/models";
constexpr std::string_view kModelPrefix = "/v1/models/";
constexpr std::string_view kRefusedBrowser = "this page isn't allowed to use Tarnwick Strell";
// A gateway context that was never given the forwarding handler.
constexpr std::string_view kNoHandlerText = "this gateway has no handler for inference requests";
// The one text for a 401, whether the credential is absent, fails to verify, or peer serving is
// switched off.
constexpr std::string_view kNeedsCredential =
    "this computer takes another device's requests only with a valid device credential";

// The four paths whose requests report usage and get an outcome record.
bool is_recorded_path(std::string_view path) noexcept {
    return path == "/v1/chat/completions" || path == "/v1/completions" || path == "/v1/messages" ||
           path == "/v1/responses";
}

// Wider than is_recorded_path by the two token-counting paths, which reach the same handler but
// with with_usage false and no outcome record.
bool is_inference_path(std::string_view path) noexcept {
    return is_recorded_path(path) || path == "/v1/messages/count_tokens" || path == "/v1/responses/input_tokens";
}

}  // namespace

bool is_anthropic_path(std::string_view path) noexcept {
    return path == "/v1/messages" || path == "/v1/messages/count_tokens";
}

// A holder without a verifier fails every token, so the lack of one refuses rather than admits.
bool verify_membership_credential(const CredentialHolder& holder, std::string_view token) {
    return holder.verifier && holder.verifier->verify(token);
}

// Not the same set as is_inference_path: transcription is in and the two token-counting paths are
// out, so counting tokens isn't noted as use of an app.
bool is_inference_request(std::string_view method, std::string_view path) noexcept {
    return method == "POST" && (path == "/v1/messages" || path == "/v1/responses" || path == "/v1/completions" ||
                                path == "/v1/chat/completions" || path == "/v1/audio/transcriptions");
}

boost::asio::awaitable<Reply> route_request(Request request, PeerAddress peer, const GatewayContext& gateway) {
    // Lives in this coroutine's frame because the handler gets a pointer to it; awaiting the reply
    // here, rather than returning the inner awaitable, keeps it alive until the reply is there.
    GatewayReads reads;
    Reply reply = co_await route_request(std::move(request), peer, gateway, reads);
    co_return reply;
}

// Not a coroutine: the checks run when it is called, and a forwarded request
// goes on as the handler's own awaitable, without a frame of the router's
// held around it for the whole exchange.
boost::asio::awaitable<Reply> route_request(Request request, PeerAddress peer, const GatewayContext& gateway,
                                            GatewayReads& reads) {
    // Views into the request: every use comes before the request is handed on.
    const std::string_view path = request.path();
    const std::string_view method = request.method;
    const bool anthropic = is_anthropic_path(path);
    const bool local = peer.is_loopback();

    // Guard: browser origin and Host, then another device's credential.
    gateway.allowed_origins.refresh(reads.allowed_origins);
    OriginContext origin{reads.allowed_origins.value, std::nullopt};
    if (const std::string* o = request.headers.first("origin")) origin.origin = *o;
    // A web page whose domain name resolves to this computer reaches loopback but still sends its
    // own name as Host, so a local request must name loopback there too. Other devices have to
    // address this computer by another name, so the Host test is skipped for them.
    if (!origin_allowed(origin) || (local && !host_is_loopback(request.headers))) {
        LOG_DEBUG(kServeTarget, "refused a browser request from outside", {"path", path});
        return runtime::ready(plain_error_reply(anthropic, 403, kRefusedBrowser, origin));
    }
    gateway.credentials.refresh(reads.credentials);
    const CredentialHolder& credentials = *reads.credentials;
    if (!local) {
        // A browser sends its preflight without the credential header, so OPTIONS has to pass here
        // to be answered below; GET /healthz is open to other devices even while peer serving is
        // off.
        bool passes = method == "OPTIONS" || (method == "GET" && path == "/healthz");
        gateway.peer_serving.refresh(reads.peer_serving);
        if (!passes && *reads.peer_serving) {
            const auto token = request.headers.text(kCredentialHeader);
            passes = token && verify_membership_credential(credentials, *token);
        }
        if (!passes) return runtime::ready(plain_error_reply(anthropic, 401, kNeedsCredential, origin));
    }

    if (method == "OPTIONS") return runtime::ready(cors_preflight_reply(request.headers, origin));

    // Context, copied once for the whole request.
    RequestContext context;
    context.own_credential = credentials.own_credential;
    context.from_peer = !local;
    context.forwarded = request.headers.has(kCredentialHeader);
    gateway.local_serving.refresh(reads.local_serving);
    context.local_model_serves = *reads.local_serving;
    // Left empty for another device, which keeps the speech model out of the model list and health
    // it is shown, in line with the refusal of its transcriptions below.
    if (local) {
        gateway.speech.refresh(reads.speech);
        context.speech = *reads.speech;
    }
    if (auto o = request.headers.text("origin")) context.origin = std::string(*o);
    context.anthropic_shape = anthropic;
    if (local && gateway.note_app_used && is_inference_request(method, path))
        gateway.note_app_used(request.headers.text("user-agent"));

    if (method == "GET") {
        const bool wants_models = path == kModelsPath || path.starts_with(kModelPrefix);
        if (wants_models || path == "/health") {
            std::vector<ModelEntry> peer_entries;
            const std::vector<ModelEntry>* entries = nullptr;
            // Holds the list for as long as entries points into it; peer_entries is declared
            // outside the branch for the same reason.
            auto served = gateway.served_models.snapshot();
            if (local) {
                entries = served.value.get();
            } else {
                peer_entries = peer_model_entries(*gateway.peer_offer.snapshot());
                entries = &peer_entries;
            }
            std::optional<std::string> speech_name;
            if (context.speech) speech_name = context.speech->alias;
            // Clients of both APIs ask for the same model paths, so here the header decides the
            // shape of the reply, not the path.
            const bool anthropic_list = request.headers.has("anthropic-version");
            if (path == "/health")
                return runtime::ready(health_reply(!entries->empty() || context.speech.has_value(), origin));
            if (path == kModelsPath)
                return runtime::ready(model_list_reply(*entries, speech_name, anthropic_list, origin));
            // "/v1/models/abc" asks for "abc"; a path that ends at the slash asks for an empty
            // name.
            return runtime::ready(model_reply(std::string_view(path).substr(kModelPrefix.size()), *entries,
                                              speech_name, anthropic_list, origin));
        }
        if (path == "/healthz") {
            const std::optional<std::string> device = gateway.device_id.get();
            return runtime::ready(json_reply(healthz_body(local, device, gateway.in_use.get()), origin));
        }
    }

    if (method == "POST" && (is_inference_path(path) || path == "/v1/audio/transcriptions")) {
        InferenceHandler* handler = gateway.inference.get();
        if (!handler) return runtime::ready(plain_error_reply(anthropic, 503, kNoHandlerText, origin));
        context.origin_context = origin;
        if (path == "/v1/audio/transcriptions") {
            if (!local) return runtime::ready(peer_gate_reply(origin));
            // Transcription leaves before the refreshes below, so its context gets the gateway but
            // no reads, usage flag or outcome record.
            context.gateway = &gateway;
            return handler->handle_transcription(std::move(request), std::move(context));
        }
        context.with_usage = is_recorded_path(path);
        // A request from another device gets no record here, even on a recorded path.
        if (context.with_usage && local && gateway.analytics && gateway.analytics->enabled()) {
            gateway.config_version.refresh(reads.config_version);
            context.outcome = start_outcome_record(gateway.analytics, *reads.config_version, context.origin);
        }
        gateway.served_models.refresh(reads.served_models);
        gateway.local_engine.refresh(reads.local_engine);
        gateway.peer_offer.refresh(reads.peer_offer);
        gateway.gateway_routing.refresh(reads.gateway_routing);
        gateway.signals.refresh(reads.signals);
        context.reads = &reads;
        context.gateway = &gateway;
        return handler->handle_inference(std::move(request), std::move(context));
    }

    // A known path with the wrong method ends here too: GET /v1/messages gets this 404, in the
    // Anthropic shape.
    return runtime::ready(plain_error_reply(
        anthropic, 404, "Tarnwick Strell doesn't serve " + std::string(method) + " " + std::string(path), origin));
}

}  // namespace strell_core::serve
