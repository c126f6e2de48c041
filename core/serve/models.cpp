/*
 * Builds JSON bodies for health and model requests and wraps them in replies that carry the CORS
 * headers. Model entries become objects in one of two shapes, the objects become a list, and the
 * list becomes text. A lookup of one model goes through the same objects as the list, so the two
 * agree on which models exist. Nothing here keeps state between calls.
 */
#include "core/serve/models.hpp"

#include <boost/json/array.hpp>

#include "core/json/write.hpp"
#include "core/serve/errors.hpp"

namespace strell_core::serve {

namespace {

std::string list_body(std::vector<boost::json::object> objects, bool anthropic) {
    boost::json::array data;
    data.reserve(objects.size());
    for (auto& o : objects) data.emplace_back(std::move(o));
    boost::json::object body;
    if (anthropic) {
        // The ids are read before the array is moved into the body, as the move leaves it empty.
        // With no models both ids are null; with a single one they are equal.
        body["first_id"] = data.empty() ? boost::json::value(nullptr) : data.front().as_object().at("id");
        body["last_id"] = data.empty() ? boost::json::value(nullptr) : data.back().as_object().at("id");
        body["data"] = std::move(data);
        body["has_more"] = false;
    } else {
        body["object"] = "list";
        body["data"] = std::move(data);
    }
    return json::to_text(body);
}

}  // namespace

std::string anthropic_model_list_body(std::vector<boost::json::object> objects) {
    return list_body(std::move(objects), true);
}

Reply json_reply(std::string body, const OriginContext& origin) {
    Reply reply;
    reply.headers.add("content-type", "application/json");
    reply.body = std::move(body);
    cors_headers(origin, reply.headers);
    return reply;
}

Reply health_reply(bool ready, const OriginContext& origin) {
    if (ready) return json_reply(R"({"status":"ok"})", origin);
    return error_reply(false, 503, "no model is ready on this computer", origin);
}

std::string healthz_body(bool local, const std::optional<std::string>& device_id,
                         const std::optional<DestinationInUse>& in_use) {
    json::Writer w;
    w.begin_object();
    w.key("status");
    w.string("ok");
    // A caller that isn't local gets {"status":"ok"} and nothing about the device, its version or
    // its destination. A local caller gets each member even when its value is unknown, written as
    // null, so the set of names stays the same.
    if (local) {
        w.key("device_id");
        if (device_id) w.string(*device_id);
        else w.null();
        w.key("version");
        w.string(STRELL_VERSION);
        w.key("in_use");
        if (!in_use) {
            w.null();
        } else {
            // Only the destination is a required string; model, name and step each fall back to
            // null on their own.
            w.begin_object();
            w.key("destination");
            w.string(in_use->destination);
            w.key("model");
            if (in_use->model) w.string(*in_use->model);
            else w.null();
            w.key("name");
            if (in_use->name) w.string(*in_use->name);
            else w.null();
            w.key("step");
            if (in_use->step) w.number(static_cast<std::uint64_t>(*in_use->step));
            else w.null();
            w.end_object();
        }
    }
    w.end_object();
    return w.take();
}

boost::json::object openai_model_object(const ModelEntry& entry) {
    boost::json::object o;
    o["id"] = entry.id;
    o["object"] = "model";
    o["created"] = 0;
    o["owned_by"] = "tarnwick";
    o["name"] = entry.display_name;
    return o;
}

boost::json::object anthropic_model_object(const ModelEntry& entry) {
    boost::json::object o;
    o["type"] = "model";
    o["id"] = entry.id;
    o["display_name"] = entry.display_name;
    o["created_at"] = kAnthropicModelCreatedAt;
    // An unknown context leaves both limits out instead of giving zero. A known one of 8192 is
    // given as both limits.
    if (entry.context) {
        o["max_tokens"] = *entry.context;
        o["max_input_tokens"] = *entry.context;
    }
    return o;
}

std::vector<boost::json::object> model_entries(const std::vector<ModelEntry>& entries,
                                               const std::optional<std::string>& speech_model, bool anthropic) {
    std::vector<boost::json::object> out;
    // One place more than the entries, for the speech model that may be added at the end.
    out.reserve(entries.size() + 1);
    bool speech_listed = false;
    for (const ModelEntry& e : entries) {
        out.push_back(anthropic ? anthropic_model_object(e) : openai_model_object(e));
        if (speech_model && e.id == *speech_model) speech_listed = true;
    }
    // The speech model has no display name of its own, so its id serves as both. The flag from the
    // loop keeps an id that is already among the entries from being listed twice.
    if (!anthropic && speech_model && !speech_listed)
        out.push_back(openai_model_object(ModelEntry{*speech_model, *speech_model, std::nullopt}));
    return out;
}

Reply model_list_reply(const std::vector<ModelEntry>& entries, const std::optional<std::string>& speech_model,
                       bool anthropic, const OriginContext& origin) {
    return json_reply(list_body(model_entries(entries, speech_model, anthropic), anthropic), origin);
}

Reply model_reply(std::string_view id, const std::vector<ModelEntry>& entries,
                  const std::optional<std::string>& speech_model, bool anthropic, const OriginContext& origin) {
    // Searching the built objects keeps the rules of the list: a speech model that is missing from
    // the entries is found in the OpenAI shape and gives 404 in the Anthropic one. The comparison
    // is exact, including case.
    for (const boost::json::object& o : model_entries(entries, speech_model, anthropic)) {
        if (o.at("id").as_string() == id) return json_reply(json::to_text(o), origin);
    }
    return error_reply(anthropic, 404, "Tarnwick Strell lists no model named " + std::string(id), origin);
}

std::vector<ModelEntry> peer_model_entries(const PeerOffer& offer) {
    std::vector<ModelEntry> out;
    out.reserve(offer.offered.size());
    // The set yields its ids in order and without duplicates, so no sort is needed. The context is
    // left unknown, which drops the token limits from the Anthropic object.
    for (const std::string& id : offer.offered) out.push_back(ModelEntry{id, id, std::nullopt});
    return out;
}

}  // namespace strell_core::serve
