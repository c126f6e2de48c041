#pragma once
// The agent's one status record: what runs, what phase the device is in, its
// engines, models and downloads, identity, host, GPUs, connection to Control,
// routing and health. Built by the agent whenever its state may have changed,
// published only when it differs from the last one, carried whole by the
// pipe, the desktop pages and the command line; never sent to Control.
//
// One JSON form: compact on the pipe and towards the pages, pretty (two
// spaces) in files and diagnostics. No newline follows the closing brace.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/daemon/status/debug.hpp"
#include "core/daemon/status/engine_views.hpp"
#include "core/daemon/status/health.hpp"
#include "core/daemon/status/model_view.hpp"
#include "core/daemon/status/route_view.hpp"
#include "core/daemon/status/routing_report.hpp"
#include "core/json/record.hpp"
#include "core/base/result.hpp"

namespace strell_core::daemon::status {

enum class Phase : std::uint8_t { NeedsSetup, Idle, Deploying, Serving };

inline constexpr std::string_view kHeadlessEdition = "headless";
inline constexpr std::string_view kDesktopEdition = "desktop";

// The edition a record that lacks one reads with.
std::string default_edition();
// The gateway port a record that lacks one reads with: TARNWICK_SERVE_PORT
// in this process's environment, else 8100.
std::uint16_t default_serve_port();

// An update this device took back: the version that failed, the one put
// back, and when (whole seconds since 1970; none when it wasn't noted).
struct RolledBackUpdate {
    std::string version;
    std::string back_to;
    std::optional<std::uint64_t> at;
    friend bool operator==(const RolledBackUpdate&, const RolledBackUpdate&) = default;
};

// The health condition that says so.
std::string rolled_back_condition(const RolledBackUpdate& rolled);

// The health condition of an agent whose supervisor has ended.
inline constexpr std::string_view kSupervisorGoneCondition =
    "the agent's supervisor has ended, so nothing starts the agent again if it stops; `tarnwick service stop`, then "
    "`tarnwick service start`, puts one back";

struct StatusSnapshot {
    std::string version;
    std::string edition = default_edition();
    Phase phase = Phase::NeedsSetup;
    std::vector<EngineHealth> engines;
    std::optional<std::string> update_available;
    std::optional<RolledBackUpdate> update_rolled_back;
    std::optional<DeviceView> device;
    std::vector<ModelView> models;
    bool transport_connected = false;
    std::optional<std::string> hostname;
    std::uint16_t serve_port = 0;
    // Why the gateway isn't listening on serve_port; none while it is (or
    // while it is still starting).
    std::optional<std::string> serve_error;
    std::optional<std::string> lan_api;
    std::optional<std::vector<GpuView>> gpus;
    std::optional<RoutingStatusReport> routing;
    std::optional<std::string> serving_via;
    std::uint64_t connect_revision = 0;
    bool removed_from_control = false;
    Health health;
    std::optional<RouteView> route;
    // The port the agent's Claude gateway listens on (or will, once a Claude
    // app is connected), for a command line whose environment may differ;
    // none from an agent that doesn't say.
    std::optional<std::uint16_t> claude_gateway_port;
    friend bool operator==(const StatusSnapshot&, const StatusSnapshot&) = default;
};

// Appends the record's compact JSON text (no whitespace at all).
void write_status_snapshot(const StatusSnapshot& snapshot, std::string& out);
// Appends the record's pretty JSON text.
void write_status_snapshot_pretty(const StatusSnapshot& snapshot, std::string& out);
// The record as a JSON value tree with the same members, order and omissions.
boost::json::value status_snapshot_to_value(const StatusSnapshot& snapshot);
// One record from JSON text: the pipe reply's payload or status.json. Missing
// members take their defaults; `serve_port` the gateway port this process's
// environment gives.
Expected<StatusSnapshot, json::ReadError> read_status_snapshot(std::string_view text);

// A snapshot inside a document being read (the pipe's Status reply): its
// reader is compiled once, here, rather than in every file that reads one.
StatusSnapshot read_status_snapshot_at(const json::detail::Src& at);

// What decides the phase, in the order the rules are tried.
struct PhaseFacts {
    bool has_identity = false;
    bool removed_mark = false;       // the device was found removed from Control
    bool deploying = false;          // some deployment is under way
    bool some_pipeline_serves = false;  // set to serve, with serving settings (classifiers always)
    bool serving_via = false;        // requests go to a remote destination
};

Phase choose_phase(const PhaseFacts& facts);

}  // namespace strell_core::daemon::status

namespace strell_core::json {

template <>
struct Names<daemon::status::Phase> {
    static constexpr std::string_view name = "Phase";
    static constexpr std::array<std::string_view, 4> names{"needs_setup", "idle", "deploying", "serving"};
};

template <>
struct Record<daemon::status::RolledBackUpdate> {
    using T = daemon::status::RolledBackUpdate;
    static constexpr std::string_view name = "RolledBackUpdate";
    static constexpr auto members = std::make_tuple(req("version", &T::version), req("back_to", &T::back_to),
                                                    opt("at", &T::at).omit_none());
};

template <>
struct Record<daemon::status::StatusSnapshot> {
    using T = daemon::status::StatusSnapshot;
    static constexpr std::string_view name = "StatusSnapshot";
    static constexpr auto members = std::make_tuple(
        req("version", &T::version), def("edition", &T::edition, &daemon::status::default_edition),
        req("phase", &T::phase), req("engines", &T::engines),
        opt("update_available", &T::update_available).array_optional(), opt("device", &T::device).array_optional(),
        def("models", &T::models), def("transport_connected", &T::transport_connected),
        opt("hostname", &T::hostname).array_optional(), def("serve_port", &T::serve_port, &daemon::status::default_serve_port),
        opt("serve_error", &T::serve_error).omit_none().array_optional(),
        opt("lan_api", &T::lan_api).omit_none().array_optional(), opt("gpus", &T::gpus).omit_none().array_optional(),
        opt("routing", &T::routing).array_optional(), opt("serving_via", &T::serving_via).omit_none().array_optional(),
        def("connect_revision", &T::connect_revision),
        def("removed_from_control", &T::removed_from_control).omit_false(), def("health", &T::health),
        opt("route", &T::route).omit_none().array_optional(),
        opt("claude_gateway_port", &T::claude_gateway_port).omit_none().array_optional(),
        opt("update_rolled_back", &T::update_rolled_back).omit_none().array_optional());
};

}  // namespace strell_core::json
