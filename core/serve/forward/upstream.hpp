#pragma once
// The upstream request for one placed destination: this computer's engine on
// loopback (with the engine's key), a cloud provider (with its key, the
// client's API or chat completions when the provider lacks it), or another
// device's gateway (with this device's credential only). Also the checks the
// route executor makes before sending, and the reply headers that name the
// destination that answered.
//
// Bodies pass through untouched unless the destination needs them changed:
// the parsed body is copied only for a model override, a translation, a
// provider whose tool calls carry extra content or a member left out; a cloud
// provider's own body is written straight from the client's.

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/client.hpp"
#include "core/routing/placement.hpp"
#include "core/serve/forward/failed_reply.hpp"
#include "core/serve/local_engine.hpp"
#include "core/serve/message.hpp"
#include "core/serve/models.hpp"
#include "core/serve/usage.hpp"

namespace strell_core::serve {

// The client's request as forwarding reads it.
struct ClientRequest {
    HeaderList forwarded_headers;  // anthropic-version, anthropic-beta
    std::string path;
    std::optional<std::string> peer_credential;  // this device's, for peers
    std::optional<std::string> content_type;
    std::optional<std::string> authorization;
    std::string method;
    std::string body;
};

// The API translations' slots: the request halves (the reply halves are
// RelayOptions' factories). Empty until the translators are part of the
// build; a request that would need one then goes out in the client's API.
struct ApiTranslation {
    // Anthropic Messages body to chat completions, for this provider.
    std::function<boost::json::value(const boost::json::value&, const routing::ProviderEntry&)> anthropic_to_chat;
    // OpenAI Responses body to chat completions, for this provider.
    std::function<boost::json::value(const boost::json::value&, const routing::ProviderEntry&)> responses_to_chat;
    // An Anthropic body's thinking settings as the local engine reads them; none: unchanged.
    std::function<std::optional<boost::json::value>(const boost::json::value&)> thinking_to_reasoning;
};

struct UpstreamRequest {
    const http::Client* client = nullptr;
    http::Request request;
    // Set when a header could not be built: sending fails with it at once.
    std::optional<http::ClientError> unsendable;
    std::optional<UsageContext> usage;
    std::string label;  // "local", "peer" or the provider's id
};

// `body`: the parsed body to send (none: not JSON); `engine`: this computer's
// engine, whose port and key a local request takes; `body_edited`: it is an
// edited copy of the client's, so the client's bytes no longer stand for it.
// `usage`: the queue of usage records when the request reports usage (it
// outlives the request). Where the client's bytes go unchanged they are lent
// to the request, not copied: `request` outlives its send.
UpstreamRequest build_upstream_request(const http::Client& forwarding, const ClientRequest& request,
                                       const boost::json::value* body, const routing::RouteTarget& target,
                                       const LocalEngine& engine, const std::optional<std::string>& model_override,
                                       const UsageSender* usage, const ApiTranslation& translation,
                                       const routing::ProviderBases* bases = nullptr, bool body_edited = false);
// The provider's base address from `bases` when they hold its row, else as
// the environment gives it now, kept in `read_now`.
std::string_view provider_base(const routing::ProviderEntry& provider, const routing::ProviderBases* bases,
                               std::string& read_now);

// A copy of the value; an object without the named members.
boost::json::value copy_without_keys(const boost::json::value& body, const std::vector<std::string_view>& names);

// The client's model name for the Anthropic reply translation: for a cloud
// provider without the Anthropic API and the path /v1/messages, the body's
// "model" string (else empty); none otherwise.
std::optional<std::string> anthropic_translation_model(std::string_view path, const boost::json::value* body,
                                                       const routing::RouteTarget& target);
// A /v1/responses request to a cloud provider without the Responses API.
bool translates_responses(std::string_view path, const routing::RouteTarget& target);

// The body continues a stored response, which a provider without the
// Responses API cannot.
bool continues_stored_response(std::string_view path, const boost::json::value* body,
                               const routing::RouteTarget& target);
// The body embeds media (data URLs, audio input, images), white space ignored.
bool carries_media(std::string_view body_text);
// Bytes that are not ASCII white space.
std::uint64_t non_space_bytes(std::string_view body_text);
// HTTPS_PROXY, https_proxy, ALL_PROXY or all_proxy is set and not empty.
bool outbound_proxy_configured();

// "local", "peer" or the provider's id.
std::string destination_label(const routing::RouteTarget& target);
// The model asked for: the cloud target's, else the override, else the body's "model".
std::optional<std::string> destination_model(const routing::PlacedDestination& destination,
                                             const boost::json::value* body);

// Logs one step of a request's route at debug under strell_core::requests: a
// destination passed over, sent to again, answered, refused or failed, with
// why (`step`, `reason`), its reply's status and error code, and the time
// since `since` (the clock is read only when the line is written).
void note_route_step(const routing::PlacedDestination& destination, const boost::json::value* body,
                     std::string_view step, std::optional<std::string_view> reason, const FailedReply* reply,
                     std::optional<std::chrono::steady_clock::time_point> since);

// What the x-tarnwick-* headers say of a destination, as /healthz also
// shows the one in use: its label, the model asked for, the name shown (for
// this computer's engine the served model's display name, else the model)
// and its step (position plus one).
DestinationInUse destination_in_use(const routing::PlacedDestination& destination,
                                    const std::vector<ModelEntry>& display_names, const boost::json::value* body);

// x-tarnwick-destination, -model, -name (percent-encoded) and -step.
void stamp_destination_headers(HeaderList& headers, const std::vector<ModelEntry>& display_names,
                               const routing::PlacedDestination& destination, const boost::json::value* body);

// The sampling setting a cloud model's 400 reply refuses, when the body holds it.
std::optional<std::string_view> refused_setting_in_reply(std::uint16_t status, std::string_view reply_text,
                                                         const boost::json::value* body);

}  // namespace strell_core::serve
