#pragma once
// The control pipe's two messages: a Request from a client process and the
// agent's Reply. Each travels as one compact JSON text followed by a line
// feed.
//
// JSON form (variant names are case-sensitive, declared order is part of the
// format: an unknown name is answered with the known ones in this order):
//   a variant without payload   "Status"                 (also {"Status":null})
//   a variant with fields       {"SetServing":{"pipeline_id":"p1","serve":true}}
//                               (also with the fields as an array in order)
//   a variant with one value    {"AppChanges":[...]}  {"Err":"text"}

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/connect/app_change.hpp"
#include "core/daemon/status/snapshot.hpp"
#include "core/json/error.hpp"
#include "core/base/result.hpp"
#include "core/state/model_settings.hpp"

namespace strell_core::daemon::ipc {

namespace request {
struct Status {
    friend bool operator==(const Status&, const Status&) = default;
};
// Look for a newer agent version now, without applying it; answered with
// what the check found once it has.
struct UpdateNow {
    friend bool operator==(const UpdateNow&, const UpdateNow&) = default;
};
// Apply an available update now; answered once it is staged (the agent
// then restarts itself), up to date or refused.
struct UpdateApply {
    friend bool operator==(const UpdateApply&, const UpdateApply&) = default;
};
// Read session.json again (set-up or registration wrote it).
struct Reload {
    friend bool operator==(const Reload&, const Reload&) = default;
};
struct Shutdown {
    friend bool operator==(const Shutdown&, const Shutdown&) = default;
};
struct SetServing {
    std::string pipeline_id;
    bool serve = false;
    friend bool operator==(const SetServing&, const SetServing&) = default;
};
struct RemoveModel {
    std::string pipeline_id;
    friend bool operator==(const RemoveModel&, const RemoveModel&) = default;
};
struct SetModelSettings {
    std::string pipeline_id;
    state::ModelSettings settings;
    friend bool operator==(const SetModelSettings&, const SetModelSettings&) = default;
};
// The coding tools connected to the gateway have changed.
struct ConnectChanged {
    friend bool operator==(const ConnectChanged&, const ConnectChanged&) = default;
};
// Load a serving language model now, before its first request.
struct LoadModel {
    std::string pipeline_id;
    friend bool operator==(const LoadModel&, const LoadModel&) = default;
};
struct ShowWindow {
    friend bool operator==(const ShowWindow&, const ShowWindow&) = default;
};
// Connection changes another process made, for the agent's analytics.
struct AppChanges {
    std::vector<connect::AppChange> changes;
    friend bool operator==(const AppChanges&, const AppChanges&) = default;
};
// Answered Ok by the agent's main loop itself: the supervisor's look that
// the agent is not stuck (Status is answered beside the loop).
struct Ping {
    friend bool operator==(const Ping&, const Ping&) = default;
};
}  // namespace request

using Request = std::variant<request::Status, request::UpdateNow, request::UpdateApply, request::Reload,
                             request::Shutdown, request::SetServing, request::RemoveModel,
                             request::SetModelSettings, request::ConnectChanged, request::LoadModel,
                             request::ShowWindow, request::AppChanges, request::Ping>;

namespace reply {
struct Status {
    status::StatusSnapshot snapshot;
    friend bool operator==(const Status&, const Status&) = default;
};
// Taken; where the agent waits for a request's effect, also carried out.
struct Ok {
    friend bool operator==(const Ok&, const Ok&) = default;
};
// Failed; the text is a sentence for the user, shown unchanged.
struct Err {
    std::string text;
    friend bool operator==(const Err&, const Err&) = default;
};
// Carried out, and the text says what came of it, for the user.
struct Done {
    std::string text;
    friend bool operator==(const Done&, const Done&) = default;
};
}  // namespace reply

using Reply = std::variant<reply::Status, reply::Ok, reply::Err, reply::Done>;

// The Err a Ping gets when the main loop didn't take it in time.
inline constexpr std::string_view kNoAnswerFromLoop = "the agent's main loop didn't answer";

// Whether a reply to a Ping says the main loop answered: any reply but that Err.
bool loop_answered(const Reply& reply);

// The variant's name as its JSON form spells it.
std::string_view request_name(const Request& request);
std::string_view reply_name(const Reply& reply);

// Append the message's compact JSON text (no line feed).
void write_ipc_request(const Request& request, std::string& out);
void write_ipc_reply(const Reply& reply, std::string& out);

// Read one message from the text of one line (a trailing line feed is white
// space). Errors carry the reader's message and, where it has one, the place.
Expected<Request, json::ReadError> read_ipc_request(std::string_view line);
Expected<Reply, json::ReadError> read_ipc_reply(std::string_view line);

// The reply's debug form, for messages about a reply nobody expected:
// `Ok`, `Err("text")`, `Done("text")`, `Status(StatusSnapshot { ... })`.
std::string debug_text(const Reply& reply);

}  // namespace strell_core::daemon::ipc
