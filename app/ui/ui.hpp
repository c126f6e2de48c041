#pragma once
// The desktop application's shared state and its application handle: the
// data root, the desktop's ends of the three channels to the agent that runs
// in the same process, the pending sign-in and the set-up-run flag (`Ui`);
// the window toolkit, the runtime the shell's tasks run on and the hooks that
// later parts of the shell plug in (`App`); the hand-off of window work to the
// main thread; and the process's one way out.
//
//   auto [agent, desktop] = make_agent_channels(root);
//   auto ui = std::make_shared<Ui>(root, std::move(desktop), /*setup_run=*/false);
//   App app(toolkit, ui, rt.executor(), rt.blocking());
//   run_on_main(app, [](App& a) { windows::open_preferences_window(a); });

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/pending_sign_in.hpp"
#include "core/daemon/api/requests.hpp"
#include "core/daemon/api/status_cell.hpp"
#include "core/engines/llm/sizing.hpp"
#include "core/runtime/watch.hpp"

namespace strell_core::runtime {
class BlockingPool;
}
namespace strell_core::connect {
class ToolIntegration;
}

namespace tarnwick::ui {

class Toolkit;
namespace tray {
struct NativeMenu;
}

inline constexpr std::string_view kUiTarget = "tarnwick::ui";

// A run of the desktop application from a downloaded copy on a device that has
// neither an installed copy nor a readable session: set-up installs it later.
struct SetupRun {
    std::filesystem::path program_path;  // the running (downloaded) program file
    bool root_was_new = false;           // the data root did not exist at start
};

// The agent's half of the channels: what the agent run is started with
// (as the desktop edition).
struct AgentChannels {
    std::filesystem::path root;
    strell_core::daemon::StatusWatch status;
    strell_core::daemon::RequestSender commands;  // the agent's own
    strell_core::runtime::Watch<std::uint64_t> show_window;
    strell_core::daemon::RequestReceiver requests;
};

// The desktop's half, kept in Ui for the whole run.
struct DesktopChannels {
    strell_core::daemon::StatusWatch status;
    strell_core::daemon::RequestSender commands;
    strell_core::runtime::Watch<std::uint64_t> show_window;
};

// The three channels, made once per desktop run before the agent starts: the
// status watch holding the headless default snapshot until the agent
// publishes, the agent's request channel with its eight places, and the
// show-window counter.
std::pair<AgentChannels, DesktopChannels> make_agent_channels(const std::filesystem::path& root);

// The changes to coding tools' settings the desktop has under way, by the
// tool's name, so that a Quit can say it finishes them first. Any thread.
class ChangesUnderWay {
public:
    // Marks a change to `tool` under way for the scope of the hold; none
    // for no tool (the command of an id that names none fails at once).
    class Hold {
    public:
        Hold(ChangesUnderWay& changes, const strell_core::connect::ToolIntegration* tool);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        ChangesUnderWay& changes_;
        std::optional<std::uint64_t> id_;
    };

    // The tools with a change under way, each once, the first begun first.
    std::vector<std::string> names() const;

private:
    mutable std::mutex mu_;
    std::vector<std::pair<std::uint64_t, std::string>> running_;
    std::uint64_t next_ = 0;
};

// The desktop's managed state. Readers copy the status under its short lock.
struct Ui {
    Ui(std::filesystem::path root_, DesktopChannels channels_, bool setup_run_)
        : root(std::move(root_)), channels(std::move(channels_)), setup_run(setup_run_) {}

    std::filesystem::path root;
    DesktopChannels channels;
    PendingSignInSlot pending_sign_in;
    bool setup_run = false;
    ChangesUnderWay changes;

    strell_core::daemon::status::StatusSnapshot status() const { return channels.status.get(); }
};

// The page commands' time limits and the program they start, which tests
// shrink or replace.
struct CommandSettings {
    // The device-code sign-in's requests and polling.
    strell_core::control::SignInSettings sign_in;
    // How often a waiting sign-in looks whether it is still the current one.
    std::chrono::milliseconds sign_in_check{1'000};
    // How long the sign-in's first step may take in all, its one repeat
    // included, before the page is told that Control didn't answer.
    std::chrono::milliseconds sign_in_start_limit{20'000};
    // How long a serving or settings change may take to show in the status.
    std::chrono::milliseconds change_confirm_limit{5'000};
    // How long a removal may take to be answered.
    std::chrono::milliseconds removal_confirm_limit{60'000};
    // The running program's file; the platform's answer when empty.
    std::function<std::optional<std::filesystem::path>()> running_program;
    // The computer's memory and GPUs that the context choices plan with;
    // read afresh on each call when empty.
    std::function<strell_core::engines::llm::MemoryFigures()> memory_figures;
};

// The connect prompt's watch and waits, and its bubble's.
struct PromptSettings {
    // How often the watch compares the coding tools' processes.
    std::chrono::milliseconds watch_period{3'000};
    // How often a saved connection looks whether its tool used the gateway.
    std::chrono::milliseconds first_use_period{2'000};
    // How often a connection waiting for its app's restart looks again, and
    // how long it waits at most before it settles anyway.
    std::chrono::milliseconds restart_check_period{3'000};
    std::chrono::milliseconds restart_wait_limit{1'800'000};
    // How often an open bubble is placed at the tray again, and when it shows
    // at the latest if its page never measured itself.
    std::chrono::milliseconds bubble_follow_period{250};
    std::chrono::milliseconds bubble_show_fallback{2'000};
};

struct ShellSettings {
    // A new window shows once its page has loaded, or after this at the latest.
    std::chrono::milliseconds show_fallback{2'000};
    // The longest the process's end waits for the main thread to take the
    // tray icon off the panel.
    std::chrono::milliseconds pre_exit_wait{2'000};
    CommandSettings commands;
    PromptSettings prompt;
};

class App;

// What later parts of the shell plug into it; each may be left empty.
struct ShellHooks {
    // Redraws the tray menu with the set-up window open or not.
    std::function<void(App&, bool setup_window_open)> refresh_tray;
    // The text of the tray's entry for the connect prompt's bubble while it
    // is open (the prompt's own, which sits above the tray); none: no entry.
    std::function<std::optional<std::string>(App&)> prompt_entry;
};

// The application handle: lives for the whole desktop run.
class App {
public:
    App(Toolkit& toolkit, std::shared_ptr<Ui> ui, boost::asio::any_io_executor executor,
        strell_core::runtime::BlockingPool& blocking, ShellSettings settings = {})
        : toolkit_(toolkit),
          ui_(std::move(ui)),
          executor_(std::move(executor)),
          blocking_(blocking),
          settings_(std::move(settings)) {}
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    Toolkit& toolkit() const { return toolkit_; }
    Ui& ui() const { return *ui_; }
    const std::shared_ptr<Ui>& shared_ui() const { return ui_; }
    const boost::asio::any_io_executor& executor() const { return executor_; }
    // Where the commands' file work runs, off the runtime's threads.
    strell_core::runtime::BlockingPool& blocking() const { return blocking_; }
    const ShellSettings& settings() const { return settings_; }
    ShellHooks& hooks() { return hooks_; }
    // The tray's menu record, made by the tray on first use (main thread).
    std::shared_ptr<tray::NativeMenu>& native_menu() { return native_menu_; }

private:
    Toolkit& toolkit_;
    std::shared_ptr<Ui> ui_;
    boost::asio::any_io_executor executor_;
    strell_core::runtime::BlockingPool& blocking_;
    ShellSettings settings_;
    ShellHooks hooks_;
    std::shared_ptr<tray::NativeMenu> native_menu_;
};

using MainJob = std::function<void(App&)>;

// Hands `job` to the main thread, which runs it in a later turn of its event
// loop with the main-thread mark set; never waits for it. A loop that is gone
// drops the job.
void run_on_main(App& app, MainJob job);

// True only while a job handed over by run_on_main runs.
bool on_main_job();

// A task that asks the agent to shut down and answers nobody; a stopped agent
// is no failure (logged at debug level).
void post_shutdown(const boost::asio::any_io_executor& executor, strell_core::daemon::RequestSender commands);

// What a Quit tells the person when it isn't simply over at once: that a
// change to a tool's settings is finished first, and that a download under
// way stops and starts again from the beginning the next time. None when
// there is nothing to say.
struct QuitNotice {
    std::string title;
    std::string body;
    friend bool operator==(const QuitNotice&, const QuitNotice&) = default;
};
std::optional<QuitNotice> quit_notice(const strell_core::daemon::status::StatusSnapshot& snapshot,
                                      const std::vector<std::string>& changes_under_way);

// Quits the application: the person is told what the quit finishes first or
// gives up (as a desktop notification), then the agent is asked to shut
// down, and its run's end ends the process. Never waits.
void request_quit(App& app);

// The function the process runs just before it ends (the tray's hiding);
// installed once the tray stands.
void set_pre_exit_hook(std::function<void()> hook);

// Runs the pre-exit hook when one is installed, then ends the process with
// `code` at once, from whichever thread: the window loop and the runtime's
// threads are not unwound.
[[noreturn]] void exit_process(int code);

}  // namespace tarnwick::ui
