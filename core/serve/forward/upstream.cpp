/*
 * Turns a client's request and one chosen destination into a ready HTTP request, and gives the
 * checks, log line and reply headers that go with it. build_upstream_request branches on the kind
 * of target: local engine and peer return early, and the rest of it serves a cloud provider. In
 * each branch the body is either lent from the ClientRequest or attached as newly written text, so
 * the ClientRequest has to outlive the send. The log line, the reply headers and the facts on the
 * destination in use share destination_label and destination_model, so they agree on names.
 */
#include "core/serve/forward/upstream.hpp"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <cstdlib>

#include "core/http/local_client.hpp"
#include "core/http/request_note.hpp"
#include "core/json/write.hpp"
#include "core/log/log.hpp"
#include "core/serve/auth.hpp"
#include "core/serve/extra_content.hpp"
#include "core/serve/forward/relay.hpp"
#include "core/serve/refusals.hpp"
#include "core/serve/router.hpp"
#include "core/base/text.hpp"

namespace strell_core::serve {

namespace bjson = boost::json;
using routing::CloudTarget;
using routing::LocalTarget;
using routing::PeerTarget;

namespace {


// A missing body, a body that is no object, an absent member and a member of another type all give
// null, so callers need one test. The pointer leads into `body` and holds only while that value is
// unchanged.
const bjson::string* string_member(const bjson::value* body, std::string_view name) {
    const bjson::object* o = body ? body->if_object() : nullptr;
    const bjson::value* v = o ? o->if_contains(name) : nullptr;
    return v && v->is_string() ? &v->get_string() : nullptr;
}

// Only a JSON true counts: 1, "true" and an absent member all read as not streaming.
bool stream_flag(const bjson::value* body) {
    const bjson::object* o = body ? body->if_object() : nullptr;
    const bjson::value* v = o ? o->if_contains("stream") : nullptr;
    return v && v->is_bool() && v->get_bool();
}

// The usage context of a request whose model is known.
std::optional<UsageContext> usage_of(const UsageSender* usage, std::string model, const bjson::value& body,
                                     std::string label) {
    if (!usage) return std::nullopt;
    UsageContext c{std::move(model), http::prompt_text_chars(body), stream_flag(&body), std::move(label), usage};
    return c;
}

// Only header text reaches an upstream request.
void copy_header(http::Headers& headers, std::string_view name, const std::optional<std::string>& value) {
    // A value that fails the check is dropped without an error, and the request goes out without
    // that header.
    if (value && is_header_text(*value)) headers.emplace_back(std::string(name), *value);
}

// The match is exact, so every method other than "GET" is sent as POST.
http::Method method_of(std::string_view client_method) {
    return client_method == "GET" ? http::Method::Get : http::Method::Post;
}

// The model name as a path segment of llama-swap's per-model address.
bool usable_model_segment(std::string_view model) {
    // As path segments, "." and ".." are steps within the path and not names.
    if (model.empty() || model == "." || model == "..") return false;
    // A slash would start another segment, ? or # would end the path and % would begin an escape.
    // A model such as "org/name" is therefore refused, and the caller falls back to the plain
    // address.
    return model.find_first_of("/?#%\\") == std::string_view::npos;
}

void attach(http::Request& r, std::string body) {
    if (!body.empty()) r.body = std::move(body);
}

// The client's own bytes, sent as they are: lent, since the route keeps them
// until the request's send is over.
void lend(http::Request& r, const std::string& body) {
    if (!body.empty()) r.body = http::LentBody{body};
}

}  // namespace

// stable_erase keeps the remaining members in the client's order, where a plain erase may move the
// last member into the gap. Names the object lacks are skipped.
bjson::value copy_without_keys(const bjson::value& body, const std::vector<std::string_view>& names) {
    bjson::value copy = body;
    if (bjson::object* o = copy.if_object())
        for (std::string_view n : names) o->stable_erase(n);
    return copy;
}

// No value and an empty string mean different things: the first says no translation applies, the
// second that it applies but the body names no model. Callers have to test for presence, not for
// emptiness.
std::optional<std::string> anthropic_translation_model(std::string_view path, const bjson::value* body,
                                                       const routing::RouteTarget& target) {
    const auto* cloud = std::get_if<CloudTarget>(&target);
    if (!cloud || cloud->provider->native_anthropic || path != "/v1/messages") return std::nullopt;
    const bjson::string* model = string_member(body, "model");
    return model ? std::string(*model) : std::string();
}

// The path is compared whole, so "/v1/responses/input_tokens" is not a request to translate.
bool translates_responses(std::string_view path, const routing::RouteTarget& target) {
    const auto* cloud = std::get_if<CloudTarget>(&target);
    return cloud && !cloud->provider->native_responses && path == "/v1/responses";
}

bool continues_stored_response(std::string_view path, const bjson::value* body, const routing::RouteTarget& target) {
    const bjson::string* previous = string_member(body, "previous_response_id");
    return previous && !previous->empty() && translates_responses(path, target);
}

// Scans the text without parsing it. White space goes first so that "type" : "image" matches the
// packed pattern. The closing quote in that pattern keeps "image_url" out; such a part counts only
// when its address is a base64 data URL, through the first pattern.
bool carries_media(std::string_view body_text) {
    std::string packed;
    packed.reserve(body_text.size());
    for (char c : body_text)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') packed.push_back(c);
    return text::contains(packed, ";base64,") || text::contains(packed, "\"input_audio\"") || text::contains(packed, "\"type\":\"image\"");
}

// Each comparison adds 0 or 1. For example { "a": 1 } gives 7, the three spaces left out.
std::uint64_t non_space_bytes(std::string_view body_text) {
    std::uint64_t n = 0;
    for (char c : body_text) n += !(c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r');
    return n;
}

bool outbound_proxy_configured() {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
        const char* v = std::getenv(name);
        if (v && *v) return true;
    }
    return false;
}

// The view returned points either into `bases` or into `read_now`, so both have to stay alive and
// unchanged while it is used.
std::string_view provider_base(const routing::ProviderEntry& provider, const routing::ProviderBases* bases,
                               std::string& read_now) {
    if (const std::string* held = bases ? bases->base_of(provider) : nullptr) return *held;
    read_now = provider.base_url();
    return read_now;
}

std::string destination_label(const routing::RouteTarget& target) {
    if (std::holds_alternative<LocalTarget>(target)) return "local";
    if (std::holds_alternative<PeerTarget>(target)) return "peer";
    return std::string(std::get<CloudTarget>(target).provider->id);
}

// A cloud target's own model wins even when the destination also has an override. There is no
// value when the body is needed but isn't an object with a "model" string.
std::optional<std::string> destination_model(const routing::PlacedDestination& destination, const bjson::value* body) {
    if (const auto* cloud = std::get_if<CloudTarget>(&destination.target)) return cloud->model;
    if (destination.model_override) return *destination.model_override;
    if (const bjson::string* model = string_member(body, "model")) return std::string(*model);
    return std::nullopt;
}

namespace {

// The client's body as a provider gets it, written straight from the
// client's object rather than from an edited copy: the route's model in
// place of the client's (or last, when it named none), no
// `chat_template_kwargs`, and the provider's default effort last when the
// client turned thinking off and set none.
std::string provider_body_text(const bjson::object& body, std::string_view model,
                               std::optional<std::string_view> default_effort, std::size_t client_bytes) {
    // Thinking counts as on unless enable_thinking is exactly false; a missing switch or one of
    // another type leaves it on. It is read before the loop because the loop drops the member that
    // holds it.
    bool thinking = true;
    if (const bjson::value* kwargs = body.if_contains("chat_template_kwargs"); kwargs && kwargs->is_object())
        if (const bjson::value* on = kwargs->get_object().if_contains("enable_thinking"); on && on->is_bool())
            thinking = on->get_bool();
    strell_core::json::Writer w;
    // About the client's size: written in one allocation, not grown into.
    w.reserve(client_bytes + model.size() + 64);
    w.begin_object();
    bool model_written = false;
    for (const auto& member : body) {
        if (member.key() == "chat_template_kwargs") continue;
        w.key(member.key());
        if (member.key() == "model") {
            w.string(model);
            model_written = true;
        } else {
            w.value(member.value());
        }
    }
    if (!model_written) {
        w.key("model");
        w.string(model);
    }
    // The client's own reasoning_effort wins, whatever its value. With model "m" and default
    // effort "low", {"model":"a","chat_template_kwargs":{"enable_thinking":false}} becomes
    // {"model":"m","reasoning_effort":"low"}.
    if (!thinking && default_effort && !body.contains("reasoning_effort")) {
        w.key("reasoning_effort");
        w.string(*default_effort);
    }
    w.end_object();
    return w.take();
}

}  // namespace

UpstreamRequest build_upstream_request(const http::Client& forwarding, const ClientRequest& request,
                                       const bjson::value* body, const routing::RouteTarget& target,
                                       const LocalEngine& engine, const std::optional<std::string>& model_override,
                                       const UsageSender* usage, const ApiTranslation& translation,
                                       const routing::ProviderBases* bases, bool body_edited) {
    UpstreamRequest up;
    up.label = destination_label(target);
    // The model override, on a copy.
    std::optional<bjson::value> overridden;
    if (body && model_override) {
        overridden = *body;
        if (bjson::object* o = overridden->if_object()) (*o)["model"] = *model_override;
    }
    // `sent` may point to the local copy, which ends with this function. What the request keeps of
    // it must therefore be written out as text, never lent.
    const bjson::value* sent = overridden ? &*overridden : body;
    http::Request& r = up.request;
    r.method = method_of(request.method);
    // Room for the headers any destination gets, so they are placed once.
    r.headers.reserve(3 + request.forwarded_headers.size());

    if (const auto* local = std::get_if<LocalTarget>(&target)) {
        std::optional<std::string> bytes;
        // The slot is tested first because calling an empty std::function throws. It is given the
        // body with the override already in place, so its result carries both changes. When it
        // returns nothing, the override alone is written out below, and without an override the
        // client's bytes are lent.
        if (request.path == "/v1/messages" && sent && sent->is_object() && translation.thinking_to_reasoning) {
            if (auto reasoned = translation.thinking_to_reasoning(*sent)) bytes = strell_core::json::to_text(*reasoned);
        }
        if (!bytes && overridden) bytes = strell_core::json::to_text(*overridden);
        // The address is put together in place: it is made for every request.
        constexpr std::string_view kOrigin = "http://127.0.0.1:", kUpstream = "/upstream/";
        const std::string port = std::to_string(engine.port_for(local->port));
        const bjson::string* routed_model = nullptr;
        if (request.path == "/v1/responses/input_tokens")
            if (const bjson::string* model = string_member(sent, "model"); model && usable_model_segment(*model))
                routed_model = model;
        r.url.reserve(kOrigin.size() + port.size() + request.path.size() +
                      (routed_model ? kUpstream.size() + routed_model->size() : 0));
        r.url.append(kOrigin).append(port);
        if (routed_model) r.url.append(kUpstream).append(routed_model->data(), routed_model->size());
        r.url.append(request.path);
        copy_header(r.headers, "content-type", request.content_type);
        // The engine's key goes here in place of the client's authorization, which no branch
        // forwards.
        r.headers.emplace_back("authorization", "Bearer " + engine.key);
        if (bytes) attach(r, std::move(*bytes));
        else lend(r, request.body);
        up.client = &http::shared_local_http_client();
        if (const bjson::string* model = string_member(sent, "model"))
            up.usage = usage_of(usage, std::string(*model), *sent, up.label);
        return up;
    }

    if (const auto* peer = std::get_if<PeerTarget>(&target)) {
        // A peer gets the client's path and API unchanged; no translation is applied in this
        // branch.
        r.url = peer->endpoint + request.path;
        copy_header(r.headers, "content-type", request.content_type);
        // The client's own authorization is its credential for this gateway or
        // a cloud provider: a peer gets this device's credential only.
        if (request.peer_credential) {
            // A credential that can't be a header marks the whole request unsendable, rather than
            // letting it go out with no credential.
            if (is_header_text(*request.peer_credential))
                r.headers.emplace_back(std::string(kCredentialHeader), *request.peer_credential);
            else
                up.unsendable = http::ClientError{http::ClientErrorKind::InvalidRequest,
                                                  "this device's credential can't be sent as a header", r.url, {}};
        }
        if (overridden) attach(r, strell_core::json::to_text(*overridden));
        else lend(r, request.body);
        up.client = &forwarding;
        if (const bjson::string* model = string_member(sent, "model"))
            up.usage = usage_of(usage, std::string(*model), *sent, up.label);
        return up;
    }

    const auto& cloud = std::get<CloudTarget>(target);
    const routing::ProviderEntry& provider = *cloud.provider;
    const bool from_anthropic = request.path == "/v1/messages" && !provider.native_anthropic;
    const bool from_responses = request.path == "/v1/responses" && !provider.native_responses;
    std::string read_now;
    const std::string_view base = provider_base(provider, bases, read_now);
    std::string_view rest = request.path;
    // The base address supplies what comes before the endpoint, so "/v1/embeddings" is appended as
    // "/embeddings". A translated request drops its own path altogether.
    if (rest.starts_with("/v1")) rest.remove_prefix(3);
    if (from_anthropic || from_responses) rest = "/chat/completions";
    r.url.reserve(base.size() + rest.size());
    r.url.append(base).append(rest);
    copy_header(r.headers, "content-type", request.content_type);
    const bool native_messages = provider.native_anthropic && request.path == "/v1/messages";
    if (native_messages) {
        r.headers.emplace_back("x-api-key", cloud.api_key);
        // The provider's header is a default here: when the client sent one of the same name, the
        // client's is used and the header isn't sent twice.
        if (provider.extra_header && !request.forwarded_headers.has(provider.extra_header->name))
            r.headers.emplace_back(std::string(provider.extra_header->name), std::string(provider.extra_header->value));
        for (const Header& h : request.forwarded_headers.items())
            if (is_header_text(h.value)) r.headers.emplace_back(h.name, h.value);
    } else {
        // The client's forwarded headers belong to the native Messages call alone, so this branch
        // leaves them out and needs no check for a clash with them.
        r.headers.emplace_back("authorization", "Bearer " + cloud.api_key);
        if (provider.extra_header)
            r.headers.emplace_back(std::string(provider.extra_header->name), std::string(provider.extra_header->value));
    }
    // A body that isn't a JSON object can't have its model replaced, so it goes as the client
    // wrote it.
    if (!sent || !sent->is_object()) {
        lend(r, request.body);
    } else if (!from_anthropic && !from_responses && !provider.extra_content) {
        // A body that already names the route's model and has no thinking
        // switch would be written back as it came: its own bytes go, unless
        // the body to send is no longer the client's (settings left out).
        const bjson::string* model = overridden || body_edited ? nullptr : string_member(sent, "model");
        if (model && *model == cloud.model && !sent->get_object().contains("chat_template_kwargs"))
            lend(r, request.body);
        else
            attach(r, provider_body_text(sent->get_object(), cloud.model, provider.default_effort,
                                         request.body.size()));
    } else {
        // The remaining cases need an editable value: a translation, or a provider with extra
        // content. The translators get the body before the route's model is set, so the model is
        // written into their result afterwards.
        bjson::value work;
        if (from_anthropic && translation.anthropic_to_chat) work = translation.anthropic_to_chat(*sent, provider);
        else if (from_responses && translation.responses_to_chat) work = translation.responses_to_chat(*sent, provider);
        else work = *sent;
        if (bjson::object* o = work.if_object()) {
            (*o)["model"] = cloud.model;
            // The same thinking and effort rules as in provider_body_text, applied to a value
            // instead of a writer. A change to one has to be made in the other.
            bool thinking = true;
            if (const bjson::value* kwargs = o->if_contains("chat_template_kwargs"); kwargs && kwargs->is_object())
                if (const bjson::value* on = kwargs->get_object().if_contains("enable_thinking"); on && on->is_bool())
                    thinking = on->get_bool();
            o->stable_erase("chat_template_kwargs");
            if (!thinking && provider.default_effort && !o->contains("reasoning_effort"))
                (*o)["reasoning_effort"] = *provider.default_effort;
        }
        // Has to come before the text is written, since later edits to `work` would not reach the
        // request. A body made by anthropic_to_chat skips this step.
        if (provider.extra_content && !(from_anthropic && translation.anthropic_to_chat)) restore_extra_content(work);
        attach(r, strell_core::json::to_text(work));
    }
    up.client = &forwarding;
    // Usage is measured on the body before translation but recorded under the route's model, so
    // unlike the other branches it doesn't need the body to name one.
    if (sent) up.usage = usage_of(usage, cloud.model, *sent, up.label);
    return up;
}

void note_route_step(const routing::PlacedDestination& destination, const bjson::value* body, std::string_view step,
                     std::optional<std::string_view> reason, const FailedReply* reply,
                     std::optional<std::chrono::steady_clock::time_point> since) {
    // Leaving first spares parsing the reply and reading the clock when debug lines are off.
    if (!log::enabled(log::Level::Debug, kRequestsTarget)) return;
    const std::string label = destination_label(destination.target);
    const std::optional<std::string> model = destination_model(destination, body);
    std::optional<std::string> error_code;
    if (reply) {
        // With an error code the parser reports a reply that isn't JSON instead of throwing, and
        // the line is then logged without an error code.
        boost::system::error_code ec;
        bjson::value v = bjson::parse(reply->body, ec);
        const bjson::value* error = nullptr;
        if (!ec) {
            // Two shapes are read: {"error":{...}} and an array whose first element is such an
            // object.
            if (const bjson::object* o = v.if_object()) error = o->if_contains("error");
            else if (const bjson::array* a = v.if_array(); a && !a->empty() && a->front().is_object())
                error = a->front().get_object().if_contains("error");
        }
        if (error && error->is_object()) {
            // The first usable string wins. For {"code":400,"status":"INVALID_ARGUMENT"} the
            // numeric code is passed over and the status is logged.
            for (std::string_view name : {"code", "status", "type"}) {
                const bjson::value* m = error->get_object().if_contains(name);
                if (!m || !m->is_string()) continue;
                std::string_view s = m->get_string();
                // The length and character limits keep free text from the reply out of the log: a
                // value with a space in it is skipped and the next name is tried.
                const bool fits = !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char c) {
                    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_';
                });
                if (fits) {
                    error_code = std::string(s);
                    break;
                }
            }
        }
    }
    // Negative times are raised to 0 before the cast, which would otherwise turn -1 into a huge
    // unsigned number.
    const std::optional<std::uint64_t> ms =
        since ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(
                    0, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *since)
                           .count())))
              : std::nullopt;
    // Fields in their order, each only when present.
    std::vector<log::Field> list;
    list.emplace_back("destination", label);
    if (model) list.emplace_back("model", *model);
    // Positions count from 0 and steps from 1, so position 0 is logged as step 1.
    if (destination.position) list.emplace_back("step", static_cast<unsigned>(*destination.position) + 1);
    if (reason) list.emplace_back("reason", *reason);
    if (reply) list.emplace_back("status", static_cast<unsigned>(reply->status));
    if (error_code) list.emplace_back("error_code", *error_code);
    if (ms) list.emplace_back("ms", static_cast<unsigned long long>(*ms));
    log::emit(log::Level::Debug, kRequestsTarget, step, std::span<const log::Field>(list));
}

DestinationInUse destination_in_use(const routing::PlacedDestination& destination,
                                    const std::vector<ModelEntry>& display_names, const bjson::value* body) {
    DestinationInUse facts;
    facts.destination = destination_label(destination.target);
    facts.model = destination_model(destination, body);
    facts.name = facts.model;
    // Display names apply to the local engine only. An entry with an empty one leaves the model as
    // the name, and if several entries share the id, the last with a display name wins.
    if (facts.model && std::holds_alternative<LocalTarget>(destination.target)) {
        for (const ModelEntry& e : display_names)
            if (e.id == *facts.model && !e.display_name.empty()) facts.name = e.display_name;
    }
    if (destination.position) facts.step = std::uint32_t{*destination.position} + 1;
    return facts;
}

void stamp_destination_headers(HeaderList& headers, const std::vector<ModelEntry>& display_names,
                               const routing::PlacedDestination& destination, const bjson::value* body) {
    DestinationInUse facts = destination_in_use(destination, display_names, body);
    std::optional<std::string>& model = facts.model;
    const std::optional<std::string>& name = facts.name;
    // Lets tabs and bytes above 0x7F through but no other control characters, since a line break
    // would end the header early. A model that fails is left out, while the encoded name is still
    // sent.
    auto header_safe = [](std::string_view v) {
        for (unsigned char c : v)
            if (c <= 0x08 || (c >= 0x0A && c <= 0x1F) || c == 0x7F) return false;
        return true;
    };
    headers.set(kDestinationHeader, std::move(facts.destination));
    // Moving the model out is fine here because facts.name holds its own copy for the next line.
    if (model && header_safe(*model)) headers.set(kModelHeader, std::move(*model));
    if (name) headers.set(kNameHeader, encode_header_value(*name));
    if (facts.step) headers.set(kStepHeader, std::to_string(*facts.step));
}

std::optional<std::string_view> refused_setting_in_reply(std::uint16_t status, std::string_view reply_text,
                                                         const bjson::value* body) {
    if (status != 400) return std::nullopt;
    const std::string lowered = text::lower_ascii(reply_text);
    // The reply has to speak of a refusal first; a 400 that merely mentions a setting, say for a
    // value out of range, gives nothing.
    if (!text::contains(lowered, "deprecated") && !text::contains(lowered, "not supported") && !text::contains(lowered, "unsupported") &&
        !text::contains(lowered, "not allowed"))
        return std::nullopt;
    const bjson::object* o = body ? body->if_object() : nullptr;
    if (!o) return std::nullopt;
    // The setting must be in both the body and the reply, and the first match in kKnownSettings
    // order is returned. The view is of that list's entry, so it doesn't depend on the reply or
    // the body staying alive.
    for (std::string_view setting : kKnownSettings)
        if (o->contains(setting) && text::contains(lowered, setting)) return setting;
    return std::nullopt;
}

}  // namespace strell_core::serve
