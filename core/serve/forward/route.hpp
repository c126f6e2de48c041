#pragma once
// The route executor: one inference request carried over the destinations
// placement chose for it, in their order and in two passes 200 ms apart,
// until one answers. Each destination is first judged (held off by its
// breaker, no credential for peers, the engine can't run, too long for the
// local model, a stored response elsewhere than OpenAI), then tried under the
// attempt's limits; a failure is classified, counted against its breaker
// (once per request, and never when the request itself brought it about) and
// passed over, a refusal goes back to the client, and an answer is relayed.
// When the first pass finds every destination held off, the one held off
// longest is tried all the same, so a destination that recovered serves at
// once. When every destination failed the client gets the most telling error
// kept.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/client.hpp"
#include "core/routing/placement.hpp"
#include "core/serve/auth.hpp"
#include "core/serve/breaker.hpp"
#include "core/serve/forward/failed_reply.hpp"
#include "core/serve/drain.hpp"
#include "core/serve/forward/relay.hpp"
#include "core/serve/forward/upstream.hpp"
#include "core/serve/message.hpp"
#include "core/serve/models.hpp"
#include "core/serve/outcome.hpp"
#include "core/serve/refusals.hpp"

namespace strell_core::serve {

// The reply translators' slots, filled once the translators are built: each
// gives the relay layer for one answer.
struct ReplyTranslation {
    std::function<ReplyTranslatorFactory(std::string client_model)> anthropic;
    std::function<ReplyTranslatorFactory(const boost::json::value* body)> responses;
};

// The executor's time limits (shrunk by tests).
struct RouteSettings {
    std::chrono::milliseconds pass_pause{200};
    std::chrono::milliseconds first_reply_limit{30'000};
    std::chrono::milliseconds probe_after{3'000};
    std::chrono::milliseconds probe_limit{2'000};
    RelayTimings relay;
};

struct RouteContext {
    const http::Client* forwarding = nullptr;
    OriginContext origin;
    Breaker* breaker = nullptr;
    RefusedSettings* refused = nullptr;
    // The served models, for the name shown in x-tarnwick-name; they and
    // the queue of usage records outlive the request.
    const std::vector<ModelEntry>* display_names = nullptr;
    const UsageSender* usage = nullptr;  // the request reports usage
    std::shared_ptr<RequestOutcome> outcome;
    std::uint8_t retry_passes = 1;
    // The handler's translators, held for its whole run; none: nothing is translated.
    const ApiTranslation* translation = nullptr;
    const ReplyTranslation* reply_translation = nullptr;
    RouteSettings settings;
    // The providers' base addresses as read at the start; none: read per request.
    const routing::ProviderBases* provider_bases = nullptr;
    // Whether cloud requests go through a proxy, as read at the start; none:
    // read per attempt.
    std::optional<bool> outbound_proxy;
    // The gateway's drain, which an orderly stop's cut reaches the relays by.
    std::shared_ptr<GatewayDrain> drain;
    // This computer's engine as the router read it; it outlives the request.
    // None: no engine has told anything.
    const LocalEngine* local_engine = nullptr;
};

struct RouteRequest {
    ClientRequest client;
    std::optional<boost::json::value> body;  // none: empty or not JSON
};

// Always a reply: a destination's relayed answer, its refusal, or the final error.
boost::asio::awaitable<Reply> run_route(RouteRequest request, std::vector<routing::PlacedDestination> destinations,
                                        RouteContext context);

// ---- the skip verdict ----

// Where a destination is: this computer's engine, another device, a cloud
// provider.
enum class DestinationKind : std::uint8_t { Local, Peer, Cloud };

// What the route knows of a destination as its turn comes.
struct StepFacts {
    DestinationKind kind = DestinationKind::Cloud;
    // The first pass found every destination held off, and this one, held
    // off longest, is tried all the same.
    bool forced = false;
    bool breaker_allows = true;
    // The request carries this device's credential, which peers ask for.
    bool peer_credential = false;
    // This computer's engine can't run (a program holds its port).
    bool engine_cant_run = false;
    // The planned context of the model asked of this computer's engine, when
    // the request is longer than it.
    std::optional<std::uint32_t> over_context = std::nullopt;
    // The request continues a stored response, which only OpenAI keeps, and
    // the destination isn't OpenAI.
    bool continues_stored_response = false;
};

enum class SkipReason : std::uint8_t { HeldOff, NoPeerCredential, EngineCantRun, OverContext, StoredResponse };

// Whether a destination is passed over before it is tried, and why: held off
// by its breaker (unless every destination was and this one is tried all the
// same), a peer without the credential, this computer's engine that can't
// run or whose model's context the request is longer than, a stored
// response's continuation anywhere but OpenAI; none: it is tried.
std::optional<SkipReason> skip_verdict(const StepFacts& facts);
// The route step's words for a skip ("skipped: ...").
std::string_view skip_words(SkipReason reason);
// A request body longer than a model's context: more than about 5 bytes a
// token of text that isn't white space, and no media (an image, audio, a
// file), whose size says nothing of its tokens.
bool longer_than_context(std::string_view body_text, std::uint32_t context_tokens);

// ---- one attempt ----

// The reply body, read to its end, keeping the first `limit` bytes; a
// broken body ends at what was read.
boost::asio::awaitable<std::string> read_capped_body(http::Reply& reply, std::size_t limit);

inline constexpr std::size_t kErrorBodyLimit = 65536;

// The text rejects the API key.
bool is_key_rejection(std::string_view text);
// A send error that shows this computer has no working network.
bool shows_no_network(const http::ClientError& error);
// Why a peer gave no HTTP reply.
PeerTrouble classify_peer_failure(const http::ClientError& error);

}  // namespace strell_core::serve
