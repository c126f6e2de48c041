#include "tests/support/desktop_ui.hpp"

#include <condition_variable>
#include <stdexcept>

#include "app/ui/commands/bridge.hpp"

namespace strell_test_support {

namespace ui = tarnwick::ui;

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

std::optional<std::string> FakeToolkit::create_window(const ui::WindowSpec& spec, ui::WindowHandlers handlers) {
    std::lock_guard lock(mu_);
    windows_[spec.label] = Window{spec, std::move(handlers), false, {}};
    log_.push_back("create " + spec.label);
    return std::nullopt;
}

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

void FakeToolkit::close(std::string_view label) {
    std::function<bool()> refuse;
    {
        std::lock_guard lock(mu_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return;
        log_.push_back("close " + std::string(label));
        refuse = it->second.handlers.close_requested;
    }
    if (refuse && refuse()) return;
    std::function<void()> destroyed;
    {
        std::lock_guard lock(mu_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return;
        destroyed = std::move(it->second.handlers.destroyed);
        windows_.erase(it);
    }
    if (destroyed) destroyed();
}

void FakeToolkit::run_script(std::string_view label, const std::string& script) {
    std::lock_guard lock(mu_);
    if (auto it = windows_.find(label); it != windows_.end()) it->second.scripts.push_back(script);
}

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
    s.title = it->second.spec.title;
    s.uri = ui::app_address(it->second.spec.page);
    return s;
}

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
        job();
        ++ran;
    }
}

std::vector<std::string> FakeToolkit::log() const {
    std::lock_guard lock(mu_);
    return log_;
}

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

TestUi::TestUi(std::optional<std::filesystem::path> root, bool setup_run) {
    if (!root) {
        scratch.emplace("strell-ui");
        root = scratch->path();
    }
    root_ = *root;
    auto [agent_half, desktop_half] = ui::make_agent_channels(root_);
    agent_.emplace(std::move(agent_half));
    app = std::make_unique<ui::App>(toolkit, std::make_shared<ui::Ui>(root_, std::move(desktop_half), setup_run),
                                    rt.executor());
}

TestUi::~TestUi() {
    // The runtime's tasks end before the state they point at.
    rt.stop();
}

ui::commands::CommandResult TestUi::call(const std::string& window, const std::string& name,
                                         const std::string& args_json) {
    return call_from(ui::app_address("app.html"), window, name, args_json);
}

ui::commands::CommandResult TestUi::call_from(const std::string& page_uri, const std::string& window,
                                              const std::string& name, const std::string& args_json) {
    struct Slot {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<ui::commands::CommandResult> answer;
    };
    auto slot = std::make_shared<Slot>();
    ui::BridgeCall call{window, page_uri, name, args_json};
    ui::commands::handle_page_call(*app, std::move(call), [slot](bool ok, std::string body) {
        std::lock_guard lock(slot->mu);
        if (ok) slot->answer.emplace(std::move(body));
        else slot->answer.emplace(strell_core::unexpected(std::move(body)));
        slot->cv.notify_all();
    });
    std::unique_lock lock(slot->mu);
    if (!slot->cv.wait_for(lock, std::chrono::seconds(30), [&] { return slot->answer.has_value(); }))
        throw std::runtime_error("no answer to " + name);
    return std::move(*slot->answer);
}

}  // namespace strell_test_support
