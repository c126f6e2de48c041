#include "app/status/status_command.hpp"

#include <sys/stat.h>

#include <chrono>
#include <exception>
#include <ostream>
#include <string>
#include <system_error>
#include <variant>

#include "app/status/diagnostics.hpp"
#include "app/status/report.hpp"
#include "core/base/text.hpp"
#include "core/control/offers.hpp"
#include "core/files/fsutil.hpp"
#include "core/json/write.hpp"
#include "core/runtime/bounded.hpp"
#include "core/settings/paths.hpp"
#include "core/platform/supervise.hpp"
#include "core/state/session.hpp"
#include "core/update/record.hpp"
#include "core/platform/app_identity.hpp"

namespace tarnwick::status {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace sc = strell_core;
namespace ipc = strell_core::daemon::ipc;
namespace calls = strell_core::daemon::agent_calls;

namespace {

constexpr std::string_view kAgeUnknown = "age unknown";

// The status the agent left behind, as it stood: none when the file is
// missing, unreadable or not a status record.
std::optional<st::StatusSnapshot> read_last_known(const fs::path& file) {
    auto text = sc::fsutil::read_whole_file(file);
    if (!text) return std::nullopt;
    auto snapshot = st::read_status_snapshot(*text);
    if (!snapshot) return std::nullopt;
    return std::move(*snapshot);
}

// How long ago the file was last written, or "age unknown" when that can't
// be told or lies in the future.
std::string age_of(const fs::path& file) {
    using namespace std::chrono;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::string(kAgeUnknown);
    const system_clock::time_point written(
        duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
    const auto now = system_clock::now();
    if (written > now) return std::string(kAgeUnknown);
    return format_age(static_cast<std::uint64_t>(duration_cast<seconds>(now - written).count()));
}

// How long the report waits for Control's API before it calls it unreachable.
constexpr std::chrono::seconds kControlApiWait{3};
// The first line of an error, at most this long: a proxy's error page is
// no line for a report.
constexpr std::size_t kControlApiErrorShown = 200;

// The text comes from Control's answer: shown, it moves no cursor.
std::string shown_error(std::string text) {
    text = text.substr(0, text.find('\n'));
    if (text.size() > kControlApiErrorShown) text = text.substr(0, kControlApiErrorShown) + "...";
    return sc::text::visible_text(text);
}

// Asks Control's API what `models available` asks, within a few seconds;
// none without an enrolled session.
asio::awaitable<std::optional<ControlApiCheck>> check_control_api(fs::path root, sc::runtime::BlockingPool& blocking) {
    auto load = [root] { return sc::state::load_session(root); };
    auto loaded = co_await sc::runtime::run_blocking(blocking, load);
    if (!loaded || !*loaded || !**loaded) co_return std::nullopt;
    auto client = std::make_shared<const sc::control::ControlClient>(sc::control::control_client_new((***loaded).identity));
    auto asking = sc::control::fetch_available_models(std::move(client));
    auto answer = co_await sc::runtime::finish_within("control API check", std::move(asking), kControlApiWait);
    if (!answer) co_return ControlApiCheck{false, "no answer within " + std::to_string(kControlApiWait.count()) + " s"};
    if (!*answer) co_return ControlApiCheck{false, shown_error(answer->error().to_string())};
    co_return ControlApiCheck{true, {}};
}

// True when `path` names the very file `fd` writes to (through a link, as
// /proc/self/fd/1 or /dev/stdout, or by its own name): writing it as a file
// of its own would overwrite what the command itself writes there.
bool names_the_same_file(const fs::path& path, int fd) {
    struct stat named {}, open {};
    if (fd < 0 || ::stat(path.c_str(), &named) != 0 || ::fstat(fd, &open) != 0) return false;
    return named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

}  // namespace

std::string not_answering_condition(std::uint32_t pid) {
    return "the agent (pid " + std::to_string(pid) + ") runs but doesn't answer; its supervisor starts it again, or `" +
           console::program_invocation("service stop") + "` ends it";
}

std::optional<std::string> unconfirmed_update_note(const fs::path& root) {
    const auto record = sc::update::read_update_record(root);
    // Only a trial whose start ended without an orderly stop has failed; and
    // a supervisor that still runs (waiting to start the agent again) rolls
    // a failing trial back by itself.
    if (!record || record->phase != sc::update::UpdatePhase::pending || record->attempts == 0) return std::nullopt;
    if (!sc::platform::find_supervisors(sc::paths::installed_exe_path(root), sc::paths::supervisor_pid_file(root)).empty())
        return std::nullopt;
    return "note: the update to " + record->to + " hasn't confirmed and no agent runs; `" +
           console::program_invocation("update --roll-back") + "` puts " + record->from + " back";
}

asio::awaitable<sc::Result<void>> run_status(fs::path root, StatusOptions options, console::Console console,
                                             sc::runtime::BlockingPool& blocking, calls::AgentCallSettings agent) {
    std::optional<st::StatusSnapshot> snapshot;
    bool running = false;
    // Any answer but a status (no agent, no answer in time, Ok, Err) sends
    // the command to the file, unannounced.
    ipc::Request status_request = ipc::request::Status{};
    const sc::platform::LocalSocketPath pipe = agent.pipe;
    auto answered = co_await calls::ask_agent(std::move(status_request), std::move(agent));
    if (answered) {
        if (auto* live = std::get_if<ipc::reply::Status>(&*answered)) {
            snapshot = std::move(live->snapshot);
            running = true;
        }
    }
    const fs::path file = sc::paths::status_file(root);
    // An agent that holds the pipe and gave no status runs but doesn't
    // answer: said as such, not as one that isn't running.
    std::optional<std::uint32_t> stuck;
    if (!running) {
        auto holder = [pipe] { return sc::platform::instance_holder(pipe); };
        auto held = co_await sc::runtime::run_blocking(blocking, holder);
        if (held && *held) stuck = **held;
    }
    if (!running && !stuck) {
        auto note = [root] { return unconfirmed_update_note(root); };
        auto noted = co_await sc::runtime::run_blocking(blocking, note);
        if (noted && *noted) console.err << **noted << "\n";
    }
    if (!snapshot) {
        auto read = [file] { return read_last_known(file); };
        auto stored = co_await sc::runtime::run_blocking(blocking, read);
        if (stored && *stored) {
            snapshot = std::move(**stored);
            // The link it shows was the agent's, and went with it.
            snapshot->transport_connected = false;
        }
    }

    if (stuck && !snapshot && !options.json) {
        console.out << sc::platform::kCommandName << " not answering: " << not_answering_condition(*stuck) << "\n";
        co_return sc::Result<void>{};
    }
    if (stuck && snapshot) {
        snapshot->health.conditions.insert(snapshot->health.conditions.begin(), not_answering_condition(*stuck));
        snapshot->health.verdict = st::Verdict::Errors;
    }
    if (!snapshot) {
        if (options.json) console.out << kNothingKnownJson << "\n";
        else console.out << sc::platform::kCommandName << " not running\n";
        co_return sc::Result<void>{};
    }

    // The running agent's link to Control says nothing of Control's API.
    std::optional<ControlApiCheck> api;
    if (running && snapshot->device) api = co_await check_control_api(root, blocking);
    const boost::json::value json = status_json(*snapshot, running, api);
    if (options.diagnostics) {
        // A path that is standard output itself is written as "-" is.
        const fs::path target =
            names_the_same_file(*options.diagnostics, console.out_fd) ? fs::path("-") : *options.diagnostics;
        // "-" is this command's own standard output, which nothing else
        // writes to meanwhile; a FIFO there waits for its reader.
        auto write = [root, target, out = &console.out, text = sc::json::to_text(json, true)] {
            return sc::fsutil::write_user_file(target, write_diagnostics_file(root, text), *out);
        };
        auto written = co_await blocking.run(std::move(write));
        if (!written) co_return written;
        // Standard output then carries the file itself, and nothing else.
        if (target != "-") console.out << "diagnostics written to " << target.string() << "\n";
        co_return sc::Result<void>{};
    }
    if (options.json) {
        console.out << sc::json::to_text(json, true) << "\n";
        co_return sc::Result<void>{};
    }

    std::optional<std::string> age;
    if (!running) {
        auto age_job = [file] { return age_of(file); };
        auto told = co_await sc::runtime::run_blocking(blocking, age_job);
        age = told ? std::move(*told) : std::string(kAgeUnknown);
    }
    print_status_report(*snapshot, age, root, console.out, Now::current(), api, stuck.has_value());
    co_return sc::Result<void>{};
}

}  // namespace tarnwick::status
