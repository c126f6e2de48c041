#include "app/ui/desktop.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "app/ui/context/app_context.hpp"
#include "app/ui/toolkit.hpp"
#include "app/ui/windows.hpp"
#include "core/daemon/agent.hpp"
#include "core/log/log.hpp"
#include "core/settings/paths.hpp"
#include "core/platform/app_identity.hpp"
#include "core/platform/supervise.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/spawn.hpp"
#include "core/state/session.hpp"

namespace tarnwick::ui {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace sc = strell_core;

using AgentRun = std::function<asio::awaitable<sc::Result<void>>(sc::runtime::BlockingPool&, AgentChannels)>;

AgentRun DesktopSettings::default_agent_run() {
    return [](sc::runtime::BlockingPool& pool, AgentChannels channels) {
        sc::daemon::AgentEnv env{std::move(channels.root), std::move(channels.status), std::move(channels.commands),
                                 /*headless=*/false, std::move(channels.show_window)};
        return sc::daemon::run_daemon(pool, std::move(env), std::move(channels.requests));
    };
}

namespace {

// What the agent task holds for its whole run.
struct AgentTask {
    AgentRun run;
    AgentChannels channels;
    sc::runtime::BlockingPool* pool;
    DesktopToolkit* toolkit;
    fs::path root;
    std::optional<SetupRun> setup_run;
    std::function<sc::Result<void>(const fs::path&, const SetupRun&)> finish_setup_run;
};

// Outside the coroutine: g++ 12 frees the log call's temporary text twice
// when the call stands in the coroutine's body after an await.
void log_task_error(std::string_view message, const sc::CoreError& error) {
    LOG_ERROR(kUiTarget, message, {"error", error.to_string()});
}

asio::awaitable<void> run_desktop_agent(AgentTask task) {
    // The watches count as closed once the agent has stopped: the shell's
    // waits on them end.
    const auto status = task.channels.status;
    const auto show_window = task.channels.show_window;
    auto ended = co_await task.run(*task.pool, std::move(task.channels));
    status.close();
    show_window.close();
    if (!ended) log_task_error("daemon failed", ended.error());
    if (!task.setup_run) exit_process(ended ? 0 : sc::platform::exit_code_of(ended.error()));

    if (!ended) {
        std::string text = std::string(sc::platform::kProductName) + " stopped during setup.\n\n" + ended.error().to_string();
        // Named before the await: g++ 12 destroys a capturing lambda that is
        // made inside the co_await expression twice.
        auto show = [toolkit = task.toolkit, text = std::move(text)] { toolkit->show_error_box(text); };
        co_await task.pool->run(std::move(show));
    }
    if (task.finish_setup_run) {
        // A finish that throws has failed; the process still ends with 0.
        auto finish_run = [&finish = task.finish_setup_run, &root = task.root, &run = *task.setup_run]() -> sc::Result<void> {
            try {
                return finish(root, run);
            } catch (...) {
                return sc::unexpected(sc::CoreError::other(sc::runtime::describe_exception(std::current_exception())));
            }
        };
        auto finished = co_await task.pool->run(std::move(finish_run));
        if (!finished) log_task_error("finishing the setup run failed", finished.error());
    }
    exit_process(0);
}

std::optional<std::string> start_desktop_shell(App& app, const DesktopSettings& settings, bool session_missing) {
    if (settings.create_tray)
        if (auto failed = settings.create_tray(app)) return failed;
    if (settings.start_app_start_watch) settings.start_app_start_watch(app);
    if (settings.start_status_pump) settings.start_status_pump(app, session_missing);
    sc::runtime::spawn(app.executor(), "show-window watch", watch_show_window(&app));

    std::error_code ec;
    const bool marker_removed = fs::remove(sc::paths::open_preferences_marker(app.ui().root), ec);
    if (session_missing) windows::open_setup_window(app);
    else if (marker_removed) windows::show_preferences_window(app);
    return std::nullopt;
}

[[noreturn]] void fatal(const char* text) {
    std::fprintf(stderr, "%s\n", text);
    std::fflush(stderr);
    std::abort();
}

}  // namespace

std::string run_desktop_shell(const fs::path& root, std::optional<SetupRun> setup_run, DesktopToolkit& toolkit,
                              DesktopSettings settings) {
    const bool installed = sc::paths::is_installed_copy(root);
    if (installed && settings.ensure_command_on_path) {
        try {
            std::thread([work = settings.ensure_command_on_path, root] { work(root); }).detach();
        } catch (const std::system_error&) {
            fatal("failed to spawn thread");
        }
    }
    if (settings.create_start_menu_shortcut) settings.create_start_menu_shortcut(root);

    // An unreadable session counts as present: no set-up window, start at
    // login left as it is.
    auto session = sc::state::load_session(root);
    const bool session_missing = session && !*session;
    if (session_missing && installed && settings.disable_start_at_login) {
        if (auto off = settings.disable_start_at_login(root); !off)
            LOG_DEBUG(kUiTarget, "start at login not turned off", {"error", off.error().to_string()});
    }

    auto [agent_channels, desktop_channels] = make_agent_channels(root);
    // The handle is made before the runtime and so outlives it: a failed
    // start-up stops the runtime's tasks before the state they point at goes.
    std::unique_ptr<App> app;
    std::optional<sc::runtime::Runtime> rt;
    try {
        rt.emplace();
    } catch (const std::system_error& e) {
        return e.what();
    }

    auto ui = std::make_shared<Ui>(root, std::move(desktop_channels), setup_run.has_value());
    app = std::make_unique<App>(toolkit, std::move(ui), rt->executor(), rt->blocking(), settings.shell);
    app->hooks() = settings.hooks;

    // The window system first: a start without a display ends here, before
    // the agent has begun a run it would not finish.
    const context::ApplicationContext context = context::app_context();
    if (auto failed = toolkit.start(context, settings.call_handler ? settings.call_handler(*app) : CallHandler{}))
        return *failed;

    AgentTask task{settings.run_agent, std::move(agent_channels), &rt->blocking(), &toolkit, root, setup_run,
                   settings.finish_setup_run};
    sc::runtime::spawn(rt->executor(), "desktop agent", run_desktop_agent(std::move(task)),
                       [](std::exception_ptr e) {
                           LOG_ERROR(kUiTarget, "daemon failed", {"error", sc::runtime::describe_exception(e)});
                           exit_process(1);
                       });
    if (auto failed = start_desktop_shell(*app, settings, session_missing)) return *failed;
    toolkit.run();
    std::abort();  // the window loop never returns
}

void open_main_window(App& app) {
    if (app.ui().status().phase == sc::daemon::status::Phase::NeedsSetup) windows::open_setup_window(app);
    else windows::open_preferences_window(app);
}

asio::awaitable<void> watch_show_window(App* app) {
    const auto counter = app->ui().channels.show_window;
    // Seen from the start: a raise before this task ran still counts.
    std::uint64_t seen = 0;
    for (;;) {
        auto raised = co_await counter.next(seen);
        if (!raised) co_return;
        seen = raised->version;
        run_on_main(*app, open_main_window);
    }
}

}  // namespace tarnwick::ui
