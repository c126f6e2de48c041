#pragma once
// Where an inference request may be sent: the route run while no routing
// policy is in force (Route), a policy's destinations (Destination), the
// further steps of a rule's chain (ChainDestination) and the backups of the
// policy's default (BackupDestination).
//
// Each is a std::variant of its kinds, written as one object whose member
// `kind` names the kind; they are read with json::read_text / json::read_value
// (or the functions below) and embedded in other records through json::Codec.
// Nothing here judges a value beyond its JSON type: unknown provider ids,
// empty texts and odd addresses read and write unchanged.

#include <boost/json/value.hpp>
#include <cstdint>
#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/record.hpp"

namespace strell_core::state {

// ---- Route: kinds "local", "cloud", "peer" ----

// Every request goes to this device's engines.
struct RouteLocal {
    friend bool operator==(const RouteLocal&, const RouteLocal&) = default;
};
// One model at one cloud provider.
struct RouteCloud {
    std::string provider;  // id in the provider table, e.g. "anthropic"
    std::string model;
    friend bool operator==(const RouteCloud&, const RouteCloud&) = default;
};
// Another device's gateway.
struct RoutePeer {
    std::string addr;  // scheme, host and port, no path
    friend bool operator==(const RoutePeer&, const RoutePeer&) = default;
};
// Default-constructed: the local route.
using Route = std::variant<RouteLocal, RouteCloud, RoutePeer>;

// ---- Destination: kinds "device", "key", "peer" ----

struct DestinationDevice {
    friend bool operator==(const DestinationDevice&, const DestinationDevice&) = default;
};
// A cloud provider reached with a provider key that Control holds.
struct DestinationKey {
    std::string key_id;
    std::string provider;
    std::string model;
    friend bool operator==(const DestinationKey&, const DestinationKey&) = default;
};
// Another device of the organisation.
struct DestinationPeer {
    std::string device_id;
    std::string model;
    std::optional<std::string> endpoint;  // base address of its gateway; none when Control gives none
    friend bool operator==(const DestinationPeer&, const DestinationPeer&) = default;
};
using Destination = std::variant<DestinationDevice, DestinationKey, DestinationPeer>;

// ---- ChainDestination: kinds "device", "key" ----

struct ChainDevice {
    friend bool operator==(const ChainDevice&, const ChainDevice&) = default;
};
struct ChainKey {
    std::string key_id;
    std::string provider;
    std::string model;
    friend bool operator==(const ChainKey&, const ChainKey&) = default;
};
using ChainDestination = std::variant<ChainDevice, ChainKey>;

// ---- BackupDestination: kinds "device", "key", "peer" ----

// This device's engine serving one pipeline.
struct BackupDevice {
    std::optional<std::string> pipeline_id;
    std::string model;  // empty: kept and written back, passed over by routing
    std::optional<std::uint32_t> context;  // the model's context window in tokens
    friend bool operator==(const BackupDevice&, const BackupDevice&) = default;
};
struct BackupKey {
    std::string key_id;
    std::string provider;
    std::string model;
    std::optional<std::uint32_t> context;
    friend bool operator==(const BackupKey&, const BackupKey&) = default;
};
struct BackupPeer {
    std::string device_id;
    std::string model;
    std::optional<std::string> endpoint;
    std::optional<std::uint32_t> context;
    friend bool operator==(const BackupPeer&, const BackupPeer&) = default;
};
using BackupDestination = std::variant<BackupDevice, BackupKey, BackupPeer>;

// ---- reading and writing ----
// Readers of text report " at line L column C"; readers of values no place.

Expected<Route, json::ReadError> read_route(std::string_view text);
Expected<Route, json::ReadError> route_from_value(const boost::json::value& value);
void write_route(json::Writer& w, const Route& route);

Expected<Destination, json::ReadError> read_destination(std::string_view text);
Expected<Destination, json::ReadError> destination_from_value(const boost::json::value& value);
void write_destination(json::Writer& w, const Destination& destination);

Expected<ChainDestination, json::ReadError> read_chain_destination(std::string_view text);
Expected<ChainDestination, json::ReadError> chain_destination_from_value(const boost::json::value& value);
Expected<std::vector<ChainDestination>, json::ReadError> read_chain_destinations(std::string_view text);
Expected<std::vector<ChainDestination>, json::ReadError> chain_destinations_from_value(const boost::json::value& value);
void write_chain_destination(json::Writer& w, const ChainDestination& entry);

Expected<BackupDestination, json::ReadError> read_backup_destination(std::string_view text);
Expected<BackupDestination, json::ReadError> backup_destination_from_value(const boost::json::value& value);
Expected<std::vector<BackupDestination>, json::ReadError> read_backup_destinations(std::string_view text);
Expected<std::vector<BackupDestination>, json::ReadError> backup_destinations_from_value(const boost::json::value& value);
void write_backup_destination(json::Writer& w, const BackupDestination& backup);

// A destination as the breaker keys and the status report name it: the
// members that tell a key or peer destination apart; nothing for this device.
std::optional<boost::json::object> describe_destination(const Destination& destination);

}  // namespace strell_core::state

// The codecs are defined in routing_destination.cpp, so that records embedding
// these types (json::req / json::opt members) do not instantiate them again.
namespace strell_core::json {
template <> struct Codec<state::Route> {
    static state::Route read(const detail::Src& s);
    static void write(Writer& w, const state::Route& v);
};
template <> struct Codec<state::Destination> {
    static state::Destination read(const detail::Src& s);
    static void write(Writer& w, const state::Destination& v);
};
template <> struct Codec<state::ChainDestination> {
    static state::ChainDestination read(const detail::Src& s);
    static void write(Writer& w, const state::ChainDestination& v);
};
template <> struct Codec<state::BackupDestination> {
    static state::BackupDestination read(const detail::Src& s);
    static void write(Writer& w, const state::BackupDestination& v);
};
}  // namespace strell_core::json
