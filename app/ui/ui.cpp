#include "app/ui/ui.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>

#include "app/ui/toolkit.hpp"
#include "app/ui/tray.hpp"
#include "core/base/text.hpp"
#include "core/connect/integration.hpp"
#include "core/platform/app_identity.hpp"
#include "core/log/log.hpp"
#include "core/log/setup.hpp"
#include "core/platform/computer_name.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/spawn.hpp"

namespace tarnwick::ui {

namespace sc = strell_core;

std::pair<AgentChannels, DesktopChannels> make_agent_channels(const std::filesystem::path& root) {
    // Until the agent publishes, the pages see the headless default, as the
    // agent itself starts from it; the computer's name is known already.
    auto initial = sc::daemon::default_status_snapshot(true);
    initial.hostname = sc::platform::computer_name();
    sc::daemon::StatusWatch status(std::move(initial));
    auto [commands, requests] = sc::daemon::request_channel();
    sc::runtime::Watch<std::uint64_t> show_window(0);
    DesktopChannels desktop{status, commands, show_window};
    AgentChannels agent{root, std::move(status), std::move(commands), std::move(show_window), std::move(requests)};
    return {std::move(agent), std::move(desktop)};
}

namespace {

thread_local bool t_on_main_job = false;

// Restores the mark a job found, so a job run from inside another keeps it.
class MainJobMark {
public:
    MainJobMark() : saved_(t_on_main_job) { t_on_main_job = true; }
    ~MainJobMark() { t_on_main_job = saved_; }
    MainJobMark(const MainJobMark&) = delete;
    MainJobMark& operator=(const MainJobMark&) = delete;

private:
    bool saved_;
};

std::mutex g_exit_mu;
std::function<void()> g_pre_exit_hook;

}  // namespace

bool on_main_job() { return t_on_main_job; }

void run_on_main(App& app, MainJob job) {
    App* target = &app;
    (void)app.toolkit().post([target, job = std::move(job)] {
        MainJobMark mark;
        job(*target);
    });
}

namespace {
// Outside the coroutine: g++ 12 compiled this log call, awaited result and
// all, into a trap when it stood in the coroutine's body.
void note_agent_already_stopped() { LOG_DEBUG(kUiTarget, "quit: the daemon has already stopped"); }

boost::asio::awaitable<void> send_quit_request(sc::daemon::RequestSender commands) {
    sc::daemon::LocalRequest shutdown = sc::daemon::local::Shutdown{};
    const bool sent = co_await sc::daemon::send_local_request(std::move(commands), std::move(shutdown));
    if (!sent) note_agent_already_stopped();
}
}  // namespace

void post_shutdown(const boost::asio::any_io_executor& executor, sc::daemon::RequestSender commands) {
    sc::runtime::spawn(executor, "shutdown request", send_quit_request(std::move(commands)));
}

ChangesUnderWay::Hold::Hold(ChangesUnderWay& changes, const strell_core::connect::ToolIntegration* tool)
    : changes_(changes) {
    if (!tool) return;
    std::lock_guard lock(changes_.mu_);
    id_ = changes_.next_++;
    changes_.running_.emplace_back(*id_, std::string(tool->label()));
}

ChangesUnderWay::Hold::~Hold() {
    if (!id_) return;
    std::lock_guard lock(changes_.mu_);
    std::erase_if(changes_.running_, [&](const auto& r) { return r.first == *id_; });
}

std::vector<std::string> ChangesUnderWay::names() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [id, name] : running_)
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    return out;
}

namespace {

// Outside the coroutine, as the others here.
void tell_quit(Toolkit& toolkit, const QuitNotice& notice) { toolkit.notify(notice.title, notice.body); }

boost::asio::awaitable<void> quit_with_notice(App* app, QuitNotice notice) {
    // On the blocking pool: the notification goes out over the session bus,
    // and must have before the agent's end ends the process.
    auto tell = [toolkit = &app->toolkit(), notice = std::move(notice)] { tell_quit(*toolkit, notice); };
    try {
        co_await app->blocking().run(std::move(tell));
    } catch (...) {
        // Unsaid, the quit still goes ahead.
    }
    co_await send_quit_request(app->ui().channels.commands);
}

}  // namespace

std::optional<QuitNotice> quit_notice(const sc::daemon::status::StatusSnapshot& snapshot,
                                      const std::vector<std::string>& changes_under_way) {
    std::vector<std::string> downloads;
    for (const auto& m : snapshot.models)
        if (m.progress) downloads.emplace_back(tray::model_label(m));
    if (changes_under_way.empty() && downloads.empty()) return std::nullopt;
    std::string body;
    if (changes_under_way.size() == 1)
        body = fmt::format("Finishing the change to {}'s settings first.", changes_under_way.front());
    else if (changes_under_way.size() > 1)
        body = fmt::format("Finishing the changes to the settings of {} first.", strell_core::text::joined_words(changes_under_way));
    if (!downloads.empty()) {
        if (!body.empty()) body += " ";
        body += downloads.size() == 1
                    ? fmt::format("The download of {} stops, and starts again from the beginning the next time "
                                  "Strell runs.",
                                  downloads.front())
                    : fmt::format("The downloads of {} stop, and start again from the beginning the next time "
                                  "Strell runs.",
                                  strell_core::text::joined_words(downloads));
    }
    return QuitNotice{fmt::format("{} is quitting", sc::platform::kProductName), std::move(body)};
}

void request_quit(App& app) {
    auto notice = quit_notice(app.ui().status(), app.ui().changes.names());
    if (!notice) return post_shutdown(app.executor(), app.ui().channels.commands);
    sc::runtime::spawn(app.executor(), "shutdown request", quit_with_notice(&app, std::move(*notice)));
}

void set_pre_exit_hook(std::function<void()> hook) {
    std::lock_guard lock(g_exit_mu);
    g_pre_exit_hook = std::move(hook);
}

void exit_process(int code) {
    std::function<void()> hook;
    {
        std::lock_guard lock(g_exit_mu);
        hook = g_pre_exit_hook;
    }
    if (hook) hook();
    std::fflush(stdout);
    std::fflush(stderr);
    strell_core::log::flush_logs();
    // The window loop owns the main thread and the runtime's threads run
    // tasks: running static destructors under them would race, so the
    // process ends here, its log lines written out just before.
    ::_exit(code);
}

}  // namespace tarnwick::ui
