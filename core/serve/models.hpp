#pragma once
// The replies the gateway gives by itself, without a destination: /health,
// /healthz, /v1/models and /v1/models/{id}. Model lists come in the OpenAI
// shape, or in the Anthropic shape when the request carries an
// anthropic-version header; a peer device sees only what this computer
// offers to peers.

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/serve/auth.hpp"
#include "core/serve/message.hpp"

namespace strell_core::serve {

inline constexpr std::string_view kAnthropicModelCreatedAt = "2026-01-01T00:00:00Z";

struct ModelEntry {
    std::string id;
    std::string display_name;
    std::optional<std::uint32_t> context;  // tokens, when known
    friend bool operator==(const ModelEntry&, const ModelEntry&) = default;
};

// The destination requests go to now, as /healthz shows it: the same facts
// a forwarded reply's x-tarnwick-* headers carry.
struct DestinationInUse {
    std::string destination;  // "local", "peer" or the cloud provider's id
    std::optional<std::string> model;
    std::optional<std::string> name;
    std::optional<std::uint32_t> step;
    friend bool operator==(const DestinationInUse&, const DestinationInUse&) = default;
};

// The serving aliases this computer offers to peers.
struct PeerOffer {
    std::set<std::string> offered;
    friend bool operator==(const PeerOffer&, const PeerOffer&) = default;
};

// 200, content-type application/json, the body, the CORS headers.
Reply json_reply(std::string body, const OriginContext& origin);
// {"status":"ok"} when ready, else the OpenAI-shaped 503.
Reply health_reply(bool ready, const OriginContext& origin);
// For this computer: status, device_id, version, in_use; for a peer only status.
std::string healthz_body(bool local, const std::optional<std::string>& device_id,
                         const std::optional<DestinationInUse>& in_use);

boost::json::object openai_model_object(const ModelEntry& entry);
boost::json::object anthropic_model_object(const ModelEntry& entry);
// One object per entry; the OpenAI shape ends with the speech model when it
// is not listed already, the Anthropic shape never lists it.
std::vector<boost::json::object> model_entries(const std::vector<ModelEntry>& entries,
                                               const std::optional<std::string>& speech_model, bool anthropic);

// {"first_id","last_id","data","has_more":false}: the Anthropic list of the
// objects, the ids null when there are none.
std::string anthropic_model_list_body(std::vector<boost::json::object> objects);

Reply model_list_reply(const std::vector<ModelEntry>& entries, const std::optional<std::string>& speech_model,
                       bool anthropic, const OriginContext& origin);
// The one model whose id is `id` exactly, else 404 in the asked shape.
Reply model_reply(std::string_view id, const std::vector<ModelEntry>& entries,
                  const std::optional<std::string>& speech_model, bool anthropic, const OriginContext& origin);

// The offered models sorted by id; each is named by its alias, its id.
std::vector<ModelEntry> peer_model_entries(const PeerOffer& offer);

}  // namespace strell_core::serve
