#pragma once
// The desktop's state in-process, for the command tests: a Ui whose agent
// ends the test holds, on a runtime of its own, with a toolkit that keeps its
// windows in a table and runs the main-thread jobs when the test says so.
//
//   TestUi t;
//   auto answer = t.call("preferences", "status", "{}");
//   t.agent().status.send(snapshot);                // the agent publishes
//   auto request = t.agent().requests.try_recv();   // what the agent was sent

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/commands/dispatch.hpp"
#include "app/ui/toolkit.hpp"
#include "app/ui/ui.hpp"
#include "core/daemon/status/snapshot.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/scoped_env.hpp"

namespace strell_test_support {

// Windows as plain records; every request logged as "op label".
class FakeToolkit final : public tarnwick::ui::Toolkit {
public:
    struct Window {
        tarnwick::ui::WindowSpec spec;
        tarnwick::ui::WindowHandlers handlers;
        bool visible = false;
        std::vector<std::string> scripts;
        int width = 0, height = 0;
        std::optional<std::pair<int, int>> position;
    };

    bool post(std::function<void()> job) override;
    bool has_window(std::string_view label) override;
    std::vector<std::string> window_labels() override;
    std::optional<std::string> create_window(const tarnwick::ui::WindowSpec& spec,
                                             tarnwick::ui::WindowHandlers handlers) override;
    void show(std::string_view label) override;
    void hide(std::string_view label) override;
    void focus(std::string_view label) override;
    void unminimize(std::string_view label) override;
    void close(std::string_view label) override;
    void run_script(std::string_view label, const std::string& script) override;
    void set_window_theme(std::string_view label, tarnwick::ui::theme::ThemeSetting setting) override;
    std::optional<tarnwick::ui::WindowState> window_state(std::string_view label) override;
    void destroy(std::string_view label) override;
    void resize(std::string_view label, int width, int height) override;
    void move(std::string_view label, int x, int y) override;
    std::optional<std::pair<double, double>> window_position(std::string_view label) override;
    std::vector<tarnwick::ui::Monitor> monitors() override;
    std::optional<tarnwick::ui::TrayIconRect> tray_icon_rect() override;
    bool composited() override;
    // What monitors(), tray_icon_rect() and composited() report from now on.
    void set_screen(std::vector<tarnwick::ui::Monitor> monitors, std::optional<tarnwick::ui::TrayIconRect> icon,
                    bool composited = true);
    tarnwick::ui::tray::TrayToolkit* tray() override { return tray_; }
    // The tray the shell finds; none by default.
    void set_tray(tarnwick::ui::tray::TrayToolkit* tray) { tray_ = tray; }
    // Notifications as {title, body}, in the order given.
    void notify(const std::string& title, const std::string& body) override {
        std::lock_guard lock(mu_);
        notices_.emplace_back(title, body);
    }
    std::vector<std::pair<std::string, std::string>> notices() const {
        std::lock_guard lock(mu_);
        return notices_;
    }

    // Runs the jobs posted so far (and those they post) on this thread, as
    // the main thread would; how many ran.
    std::size_t run_jobs();
    std::vector<std::string> log() const;
    std::optional<Window> window(std::string_view label) const;
    std::optional<tarnwick::ui::theme::ThemeSetting> frame_theme() const;

private:
    mutable std::mutex mu_;
    std::deque<std::function<void()>> jobs_;
    std::map<std::string, Window, std::less<>> windows_;
    std::vector<std::string> log_;
    std::optional<tarnwick::ui::theme::ThemeSetting> frame_theme_;
    tarnwick::ui::tray::TrayToolkit* tray_ = nullptr;
    std::vector<std::pair<std::string, std::string>> notices_;
    std::vector<tarnwick::ui::Monitor> monitors_;
    std::optional<tarnwick::ui::TrayIconRect> icon_;
    bool composited_ = true;
};

class TestUi {
public:
    // A data root of its own unless given one.
    explicit TestUi(std::optional<std::filesystem::path> root = std::nullopt, bool setup_run = false,
                    tarnwick::ui::ShellSettings settings = {});
    ~TestUi();

    // The page's call as the bridge makes it, from `window`; waits for the
    // answer. A name no command carries gives "Command {} not found", a
    // command not granted to the window the permission refusal.
    tarnwick::ui::commands::CommandResult call(const std::string& window, const std::string& name,
                                               const std::string& args_json);
    // The same without waiting: the answer comes through the future.
    std::future<tarnwick::ui::commands::CommandResult> start_call(const std::string& window, const std::string& name,
                                                                  const std::string& args_json);
    // The same from a page at `page_uri`.
    tarnwick::ui::commands::CommandResult call_from(const std::string& page_uri, const std::string& window,
                                                    const std::string& name, const std::string& args_json);

    std::filesystem::path root() const { return root_; }
    // The agent's ends, held by the test.
    tarnwick::ui::AgentChannels& agent() { return *agent_; }
    tarnwick::ui::Ui& ui() { return app->ui(); }

    FakeToolkit toolkit;
    strell_core::runtime::Runtime rt;
    std::unique_ptr<tarnwick::ui::App> app;

private:
    std::optional<TempDir> scratch;
    std::filesystem::path root_;
    std::optional<tarnwick::ui::AgentChannels> agent_;
};

// One model serving as "qwen" on port 8123, as the agent shows it (in
// `phase`) and as Control deployed it: what the tools can be connected to.
void serve_qwen(TestUi& t, strell_core::daemon::status::Phase phase);

}  // namespace strell_test_support
