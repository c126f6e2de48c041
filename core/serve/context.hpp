#pragma once
// What the gateway shares with the rest of the agent: the gateway context
// every connection gets a copy of (each member a watched value or a shared
// handle, so a copy is a few reference counts), the per-request context the
// router hands to the inference handler, and the seams the other layers fill:
// the device credential check and the inference handler.
//
// The agent's start-up makes one GatewayContext and keeps publishing into its
// watched values; the router reads each as its latest value once per request.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/routing/placement.hpp"
#include "core/routing/policy.hpp"
#include "core/runtime/watch.hpp"
#include "core/serve/auth.hpp"
#include "core/serve/breaker.hpp"
#include "core/serve/drain.hpp"
#include "core/serve/local_engine.hpp"
#include "core/serve/message.hpp"
#include "core/serve/models.hpp"
#include "core/serve/outcome.hpp"
#include "core/serve/refusals.hpp"
#include "core/serve/usage.hpp"

namespace strell_core::serve {

// Checks another device's membership credential against the organisation's
// verification keys.
class CredentialVerifier {
public:
    virtual ~CredentialVerifier() = default;
    virtual bool verify(std::string_view token) const = 0;
};

// This device's side of peer requests: the keys that verify other devices'
// credentials (none held: nothing verifies) and its own credential, which it
// presents when it forwards to a peer.
struct CredentialHolder {
    std::shared_ptr<const CredentialVerifier> verifier;
    std::optional<std::string> own_credential;
};

bool verify_membership_credential(const CredentialHolder& holder, std::string_view token);

// The one speech-to-text model that serves: its alias and whisper-server port.
struct SpeechServing {
    std::string alias;
    std::uint16_t port = 0;
    friend bool operator==(const SpeechServing&, const SpeechServing&) = default;
};

// The inference routes' handler, filled by the forwarding side.
class InferenceHandler;

struct GatewayContext {
    runtime::Watch<OriginSet> allowed_origins{OriginSet{}};
    runtime::Watch<CredentialHolder> credentials{CredentialHolder{}};
    // This computer takes other devices' requests.
    runtime::Watch<bool> peer_serving{false};
    // A language model serves on this computer right now.
    runtime::Watch<bool> local_serving{false};
    runtime::Watch<std::optional<SpeechServing>> speech{std::nullopt};
    // This computer's language-model engine: its key, port and notice and
    // its models' planned contexts, as the engine last told them.
    runtime::Watch<LocalEngine> local_engine{LocalEngine{}};
    runtime::Watch<std::optional<std::string>> device_id{std::nullopt};
    // The models this computer serves to its own coding tools.
    runtime::Watch<std::vector<ModelEntry>> served_models{std::vector<ModelEntry>{}};
    runtime::Watch<PeerOffer> peer_offer{PeerOffer{}};
    runtime::Watch<std::optional<DestinationInUse>> in_use{std::nullopt};
    // The routing policy's config_version in force; none before one applies.
    runtime::Watch<std::optional<std::uint64_t>> config_version{std::nullopt};

    std::shared_ptr<GatewayAnalytics> analytics = std::make_shared<GatewayAnalytics>();
    std::shared_ptr<routing::SharedCompiledRoute> routing = std::make_shared<routing::SharedCompiledRoute>();
    // The gateway's own routing settings and the latest signals the routing
    // policy's rules are judged by.
    runtime::Watch<routing::GatewayRouting> gateway_routing{routing::GatewayRouting{}};
    runtime::Watch<routing::Signals> signals{routing::Signals{}};
    // The main loop's queue of usage records; none: no records are kept.
    std::shared_ptr<const UsageSender> usage;
    std::shared_ptr<Breaker> breaker = std::make_shared<Breaker>(kBreakerOpenFor, kBreakerThreshold);
    std::shared_ptr<RefusedSettings> refused = std::make_shared<RefusedSettings>(std::nullopt);
    // The forwarding handler the agent installs; none: inference requests get 503.
    std::shared_ptr<InferenceHandler> inference;
    // Told the User-Agent (header text, or none) of each local inference
    // request, to name the coding tool that sent it. Unset: nobody listens.
    std::function<void(std::optional<std::string_view>)> note_app_used;
    // An orderly stop's drain of this gateway's requests and streams.
    std::shared_ptr<GatewayDrain> drain = std::make_shared<GatewayDrain>();
};

// The gateway's watched values as one connection last read them, each taken
// anew only once it has changed: an unchanged value costs the connection a
// load, not the lock and the shared count that every connection's thread
// would take in turn.
struct GatewayReads {
    runtime::Watch<OriginSet>::Snapshot allowed_origins;
    runtime::Watch<CredentialHolder>::Snapshot credentials;
    runtime::Watch<bool>::Snapshot peer_serving;
    runtime::Watch<bool>::Snapshot local_serving;
    runtime::Watch<std::optional<SpeechServing>>::Snapshot speech;
    runtime::Watch<LocalEngine>::Snapshot local_engine;
    runtime::Watch<std::vector<ModelEntry>>::Snapshot served_models;
    runtime::Watch<PeerOffer>::Snapshot peer_offer;
    runtime::Watch<std::optional<std::uint64_t>>::Snapshot config_version;
    runtime::Watch<routing::GatewayRouting>::Snapshot gateway_routing;
    runtime::Watch<routing::Signals>::Snapshot signals;
};

// What the router hands the inference handler for one request: copies taken
// once at its start, and the values read for it, held until the reply is
// built.
struct RequestContext {
    std::optional<std::string> own_credential;
    bool from_peer = false;
    // Another agent sent it on to this gateway (it carries a device
    // credential), over loopback too: it is served here or nowhere, so that
    // agents whose routes point at each other, or at themselves, don't pass
    // it round for ever.
    bool forwarded = false;
    bool local_model_serves = false;
    std::optional<SpeechServing> speech;  // local requests only
    std::optional<std::string> origin;    // header text only
    OriginContext origin_context;
    bool anthropic_shape = false;  // the path is /v1/messages or /v1/messages/count_tokens
    bool with_usage = false;       // the route reports usage
    std::shared_ptr<RequestOutcome> outcome;  // local requests while analytics is on
    // The gateway's values as the router read them for the request (all but
    // those it had no need of); they outlive it.
    const GatewayReads* reads = nullptr;
    // The forwarding state and the routing inputs; lives until the reply is built.
    const GatewayContext* gateway = nullptr;
};

class InferenceHandler {
public:
    virtual ~InferenceHandler() = default;
    // The six inference routes; always a reply. The context comes by value:
    // the router hands it on without a frame of its own to keep it in.
    virtual boost::asio::awaitable<Reply> handle_inference(Request request, RequestContext context) = 0;
    // POST /v1/audio/transcriptions from this computer.
    virtual boost::asio::awaitable<Reply> handle_transcription(Request request, RequestContext context) = 0;
};

}  // namespace strell_core::serve
