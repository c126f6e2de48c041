#pragma once
// Small records whose files belong to other parts of the agent (the
// connected-app sessions and waiting changes, the removal mark, connect
// invitations). Defined once here so every reader and writer of them agrees.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/record.hpp"
#include "core/platform/proc.hpp"

namespace strell_core::state {

// A running process, as the process lookup finds it.
using Proc = platform::Proc;

// The content of the removal mark an uninstall leaves beside the data root.
struct Remover {
    std::uint32_t pid = 0;
    std::optional<std::uint64_t> started;
    friend bool operator==(const Remover&, const Remover&) = default;
};

// A connected app's session: the app and its processes when connected. (Not
// the device session of session.json.)
struct AppSession {
    std::string app;
    std::vector<Proc> processes;
    friend bool operator==(const AppSession&, const AppSession&) = default;
};

enum class OperationAction : std::uint8_t { Connect, Disconnect, ChangeModel };
enum class OperationFrom : std::uint8_t { Desktop, Cli };

// The user operation a waiting app change belongs to.
struct Operation {
    std::string id;
    OperationAction action = OperationAction::Connect;
    OperationFrom from = OperationFrom::Desktop;
    friend bool operator==(const Operation&, const Operation&) = default;
};

struct PendingConnect {
    std::optional<std::string> model;  // the model to connect the app with, when given
    friend bool operator==(const PendingConnect&, const PendingConnect&) = default;
};
struct PendingDisconnect {
    friend bool operator==(const PendingDisconnect&, const PendingDisconnect&) = default;
};
struct PendingUpdate {
    friend bool operator==(const PendingUpdate&, const PendingUpdate&) = default;
};
// Tagged by `kind`: connect, disconnect, update.
using PendingChange = std::variant<PendingConnect, PendingDisconnect, PendingUpdate>;

// A change of a coding tool (or of one part of it) that waits until its app
// has closed, as pending.json keeps it.
struct Pending {
    std::string id;  // "{nanoseconds since 1970}-{process id}" when made
    std::string tool;
    std::optional<std::string> part;
    PendingChange change;
    std::uint64_t since = 0;         // seconds since 1970 when made
    std::optional<std::string> dir;  // the folder the change is for, when it names one
    std::optional<Operation> operation;
    friend bool operator==(const Pending&, const Pending&) = default;
};

// One file of an app taken off the gateway while no model serves.
struct PausedFile {
    std::string path;
    std::optional<std::string> part;
    friend bool operator==(const PausedFile&, const PausedFile&) = default;
};

// A coding tool's connect invitation: turned off, times shown and declined,
// and when last shown (seconds since 1970). The counts stop at their maximum.
struct Invitation {
    bool suppressed = false;
    std::uint32_t shown = 0;
    std::uint32_t refusals = 0;
    std::optional<std::uint64_t> last_shown;
    friend bool operator==(const Invitation&, const Invitation&) = default;
};

namespace detail {
// The names of OperationAction and OperationFrom as kinds without data.
template <std::size_t I>
struct UnitName {};
using OperationActionNames = std::variant<UnitName<0>, UnitName<1>, UnitName<2>>;
using OperationFromNames = std::variant<UnitName<0>, UnitName<1>>;
}  // namespace detail

}  // namespace strell_core::state

namespace strell_core::json {

template <>
struct Record<state::Proc> {
    using T = state::Proc;
    static constexpr std::string_view name = "Proc";
    static constexpr auto members = std::make_tuple(req("pid", &T::pid), opt("started", &T::started));
};

template <>
struct Record<state::Remover> {
    using T = state::Remover;
    static constexpr std::string_view name = "Remover";
    static constexpr auto members = std::make_tuple(req("pid", &T::pid), opt("started", &T::started));
};

template <>
struct Record<state::AppSession> {
    using T = state::AppSession;
    static constexpr std::string_view name = "Session";
    static constexpr auto members = std::make_tuple(req("app", &T::app), req("processes", &T::processes));
};

template <std::size_t I>
struct Record<state::detail::UnitName<I>> {
    static constexpr std::string_view name = "unit";
    static constexpr auto members = std::make_tuple();
};

template <>
struct External<state::detail::OperationActionNames> {
    static constexpr std::string_view name = "OperationAction";
    static constexpr std::array<std::string_view, 3> kinds{"connect", "disconnect", "change_model"};
};

template <>
struct External<state::detail::OperationFromNames> {
    static constexpr std::string_view name = "OperationFrom";
    static constexpr std::array<std::string_view, 2> kinds{"desktop", "cli"};
};

// Read as a name (a string, or an object of one member set to null), written
// as a string.
template <class E, class Names>
struct UnitNameEnumCodec {
    static E read(const detail::Src& s) { return static_cast<E>(Codec<Names>::read(s).index()); }
    static void write(Writer& w, E v) { w.string(External<Names>::kinds[static_cast<std::size_t>(v)]); }
};

template <>
struct Codec<state::OperationAction> : UnitNameEnumCodec<state::OperationAction, state::detail::OperationActionNames> {};
template <>
struct Codec<state::OperationFrom> : UnitNameEnumCodec<state::OperationFrom, state::detail::OperationFromNames> {};

template <>
struct Record<state::Operation> {
    using T = state::Operation;
    static constexpr std::string_view name = "Operation";
    static constexpr auto members =
        std::make_tuple(req("id", &T::id), req("action", &T::action), req("from", &T::from));
};

template <>
struct Record<state::PendingConnect> {
    using T = state::PendingConnect;
    static constexpr std::string_view name = "variant PendingChange::Connect";
    static constexpr auto members = std::make_tuple(opt("model", &T::model));
};
template <>
struct Record<state::PendingDisconnect> {
    static constexpr std::string_view name = "variant PendingChange::Disconnect";
    static constexpr auto members = std::make_tuple();
};
template <>
struct Record<state::PendingUpdate> {
    static constexpr std::string_view name = "variant PendingChange::Update";
    static constexpr auto members = std::make_tuple();
};
template <>
struct Tagged<state::PendingChange> {
    static constexpr std::string_view name = "PendingChange";
    static constexpr std::array<std::string_view, 3> kinds{"connect", "disconnect", "update"};
};

template <>
struct Record<state::Invitation> {
    using T = state::Invitation;
    static constexpr std::string_view name = "Invitation";
    static constexpr auto members = std::make_tuple(def("suppressed", &T::suppressed), def("shown", &T::shown),
                                                    def("refusals", &T::refusals),
                                                    opt("last_shown", &T::last_shown).array_optional());
};

}  // namespace strell_core::json
