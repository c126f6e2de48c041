/*
 * Carries out the connect, disconnect and listing commands as coroutines that hand the slow file
 * work to a blocking pool and do the agent calls themselves. A connect checks its options, asks
 * the agent for a status snapshot, joins that with the desired state on disk into a description of
 * what serves, and then either previews or makes the change. The listing settles interrupted
 * changes, asks the same question, and builds its text in a second job. All of them meet in the
 * connect state folder under the data root. Connect and disconnect keep their result aside, notify
 * the agent, and only then return it.
 */
#include "app/connect/connect_commands.hpp"

#include <algorithm>
#include <ostream>
#include <system_error>
#include <variant>
#include <vector>

#include "app/connect/disconnect_all.hpp"
#include "app/connect/kept_files.hpp"
#include "app/models/lookup.hpp"
#include "core/connect/app_change.hpp"
#include "core/connect/change.hpp"
#include "core/connect/connection_rows.hpp"
#include "core/connect/listing.hpp"
#include "core/connect/paused.hpp"
#include "core/connect/pending.hpp"
#include "core/files/fsutil.hpp"
#include "core/daemon/status/offered_tools_models.hpp"
#include "core/daemon/status/tool_rows.hpp"
#include "core/settings/facts.hpp"
#include "core/settings/paths.hpp"
#include "core/platform/known_folders.hpp"
#include "core/state/desired.hpp"

namespace tarnwick::connect {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace sc = strell_core;
namespace cn = strell_core::connect;
namespace ipc = strell_core::daemon::ipc;
namespace status = strell_core::daemon::status;
namespace calls = strell_core::daemon::agent_calls;
using sc::Result;

namespace {

// The width doesn't count the blank that follows: a five-letter id gets 11 blanks of padding and
// then that one, so the text after it starts 17 characters in.
constexpr std::size_t kIdColumn = 16;

// The id left-aligned in its column, then one blank.
std::string id_column(std::string_view id) {
    std::string out(id);
    // The size check comes first because the subtraction is unsigned and would wrap round for an
    // id over 16 characters. Such an id is kept whole and just pushes its text to the right.
    if (out.size() < kIdColumn) out.append(kIdColumn - out.size(), ' ');
    out += ' ';
    return out;
}

// The folder made absolute on its text alone: nothing on it need exist, and
// "." stands for the current folder itself.
Result<fs::path> absolute_project(const fs::path& typed) {
    std::error_code ec;
    // The error_code overload hands a failure back as a value, so it leaves as a Result and not as
    // an exception through the coroutine.
    fs::path out = fs::absolute(typed, ec);
    if (ec) return sc::unexpected(sc::CoreError::io(ec));
    out = out.lexically_normal();
    // Normalizing leaves a trailing separator in place: "." typed in /work/app becomes
    // "/work/app/", which has no filename, and its parent is "/work/app". A bare root has no
    // relative part and stays as it is.
    if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
    return out;
}

// What the agent's status says serves, for the tools and for the rows.
struct ServingKnown {
    cn::ServingNow serving;
    cn::DisplayNames names;
};

// Reads the desired state from disk, so both callers run it inside a blocking job. The models and
// the display names come from the same snapshot and the same desired state, which keeps them in
// step with each other. An unreadable desired state is an error here.
Result<ServingKnown> serving_from_status(const fs::path& root, const status::StatusSnapshot& snapshot) {
    auto desired = sc::state::read_desired_state(root);
    if (!desired) return sc::unexpected(std::move(desired).error());
    ServingKnown known;
    known.serving.base_url = "http://127.0.0.1:" + std::to_string(snapshot.serve_port);
    // Without a gateway port in the snapshot this address stays unset, so code that uses it has to
    // allow for that.
    if (snapshot.claude_gateway_port)
        known.serving.claude_base_url = "http://127.0.0.1:" + std::to_string(*snapshot.claude_gateway_port);
    known.serving.models = cn::serving_models_from_offered(status::offered_models_for_tool(snapshot, *desired));
    known.names = status::connect_model_choices(snapshot, *desired);
    return known;
}

// What the command line has someone do about a connection whose file is
// gone: its own commands, for the tool and project.
std::string rewrite_with_commands(const cn::ToolIdentity& tool, const std::optional<fs::path>& project) {
    // One argument text serves both commands, so the rewrite and the undo name the same
    // connection: the tool's id alone, or the id followed by the project folder.
    std::string which(tool.id());
    if (project) which += " --project " + project->string();
    return "`" + console::program_invocation("connect " + which) + "` writes it again, `" +
           console::program_invocation("disconnect " + which) + "` puts back what was there before";
}

// The listing's lines, from the records, what recovery left and what serves
// (none: no agent).
Result<std::string> connection_listing_text(const fs::path& root, const std::vector<cn::ListedRecord>& records,
                                            const cn::RecoveryReport& recovered,
                                            const std::optional<ServingKnown>& known) {
    // Builds the text in a fixed order: waiting changes, kept files, paused apps, then connected
    // rows. It returns the text without printing it, as it runs in a pool job and the caller
    // writes to the console.
    const fs::path dir = sc::paths::connect_state_dir(root);
    const cn::ServingNow serving = known ? known->serving : cn::ServingNow{};
    // An unset value means that nobody could say what serves, while a set but empty span means
    // that nothing does. The span only views the vector inside known, which has to outlive the
    // call that describes the rows.
    std::optional<std::span<const cn::ServingModel>> models;
    if (known) models = std::span<const cn::ServingModel>(known->serving.models);
    const cn::DisplayNames names = known ? known->names : cn::DisplayNames{};

    std::vector<cn::ToolRow> rows;
    for (cn::ToolRow& row : cn::describe_tool_connections(root, records, models, names, rewrite_with_commands))
        if (row.row_state != cn::RowState::NotConnected) rows.push_back(std::move(row));

    std::string out;
    const std::vector<sc::state::Pending> waiting = cn::load_pending_changes(dir);
    for (const sc::state::Pending& change : waiting) {
        const cn::ToolIntegration* tool = cn::integration_for_tool(change.tool);
        // A waiting change gets a line only if its id has both an integration, which words the
        // line, and a tool info entry.
        if (!tool || !cn::find_tool_info(change.tool)) continue;
        out += id_column(change.tool) + tool->waiting_change_text(change, serving, dir) + "\n";
    }
    const std::vector<KeptForApp> kept = kept_by_app(dir, recovered);
    for (const KeptForApp& k : kept) out += id_column(k.app) + kept_line(k) + "\n";
    bool any_paused = false;
    for (const cn::ToolIntegration* tool : cn::all_integrations()) {
        const bool has_row = std::any_of(rows.begin(), rows.end(), [&](const cn::ToolRow& r) { return r.tool == tool; });
        // An app that has a row of its own is described by that row, so the pause isn't reported
        // as well.
        if (has_row || !cn::is_tool_paused(dir, tool->id())) continue;
        any_paused = true;
        // The agent takes apps off while nothing serves and as it stops; with
        // no agent to ask, the stop is the reason.
        out += id_column(tool->id()) +
               (known ? "waiting for a model to serve; " + std::string(tool->label()) + " uses its own models until then"
                      : "agent not running; " + std::string(tool->label()) +
                            " uses its own models until the agent starts") +
               "\n";
    }
    // Without an agent the row is still printed, since it comes from the records, but it is marked
    // so that nobody takes the app to be served right now.
    for (const cn::ToolRow& row : rows)
        out += id_column(row.tool->id()) + row.text + (known ? "" : " (agent not running)") + "  " + row.location +
               "\n";
    // The hint appears only when all four sources are empty: an app that is merely paused, or that
    // has a kept file, is not "no apps".
    if (rows.empty() && waiting.empty() && kept.empty() && !any_paused) {
        std::string ids;
        for (const cn::ToolInfo* info : cn::kToolInfos) ids += (ids.empty() ? "" : ", ") + std::string(info->id);
        out += "No apps are connected. Connect one with `" + console::program_invocation("connect <app>") + "` (" +
               ids + ").\n";
    }
    return out;
}

// What a connect without --print brings back to print.
struct ConnectDone {
    // Carried back instead of printed in the job, so that connect_arm can put the note about a
    // missing app ahead of it.
    cn::ChangeReport report;
    // Stays empty when the desired state can't be read or sets no routing policy.
    std::optional<std::string> routing_note;
};

// The whole change as one blocking job. The order matters: the data folders must exist before
// records are written under them, and the routing note is looked up only once the change has
// succeeded, so a failed connect yields an error and no note.
Result<ConnectDone> connect_now(const fs::path& root, const cn::ToolConnection& tool, const cn::ServingNow& serving,
                                const cn::ConnectOptions& options) {
    // The records go under the data root: one this connect is the first to
    // use is made private, with its marker, as the agent makes it.
    if (auto ec = sc::paths::ensure_data_folders(root))
        return sc::unexpected(sc::fsutil::data_folder_failure(root, ec));
    auto report = cn::connect_from_cli(tool, sc::paths::connect_state_dir(root), serving, options);
    if (!report) return sc::unexpected(std::move(report).error());
    ConnectDone done{std::move(*report), std::nullopt};
    // A desired state that can't be read only leaves the note out.
    if (auto desired = sc::state::read_desired_state(root); desired && desired->routing_policy)
        done.routing_note = cn::routing_note_for_tool(tool, *desired->routing_policy);
    return done;
}

// Notes go to stderr and the file's text alone to stdout, so redirecting stdout gives just that
// text. Flushing stderr first puts the notes ahead of the text when both go to one terminal.
void print_preview(const cn::ConnectPreview& preview, console::Console console) {
    std::string files;
    for (const fs::path& f : preview.files) files += (files.empty() ? "" : ", ") + sc::platform::display_path(f);
    console.err << "note: connecting changes " << files << "\n";
    for (const std::string& note : preview.notes) console.err << "note: " << note << "\n";
    console.err << std::flush;
    // A redirect gets the file's text; a prompt never sticks to its last line.
    console.out << preview.text;
    // Text that already ends in a newline gets no second one; empty text still yields a single
    // newline.
    if (!preview.text.ends_with('\n')) console.out << '\n';
    console.out << std::flush;
}

// Everything that can be refused from the command line alone (the id, the options, the project
// folder) is checked before the agent is asked, so a mistyped command fails without a call. The
// pool is held by reference and must outlive the coroutine.
asio::awaitable<Result<void>> connect_arm(ConnectRequest request, fs::path root, console::Console console,
                                          sc::runtime::BlockingPool& blocking, AgentCallSettings agent) {
    const cn::ToolIntegration* tool = cn::integration_for_tool(request.tool);
    if (!tool || !cn::find_tool_info(request.tool))
        co_return sc::unexpected(sc::CoreError::other("unknown app " + request.tool));
    // Each entry records whether the option was typed, whatever its value; --print is a plain
    // flag, so its value is its presence.
    const GivenOption given[] = {{"--model", request.model.has_value()},
                                 {"--context", request.context.has_value()},
                                 {"--project", request.project.has_value()},
                                 {"--print", request.print}};
    if (auto refused = reject_unsupported_options(tool->info(), given); !refused) co_return refused;

    // The middle value is the project. It starts unset and is filled in below with the absolute
    // form, so the library isn't handed the relative path as typed.
    cn::ConnectOptions options{request.model, std::nullopt, request.context};
    if (request.project) {
        auto project = absolute_project(*request.project);
        if (!project) co_return sc::unexpected(std::move(project).error());
        options.project = std::move(*project);
    }

    cn::ServingNow serving;
    auto snapshot = co_await models::agent_status_or_hint(agent);
    if (!snapshot) {
        // Only a preview that names its model can do without the agent. With --print alone there
        // would be no model to show, and a real connect needs to know what serves, so both end
        // with the error from the status call.
        if (!(request.print && request.model)) co_return sc::unexpected(std::move(snapshot).error());
        // Offline, the one model asked for stands for what will serve.
        cn::ServingModel only;
        only.name = *request.model;
        only.context_window = request.context;
        serving.models.push_back(std::move(only));
        // No snapshot means no port to read from it, so the port comes from the environment
        // setting or its default. The gateway address is left unset on this path.
        serving.base_url = "http://127.0.0.1:" +
                           std::to_string(sc::facts::port_from_env(sc::facts::kServePortVar, sc::facts::kDefaultServePort));
    } else {
        // The snapshot is moved into the job, which then owns everything it reads; the coroutine
        // must not use its own copy after this.
        auto read = [root, s = std::move(*snapshot)] { return serving_from_status(root, s); };
        auto known = co_await blocking.run(std::move(read));
        if (!known) co_return sc::unexpected(std::move(known).error());
        serving = std::move(known->serving);
    }

    // Returns before connect_now is reached, so a preview neither makes the data folders nor goes
    // through the connect call.
    if (request.print) {
        auto preview_job = [tool, serving, options] { return tool->preview_connect(serving, options); };
        auto preview = co_await blocking.run(std::move(preview_job));
        if (!preview) co_return sc::unexpected(std::move(preview).error());
        print_preview(*preview, console);
        co_return Result<void>{};
    }

    auto looked_up = [tool] { return tool->is_installed(); };
    // A missing app doesn't stop the connect at this point: the answer is held while the change is
    // tried, and whether the app is required is left to the connect call.
    const bool installed = co_await blocking.run(std::move(looked_up));
    auto change = [root, tool, serving, options] { return connect_now(root, *tool, serving, options); };
    auto done = co_await blocking.run(std::move(change));
    if (!done) co_return sc::unexpected(std::move(done).error());
    // Only a connect that went ahead gets the note: one that needs the app
    // has said so in its error.
    if (!installed)
        console.err << "note: " << tool->label() << " wasn't found on this computer; get it from https://"
                    << tool->info().download_hint << ".\n"
                    << std::flush;
    cn::print_change_outcome(done->report, console.out, console.err);
    if (done->routing_note) console.err << "note: " << *done->routing_note << "\n" << std::flush;
    // Gives the project as it was typed, not in its absolute form: "--project ./app" comes back as
    // "--project ./app". That is why request.project is only read above and never moved from.
    std::string undo = "disconnect " + request.tool;
    if (request.project) undo += " --project " + request.project->string();
    console.out << "Undo with `" << console::program_invocation(undo) << "`.\n" << std::flush;
    co_return Result<void>{};
}

// Undoes one tool's connection from the records under the root. Unlike a connect it asks the agent
// nothing first, so it works the same whether or not one is running.
asio::awaitable<Result<void>> disconnect_app_cli(std::string tool_id, std::optional<fs::path> project, fs::path root,
                                                 console::Console console, sc::runtime::BlockingPool& blocking) {
    const cn::ToolIntegration* tool = cn::integration_for_tool(tool_id);
    if (!tool || !cn::find_tool_info(tool_id)) co_return sc::unexpected(sc::CoreError::other("unknown app " + tool_id));
    const GivenOption given[] = {{"--project", project.has_value()}};
    if (auto refused = reject_unsupported_options(tool->info(), given); !refused) co_return refused;
    std::optional<fs::path> folder;
    if (project) {
        auto absolute = absolute_project(*project);
        if (!absolute) co_return sc::unexpected(std::move(absolute).error());
        folder = std::move(*absolute);
    }
    // This job writes its messages straight to the console streams from the pool. The coroutine is
    // suspended meanwhile and writes nothing itself, so the two don't mix their output.
    auto change = [root, tool, folder, console] {
        return cn::disconnect_from_cli(*tool, sc::paths::connect_state_dir(root), folder, console.out, console.err);
    };
    auto undone = co_await blocking.run(std::move(change));
    // Flushed before the result is looked at, so warnings written by a disconnect that failed
    // still come out.
    console.out << std::flush;
    console.err << std::flush;
    co_return undone;
}

}  // namespace

// Gathers every refused option before failing, so one run names them all. With --model and
// --context given to a tool "x" that takes neither, the error reads "x takes no --model,
// --context".
Result<void> reject_unsupported_options(const cn::ToolInfo& tool, std::span<const GivenOption> given) {
    std::string refused;
    for (const auto& [name, present] : given) {
        bool takes = true;
        if (name == "--model") takes = tool.takes_model;
        else if (name == "--context") takes = tool.takes_context;
        else if (name == "--project") takes = tool.takes_project;
        else if (name == "--print") takes = tool.takes_print;
        if (present && !takes) refused += (refused.empty() ? "" : ", ") + std::string(name);
    }
    if (refused.empty()) return {};
    return sc::unexpected(sc::CoreError::other(std::string(tool.id) + " takes no " + refused));
}

// Works in three steps because asking the agent has to be awaited and can't happen inside a
// blocking job: settle and read the records, ask for the status, then build the text in a second
// job.
asio::awaitable<Result<void>> print_connection_listing(fs::path root, console::Console console,
                                                       sc::runtime::BlockingPool& blocking, AgentCallSettings agent) {
    // A change cut short is settled first: the listing tells what the apps
    // point at now.
    struct Settled {
        Result<std::vector<cn::ListedRecord>> records = std::vector<cn::ListedRecord>{};
        // Filled through a pointer by the same call that returns the records. It has to travel
        // with them because the kept files are worked out from it later.
        cn::RecoveryReport recovered;
    };
    auto list = [dir = sc::paths::connect_state_dir(root)] {
        Settled settled;
        settled.records = cn::list_settled_connect_records(dir, &settled.recovered);
        return settled;
    };
    Settled settled = co_await blocking.run(std::move(list));
    // Checked before the agent is asked, and before the records are moved out of the result
    // further down.
    if (!settled.records) co_return sc::unexpected(std::move(settled.records).error());
    // No answer of any kind only means that nothing is known of the models.
    auto snapshot = co_await models::agent_status_or_hint(agent);
    auto lines = [root, records = std::move(*settled.records), recovered = std::move(settled.recovered),
                  snapshot = std::move(snapshot)]() -> Result<std::string> {
        std::optional<ServingKnown> known;
        if (snapshot) {
            auto read = serving_from_status(root, *snapshot);
            // With an agent that answers, an unreadable desired state fails the whole listing;
            // only a missing answer leaves the models unknown.
            if (!read) return sc::unexpected(std::move(read).error());
            known = std::move(*read);
        }
        return connection_listing_text(root, records, recovered, known);
    };
    auto text = co_await blocking.run(std::move(lines));
    if (!text) co_return sc::unexpected(std::move(text).error());
    console.out << *text << std::flush;
    co_return Result<void>{};
}

// The notice follows a failed connect and a preview too, since the result is returned without
// being inspected. The root is copied into the first call because the notice still needs it.
asio::awaitable<Result<void>> run_connect(ConnectRequest request, fs::path root, console::Console console,
                                          sc::runtime::BlockingPool& blocking, AgentCallSettings agent) {
    auto result = co_await connect_arm(std::move(request), root, console, blocking, agent);
    co_await notify_agent_connect_changed(std::move(root), agent);
    co_return result;
}

// The presence of a tool chooses the path: with one, a single connection is undone; without one,
// all are, and the project plays no part.
asio::awaitable<Result<void>> run_disconnect(std::optional<std::string> tool, std::optional<fs::path> project,
                                             fs::path root, console::Console console,
                                             sc::runtime::BlockingPool& blocking, AgentCallSettings agent) {
    Result<void> result;
    if (tool) result = co_await disconnect_app_cli(std::move(*tool), std::move(project), root, console, blocking);
    else result = co_await disconnect_all(root, /*for_uninstall=*/false, console, blocking);
    co_await notify_agent_connect_changed(std::move(root), agent);
    co_return result;
}

// Sends two requests in order: first that connections changed, then the queued records if there
// are any. It returns nothing, so a failed notice can't alter the command's own result.
asio::awaitable<void> notify_agent_connect_changed(fs::path root, AgentCallSettings agent) {
    // An agent that let this command's call run out of time is not waited
    // for again: the change stands, and the agent reads the apps' files
    // when it next looks.
    if (calls::agent_went_silent(agent)) co_return;
    // Requests are built as named values: g++ 12 can destroy a temporary
    // converted in a co_await's arguments twice.
    ipc::Request notice = ipc::request::ConnectChanged{};
    (void)co_await calls::ask_agent(std::move(notice), agent);
    // Checked again because the first request may be the one that timed out. Stopping here also
    // comes before the queue is taken, so records aren't taken out just to go to an agent that
    // doesn't answer.
    if (calls::agent_went_silent(agent)) co_return;
    std::vector<cn::AppChange> changes = cn::take_app_changes(sc::paths::connect_state_dir(root));
    // An empty queue sends no second request.
    if (changes.empty()) co_return;
    ipc::Request records = ipc::request::AppChanges{std::move(changes)};
    (void)co_await calls::ask_agent(std::move(records), agent);
}

}  // namespace tarnwick::connect
