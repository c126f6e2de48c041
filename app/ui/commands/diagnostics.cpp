// `save_diagnostics`: the support file the status subcommand writes, saved
// in the logs' own diagnostics folder (the newest few kept), shown selected
// in the file manager, its path answered.

#include "app/status/diagnostics.hpp"
#include "app/ui/commands/bodies.hpp"
#include "app/ui/commands/pool_job.hpp"
#include "app/ui/open.hpp"
#include "core/daemon/status/snapshot.hpp"
#include "core/json/write.hpp"

namespace tarnwick::ui::commands {

namespace sc = strell_core;

boost::asio::awaitable<CommandResult> run(CommandContext ctx, calls::SaveDiagnostics) {
    App& app = *ctx.app;
    std::string status_json;
    sc::daemon::status::write_status_snapshot_pretty(*app.ui().channels.status.snapshot(), status_json);
    auto job = [root = app.ui().root, status_json = std::move(status_json)] {
        return tarnwick::status::save_diagnostics_file(root, status_json);
    };
    auto ran = co_await run_pool_job(app.blocking(), job);
    if (!ran) co_return sc::unexpected(std::move(ran.error()));
    if (!*ran) co_return sc::unexpected(std::move(ran->error()));
    ui::open::show_file_in_explorer(**ran);
    sc::json::Writer w;
    w.string((*ran)->string());
    co_return w.take();
}

}  // namespace tarnwick::ui::commands
