/*
 * Stands in for the desktop's windowing toolkit and wires a real App to it, so commands run
 * without a display. A page call goes through handle_page_call and comes back in a callback, while
 * work posted for the main thread stays queued until the test calls run_jobs. The toolkit's state
 * sits behind one mutex, since runtime threads may change it while the test reads it. Window
 * handlers and jobs run with that mutex released, because they may call the toolkit again.
 */
#include "tests/support/desktop_ui.hpp"

#include <condition_variable>
#include <stdexcept>

#include "app/ui/commands/bridge.hpp"
#include "app/ui/prompt/model.hpp"
#include "core/state/desired.hpp"
#include "tests/support/status_models.hpp"
#include "tests/support/patience.hpp"

namespace strell_test_support {

namespace ui = tarnwick::ui;

// Queues the job without running it, whichever thread posts it, and accepts it unconditionally.
bool FakeToolkit::post(std::function<void()> job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    return true;
}

bool FakeToolkit::has_window(std::string_view label) {
    std::lock_guard lock(mu_);
    return windows_.find(label) != windows_.end();
}

std::vector<std::string> FakeToolkit::window_labels() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [label, w] : windows_) out.push_back(label);
    return out;
}

// The new window starts hidden, with its size and position taken from the spec. A label already in
// the table has its record replaced, and the old record's destroyed handler isn't run.
std::optional<std::string> FakeToolkit::create_window(const ui::WindowSpec& spec, ui::WindowHandlers handlers) {
    std::lock_guard lock(mu_);
    windows_[spec.label] = Window{spec, std::move(handlers), false, {}, spec.width, spec.height, spec.position};
    log_.push_back("create " + spec.label);
    return std::nullopt;
}

// Logged even when no window has the label, as in hide, focus and unminimize: for these the log
// tells what was asked, not what changed. close, destroy, resize and move log only for a window
// that exists.
void FakeToolkit::show(std::string_view label) {
    std::lock_guard lock(mu_);
    if (auto it = windows_.find(label); it != windows_.end()) it->second.visible = true;
    log_.push_back("show " + std::string(label));
}

void FakeToolkit::hide(std::string_view label) {
    std::lock_guard lock(mu_);
    if (auto it = windows_.find(label); it != windows_.end()) it->second.visible = false;
    log_.push_back("hide " + std::string(label));
}

void FakeToolkit::focus(std::string_view label) {
    std::lock_guard lock(mu_);
    log_.push_back("focus " + std::string(label));
}

void FakeToolkit::unminimize(std::string_view label) {
    std::lock_guard lock(mu_);
    log_.push_back("unminimize " + std::string(label));
}

// Asks the window's close_requested handler first, and a true answer keeps the window. The log has
// "close" either way, so a test tells a refusal by has_window still being true.
void FakeToolkit::close(std::string_view label) {
    std::function<bool()> refuse;
    {
        std::lock_guard lock(mu_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return;
        log_.push_back("close " + std::string(label));
        // Copied rather than moved, since a window that refuses to close needs its handler again
        // next time.
        refuse = it->second.handlers.close_requested;
    }
    // Called without the lock: mu_ isn't recursive, so a handler that hides its window instead of
    // closing it would otherwise deadlock.
    if (refuse && refuse()) return;
    std::function<void()> destroyed;
    {
        std::lock_guard lock(mu_);
        // Looked up afresh, because the handler or another thread may have removed the window
        // while the lock was free, which makes the first iterator unusable.
        auto it = windows_.find(label);
        if (it == windows_.end()) return;
        // Moved out before the erase so that it outlives the record, and run below when the window
        // is already gone from the table.
        destroyed = std::move(it->second.handlers.destroyed);
        windows_.erase(it);
    }
    if (destroyed) destroyed();
}

void FakeToolkit::run_script(std::string_view label, const std::string& script) {
    std::lock_guard lock(mu_);
    if (auto it = windows_.find(label); it != windows_.end()) it->second.scripts.push_back(script);
}

// The label is ignored: one setting is kept for all windows, and the last call wins.
void FakeToolkit::set_window_theme(std::string_view, ui::theme::ThemeSetting setting) {
    std::lock_guard lock(mu_);
    frame_theme_ = setting;
}

std::optional<ui::WindowState> FakeToolkit::window_state(std::string_view label) {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    ui::WindowState s;
    s.visible = it->second.visible;
    s.width = it->second.width;
    s.height = it->second.height;
    s.title = it->second.spec.title;
    s.uri = ui::app_address(it->second.spec.page);
    return s;
}

// Unlike close, this doesn't ask close_requested, so the window can't refuse. The destroyed
// handler still runs, after the erase and outside the lock.
void FakeToolkit::destroy(std::string_view label) {
    std::function<void()> destroyed;
    {
        std::lock_guard lock(mu_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return;
        log_.push_back("destroy " + std::string(label));
        destroyed = std::move(it->second.handlers.destroyed);
        windows_.erase(it);
    }
    if (destroyed) destroyed();
}

void FakeToolkit::resize(std::string_view label, int width, int height) {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    it->second.width = width;
    it->second.height = height;
    log_.push_back("resize " + std::string(label));
}

void FakeToolkit::move(std::string_view label, int x, int y) {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    it->second.position = std::pair{x, y};
    log_.push_back("move " + std::string(label));
}

// None for an unknown label, and also for a window whose spec gave no position and that hasn't
// been moved since.
std::optional<std::pair<double, double>> FakeToolkit::window_position(std::string_view label) {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end() || !it->second.position) return std::nullopt;
    return std::pair<double, double>(it->second.position->first, it->second.position->second);
}

std::vector<ui::Monitor> FakeToolkit::monitors() {
    std::lock_guard lock(mu_);
    return monitors_;
}

std::optional<ui::TrayIconRect> FakeToolkit::tray_icon_rect() {
    std::lock_guard lock(mu_);
    return icon_;
}

bool FakeToolkit::composited() {
    std::lock_guard lock(mu_);
    return composited_;
}

void FakeToolkit::set_screen(std::vector<ui::Monitor> monitors, std::optional<ui::TrayIconRect> icon, bool composited) {
    std::lock_guard lock(mu_);
    monitors_ = std::move(monitors);
    icon_ = icon;
    composited_ = composited;
}

// Takes one job at a time, in posting order, until the queue is empty. With A and B queued and A
// posting C, they run as A, B, C and the result is 3. A job that posts itself again each time
// would keep this from returning.
std::size_t FakeToolkit::run_jobs() {
    std::size_t ran = 0;
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard lock(mu_);
            if (jobs_.empty()) return ran;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Run without the lock, so that the job can post further jobs and use the windows.
        job();
        ++ran;
    }
}

std::vector<std::string> FakeToolkit::log() const {
    std::lock_guard lock(mu_);
    return log_;
}

// A copy made under the lock, handlers and scripts included: later changes to the window don't
// show in it, so ask again after each step.
std::optional<FakeToolkit::Window> FakeToolkit::window(std::string_view label) const {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
}

std::optional<ui::theme::ThemeSetting> FakeToolkit::frame_theme() const {
    std::lock_guard lock(mu_);
    return frame_theme_;
}

TestUi::TestUi(std::optional<std::filesystem::path> root, bool setup_run, ui::ShellSettings settings) {
    if (!root) {
        scratch.emplace("strell-ui");
        root = scratch->path();
    }
    root_ = *root;
    // The two halves are the ends of the same channels: the test keeps the agent's, and the Ui
    // takes the desktop's.
    auto [agent_half, desktop_half] = ui::make_agent_channels(root_);
    agent_.emplace(std::move(agent_half));
    app = std::make_unique<ui::App>(toolkit, std::make_shared<ui::Ui>(root_, std::move(desktop_half), setup_run),
                                    rt.executor(), rt.blocking(), std::move(settings));
}

// Members go after this body in reverse order of declaration, so app is destroyed before the
// runtime and toolkit it was built on.
TestUi::~TestUi() {
    // The prompt's threads and the runtime's tasks end before the state they
    // point at; the next test starts without a prompt.
    ui::prompt::end_prompt_work();
    rt.stop();
}

ui::commands::CommandResult TestUi::call(const std::string& window, const std::string& name,
                                         const std::string& args_json) {
    return call_from(ui::app_address("app.html"), window, name, args_json);
}

std::future<ui::commands::CommandResult> TestUi::start_call(const std::string& window, const std::string& name,
                                                             const std::string& args_json) {
    // Shared with the callback, which may run after this function has returned. The future is
    // taken before the call is handed over, as the answer may come at once.
    auto promise = std::make_shared<std::promise<ui::commands::CommandResult>>();
    auto answer = promise->get_future();
    ui::BridgeCall call{window, ui::app_address("app.html"), name, args_json};
    ui::commands::handle_page_call(*app, std::move(call), [promise](bool ok, std::string body) {
        if (ok) promise->set_value(std::move(body));
        else promise->set_value(strell_core::unexpected(std::move(body)));
    });
    return answer;
}

// Blocks this thread and runs no posted jobs meanwhile. A command whose answer depends on such a
// job needs start_call, then run_jobs, then the future.
ui::commands::CommandResult TestUi::call_from(const std::string& page_uri, const std::string& window,
                                              const std::string& name, const std::string& args_json) {
    struct Slot {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<ui::commands::CommandResult> answer;
    };
    // Shared so that an answer arriving after the wait below has given up still has somewhere to
    // go.
    auto slot = std::make_shared<Slot>();
    ui::BridgeCall call{window, page_uri, name, args_json};
    ui::commands::handle_page_call(*app, std::move(call), [slot](bool ok, std::string body) {
        std::lock_guard lock(slot->mu);
        if (ok) slot->answer.emplace(std::move(body));
        else slot->answer.emplace(strell_core::unexpected(std::move(body)));
        slot->cv.notify_all();
    });
    std::unique_lock lock(slot->mu);
    // The predicate covers an answer given before the wait began, whose notification would
    // otherwise be missed.
    if (!slot->cv.wait_for(lock, strell_test_support::patience(std::chrono::seconds(30)), [&] { return slot->answer.has_value(); }))
        throw std::runtime_error("no answer to " + name);
    return std::move(*slot->answer);
}

// The desired state is on disk before the status goes out, so whatever reacts to the status can
// already read it. The snapshot builds on the current status instead of starting empty.
void serve_qwen(TestUi& t, strell_core::daemon::status::Phase phase) {
    if (!strell_core::state::save_desired_state(desired_serving_qwen(), t.root()))
        throw std::runtime_error("desired state not saved");
    auto s = t.ui().status();
    serve_qwen_in(s, phase);
    t.agent().status.send(std::move(s));
}

}  // namespace strell_test_support
