// `status`: the agent's latest status as the pages draw it, copied from the
// status watch; before the agent's first publication, the initial snapshot.

#include "app/ui/commands/bodies.hpp"
#include "core/daemon/status/snapshot.hpp"

namespace tarnwick::ui::commands {

boost::asio::awaitable<CommandResult> run(CommandContext ctx, calls::Status) {
    const auto snapshot = ctx.app->ui().channels.status.snapshot();
    std::string out;
    strell_core::daemon::status::write_status_snapshot(*snapshot, out);
    co_return out;
}

}  // namespace tarnwick::ui::commands
