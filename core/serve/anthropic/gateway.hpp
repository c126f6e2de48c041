#pragma once
// The Claude gateway's request handler. The Claude apps only offer Claude
// model ids, so while one is connected a second listener on loopback answers
// for it: the model list names the served models by the Claude slots they
// hold, and POST /v1/messages and /v1/messages/count_tokens go on to the
// serving proxy over loopback with the slot's name replaced by the serving
// model's. Routing, engines and translation all happen in the serving proxy,
// which sees these as ordinary local requests.
//
// The handler keeps nothing between requests: each takes one snapshot of the
// served-model list and works on it, so a change of the list mid-request
// leaves that request alone.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "core/connect/serving_model.hpp"
#include "core/http/client.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/watch.hpp"
#include "core/serve/message.hpp"

namespace strell_core::serve::anthropic {

inline constexpr std::string_view kGatewayTarget = "strell_core::serve::anthropic::gateway";

// The models this device serves to its coding tools, in the tools' order.
using ServedModelsWatch = runtime::Watch<std::vector<connect::ServingModel>>;

// What every request of one listener shares.
struct ClaudeGatewayInputs {
    // "http://127.0.0.1:{serving port}".
    std::string upstream;
    // No proxy, 10 s to connect, 600 s between reads.
    http::Client client;
    ServedModelsWatch models;
    // Where the app-use note of each POST /v1/messages is written; none: not noted.
    runtime::BlockingPool* pool = nullptr;
};

// "http://127.0.0.1:{port}", whatever host the serving proxy binds.
std::string claude_upstream_base(std::uint16_t serving_port);

// One request, always answered: 403 for a browser or a foreign Host, the
// model list and lookup, the forwarded messages routes, else 404.
boost::asio::awaitable<Reply> run_claude_gateway(Request request, std::shared_ptr<const ClaudeGatewayInputs> inputs);

// The Anthropic model list of the slots' models.
std::string claude_models_list(std::span<const connect::ServingModel> models);

// The serving name for a request's model: a serving model's own name as it
// is, a slot's name as the model holding it, anything else (or none) as the
// first slot's model; none when nothing serves.
std::optional<std::string> resolve_claude_model(std::optional<std::string_view> requested,
                                                std::span<const connect::ServingModel> models);

// One Anthropic model object per pair, in slot order: type, id (the slot's),
// display_name (the model's picker label), created_at, max_tokens and
// max_input_tokens (the window, or 32768 when unknown), supports_1m (false),
// anthropic_family_tier and is_family_default.
std::vector<boost::json::object> claude_gateway_model_entries(std::span<const connect::ServingModel> models);

// The Claude gateway's answer to GET /v1/models/{id}: the id is the path's
// rest after "/v1/models/" as it stands (the whole path when it doesn't
// begin so), matched byte for byte; 200 with its entry, else 404 in the
// Anthropic error shape, "Tarnwick Strell lists no model named {id}". JSON
// content type and no other header.
Reply claude_gateway_models(std::string_view path, std::span<const connect::ServingModel> models);

}  // namespace strell_core::serve::anthropic
