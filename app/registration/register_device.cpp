/*
 * Moves a newly issued device session from memory to disk, then settles what the device before it
 * left behind. register_device copies the stored identity before it saves, because the save
 * replaces that session, and the copy later decides whether deployed state is cleared and which
 * device is deregistered. A failed save ends the work early through retire_unsaved_device; after a
 * good one the agent's answer to a reload picks between two endings. check_root_writable stands
 * apart from this path: run_setup calls it before it has a session.
 */
#include "app/registration/register_device.hpp"

#include <ostream>
#include <variant>

#include "core/control/client.hpp"
#include "core/files/fsutil.hpp"
#include "core/settings/paths.hpp"
#include "core/state/desired.hpp"

namespace tarnwick::registration {

namespace asio = boost::asio;
namespace sc = strell_core;
namespace fs = std::filesystem;

namespace {

// PUT {base}/agent/{id}/status {"status":"offline","agent_version":…} with
// the new device's own key.
asio::awaitable<sc::Result<void>> mark_offline(const sc::state::Identity& identity) {
    // The client is built from the identity passed in, not from the session on disk, and each
    // failing step below returns its error for register_device to print as a note.
    const sc::control::ControlClient client = sc::control::control_client_new(identity);
    auto url = sc::control::agent_url(client, "/status");
    if (!url) co_return sc::unexpected(std::move(url.error()));
    sc::http::Request request;
    request.method = sc::http::Method::Put;
    request.url = std::move(*url);
    request.headers.emplace_back("Content-Type", "application/json");
    // STRELL_VERSION is a string literal that the compiler joins with its two neighbours, so a
    // version of 1.2 gives {"status":"offline","agent_version":"1.2"}. Nothing escapes it: the
    // version must hold no quote or backslash.
    request.body = std::string(R"({"status":"offline","agent_version":")" STRELL_VERSION R"("})");
    // The request is moved in here and comes back as `keyed`, so its method, URL, headers and body
    // have to be complete by now.
    auto keyed = sc::control::with_device_key(client, std::move(request));
    if (!keyed) co_return sc::unexpected(std::move(keyed.error()));
    auto sent = co_await client.http.send(std::move(*keyed));
    if (!sent) co_return sc::unexpected(sc::control::http_error(sent.error()));
    // A successful send only means that an answer came; this check decides whether Control
    // accepted the change.
    auto accepted = co_await sc::control::check_control_status(std::move(*sent));
    if (!accepted) co_return sc::unexpected(std::move(accepted.error()));
    co_return sc::Result<void>{};
}

// The new device's session couldn't be kept: Control takes it back, so
// that no device stays registered with nothing on this computer.
asio::awaitable<void> retire_unsaved_device(const sc::state::Identity& identity, Console console,
                                            FinishSettings settings) {
    const sc::control::ControlClient client = sc::control::control_client_new(identity);
    auto removed = co_await sc::control::deregister(client, settings.deregister);
    // Neither outcome is handed back: the caller returns the save error, which is the one the user
    // has to act on, and this adds a line about the device.
    if (removed)
        console.err << "note: the new device " << identity.device_id
                    << " was deregistered again, since this computer couldn't keep its session\n";
    else
        console.err << "warning: the new device " << identity.device_id << " stays registered at Control ("
                    << removed.error().to_string() << "); remove it in Control\n";
    console.err << std::flush;
}

}  // namespace

sc::Result<void> check_root_writable(const fs::path& root) {
    if (auto ec = sc::paths::ensure_data_folders(root))
        return sc::unexpected(sc::fsutil::data_folder_failure(root, ec));
    const fs::path session = sc::paths::session_file(root);
    // The probe is made beside the session file, so it tries the very folder the session will go
    // into. Its content is thrown away, hence no flush.
    auto probe = sc::fsutil::make_temp_file_beside(session, {}, sc::fsutil::Flush::no);
    if (!probe) return sc::unexpected(sc::CoreError::io(probe.error(), "couldn't write in " + root.string()));
    std::error_code ignored;
    // The probe is removed before its write error is looked at, so a file that could be created
    // but not written, as on a full disk, doesn't stay behind either.
    fs::remove(probe->path, ignored);
    if (probe->write_error) return sc::unexpected(sc::CoreError::io(probe->write_error, "couldn't write in " + root.string()));
    return {};
}

// The status file goes too, because `status` falls back on it when no agent answers and would go
// on showing the replaced device's state.
void clear_deployed_state(const fs::path& root, std::ostream& err) {
    // The copies kept beside the desired state go with it: a start that
    // finds no readable desired state would bring them back.
    remove_files_or_warn({sc::paths::desired_file(root), sc::state::desired_previous_file(root),
                          sc::state::desired_damaged_file(root), sc::paths::status_file(root)},
                         err);
}

void remove_files_or_warn(std::initializer_list<fs::path> files, std::ostream& err) {
    for (const fs::path& file : files) {
        std::error_code ec;
        fs::remove(file, ec);
        if (ec && !sc::fsutil::is_not_found(ec))
            err << "warning: could not remove " << file.string() << ": " << ec.message() << "\n";
    }
}

// The arguments are taken by value so that the coroutine's own frame holds them across its waits;
// references to a caller's temporaries could dangle after the first one.
asio::awaitable<sc::Result<void>> register_device(sc::state::Session session, fs::path root, Console console,
                                                  FinishSettings settings) {
    const std::string device_id = session.identity.device_id;

    // An unreadable stored session counts as none: there is nobody to retire.
    std::optional<sc::state::Identity> previous;
    // Must run before the save below. Enrolling id "a" over a stored "a" leaves `previous` empty,
    // so nothing is cleared or deregistered; otherwise the last step would remove the device that
    // was just enrolled.
    if (auto stored = sc::state::load_session(root); stored && *stored && (*stored)->identity.device_id != device_id)
        previous = (*stored)->identity;

    // The session holds the device's key: a root it is the first to go into
    // is created private, as the agent creates it.
    sc::Result<void> saved;
    if (auto ec = sc::paths::ensure_data_folders(root))
        saved = sc::unexpected(sc::fsutil::data_folder_failure(root, ec));
    else
        saved = sc::state::save_session(sc::paths::session_file(root), session);
    if (!saved) {
        // Nothing has touched the previous device yet, so leaving here keeps its deployed state
        // and its registration as they were.
        co_await retire_unsaved_device(session.identity, console, settings);
        co_return saved;
    }

    // The message carries no session itself, so the save has to come first for a reload to find
    // the new one.
    sc::daemon::ipc::Request reload = sc::daemon::ipc::request::Reload{};
    auto answered = co_await sc::daemon::agent_calls::ask_agent(std::move(reload), settings.agent);
    // Just an Ok reply counts as reloaded. No agent, no answer or another kind of reply all take
    // the path for an agent that isn't running.
    const bool reloaded = answered && std::holds_alternative<sc::daemon::ipc::reply::Ok>(*answered);
    if (reloaded) {
        console.out << "onboarded as device " << device_id << " (running agent reloaded)\n" << std::flush;
    } else {
        if (previous) clear_deployed_state(root, console.err);
        auto offline = co_await mark_offline(session.identity);
        if (!offline)
            console.err << "note: could not mark the device offline on Control: " << offline.error().to_string()
                        << "\n";
        console.out << "onboarded as device " << device_id << "\n" << std::flush;
        // A developer build starts from its source tree, where no service installs.
        if (console::developer_build())
            console.out << "start the agent with: " << console::program_invocation("run") << "\n" << std::flush;
        else
            console.out << "start the agent with: tarnwick run   (or: tarnwick service install)\n" << std::flush;
    }

    // The previous device is retired last, when the new session is already stored, so a failure
    // here costs a warning and not the enrolment. The client needs the copied identity, since the
    // stored session now belongs to the new device.
    if (previous) {
        const sc::control::ControlClient old_client = sc::control::control_client_new(*previous);
        auto removed = co_await sc::control::deregister(old_client, settings.deregister);
        if (removed) {
            console.out << "replaced the previous device " << previous->device_id
                        << ": its deployments were cleared and it was deregistered\n"
                        << std::flush;
        } else {
            console.err << "warning: could not deregister the previous device " << previous->device_id << " ("
                        << removed.error().to_string() << "); remove it in Control\n";
        }
    }
    co_return sc::Result<void>{};
}

}  // namespace tarnwick::registration
