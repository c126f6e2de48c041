// The desktop shell under test: the real start-up, windows, bridge and theme
// on GTK and WebKit, with a stand-in agent in place of the real one, driven
// by the test over standard input and reporting on standard output, one JSON
// object a line.
//
//   strell_desktop_shell [--setup-run] [--root-was-new] [--fallback-ms N]
//                        [--hold PATH] [--delay PATH=MS] [--login-fails]
//                        [--tray] [--exit-wait-ms N]
//                        [--finish-fails] [--prompt] [--bubble-fallback-ms N]
//
// --tray: the real tray icon and the status pump (without it the shell has
// neither, and a published status reaches no page by itself).
// --prompt: the connect prompt's watch for coding tools that start, its
// periods shrunk.
// The data root is TARNWICK_ROOT's. Requests carry an "id" that their answer
// repeats; lines without one are events:
//   {"event":"shown","label":L}  "focused" "hidden" "created" "closed"
//   {"event":"request","name":N,...}   a request the stand-in agent took
//   {"event":"extra","name":N}         an installation extra the start-up ran
//   {"event":"tray_refresh","setup_open":B}  the tray redrawn (with --tray)
//   {"event":"error_box","text":T}
//   {"event":"ready"}                  the shell's set-up step has run
//   {"event":"start_failed","error":E}
// Requests ({"id":1,"op":...}):
//   windows                        -> {"windows":{label: state}}
//   open what [setup_run]          -> the window operation as a main-thread job
//                                     (also connect_prompt, close_connect_prompt)
//   create label page [title] [width height] -> a window of any label and page
//   close label                    -> the window's close request, as its close button
//   position label                 -> {"position":[x,y]|null}, logical pixels
//   eval label body                -> {"ok":bool,"result":json}
//   apply_theme text               -> {"error":text|null}
//   emit label event payload       -> the event handed to the page's runtime
//   fail_next_create text          -> the next window creation fails
//   publish snapshot               -> the stand-in agent publishes a status
//   raise                          -> the stand-in agent raises the show-window counter
//   end [error]                    -> the stand-in agent ends
//   pending [set]                  -> {"pending":bool} (set: makes a sign-in pending)
//   prompt app step                -> an open connect prompt for the app at that step
//                                     ("invite", "connecting" ...), and its bubble
//   busy ms                        -> the main thread sleeps that long, then answers
//   show_file path                 -> the file shown in the file manager
//   mapped                         -> {"files":[path]}: the files this process maps
//   processes                      -> {"processes":[name]}: the names of this process's descendants

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/main/installed.hpp"
#include "app/ui/prompt/bubble.hpp"
#include "app/ui/commands/bridge.hpp"
#include "app/ui/gtk/gtk_toolkit.hpp"
#include "app/ui/open.hpp"
#include "app/ui/prompt/model.hpp"
#include "app/ui/prompt/offering.hpp"
#include "app/ui/status_pump.hpp"
#include "app/ui/theme_change.hpp"
#include "app/ui/tray_icon.hpp"
#include "app/ui/windows.hpp"
#include "core/daemon/status/snapshot.hpp"
#include "core/log/log.hpp"
#include "core/log/setup.hpp"
#include "core/settings/paths.hpp"
#include "core/platform/executable.hpp"
#include "core/platform/process_lookup.hpp"
#include "core/platform/process_procfs_linux.hpp"
#include "core/runtime/channel.hpp"
#include "tests/support/program_args.hpp"

namespace json = boost::json;
namespace asio = boost::asio;
namespace sc = strell_core;
namespace ui = tarnwick::ui;
using namespace asio::experimental::awaitable_operators;
using strell_test_support::arg_after;
using strell_test_support::has_arg;

namespace {

std::mutex g_out_mu;

void emit(json::object line) {
    const std::string text = json::serialize(line);
    std::lock_guard lock(g_out_mu);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void event(std::string_view name, json::object fields = {}) {
    fields["event"] = name;
    emit(std::move(fields));
}

json::value state_json(const ui::WindowState& s) {
    return json::object{{"visible", s.visible},       {"minimized", s.minimized}, {"focused", s.focused},
                        {"width", s.width},           {"height", s.height},       {"min_width", s.min_width},
                        {"min_height", s.min_height}, {"resizable", s.resizable}, {"title", s.title},
                        {"uri", s.uri},               {"dark_frame", s.dark_frame}, {"loads", s.loads}};
}

// The GTK toolkit with every window call the shell makes reported, and a
// creation that the test can make fail once.
class RecordingToolkit final : public ui::DesktopToolkit {
public:
    explicit RecordingToolkit(ui::gtk::GtkDesktop& inner) : inner_(inner) {}

    bool post(std::function<void()> job) override { return inner_.post(std::move(job)); }
    bool has_window(std::string_view label) override { return inner_.has_window(label); }
    std::vector<std::string> window_labels() override { return inner_.window_labels(); }
    std::optional<std::string> create_window(const ui::WindowSpec& spec, ui::WindowHandlers handlers) override {
        if (fail_next_) {
            auto failure = std::move(*fail_next_);
            fail_next_.reset();
            return failure;
        }
        auto destroyed = std::move(handlers.destroyed);
        handlers.destroyed = [label = spec.label, destroyed] {
            event("closed", {{"label", label}});
            if (destroyed) destroyed();
        };
        auto made = inner_.create_window(spec, std::move(handlers));
        if (!made) event("created", {{"label", spec.label}, {"page", spec.page}});
        return made;
    }
    void show(std::string_view label) override {
        event("shown", {{"label", label}});
        inner_.show(label);
    }
    void hide(std::string_view label) override {
        event("hidden", {{"label", label}});
        inner_.hide(label);
    }
    void focus(std::string_view label) override {
        event("focused", {{"label", label}});
        inner_.focus(label);
    }
    void unminimize(std::string_view label) override { inner_.unminimize(label); }
    void close(std::string_view label) override { inner_.close(label); }
    void run_script(std::string_view label, const std::string& script) override { inner_.run_script(label, script); }
    void set_window_theme(std::string_view label, ui::theme::ThemeSetting setting) override {
        inner_.set_window_theme(label, setting);
    }
    std::optional<ui::WindowState> window_state(std::string_view label) override { return inner_.window_state(label); }
    void destroy(std::string_view label) override { inner_.destroy(label); }
    void set_page(std::string_view label, const std::string& page) override { inner_.set_page(label, page); }
    void resize(std::string_view label, int width, int height) override { inner_.resize(label, width, height); }
    void move(std::string_view label, int x, int y) override { inner_.move(label, x, y); }
    std::optional<std::pair<double, double>> window_position(std::string_view label) override {
        return inner_.window_position(label);
    }
    bool composited() override { return inner_.composited(); }
    std::vector<ui::Monitor> monitors() override { return inner_.monitors(); }
    std::optional<ui::TrayIconRect> tray_icon_rect() override { return inner_.tray_icon_rect(); }
    ui::tray::TrayToolkit* tray() override { return inner_.tray(); }
    void notify(const std::string& title, const std::string& body) override { inner_.notify(title, body); }
    std::optional<std::string> start(const ui::context::ApplicationContext& context, ui::CallHandler calls) override {
        return inner_.start(context, std::move(calls));
    }
    [[noreturn]] void run() override {
        inner_.run();
        std::abort();
    }
    // Nobody would close a modal box in a test.
    void show_error_box(const std::string& text) override { event("error_box", {{"text", text}}); }

    void fail_next_create(std::string text) { fail_next_ = std::move(text); }

private:
    ui::gtk::GtkDesktop& inner_;
    std::optional<std::string> fail_next_;
};

// The agent's end of the channels, and how the test ends it.
struct StandInAgent {
    std::optional<sc::daemon::StatusWatch> status;
    std::optional<sc::runtime::Watch<std::uint64_t>> show_window;
    std::optional<sc::runtime::Sender<std::optional<std::string>>> end;
    std::mutex mu;
    std::condition_variable started;
};
StandInAgent g_agent;

json::object request_fields(const sc::daemon::LocalRequest& request) {
    json::object out{{"name", sc::daemon::local_request_name(request)}};
    if (auto* serve = std::get_if<sc::daemon::local::SetServing>(&request)) {
        out["pipeline_id"] = serve->pipeline_id;
        out["serve"] = serve->serve;
    }
    return out;
}

asio::awaitable<sc::Result<void>> stand_in_agent(sc::runtime::BlockingPool&, ui::AgentChannels channels) {
    LOG_INFO("strell_desktop_shell", "stand-in agent started");
    auto [end_tx, end_rx] = sc::runtime::channel<std::optional<std::string>>(1);
    {
        std::lock_guard lock(g_agent.mu);
        g_agent.status = channels.status;
        g_agent.show_window = channels.show_window;
        g_agent.end = end_tx;
    }
    g_agent.started.notify_all();
    for (;;) {
        auto next = co_await (channels.requests.recv() || end_rx.recv());
        if (next.index() == 1) {
            auto error = std::get<1>(std::move(next));
            if (error && *error) co_return sc::unexpected(sc::CoreError::other(**error));
            co_return sc::Result<void>{};
        }
        auto request = std::get<0>(std::move(next));
        if (!request) co_return sc::Result<void>{};
        event("request", request_fields(*request));
        if (std::holds_alternative<sc::daemon::local::Shutdown>(*request)) co_return sc::Result<void>{};
    }
}

struct Shell {
    ui::gtk::GtkDesktop* gtk = nullptr;
    RecordingToolkit* toolkit = nullptr;
    ui::App* app = nullptr;  // set by the first main-thread job
};
Shell g_shell;

void answer(const json::value& id, json::object fields) {
    fields["id"] = id;
    emit(std::move(fields));
}

void run_open(ui::App& app, const std::string& what, bool setup_run) {
    namespace w = ui::windows;
    if (what == "preferences") w::open_preferences_window(app);
    else if (what == "show_preferences") w::show_preferences_window(app);
    else if (what == "setup") w::open_setup_window(app);
    else if (what == "show_setup") w::show_setup_window(app);
    else if (what == "close_setup") w::close_setup_window(app);
    else if (what == "finish_setup") w::finish_setup_windows(app, setup_run);
    else if (what == "main") ui::open_main_window(app);
    else if (what == "connect_prompt") ui::bubble::open_connect_prompt_window(app);
    else if (what == "close_connect_prompt") ui::bubble::close_connect_prompt(app);
    else if (what == "focused_connect_prompt")
        (void)ui::bubble::open_bubble(app, w::kConnectPromptLabel, ui::bubble::kConnectPromptTitle,
                                      ui::bubble::kConnectPromptFirstHeight, true);
}

// One request, on the main thread.
void handle(const json::object& req) {
    const json::value id = req.contains("id") ? req.at("id") : json::value(nullptr);
    const std::string op(req.at("op").as_string());
    auto text = [&](const char* key) { return req.contains(key) ? std::string(req.at(key).as_string()) : std::string(); };
    ui::App* app = g_shell.app;
    if (op == "windows") {
        json::object all;
        for (const auto& label : g_shell.toolkit->window_labels())
            if (auto s = g_shell.toolkit->window_state(label)) all[label] = state_json(*s);
        return answer(id, {{"windows", std::move(all)}});
    }
    if (op == "open") {
        const bool setup_run = req.contains("setup_run") && req.at("setup_run").as_bool();
        // As a job of its own, as tasks and commands hand window work over.
        ui::run_on_main(*app, [what = text("what"), setup_run](ui::App& a) { run_open(a, what, setup_run); });
        ui::run_on_main(*app, [id](ui::App&) { answer(id, {}); });
        return;
    }
    if (op == "create") {
        ui::WindowSpec spec;
        spec.label = text("label");
        spec.page = text("page");
        spec.title = req.contains("title") ? text("title") : spec.label;
        spec.width = req.contains("width") ? static_cast<int>(req.at("width").to_number<int>()) : 600;
        spec.height = req.contains("height") ? static_cast<int>(req.at("height").to_number<int>()) : 400;
        auto failed = g_shell.toolkit->create_window(spec, {});
        if (!failed) g_shell.toolkit->show(spec.label);
        return answer(id, {{"error", failed ? json::value(*failed) : json::value(nullptr)}});
    }
    if (op == "position") {
        auto at = g_shell.toolkit->window_position(text("label"));
        if (!at) return answer(id, {{"position", nullptr}});
        return answer(id, {{"position", json::array{at->first, at->second}}});
    }
    if (op == "close") {
        g_shell.toolkit->close(text("label"));
        return answer(id, {});
    }
    if (op == "eval") {
        g_shell.gtk->evaluate(text("label"), text("body"), [id](bool ok, std::string result) {
            json::object out{{"ok", ok}};
            if (ok) out["result"] = json::parse(result);
            else out["message"] = result;
            answer(id, std::move(out));
        });
        return;
    }
    if (op == "apply_theme") {
        auto failed = ui::theme::apply_theme(text("text"), *app);
        return answer(id, {{"error", failed ? json::value(*failed) : json::value(nullptr)}});
    }
    if (op == "emit") {
        g_shell.toolkit->run_script(text("label"), ui::event_script(text("event"), json::serialize(req.at("payload"))));
        return answer(id, {});
    }
    if (op == "fail_next_create") {
        g_shell.toolkit->fail_next_create(text("text"));
        return answer(id, {});
    }
    if (op == "show_file") {
        ui::open::show_file_in_explorer(text("path"));
        return answer(id, {});
    }
    if (op == "prompt") {
        namespace pr = ui::prompt;
        pr::ConnectPrompt p;
        p.app = text("app");
        p.generation = pr::next_attempt();
        for (auto step = pr::PromptStep::Invite; step <= pr::PromptStep::NeedsAttention;
             step = static_cast<pr::PromptStep>(static_cast<int>(step) + 1))
            if (pr::step_name(step) == text("step")) p.step = step;
        {
            auto& slot = pr::prompt_slot();
            std::lock_guard lock(slot.mu);
            slot.prompt = std::move(p);
        }
        ui::bubble::open_connect_prompt_window(*app);
        return answer(id, {});
    }
    if (op == "busy") {
        std::this_thread::sleep_for(std::chrono::milliseconds(req.at("ms").to_number<int>()));
        return answer(id, {});
    }
    if (op == "mapped") {
        std::set<std::string> files;
        std::ifstream maps("/proc/self/maps");
        for (std::string line; std::getline(maps, line);)
            if (auto at = line.find('/'); at != std::string::npos) files.insert(line.substr(at));
        return answer(id, {{"files", json::value_from(files)}});
    }
    if (op == "processes") {
        namespace procfs = sc::platform::procfs;
        json::array names;
        for (pid_t pid : procfs::descendants(procfs::read_links(), ::getpid()))
            if (auto stat = procfs::read_stat(pid); stat && pid != ::getpid() && !stat->ended()) names.emplace_back(stat->comm);
        return answer(id, {{"processes", std::move(names)}});
    }
    if (op == "pending") {
        if (req.contains("set")) app->ui().pending_sign_in.replace({"device-code", std::nullopt, std::nullopt, 5});
        return answer(id, {{"pending", app->ui().pending_sign_in.get().has_value()}});
    }
    answer(id, {{"unknown_op", op}});
}

// Requests that the stand-in agent's side carries out, from any thread.
bool handle_agent(const json::object& req) {
    const json::value id = req.contains("id") ? req.at("id") : json::value(nullptr);
    const std::string op(req.at("op").as_string());
    if (op != "publish" && op != "raise" && op != "end") return false;
    // The agent task starts beside the window loop: wait for it to stand.
    std::unique_lock lock(g_agent.mu);
    g_agent.started.wait_for(lock, std::chrono::seconds(30), [] { return g_agent.end.has_value(); });
    if (op == "publish") {
        auto snapshot = sc::daemon::status::read_status_snapshot(json::serialize(req.at("snapshot")));
        if (snapshot && g_agent.status) g_agent.status->send(std::move(*snapshot));
        answer(id, {{"ok", snapshot.has_value() && g_agent.status.has_value()}});
        return true;
    }
    if (op == "raise") {
        if (g_agent.show_window) g_agent.show_window->send(g_agent.show_window->version() + 1);
        answer(id, {{"ok", g_agent.show_window.has_value()}});
        return true;
    }
    if (op == "end") {
        std::optional<std::string> error;
        if (req.contains("error")) error = std::string(req.at("error").as_string());
        bool sent = g_agent.end && g_agent.end->try_send(std::optional<std::string>(error)) == sc::runtime::TrySend::sent;
        answer(id, {{"ok", sent}});
        return true;
    }
    return false;
}

void read_requests() {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        json::object req = json::parse(line).as_object();
        if (handle_agent(req)) continue;
        g_shell.toolkit->post([req = std::move(req)] { handle(req); });
    }
    // The test is gone: so is the shell.
    ::_exit(3);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // The apps the prompt looks for are those the test starts: the test's
    // processes are this table (a Claude Code the developer runs isn't).
    sc::platform::scope_process_lookups(static_cast<std::uint32_t>(::getppid()));
    const std::filesystem::path root = sc::paths::data_root();
    sc::log::setup_logging(sc::log::LogRole::Desktop, root);

    ui::gtk::GtkToolkitSettings gtk_settings;
    std::map<std::string, int> delays;
    std::set<std::string> held;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--hold") held.insert(args[i + 1]);
        if (args[i] == "--delay") {
            const auto& d = args[i + 1];
            delays[d.substr(0, d.find('='))] = std::stoi(d.substr(d.find('=') + 1));
        }
    }
    gtk_settings.assets = [delays, held](std::string path, std::function<void(ui::context::AssetResponse)> respond) {
        if (held.count(path)) {
            // Never answered: the page never finishes loading.
            new std::function<void(ui::context::AssetResponse)>(std::move(respond));
            return;
        }
        auto it = delays.find(path);
        if (it == delays.end()) return respond(ui::context::serve_asset(path));
        std::thread([ms = it->second, path, respond = std::move(respond)] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            g_shell.toolkit->post([path, respond] { respond(ui::context::serve_asset(path)); });
        }).detach();
    };
    auto gtk = ui::gtk::make_gtk_toolkit(std::move(gtk_settings));
    RecordingToolkit toolkit(*gtk);
    g_shell.gtk = gtk.get();
    g_shell.toolkit = &toolkit;

    ui::DesktopSettings settings;
    settings.run_agent = &stand_in_agent;
    settings.call_handler = ui::commands::call_handler;
    settings.create_start_menu_shortcut = [](const std::filesystem::path& root) {
        tarnwick::main::create_start_menu_shortcut(root);
    };
    if (auto ms = arg_after(args, "--fallback-ms"); !ms.empty())
        settings.shell.show_fallback = std::chrono::milliseconds(std::stoi(ms));
    settings.ensure_command_on_path = [](const std::filesystem::path&) { event("extra", {{"name", "command_on_path"}}); };
    const bool login_fails = has_arg(args, "--login-fails");
    settings.disable_start_at_login = [login_fails](const std::filesystem::path&) -> sc::Result<void> {
        event("extra", {{"name", "start_at_login_off"}});
        if (login_fails) return sc::unexpected(sc::CoreError::other("the entry is in the way"));
        return {};
    };
    // The shell's set-up step, before the first window: from here on the
    // test may send window requests.
    const bool tray = has_arg(args, "--tray");
    settings.create_tray = [tray](ui::App& app) -> std::optional<std::string> {
        g_shell.app = &app;
        auto failed = tray ? ui::tray::create_tray(app) : std::nullopt;
        event("ready");
        return failed;
    };
    if (tray) {
        settings.hooks.refresh_tray = [](ui::App& app, bool setup_window_open) {
            event("tray_refresh", {{"setup_open", setup_window_open}});
            ui::tray::refresh_tray(app, setup_window_open);
        };
        settings.hooks.prompt_entry = ui::prompt::prompt_menu_text;
        settings.start_status_pump = ui::start_status_pump;
    }
    // The connect prompt's watch, a period of 200 ms, and its waits shrunk alike.
    if (has_arg(args, "--prompt")) {
        settings.start_app_start_watch = ui::prompt::start_app_start_watch;
        settings.shell.prompt.watch_period = std::chrono::milliseconds(200);
        settings.shell.prompt.first_use_period = std::chrono::milliseconds(100);
        settings.shell.prompt.restart_check_period = std::chrono::milliseconds(100);
    }
    if (auto ms = arg_after(args, "--bubble-fallback-ms"); !ms.empty())
        settings.shell.prompt.bubble_show_fallback = std::chrono::milliseconds(std::stoi(ms));
    if (auto ms = arg_after(args, "--exit-wait-ms"); !ms.empty())
        settings.shell.pre_exit_wait = std::chrono::milliseconds(std::stoi(ms));
    const bool finish_fails = has_arg(args, "--finish-fails");
    settings.finish_setup_run = [finish_fails](const std::filesystem::path&, const ui::SetupRun&) -> sc::Result<void> {
        event("extra", {{"name", "finish_setup_run"}});
        if (finish_fails) throw std::runtime_error("the copy went wrong");
        return {};
    };

    std::optional<ui::SetupRun> setup_run;
    if (has_arg(args, "--setup-run"))
        setup_run = ui::SetupRun{sc::platform::current_exe_path().value_or(""), has_arg(args, "--root-was-new")};

    std::thread(read_requests).detach();
    const std::string failed = ui::run_desktop_shell(root, setup_run, toolkit, std::move(settings));
    event("start_failed", {{"error", failed}});
    std::fflush(stdout);
    ::_exit(1);
}
