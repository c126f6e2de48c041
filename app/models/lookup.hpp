#pragma once
// What the model commands share: the running agent's status with a failure
// that tells how to start it, the Control client of the stored session, and
// finding the one model a MODEL argument names, on this device or through
// Control's catalogue.
//
// A MODEL argument names an entry when it equals one of the entry's names
// with ASCII letters compared without case; nothing is trimmed, and every
// other byte must match exactly.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/control/client.hpp"
#include "core/control/offers.hpp"
#include "core/daemon/ipc/agent_calls.hpp"
#include "core/daemon/status/snapshot.hpp"
#include "core/base/error.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace tarnwick::models {

namespace st = strell_core::daemon::status;
using strell_core::control::AvailableModel;

// The agent's Status. No agent listening: the not-running error of the agent
// calls, which names the step that starts it here; any other failure
// "couldn't reach the agent: {}"; another reply "unexpected reply from the
// agent: {}" with its kind.
boost::asio::awaitable<strell_core::Result<st::StatusSnapshot>> agent_status_or_hint(
    strell_core::daemon::agent_calls::AgentCallSettings agent);

// The client of the device stored in session.json (read on `blocking`). A
// session that can't be read keeps its own error; no session: "this device
// isn't registered; register it with `tarnwick register --registration-key
// <key>`".
boost::asio::awaitable<strell_core::Result<strell_core::control::SharedControlClient>> control_client_from_session(
    std::filesystem::path root, strell_core::runtime::BlockingPool& blocking);

// An argument that named no entry (no labels) or several (one label each, in
// list order).
struct Unmatched {
    std::string argument;
    std::vector<std::string> labels;
};

// The index of the one entry the argument names.
using ModelMatch = strell_core::Expected<std::size_t, Unmatched>;

bool names_entry(std::string_view argument, std::string_view text);

// Over any list: `texts(entry, add)` calls add(text) for each name of the
// entry; `label(entry)` is how the entry is listed when several match.
template <class T, class Texts, class Label>
ModelMatch resolve_model_arg(const std::vector<T>& entries, std::string_view argument, Texts texts, Label label) {
    std::vector<std::size_t> named;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        bool hit = false;
        texts(entries[i], [&](std::string_view text) { hit = hit || names_entry(argument, text); });
        if (hit) named.push_back(i);
    }
    if (named.size() == 1) return named.front();
    Unmatched unmatched{std::string(argument), {}};
    if (named.size() > 1)
        for (std::size_t i : named) unmatched.labels.push_back(label(entries[i]));
    return strell_core::unexpected(std::move(unmatched));
}

// The device's models by pipeline id, file name, alias and display name;
// several listed as "{shown name} [{pipeline id}]".
ModelMatch resolve_device_model(const std::vector<st::ModelView>& models, std::string_view argument);
// Offers by id, display name and file name; several listed as
// "{display name} [{id}]".
ModelMatch resolve_offer(const std::vector<AvailableModel>& offers, std::string_view argument);

// A name as messages show one the user typed: in double quotes, a quote or
// backslash in it escaped, so that its blanks show.
std::string quoted_name(std::string_view name);

// "{place} no model called "{argument}"; `tarnwick {listing}` lists them",
// or for several ""{argument}" matches more than one model; use its id:
// {labels}".
strell_core::CoreError model_match_error(const Unmatched& unmatched, std::string_view place,
                                         std::string_view listing);

// The device model that `argument` names by the device's own names, else the
// one whose file name is that of the one catalogue entry the argument names
// by id or display name. Control is asked only when the device has no such
// name, and any failure there counts as no match.
boost::asio::awaitable<strell_core::Result<st::ModelView>> find_device_model(
    std::filesystem::path root, std::vector<st::ModelView> models, std::string argument,
    strell_core::runtime::BlockingPool& blocking);

}  // namespace tarnwick::models
