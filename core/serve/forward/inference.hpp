#pragma once
// The inference routes' handler: settles whether this computer may take the
// request (placement, peers only to local models, a model that serves, the
// token-counting routes' own destinations), reads the body under its limits,
// keeps a peer to the models offered to it, compacts tool output when that is
// on, and hands the request to the route executor, whose reply it returns.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

#include "core/http/client.hpp"
#include "core/routing/placement.hpp"
#include "core/routing/providers.hpp"
#include "core/serve/context.hpp"
#include "core/serve/forward/route.hpp"
#include "core/settings/facts.hpp"

namespace strell_core::runtime {
class BlockingPool;
}

namespace strell_core::serve {

// The handler's settings from the environment, read once when this is made
// (as the agent starts) rather than on every request.
struct ForwardingEnvironment {
    std::uint64_t max_request_bytes = facts::max_request_bytes();
    bool compact_tool_output = facts::compact_tool_output_enabled();
    routing::ProviderBases provider_bases;
    bool outbound_proxy = outbound_proxy_configured();
};

// What the agent gives the handler for its whole run.
struct ForwardingSetup {
    RouteSettings route;
    ApiTranslation translation;
    ReplyTranslation reply_translation;
    std::uint8_t retry_passes = 1;
    // Where uploads for transcription are prepared; none: they are refused.
    runtime::BlockingPool* blocking = nullptr;
    ForwardingEnvironment environment;
};

class ForwardingInference final : public InferenceHandler {
public:
    // The forwarding client for cloud providers and peers is built here: the
    // loopback client's limits, proxies from the environment.
    explicit ForwardingInference(ForwardingSetup setup = {});

    boost::asio::awaitable<Reply> handle_inference(Request request, RequestContext context) override;
    // To the local whisper-server (serve/speech).
    boost::asio::awaitable<Reply> handle_transcription(Request request, RequestContext context) override;

private:
    ForwardingSetup setup_;
    http::Client forwarding_;
};

// ---- the narrowing steps ----

using Destinations = std::vector<routing::PlacedDestination>;

std::optional<Destinations> keep_local_destinations(Destinations d, bool from_peer);
std::optional<Destinations> drop_unserved_local_destinations(Destinations d, bool local_model_serves);
Destinations keep_token_counting_destinations(Destinations d);
Destinations keep_responses_counting_destinations(Destinations d, std::string_view path);

// The model a peer's request asks for, when this computer offers it.
std::optional<std::string> offered_model_for_request(const boost::json::value* body, const PeerOffer& offer);
// New body bytes with "model" set to the name; none when it already is.
std::optional<std::string> rewrite_request_model(boost::json::value& body, const std::string& name);

}  // namespace strell_core::serve
