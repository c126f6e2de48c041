// `tools`: the coding tools as the apps page lists them, one row per tool,
// built on the blocking pool from the journal and the agent's latest status.
// Only records that can't be listed fail it.

#include "app/ui/commands/bodies.hpp"
#include "app/ui/commands/pool_job.hpp"
#include "core/daemon/status/tool_rows.hpp"
#include "core/json/write.hpp"

namespace tarnwick::ui::commands {

namespace sc = strell_core;
namespace st = sc::daemon::status;

namespace {

// An absent text is written as JSON null, so the page can tell it from a text that is present but
// empty.
void optional_text(sc::json::Writer& w, const std::optional<std::string>& text) {
    if (text) w.string(*text);
    else w.null();
}

// Each key call is followed by exactly one value, so a field is added or dropped as a pair. No
// rows give an empty array, and a row with nothing pending still carries "pending" as [].
std::string rows_json(const std::vector<st::ToolRow>& rows) {
    sc::json::Writer w;
    w.begin_array();
    for (const st::ToolRow& row : rows) {
        w.begin_object();
        w.key("id");
        w.string(row.id);
        w.key("name");
        w.string(row.name);
        w.key("installed");
        w.boolean(row.installed);
        w.key("state");
        w.string(row.state);
        w.key("model");
        optional_text(w, row.model);
        w.key("summary");
        w.string(row.summary);
        w.key("picks_model");
        w.boolean(row.picks_model);
        w.key("pending");
        w.begin_array();
        for (const std::string& text : row.pending) w.string(text);
        w.end_array();
        w.key("waiting_connect");
        w.boolean(row.waiting_connect);
        w.key("waiting_disconnect");
        w.boolean(row.waiting_disconnect);
        w.key("note");
        optional_text(w, row.note);
        w.key("invitations_off");
        w.boolean(row.invitations_off);
        w.end_object();
    }
    w.end_array();
    return w.take();
}

}  // namespace

boost::asio::awaitable<CommandResult> run(CommandContext ctx, calls::Tools) {
    App& app = *ctx.app;
    // The job owns what it reads: a copy of the root and the snapshot held here. The snapshot is
    // taken before the move to the pool, so a status published while the job waits or runs doesn't
    // change this answer.
    auto job = [root = app.ui().root, snapshot = app.ui().channels.status.snapshot()]() -> CommandResult {
        auto rows = st::connected_tool_rows(root, *snapshot);
        if (!rows) return sc::unexpected(std::move(rows.error()));
        return rows_json(*rows);
    };
    // The job is a named local because g++ 12 destroys a capturing lambda made inside a co_await
    // expression twice.
    auto ran = co_await run_pool_job(app.blocking(), job);
    if (!ran) co_return sc::unexpected(std::move(ran.error()));
    co_return std::move(*ran);
}

}  // namespace tarnwick::ui::commands
