#pragma once
// The connect prompt in-process: the desktop state with its waits shrunk, a
// model serving so that the tools have something to connect to, and the
// three coding tools as stand-ins whose processes are real ones the test
// starts (copies of /bin/sleep), whose installed check, host app and changes
// the test sets.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/ui/prompt/bubble.hpp"
#include "app/ui/prompt/model.hpp"
#include "app/ui/windows.hpp"
#include "core/connect/invitations.hpp"
#include "core/connect/serving_model.hpp"
#include "core/daemon/status/snapshot.hpp"
#include "core/settings/paths.hpp"
#include "core/platform/process_lookup.hpp"
#include "core/state/desired.hpp"
#include "tests/support/desktop_ui.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/named_process.hpp"
#include "tests/support/stub_integration.hpp"

namespace strell_test_support {

// A tool whose processes are those named as it, and whose answers the test sets.
class PromptTool : public StubIntegration {
public:
    PromptTool(const strell_core::connect::ToolInfo& info, std::string process_name)
        : StubIntegration(info), process_name_(std::move(process_name)) {}

    bool is_installed() const override { return installed.load(); }
    std::vector<std::uint32_t> running_processes() const override {
        std::vector<std::uint32_t> out;
        const std::string second = process_name_ + "b", third = process_name_ + "c";
        for (const auto& p : strell_core::platform::find_process_ids({process_name_, second, third}))
            out.push_back(p.pid);
        return out;
    }
    bool is_running() const override { return running_counts.load() && !running_processes().empty(); }
    std::optional<std::string> host_app_running() const override {
        std::lock_guard lock(mu);
        return host;
    }
    strell_core::connect::DesktopApp desktop_app() const override {
        return {id(), has_desktop_app.load() ? desktop_name : std::string_view()};
    }
    ChangeResult connect(const strell_core::connect::ConnectRecordsLock& held, const std::filesystem::path& dir,
                         const strell_core::connect::ServingNow& serving,
                         const strell_core::connect::ConnectOptions& options) const override {
        ++connects;
        while (hold_connect.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::lock_guard lock(mu);
        if (connect_error) return strell_core::unexpected(strell_core::CoreError::other(*connect_error));
        return StubIntegration::connect(held, dir, serving, options);
    }
    ChangeResult apply_waiting_change(const strell_core::connect::ConnectRecordsLock& held,
                                      const std::filesystem::path& dir, const strell_core::connect::ServingNow& serving,
                                      const strell_core::state::Pending& change) const override {
        ++applies;
        while (hold_apply.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return StubIntegration::apply_waiting_change(held, dir, serving, change);
    }
    ChangeResult disconnect(const strell_core::connect::ConnectRecordsLock& held, const std::filesystem::path& dir,
                            const std::optional<std::filesystem::path>& project, bool apply_now) const override {
        ++disconnects;
        if (disconnect_fails.load()) return strell_core::unexpected(strell_core::CoreError::other("undo failed"));
        return StubIntegration::disconnect(held, dir, project, apply_now);
    }

    std::atomic<bool> installed{true};
    // The running check follows the process list (as Claude's and Codex's
    // do) unless switched off.
    std::atomic<bool> running_counts{true};
    std::atomic<bool> has_desktop_app{true};
    std::atomic<bool> disconnect_fails{false};
    // A connect, and a waiting change carried out, wait while these hold.
    std::atomic<bool> hold_connect{false};
    std::atomic<bool> hold_apply{false};
    mutable std::atomic<int> applies{0};
    mutable std::atomic<int> connects{0};
    mutable std::atomic<int> disconnects{0};
    void set_host(std::optional<std::string> name) {
        std::lock_guard lock(mu);
        host = std::move(name);
    }
    void fail_connect(std::optional<std::string> error) {
        std::lock_guard lock(mu);
        connect_error = std::move(error);
    }
    std::string_view desktop_name = "Desktop";
    const std::string& process_name() const { return process_name_; }

private:
    mutable std::mutex mu;
    std::optional<std::string> host;
    std::optional<std::string> connect_error;
    std::string process_name_;
};

// A process name of this test program's own, so that shards running at the
// same time don't see each other's tools.
inline std::string own_process_name(const std::string& prefix) { return prefix + std::to_string(::getpid()); }

class PromptFixture : public ::testing::Test {
protected:
    static tarnwick::ui::ShellSettings shrunk() {
        tarnwick::ui::ShellSettings s;
        s.prompt.watch_period = std::chrono::milliseconds(30);
        s.prompt.first_use_period = std::chrono::milliseconds(20);
        s.prompt.restart_check_period = std::chrono::milliseconds(20);
        s.prompt.restart_wait_limit = std::chrono::hours(1);
        s.prompt.bubble_follow_period = std::chrono::milliseconds(20);
        s.prompt.bubble_show_fallback = std::chrono::hours(1);
        return s;
    }

    explicit PromptFixture(tarnwick::ui::ShellSettings settings = shrunk()) : t_(std::nullopt, false, settings) {}

    // One model serving as "qwen", the device set up.
    void serve_qwen(strell_core::daemon::status::Phase phase = strell_core::daemon::status::Phase::Serving) {
        strell_test_support::serve_qwen(t_, phase);
    }
    void set_phase(strell_core::daemon::status::Phase phase) {
        auto s = t_.ui().status();
        s.phase = phase;
        t_.agent().status.send(std::move(s));
    }

    // An open prompt for `app` at `step`, as an offer and the commands leave it.
    void open_prompt(const std::string& app, tarnwick::ui::prompt::PromptStep step,
                     std::optional<std::string> host = std::nullopt) {
        auto& slot = tarnwick::ui::prompt::prompt_slot();
        std::lock_guard lock(slot.mu);
        tarnwick::ui::prompt::ConnectPrompt p;
        p.app = app;
        p.step = step;
        p.host = std::move(host);
        p.generation = tarnwick::ui::prompt::next_attempt();
        slot.prompt = std::move(p);
    }
    std::optional<tarnwick::ui::prompt::ConnectPrompt> prompt() {
        auto& slot = tarnwick::ui::prompt::prompt_slot();
        std::lock_guard lock(slot.mu);
        return slot.prompt;
    }
    std::optional<tarnwick::ui::prompt::PromptStep> step() {
        auto p = prompt();
        if (!p) return std::nullopt;
        return p->step;
    }
    std::string step_text() {
        auto s = step();
        return s ? std::string(tarnwick::ui::prompt::step_name(*s)) : "none";
    }
    // Runs the main thread's jobs until the step is `wanted`.
    bool reaches(tarnwick::ui::prompt::PromptStep wanted) {
        return eventually(
            [&] {
                t_.toolkit.run_jobs();
                return step() == wanted;
            },
            std::chrono::seconds(60));
    }
    // The bubble as the main thread has it now.
    bool bubble_window() {
        t_.toolkit.run_jobs();
        return t_.toolkit.has_window(tarnwick::ui::windows::kConnectPromptLabel);
    }
    // How many prompt-changed events reached the bubble's page so far.
    std::size_t changes() {
        t_.toolkit.run_jobs();
        auto w = t_.toolkit.window(tarnwick::ui::windows::kConnectPromptLabel);
        if (!w) return 0;
        std::size_t n = 0;
        for (const auto& s : w->scripts) n += s.find("prompt-changed") != std::string::npos;
        return n;
    }
    std::string answer_of(const tarnwick::ui::commands::CommandResult& r) { return r ? *r : "error: " + r.error(); }
    std::string call(const std::string& name, const std::string& args = "{}") {
        return answer_of(t_.call("connect-prompt", name, args));
    }
    // ConnectChanged notices the agent got so far.
    int notices() {
        int n = 0;
        while (auto r = t_.agent().requests.try_recv())
            n += std::holds_alternative<strell_core::daemon::local::ConnectChanged>(*r);
        return n;
    }

    TestUi t_;
    std::filesystem::path dir_ = strell_core::paths::connect_state_dir(t_.root());
    TempDir procs_{"strell-prompt-procs"};
    PromptTool opencode_{strell_core::connect::kOpenCodeInfo, own_process_name("oc")};
    PromptTool claude_{strell_core::connect::kClaudeInfo, own_process_name("cl")};
    PromptTool codex_{strell_core::connect::kCodexInfo, own_process_name("cx")};
    // A process of the tool, running until the end of its scope; `copy` ""
    // (the default), "b" or "c" for the tool's first, second and third
    // process at once, each under a name of its own so that each can be
    // told gone.
    std::unique_ptr<NamedProcess> start(const PromptTool& tool, const std::string& copy = "") {
        // A folder each: a running copy can't be written over.
        return std::make_unique<NamedProcess>(procs_.path() / std::to_string(++started_), tool.process_name() + copy);
    }
    int started_ = 0;
    strell_core::connect::ScopedIntegrations registry_{{&opencode_, &claude_, &codex_}};
};

}  // namespace strell_test_support
