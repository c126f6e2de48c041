/*
 * Fetches the agent's status, builds a Control client from the stored session and resolves a typed
 * model name to one entry. The resolvers feed their lists to resolve_model_arg, which yields an
 * index or an Unmatched, and model_match_error turns the latter into the user's text.
 * find_device_model joins the parts: it tries the device's own names first and goes through
 * session, client and catalogue only if none of them matches.
 */
#include "app/models/lookup.hpp"

#include <system_error>
#include <variant>

#include "app/console/console.hpp"
#include "app/status/wording.hpp"
#include "core/platform/app_identity.hpp"
#include "core/state/session.hpp"

namespace tarnwick::models {

namespace asio = boost::asio;
namespace sc = strell_core;
namespace ipc = strell_core::daemon::ipc;
namespace calls = strell_core::daemon::agent_calls;

namespace {

// Leaves bytes outside A to Z alone, including those of multi-byte UTF-8 characters, and doesn't
// depend on the locale.
constexpr char lower_ascii_byte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

asio::awaitable<sc::Result<st::StatusSnapshot>> agent_status_or_hint(calls::AgentCallSettings agent) {
    ipc::Request status_request = ipc::request::Status{};
    auto answered = co_await calls::ask_agent(std::move(status_request), std::move(agent));
    if (!answered) {
        // Separates an agent that isn't there from one that failed to answer, since only the first
        // is helped by the advice to start it.
        if (calls::no_agent_listens(answered.error())) co_return sc::unexpected(calls::not_running_error());
        co_return sc::unexpected(sc::CoreError::other("couldn't reach the agent: " + answered.error().to_string()));
    }
    if (auto* status = std::get_if<ipc::reply::Status>(&*answered)) co_return std::move(status->snapshot);
    co_return sc::unexpected(calls::unexpected_reply_error(*answered));
}

asio::awaitable<sc::Result<sc::control::SharedControlClient>> control_client_from_session(
    std::filesystem::path root, sc::runtime::BlockingPool& blocking) {
    auto read = [root] { return sc::state::load_session(root); };
    auto loaded = co_await blocking.run(std::move(read));
    if (!loaded) co_return sc::unexpected(std::move(loaded.error()));
    // The outer Result tells whether reading worked, the inner optional whether a session is
    // stored; only the second case gets the advice to register.
    if (!*loaded) {
        std::string text = "this device isn't registered; register it with `";
        text += sc::platform::kCommandName;
        text += " register --registration-key <key>`";
        co_return sc::unexpected(sc::CoreError::other(std::move(text)));
    }
    co_return std::make_shared<const sc::control::ControlClient>(
        sc::control::control_client_new((**loaded).identity));
}

bool names_entry(std::string_view argument, std::string_view text) {
    // Folding ASCII case never changes a length, so unequal sizes can't match. The check also
    // keeps the loop inside both views, and it lets an empty argument match only an empty name.
    if (argument.size() != text.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (lower_ascii_byte(argument[i]) != lower_ascii_byte(text[i])) return false;
    return true;
}

// A model that matches under several of its names still counts once, because resolve_model_arg
// records entries and not names. Two models sharing an alias are ambiguous.
ModelMatch resolve_device_model(const std::vector<st::ModelView>& models, std::string_view argument) {
    return resolve_model_arg(
        models, argument,
        [](const st::ModelView& m, auto add) {
            add(m.pipeline_id);
            add(m.model_name);
            if (m.alias) add(*m.alias);
            if (m.display_name) add(*m.display_name);
        },
        [](const st::ModelView& m) { return status::shown_model_name(m) + " [" + m.pipeline_id + "]"; });
}

ModelMatch resolve_offer(const std::vector<AvailableModel>& offers, std::string_view argument) {
    return resolve_model_arg(
        offers, argument,
        [](const AvailableModel& o, auto add) {
            add(o.model_id);
            add(o.display_name);
            add(o.filename_on_server);
        },
        [](const AvailableModel& o) { return o.display_name + " [" + o.model_id + "]"; });
}

std::string quoted_name(std::string_view name) {
    std::string out = "\"";
    for (const char c : name) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

sc::CoreError model_match_error(const Unmatched& unmatched, std::string_view place, std::string_view listing) {
    std::string text;
    // Empty labels are the sign for no match at all; a single match never gets here, so otherwise
    // there are at least two labels to list.
    if (unmatched.labels.empty()) {
        text.append(place).append(" no model called ").append(quoted_name(unmatched.argument)).append("; `");
        text.append(sc::platform::kCommandName).append(" ").append(listing).append("` lists them");
    } else {
        text.append(quoted_name(unmatched.argument)).append(" matches more than one model; use its id: ");
        for (std::size_t i = 0; i < unmatched.labels.size(); ++i) {
            if (i > 0) text += ", ";
            text += unmatched.labels[i];
        }
    }
    return sc::CoreError::other(std::move(text));
}

asio::awaitable<sc::Result<st::ModelView>> find_device_model(std::filesystem::path root,
                                                             std::vector<st::ModelView> models, std::string argument,
                                                             sc::runtime::BlockingPool& blocking) {
    auto on_device = resolve_device_model(models, argument);
    if (on_device) co_return models[*on_device];
    // An ambiguous name ends the search here: Control's catalogue isn't asked to break the tie.
    if (!on_device.error().labels.empty())
        co_return sc::unexpected(model_match_error(on_device.error(), "this device has", "models"));
    // Built up front because every later failure returns it: a missing session or an unreachable
    // Control shows as "no model called", not as its own error.
    const sc::CoreError not_here = model_match_error(on_device.error(), "this device has", "models");

    // Control may know the model under a name the device doesn't: its
    // catalogue entry's file name is the device model's file name.
    auto client = co_await control_client_from_session(root, blocking);
    if (!client) co_return sc::unexpected(not_here);
    auto catalogue = co_await sc::control::fetch_available_models(*client);
    if (!catalogue) co_return sc::unexpected(not_here);
    // File names are left out, since an offer whose file is on the device would already have
    // matched by model_name above. For a device file "a.gguf" and an offer "Alpha" with that file,
    // the argument "alpha" matches no device name, then the offer, and so leads back to the device
    // model.
    auto offered = resolve_model_arg(
        *catalogue, argument,
        [](const AvailableModel& o, auto add) {
            add(o.model_id);
            add(o.display_name);
        },
        [](const AvailableModel& o) { return o.model_id; });
    // No offer and several offers are treated alike, so the labels made above are never shown.
    if (!offered) co_return sc::unexpected(not_here);
    const std::string& file = (*catalogue)[*offered].filename_on_server;
    // An exact comparison, unlike the one for typed names, because both sides are stored file
    // names. An offer that isn't on the device falls through to the error.
    for (const st::ModelView& m : models)
        if (m.model_name == file) co_return m;
    co_return sc::unexpected(not_here);
}

}  // namespace tarnwick::models
