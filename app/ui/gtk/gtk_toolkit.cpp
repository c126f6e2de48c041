#include "app/ui/gtk/gtk_toolkit.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <dlfcn.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <utility>

#include "app/ui/gtk/file_manager.hpp"
#include "app/ui/gtk/gtk_tray.hpp"
#include "app/ui/gtk/system_scheme.hpp"
#include "app/ui/open.hpp"
#include "core/daemon/api/status_cell.hpp"
#include "core/daemon/ipc/client.hpp"
#include "core/platform/app_identity.hpp"
#include "core/json/write.hpp"
#include "core/platform/known_folders.hpp"

namespace tarnwick::ui::gtk {

namespace sc = strell_core;

std::filesystem::path web_data_dir() {
    auto base = sc::platform::local_data_dir().value_or(std::filesystem::path(".local/share"));
    return base / std::string(sc::daemon::ipc::kPipeName);
}

namespace {

constexpr const char* kBridgeName = "strell";

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// A variable set for the life of the scope; what was there before comes back
// after it.
class ScopedEnvVar {
public:
    ScopedEnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value, 1);
    }
    ~ScopedEnvVar() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    ScopedEnvVar(const ScopedEnvVar&) = delete;
    ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The pages draw without GL, yet WebKit's side of a web view opens an EGL
// display all the same, and the system's GL driver (Mesa's, with its LLVM
// compiler: some 50 MiB) then stays mapped in this process for its life. The
// EGL dispatcher reads where its vendors are once, at its first call: made
// here with a vendor list that names no file, it finds none, the view draws
// what the page process sends in shared memory, and no driver loads. The
// variable is put back at once: the page processes, which need their EGL,
// and whatever else starts from here see the person's own.
void start_egl_without_vendors() {
    ScopedEnvVar no_vendors("__EGL_VENDOR_LIBRARY_FILENAMES", "");
    // Kept open for the process's life: WebKit's own open finds this one.
    void* egl = ::dlopen("libEGL.so.1", RTLD_NOW | RTLD_GLOBAL);
    if (!egl) return;
    using QueryString = const char* (*)(void*, int);
    constexpr int kEglExtensions = 0x3055;
    if (auto query = reinterpret_cast<QueryString>(::dlsym(egl, "eglQueryString"))) (void)query(nullptr, kEglExtensions);
}

// The error box itself; main thread, GTK ready.
void run_error_dialog(const std::string& text) {
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), std::string(sc::platform::kProductName).c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

// The product mark, a disc beside a rounded bar, in white on the accent
// colour: the icon of windows that set none.
GdkPixbuf* draw_window_icon(int size) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    const double s = size;
    auto rounded = [cr](double x, double y, double w, double h, double r) {
        cairo_new_sub_path(cr);
        cairo_arc(cr, x + w - r, y + r, r, -G_PI / 2, 0);
        cairo_arc(cr, x + w - r, y + h - r, r, 0, G_PI / 2);
        cairo_arc(cr, x + r, y + h - r, r, G_PI / 2, G_PI);
        cairo_arc(cr, x + r, y + r, r, G_PI, 3 * G_PI / 2);
        cairo_close_path(cr);
    };
    rounded(0, 0, s, s, s * 0.2);
    cairo_set_source_rgb(cr, 0xf9 / 255.0, 0x2e / 255.0, 0x7f / 255.0);
    cairo_fill(cr);
    // The mark's 205.8 x 132.4 view box, centred with a margin.
    const double scale = s * 0.7 / 205.8;
    cairo_translate(cr, (s - 205.8 * scale) / 2, (s - 132.4 * scale) / 2);
    cairo_scale(cr, scale, scale);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_arc(cr, 66.2, 66.2, 66.2, 0, 2 * G_PI);
    cairo_fill(cr);
    rounded(146.4, 0, 59.4, 132.4, 29.7);
    cairo_fill(cr);
    cairo_destroy(cr);
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
    cairo_surface_destroy(surface);
    return pixbuf;
}

struct Job {
    std::function<void()> run;
};

gboolean run_job(gpointer data) {
    static_cast<Job*>(data)->run();
    return G_SOURCE_REMOVE;
}
void drop_job(gpointer data) { delete static_cast<Job*>(data); }

class GtkToolkitImpl;

// A window and its page. A hidden window lets its web view go, and with it
// the web process that drew the page; showing it makes a new view that loads
// the page again (the window itself, its size and place, stay).
struct Win {
    GtkToolkitImpl* owner = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;  // none while the window is hidden
    std::string uri;                // the page's address, kept while there is no view
    WindowHandlers handlers;
    int min_width = 0, min_height = 0;
    // The view's own size, for windows that take their content's size.
    std::optional<std::pair<int, int>> content_size;
    bool bubble = false;
    bool transparent = false;
    int loads = 0;
};

// One page call's answer: it goes back on the main thread, exactly once;
// a call its command never answered gets an error rather than hanging the page.
class PendingReply {
public:
    PendingReply(GtkToolkitImpl* owner, WebKitScriptMessageReply* reply, JSCContext* context)
        : owner_(owner), reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~PendingReply();
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void answer(bool ok, std::string body);

private:
    GtkToolkitImpl* owner_;
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    bool answered_ = false;
};

class GtkToolkitImpl final : public GtkDesktop {
public:
    explicit GtkToolkitImpl(GtkToolkitSettings settings) : settings_(std::move(settings)) {
        // Here, before the shell starts its threads: a new variable may move
        // the environment while another thread reads it.
        start_egl_without_vendors();
        // GTK would look its screen's GL over at start, loading the driver
        // for good; nothing here draws with GTK's GL.
        no_gdk_gl_.emplace("GDK_GL", "disable");
    }

    bool post(std::function<void()> job) override {
        g_idle_add_full(G_PRIORITY_DEFAULT, &run_job, new Job{std::move(job)}, &drop_job);
        return true;
    }

    bool has_window(std::string_view label) override { return find(label) != nullptr; }

    std::vector<std::string> window_labels() override {
        std::vector<std::string> out;
        for (const auto& [label, win] : windows_) out.push_back(label);
        return out;
    }

    std::optional<std::string> create_window(const WindowSpec& spec, WindowHandlers handlers) override;

    void show(std::string_view label) override {
        if (Win* w = find(label)) {
            if (!w->view) make_view(*w);
            gtk_widget_show(w->window);
        }
    }
    void hide(std::string_view label) override {
        if (Win* w = find(label)) {
            gtk_widget_hide(w->window);
            if (!w->bubble) release_view(*w);
        }
    }
    void focus(std::string_view label) override {
        if (Win* w = find(label)) gtk_window_present(GTK_WINDOW(w->window));
    }
    void destroy(std::string_view label) override {
        if (Win* w = find(label)) gtk_widget_destroy(w->window);
    }
    void set_page(std::string_view label, const std::string& page) override {
        if (Win* w = find(label); w && !w->view) w->uri = app_address(page);
    }
    void resize(std::string_view label, int width, int height) override {
        if (Win* w = find(label)) {
            if (w->content_size) {
                w->content_size = std::pair{width, height};
                if (w->view) gtk_widget_set_size_request(GTK_WIDGET(w->view), width, height);
            }
            if (w->bubble) hold_size(*w, width, height);
            gtk_window_resize(GTK_WINDOW(w->window), width, height);
        }
    }
    void move(std::string_view label, int x, int y) override {
        if (Win* w = find(label)) gtk_window_move(GTK_WINDOW(w->window), x, y);
    }
    std::optional<std::pair<double, double>> window_position(std::string_view label) override {
        Win* w = find(label);
        if (!w) return std::nullopt;
        int x = 0, y = 0;
        gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
        return std::pair<double, double>(x, y);
    }
    bool composited() override {
        GdkScreen* screen = gdk_screen_get_default();
        return screen && gdk_screen_is_composited(screen);
    }
    std::vector<Monitor> monitors() override;
    void unminimize(std::string_view label) override {
        if (Win* w = find(label)) gtk_window_deiconify(GTK_WINDOW(w->window));
    }
    void close(std::string_view label) override {
        if (Win* w = find(label)) gtk_window_close(GTK_WINDOW(w->window));
    }
    void run_script(std::string_view label, const std::string& script) override {
        // A hidden window's page reads everything afresh when it comes back.
        if (Win* w = find(label); w && w->view)
            webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    void set_window_theme(std::string_view, theme::ThemeSetting setting) override {
        // GTK 3 keeps one dark-theme preference for the whole process, so
        // every frame follows the last choice.
        frame_setting_ = setting;
        apply_frame_theme();
    }
    std::optional<WindowState> window_state(std::string_view label) override;
    tray::TrayToolkit* tray() override { return tray_.get(); }
    void notify(const std::string& title, const std::string& body) override;

    void evaluate(std::string_view label, const std::string& body,
                  std::function<void(bool, std::string)> done) override;

    std::optional<std::string> start(const context::ApplicationContext& context, CallHandler calls) override;
    [[noreturn]] void run() override {
        for (;;) gtk_main();
    }
    void show_error_box(const std::string& text) override {
        if (on_main_thread()) return run_error_dialog(text);
        auto shown = std::make_shared<std::promise<void>>();
        auto done = shown->get_future();
        post([text, shown] {
            run_error_dialog(text);
            shown->set_value();
        });
        done.wait();
    }

    void reply_on_main(WebKitScriptMessageReply* reply, JSCContext* context, bool ok, std::string body);

private:
    Win* find(std::string_view label) {
        auto it = windows_.find(label);
        return it == windows_.end() ? nullptr : it->second.get();
    }

    void apply_frame_theme() {
        bool dark = frame_setting_ == theme::ThemeSetting::Dark;
        if (frame_setting_ == theme::ThemeSetting::System) dark = system_scheme_.prefers_dark();
        dark_frame_ = dark;
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    }

    // The window's web view, loading its page.
    void make_view(Win& w);
    // Keeps a bubble at exactly that size, whatever its page asks.
    static void hold_size(Win& w, int width, int height) {
        GdkGeometry g{};
        g.min_width = g.max_width = width;
        g.min_height = g.max_height = height;
        gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &g,
                                      static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    }
    // Lets the view go (the page's address stays for the next one).
    void release_view(Win& w);
    // The web context every view shares: made with the first view, and let
    // go, with its network process, once no window holds one.
    WebKitWebContext* web_context();
    void rest_when_idle();
    static gboolean rest_if_idle(gpointer data);

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                      gpointer data);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
    static void on_destroy(GtkWidget*, gpointer data);

    GtkToolkitSettings settings_;
    std::optional<ScopedEnvVar> no_gdk_gl_;  // until GTK has started
    CallHandler calls_;
    bool started_ = false;
    std::filesystem::path web_data_;
    WebKitWebContext* web_context_ = nullptr;  // none while no window shows a page
    bool rest_queued_ = false;
    std::map<std::string, std::unique_ptr<Win>, std::less<>> windows_;
    theme::ThemeSetting frame_setting_ = theme::ThemeSetting::System;
    bool dark_frame_ = false;
    SystemScheme system_scheme_;
    JSCContext* script_context_ = nullptr;  // kept for the process's life
    std::unique_ptr<tray::TrayToolkit> tray_;
};

PendingReply::~PendingReply() {
    if (!answered_) answer(false, "the command ended without an answer");
}

void PendingReply::answer(bool ok, std::string body) {
    if (answered_) return;
    answered_ = true;
    GtkToolkitImpl* owner = owner_;
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    owner->post([owner, reply, context, ok, body = std::move(body)]() mutable {
        owner->reply_on_main(reply, context, ok, std::move(body));
    });
}

void GtkToolkitImpl::reply_on_main(WebKitScriptMessageReply* reply, JSCContext* context, bool ok, std::string body) {
    // The page's promise always resolves, to {"ok": result} or {"error": text};
    // the page runtime turns the latter into a rejection with the text.
    std::string json = ok ? "{\"ok\":" + body + "}" : [&] {
        std::string out = "{\"error\":";
        sc::json::append_quoted(out, body);
        return out + "}";
    }();
    JSCValue* value = jsc_value_new_from_json(context, json.c_str());
    if (value) {
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    } else {
        webkit_script_message_reply_return_error_message(reply, "the answer could not be read");
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
}

std::optional<std::string> GtkToolkitImpl::start(const context::ApplicationContext& context, CallHandler calls) {
    calls_ = std::move(calls);
    g_set_prgname(std::string(context.identifier).c_str());
    g_set_application_name(std::string(context.product_name).c_str());
    // X11 first (XWayland under Wayland): there a bubble may place itself.
    gdk_set_allowed_backends("x11,*");
    const bool display = gtk_init_check(nullptr, nullptr);
    no_gdk_gl_.reset();
    if (!display) return std::string("cannot open the display");
    if (GdkPixbuf* icon = draw_window_icon(48)) {
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
    }
    if (!settings_.assets) {
        settings_.assets = [](std::string path, std::function<void(context::AssetResponse)> respond) {
            respond(context::serve_asset(path));
        };
    }
    web_data_ = settings_.web_data_dir.empty() ? web_data_dir() : settings_.web_data_dir;
    started_ = true;
    system_scheme_.start();
    system_scheme_.add_listener([this] {
        if (frame_setting_ == theme::ThemeSetting::System) apply_frame_theme();
    });
    tray_ = make_gtk_tray();
    open::set_show_items(&show_items_on_bus);
    return std::nullopt;
}

void GtkToolkitImpl::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkToolkitImpl*>(data);
    // Only the app's own host is served: "strell://other/..." finds nothing.
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const bool ours = is_app_address(uri);
    g_object_ref(request);
    auto respond = [request](context::AssetResponse r) {
        GInputStream* stream = g_memory_input_stream_new_from_data(r.body.data(), static_cast<gssize>(r.body.size()), nullptr);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
        webkit_uri_scheme_response_set_status(response, r.status, r.status == 200 ? "OK" : "Not Found");
        if (!r.content_type.empty()) webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        if (r.policy) soup_message_headers_append(headers, "Content-Security-Policy", r.policy->c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_object_unref(request);
    };
    if (!ours) return respond(context::AssetResponse{});
    self->settings_.assets(path ? path : "", std::move(respond));
}

gboolean GtkToolkitImpl::on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                           gpointer data) {
    auto* win = static_cast<Win*>(data);
    GtkToolkitImpl* self = win->owner;
    // The page calls' answers are made in one script context that WebKit
    // drops after a quiet spell and makes anew, with its whole script engine,
    // at the next call. Held here, it is made once for the run.
    if (!self->script_context_) self->script_context_ = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    auto pending = std::make_shared<PendingReply>(self, reply, jsc_value_get_context(message));
    BridgeCall call;
    call.label = win->label;
    if (const char* uri = webkit_web_view_get_uri(win->view)) call.page_uri = uri;
    if (jsc_value_is_object(message)) {
        JSCValue* cmd = jsc_value_object_get_property(message, "cmd");
        if (jsc_value_is_string(cmd)) {
            char* text = jsc_value_to_string(cmd);
            call.name = text;
            g_free(text);
        }
        g_object_unref(cmd);
        JSCValue* args = jsc_value_object_get_property(message, "args");
        if (jsc_value_is_object(args)) {
            char* text = jsc_value_to_json(args, 0);
            if (text) call.args_json = text;
            g_free(text);
        }
        g_object_unref(args);
    }
    if (call.name.empty() || !self->calls_) {
        pending->answer(false, "Command " + call.name + " not allowed by ACL");
        return TRUE;
    }
    self->calls_(std::move(call), [pending](bool ok, std::string body) { pending->answer(ok, std::move(body)); });
    return TRUE;
}

gboolean GtkToolkitImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                          gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (!uri || !is_app_address(uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

void GtkToolkitImpl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* win = static_cast<Win*>(data);
    ++win->loads;
    if (win->handlers.loaded) win->handlers.loaded();
}

gboolean GtkToolkitImpl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* win = static_cast<Win*>(data);
    if (win->handlers.close_requested && win->handlers.close_requested()) return TRUE;
    return FALSE;
}

void GtkToolkitImpl::on_destroy(GtkWidget*, gpointer data) {
    auto* win = static_cast<Win*>(data);
    GtkToolkitImpl* self = win->owner;
    auto it = self->windows_.find(win->label);
    if (it == self->windows_.end() || it->second.get() != win) return;
    // Out of the list before anyone hears of it: a handler that looks the
    // label up finds no window.
    std::unique_ptr<Win> gone = std::move(it->second);
    self->windows_.erase(it);
    // Nothing the view or its bridge sends later reaches the record.
    if (gone->view) {
        g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(gone->view), gone.get());
        g_signal_handlers_disconnect_by_data(gone->view, gone.get());
    }
    if (gone->handlers.destroyed) gone->handlers.destroyed();
    self->rest_when_idle();
}

WebKitWebContext* GtkToolkitImpl::web_context() {
    if (web_context_) return web_context_;
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", web_data_.c_str(), "base-cache-directory", (web_data_ / "cache").c_str(), nullptr);
    web_context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    // No back-forward or web process cache: a page let go takes its process.
    webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    const std::string scheme(kAppScheme);
    webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), &on_scheme_request, this, nullptr);
    // Without both marks a custom scheme's top-level pages bypass the handler
    // and its requests count as insecure.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    return web_context_;
}

void GtkToolkitImpl::rest_when_idle() {
    if (rest_queued_ || !web_context_) return;
    rest_queued_ = true;
    // After the views' own teardown, which runs from the main loop.
    g_idle_add_full(G_PRIORITY_LOW, &rest_if_idle, this, nullptr);
}

gboolean GtkToolkitImpl::rest_if_idle(gpointer data) {
    auto* self = static_cast<GtkToolkitImpl*>(data);
    self->rest_queued_ = false;
    for (const auto& [label, win] : self->windows_)
        if (win->view) return G_SOURCE_REMOVE;
    if (self->web_context_) {
        g_object_unref(self->web_context_);
        self->web_context_ = nullptr;
    }
    // What the pages' teardown freed goes back to the system, not to the
    // heap's free lists.
    malloc_trim(0);
    return G_SOURCE_REMOVE;
}

void GtkToolkitImpl::make_view(Win& w) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + kBridgeName).c_str(),
                     G_CALLBACK(&on_script_message), &w);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeName, nullptr);
    w.view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(), "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings* view_settings = webkit_web_view_get_settings(w.view);
    webkit_settings_set_enable_developer_extras(view_settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(view_settings, FALSE);
    // The pages are plain documents: drawn without GL, the page's process
    // loads no GL driver (with its compiler), a quarter less memory open.
    webkit_settings_set_hardware_acceleration_policy(view_settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(w.view, "decide-policy", G_CALLBACK(&on_decide_policy), nullptr);
    g_signal_connect(w.view, "load-changed", G_CALLBACK(&on_load_changed), &w);
    // Until the page paints, the view shows the page's own ground rather
    // than white: a window opened in the dark doesn't flash.
    const GdkRGBA clear{0, 0, 0, 0};
    const GdkRGBA paper = dark_frame_ ? GdkRGBA{0x1c / 255.0, 0x1d / 255.0, 0x20 / 255.0, 1}
                                      : GdkRGBA{0xfa / 255.0, 0xfa / 255.0, 0xfa / 255.0, 1};
    webkit_web_view_set_background_color(w.view, w.transparent ? &clear : &paper);
    if (w.content_size) gtk_widget_set_size_request(GTK_WIDGET(w.view), w.content_size->first, w.content_size->second);
    else if (w.min_width || w.min_height) gtk_widget_set_size_request(GTK_WIDGET(w.view), w.min_width, w.min_height);
    gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
    gtk_widget_show(GTK_WIDGET(w.view));
    webkit_web_view_load_uri(w.view, w.uri.c_str());
}

void GtkToolkitImpl::release_view(Win& w) {
    if (!w.view) return;
    if (const char* uri = webkit_web_view_get_uri(w.view)) w.uri = uri;
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w.view), &w);
    g_signal_handlers_disconnect_by_data(w.view, &w);
    // The window holds the view's one reference: out of it, it goes.
    gtk_widget_destroy(GTK_WIDGET(w.view));
    w.view = nullptr;
    rest_when_idle();
}

std::optional<std::string> GtkToolkitImpl::create_window(const WindowSpec& spec, WindowHandlers handlers) {
    if (!started_) return std::string("the window toolkit has not started");
    if (has_window(spec.label)) return std::string("a window labelled ") + spec.label + " exists already";
    auto win = std::make_unique<Win>();
    win->owner = this;
    win->label = spec.label;
    win->handlers = std::move(handlers);
    win->uri = app_address(spec.page);
    win->bubble = spec.bubble;

    win->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win->window), spec.title.c_str());
    if (spec.bubble) {
        GtkWindow* w = GTK_WINDOW(win->window);
        gtk_window_set_decorated(w, FALSE);
        gtk_window_set_keep_above(w, TRUE);
        gtk_window_set_skip_taskbar_hint(w, TRUE);
        gtk_window_set_skip_pager_hint(w, TRUE);
        // Not focused as it appears, but a click gives it the keyboard.
        gtk_window_set_focus_on_map(w, FALSE);
        gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
        // A screen reader announces a notification as it appears, as it
        // doesn't a plain frame.
        atk_object_set_role(gtk_widget_get_accessible(win->window), ATK_ROLE_NOTIFICATION);
        // Transparent around the page's box: an RGBA visual and a clear view.
        GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win->window));
        if (!spec.opaque && rgba) {
            gtk_widget_set_visual(win->window, rgba);
            gtk_widget_set_app_paintable(win->window, TRUE);
            win->transparent = true;
        }
    }
    if (spec.position) gtk_window_move(GTK_WINDOW(win->window), spec.position->first, spec.position->second);
    if (spec.resizable) {
        gtk_window_set_default_size(GTK_WINDOW(win->window), spec.width, spec.height);
        if (spec.min_size) {
            win->min_width = spec.min_size->first;
            win->min_height = spec.min_size->second;
        }
    } else {
        // A window that can't be resized takes its content's size.
        win->content_size = std::pair{spec.width, spec.height};
        // A bubble follows its page's height both ways: a window that isn't
        // resizable never shrinks below what its page once filled, so a
        // bubble is held to its size by hints instead.
        if (spec.bubble) hold_size(*win, spec.width, spec.height);
        else gtk_window_set_resizable(GTK_WINDOW(win->window), FALSE);
    }
    g_signal_connect(win->window, "delete-event", G_CALLBACK(&on_delete), win.get());
    g_signal_connect(win->window, "destroy", G_CALLBACK(&on_destroy), win.get());
    set_window_theme(spec.label, spec.theme);

    Win* made = win.get();
    windows_.emplace(spec.label, std::move(win));
    make_view(*made);
    return std::nullopt;
}

void GtkToolkitImpl::notify(const std::string& title, const std::string& body) {
    // The session's notification server, over the process's shared bus
    // connection (safe from any thread); waited for, so that the notice is
    // out before a quit ends the process.
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return;
    }
    const std::string app(sc::platform::kProductName), icon(sc::platform::kAppId);
    GVariantBuilder actions, hints;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(icon.c_str()));
    constexpr int kNotifyWaitMs = 2'000;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify",
        g_variant_new("(susssasa{sv}i)", app.c_str(), 0u, icon.c_str(), title.c_str(), body.c_str(), &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kNotifyWaitMs, nullptr, &error);
    if (reply) g_variant_unref(reply);
    g_clear_error(&error);
    g_object_unref(bus);
}

std::vector<Monitor> GtkToolkitImpl::monitors() {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        if (!m) continue;
        // GDK 3 gives both rectangles in logical pixels already.
        GdkRectangle g, wa;
        gdk_monitor_get_geometry(m, &g);
        gdk_monitor_get_workarea(m, &wa);
        Monitor mon;
        mon.geometry = Rect{double(g.x), double(g.y), double(g.width), double(g.height)};
        mon.work_area = Rect{double(wa.x), double(wa.y), double(wa.width), double(wa.height)};
        mon.scale = gdk_monitor_get_scale_factor(m);
        mon.primary = m == primary;
        out.push_back(mon);
    }
    return out;
}

std::optional<WindowState> GtkToolkitImpl::window_state(std::string_view label) {
    Win* w = find(label);
    if (!w) return std::nullopt;
    WindowState s;
    s.visible = gtk_widget_get_visible(w->window);
    if (GdkWindow* gdk = gtk_widget_get_window(w->window))
        s.minimized = (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    s.focused = gtk_window_is_active(GTK_WINDOW(w->window));
    gtk_window_get_size(GTK_WINDOW(w->window), &s.width, &s.height);
    s.min_width = w->min_width;
    s.min_height = w->min_height;
    s.resizable = gtk_window_get_resizable(GTK_WINDOW(w->window)) && !w->bubble;
    if (const char* title = gtk_window_get_title(GTK_WINDOW(w->window))) s.title = title;
    const char* uri = w->view ? webkit_web_view_get_uri(w->view) : nullptr;
    s.uri = uri ? uri : w->uri;
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    s.dark_frame = dark;
    s.loads = w->loads;
    return s;
}

struct EvaluateCall {
    std::function<void(bool, std::string)> done;
};

void evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<EvaluateCall> call(static_cast<EvaluateCall*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) {
        std::string text = error ? error->message : "the script failed";
        if (error) g_error_free(error);
        return call->done(false, std::move(text));
    }
    std::string json = "null";
    if (!jsc_value_is_undefined(value)) {
        if (char* text = jsc_value_to_json(value, 0)) {
            json = text;
            g_free(text);
        }
    }
    g_object_unref(value);
    call->done(true, std::move(json));
}

void GtkToolkitImpl::evaluate(std::string_view label, const std::string& body,
                              std::function<void(bool, std::string)> done) {
    Win* w = find(label);
    if (!w) return done(false, "no window labelled " + std::string(label));
    if (!w->view) return done(false, "the window labelled " + std::string(label) + " is hidden, without its page");
    webkit_web_view_call_async_javascript_function(w->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   &evaluated, new EvaluateCall{std::move(done)});
}

}  // namespace

std::unique_ptr<GtkDesktop> make_gtk_toolkit(GtkToolkitSettings settings) {
    return std::make_unique<GtkToolkitImpl>(std::move(settings));
}

void show_error_box(const std::string& text) {
    if (gtk_init_check(nullptr, nullptr)) return run_error_dialog(text);
    std::fprintf(stderr, "%s: %s\n", std::string(sc::platform::kProductName).c_str(), text.c_str());
}

}  // namespace tarnwick::ui::gtk
