/*
 * Converts the four families of request targets between JSON and their std::variant types. The
 * Record specialisations tie struct members to JSON names, and the kind tables pair the
 * alternatives with their `kind` texts. The Codec functions join the two. The free readers and
 * writers go in through json::read_text, json::read_value or json::write and so reach those
 * codecs, directly or as list elements. describe_destination stands apart and builds a Boost.JSON
 * object by hand. The only shared state is constant tables, so no call depends on an earlier one.
 */
#include "core/state/routing_destination.hpp"

#include "core/state/routing_codec.hpp"

namespace state = strell_core::state;
namespace json = strell_core::json;
using json::def;
using json::opt;
using json::req;

// The Record specialisations must stay above the Codec functions: C++ wants an explicit
// specialisation declared before the first use that would instantiate the template. The empty
// tuple means the kind carries nothing besides its tag, so the local route is just
// {"kind":"local"}.
template <> struct json::Record<state::RouteLocal> {
    static constexpr std::string_view name = "variant Route::Local";
    static constexpr auto members = std::make_tuple();
};
template <> struct json::Record<state::RouteCloud> {
    static constexpr std::string_view name = "variant Route::Cloud";
    // Tuple order is also the element order of the array form, so swapping `provider` and `model`
    // would silently exchange two strings there, while the object form would still match by name.
    static constexpr auto members =
        std::make_tuple(req("provider", &state::RouteCloud::provider), req("model", &state::RouteCloud::model));
};
template <> struct json::Record<state::RoutePeer> {
    static constexpr std::string_view name = "variant Route::Peer";
    static constexpr auto members = std::make_tuple(req("addr", &state::RoutePeer::addr));
};

template <> struct json::Record<state::DestinationDevice> {
    static constexpr std::string_view name = "variant Destination::Device";
    static constexpr auto members = std::make_tuple();
};
template <> struct json::Record<state::DestinationKey> {
    static constexpr std::string_view name = "variant Destination::Key";
    // All three members are required, but an empty string satisfies that: only presence and JSON
    // type count here.
    static constexpr auto members = std::make_tuple(req("key_id", &state::DestinationKey::key_id),
                                                    req("provider", &state::DestinationKey::provider),
                                                    req("model", &state::DestinationKey::model));
};
// `endpoint` is written as null when none, and the array form needs its
// element (null for none).
template <> struct json::Record<state::DestinationPeer> {
    static constexpr std::string_view name = "variant Destination::Peer";
    static constexpr auto members = std::make_tuple(req("device_id", &state::DestinationPeer::device_id),
                                                    req("model", &state::DestinationPeer::model),
                                                    opt("endpoint", &state::DestinationPeer::endpoint));
};

// The chain has its own structs, not those of Destination, because its set of kinds is smaller:
// there is no peer alternative for a chain step to be read into.
template <> struct json::Record<state::ChainDevice> {
    static constexpr std::string_view name = "variant ChainDestination::Device";
    static constexpr auto members = std::make_tuple();
};
template <> struct json::Record<state::ChainKey> {
    static constexpr std::string_view name = "variant ChainDestination::Key";
    static constexpr auto members = std::make_tuple(req("key_id", &state::ChainKey::key_id),
                                                    req("provider", &state::ChainKey::provider),
                                                    req("model", &state::ChainKey::model));
};

// Only the trailing `context` may be left off the array form; `pipeline_id`
// and `endpoint` need their element (null for none).
template <> struct json::Record<state::BackupDevice> {
    static constexpr std::string_view name = "variant BackupDestination::Device";
    // omit_none affects the written object only: a backup without a pipeline leaves `pipeline_id`
    // out altogether, yet the array form still needs null in that place because `model` follows
    // it.
    static constexpr auto members =
        std::make_tuple(opt("pipeline_id", &state::BackupDevice::pipeline_id).omit_none(),
                        req("model", &state::BackupDevice::model),
                        opt("context", &state::BackupDevice::context).omit_none().array_optional());
};
template <> struct json::Record<state::BackupKey> {
    static constexpr std::string_view name = "variant BackupDestination::Key";
    static constexpr auto members =
        std::make_tuple(req("key_id", &state::BackupKey::key_id), req("provider", &state::BackupKey::provider),
                        req("model", &state::BackupKey::model),
                        opt("context", &state::BackupKey::context).omit_none().array_optional());
};
template <> struct json::Record<state::BackupPeer> {
    static constexpr std::string_view name = "variant BackupDestination::Peer";
    // The two optional members behave differently when empty: a peer with neither is written with
    // "endpoint":null and with no `context` at all.
    static constexpr auto members =
        std::make_tuple(req("device_id", &state::BackupPeer::device_id), req("model", &state::BackupPeer::model),
                        opt("endpoint", &state::BackupPeer::endpoint),
                        opt("context", &state::BackupPeer::context).omit_none().array_optional());
};

namespace {
// The entries follow the order of the alternatives in Route: RouteCloud has variant index 1, and
// "cloud" is entry 1. Add, remove or move a kind in both places together, and likewise for the
// three tables below.
constexpr std::array<std::string_view, 3> kRouteKinds{"local", "cloud", "peer"};
// describe_destination spells "key" and "peer" out again, so renaming a kind here means changing
// it there too.
constexpr std::array<std::string_view, 3> kDestinationKinds{"device", "key", "peer"};
constexpr std::array<std::string_view, 2> kChainKinds{"device", "key"};
constexpr std::array<std::string_view, 3> kBackupKinds{"device", "key", "peer"};
}  // namespace

namespace strell_core::json {

// Codec<state::Route> is already an explicit specialisation in the header, so its member functions
// are defined without `template <>`. Defining them here keeps the Records and kind tables private
// to this source file, while other records can still embed a Route.
state::Route Codec<state::Route>::read(const detail::Src& s) {
    return state::codec::read_tagged<state::Route>(s, "Route", kRouteKinds);
}
void Codec<state::Route>::write(Writer& w, const state::Route& v) { state::codec::write_tagged(w, v, kRouteKinds); }

state::Destination Codec<state::Destination>::read(const detail::Src& s) {
    return state::codec::read_tagged<state::Destination>(s, "Destination", kDestinationKinds);
}
void Codec<state::Destination>::write(Writer& w, const state::Destination& v) {
    state::codec::write_tagged(w, v, kDestinationKinds);
}

// The same codec serves a single chain step and the elements of a rule's `chain` list, so a change
// of format here shows up in both.
state::ChainDestination Codec<state::ChainDestination>::read(const detail::Src& s) {
    return state::codec::read_tagged<state::ChainDestination>(s, "ChainDestination", kChainKinds);
}
void Codec<state::ChainDestination>::write(Writer& w, const state::ChainDestination& v) {
    state::codec::write_tagged(w, v, kChainKinds);
}

state::BackupDestination Codec<state::BackupDestination>::read(const detail::Src& s) {
    return state::codec::read_tagged<state::BackupDestination>(s, "BackupDestination", kBackupKinds);
}
void Codec<state::BackupDestination>::write(Writer& w, const state::BackupDestination& v) {
    state::codec::write_tagged(w, v, kBackupKinds);
}

}  // namespace strell_core::json

namespace strell_core::state {

// A failure is handed back as the ReadError inside the Expected, so the caller must check the
// result before using the route.
Expected<Route, json::ReadError> read_route(std::string_view text) { return json::read_text<Route>(text); }
Expected<Route, json::ReadError> route_from_value(const boost::json::value& value) {
    return json::read_value<Route>(value);
}
void write_route(json::Writer& w, const Route& route) { json::write(w, route); }

Expected<Destination, json::ReadError> read_destination(std::string_view text) {
    return json::read_text<Destination>(text);
}
Expected<Destination, json::ReadError> destination_from_value(const boost::json::value& value) {
    return json::read_value<Destination>(value);
}
void write_destination(json::Writer& w, const Destination& destination) { json::write(w, destination); }

Expected<ChainDestination, json::ReadError> read_chain_destination(std::string_view text) {
    return json::read_text<ChainDestination>(text);
}
Expected<ChainDestination, json::ReadError> chain_destination_from_value(const boost::json::value& value) {
    return json::read_value<ChainDestination>(value);
}
// Expects the whole list as one JSON array; a lone step goes through read_chain_destination
// instead.
Expected<std::vector<ChainDestination>, json::ReadError> read_chain_destinations(std::string_view text) {
    return json::read_text<std::vector<ChainDestination>>(text);
}
Expected<std::vector<ChainDestination>, json::ReadError> chain_destinations_from_value(
    const boost::json::value& value) {
    return json::read_value<std::vector<ChainDestination>>(value);
}
void write_chain_destination(json::Writer& w, const ChainDestination& entry) { json::write(w, entry); }

Expected<BackupDestination, json::ReadError> read_backup_destination(std::string_view text) {
    return json::read_text<BackupDestination>(text);
}
Expected<BackupDestination, json::ReadError> backup_destination_from_value(const boost::json::value& value) {
    return json::read_value<BackupDestination>(value);
}
Expected<std::vector<BackupDestination>, json::ReadError> read_backup_destinations(std::string_view text) {
    return json::read_text<std::vector<BackupDestination>>(text);
}
Expected<std::vector<BackupDestination>, json::ReadError> backup_destinations_from_value(
    const boost::json::value& value) {
    return json::read_value<std::vector<BackupDestination>>(value);
}
void write_backup_destination(json::Writer& w, const BackupDestination& backup) { json::write(w, backup); }

// Takes the alternatives one by one with get_if, which yields null when the variant holds another
// kind. The returned object has its own copies of the strings, so it may outlive `destination`.
std::optional<boost::json::object> describe_destination(const Destination& destination) {
    if (const auto* key = std::get_if<DestinationKey>(&destination)) {
        boost::json::object o;
        o["kind"] = "key";
        o["key_id"] = key->key_id;
        o["provider"] = key->provider;
        o["model"] = key->model;
        return o;
    }
    // `endpoint` is left out on purpose of the description: two peers with the same `device_id`
    // and `model` but different endpoints give equal objects, so a changed address does not make a
    // new identity.
    if (const auto* peer = std::get_if<DestinationPeer>(&destination)) {
        boost::json::object o;
        o["kind"] = "peer";
        o["device_id"] = peer->device_id;
        o["model"] = peer->model;
        return o;
    }
    // Reached only for DestinationDevice. A kind added to Destination would also end here, and
    // look like this device, until it gets a branch of its own.
    return std::nullopt;
}

}  // namespace strell_core::state
