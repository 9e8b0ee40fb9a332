#include "shell/gtk/gtk_shell.h"

#include "base/applog.h"
#include "base/datadir.h"
#include "base/program_path.h"
#include "app/app.h"
#include "shell/autostart.h"
#include "shell/lifecycle.h"
#include "shell/setup.h"
#include "shell/window_theme.h"
#include "shell/gtk/gtk_guard.h"
#include "web/app_config.h"

#include <fmt/format.h>
#include <unistd.h>

// ---- running on the window thread ----

namespace {

struct Invocation {
    std::function<void()> fn;
};

gboolean run_invocation(gpointer data)
{
    guarded("a closure posted to the window thread", [&] { static_cast<Invocation*>(data)->fn(); });
    return G_SOURCE_REMOVE;
}

void free_invocation(gpointer data)
{
    delete static_cast<Invocation*>(data);
}

}

void post_to_main(std::function<void()> fn)
{
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_invocation, new Invocation { std::move(fn) },
        free_invocation);
}

void GtkShell::run_on_window_thread(std::function<void()> fn)
{
    if (on_window_thread())
        guarded("a call on the window thread", fn);
    else
        post_to_main(std::move(fn));
}

// ---- the shell ----

GtkShell::GtkShell(GtkApplication* gapp, bool automation)
    : m_gapp(gapp)
    , m_automation(automation)
    , m_main_thread(std::this_thread::get_id())
    , m_notifier(std::make_unique<Notifier>())
{
    // The pages' own storage stays where WebKit keeps it for this program by default.
    // The web process measures its memory each poll by reading /proc/self/smaps (about 10 ms).
    // Above the strict level (half the limit) it then runs a full collection, drops compiled
    // script code and caches and returns free memory to the system. By default the limit is the
    // machine's memory (up to 3 GB), so that never happens. The page's dead objects, which the
    // collector hardly counts, then pile up: about 60-140 MB an hour with eight busy consoles.
    // - At 240 MB (strict from 120 MB), once a minute, that process stays flat.
    // - A quiet window (about 70 MB) pays only the read.
    // - A window with 50 full consoles (about 140 MB after a release) pays a release a minute,
    //   about 0.15% of a core, with no visible pause.
    // - Every 2 minutes was not enough; the page is never ended for its size (kill threshold 0).
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, 240);
    webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.33);
    webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.5);
    webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
    webkit_memory_pressure_settings_set_poll_interval(pressure, 60);
    m_context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    // While the first page loads, loaded files stay in memory, so each script the page names
    // for early loading is read once. Once a page's scripts run, the document viewer's model
    // keeps nothing, so neither is the console output the pages go on fetching (see
    // page_scripts_running).
    webkit_web_context_set_cache_model(m_context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
    pages_register(*this, m_context);
    if (m_automation) {
        webkit_web_context_set_automation_allowed(m_context, TRUE);
        g_signal_connect(m_context, "automation-started",
            G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                guarded("the start of automation", [&] {
                    WebKitApplicationInfo* info = webkit_application_info_new();
                    webkit_application_info_set_name(info, "Brambletide");
                    webkit_application_info_set_version(info, 0, 24, 0);
                    webkit_automation_session_set_application_info(session, info);
                    webkit_application_info_unref(info);
                    g_signal_connect(session, "create-web-view",
                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer shell) -> WebKitWebView* {
                            return guarded<WebKitWebView*>("the automation's new view", nullptr,
                                [&] { return static_cast<GtkShell*>(shell)->automation_view(); });
                        }),
                        data);
                });
            }),
            this);
    }
}

GtkShell::~GtkShell() = default;

void GtkShell::page_scripts_running()
{
    // Not at the end of the load: the view reports that as soon as the document itself has
    // arrived, while the scripts it named may not have been taken from memory yet, and would
    // then be read a second time.
    if (m_cache_settled)
        return;
    m_cache_settled = true;
    webkit_web_context_set_cache_model(m_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

GtkShell::Window* GtkShell::window_of(WebKitWebView* view)
{
    for (auto& [label, window] : m_windows)
        if (window->view == view)
            return window.get();
    return nullptr;
}

GtkShell::Window* GtkShell::find(std::string const& label)
{
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : it->second.get();
}

WebKitWebView* GtkShell::automation_view()
{
    // The first browsing context the driver asks for is the main window; further ones are the
    // secondary windows' labels, with the same page and bridge.
    auto* main = find("main");
    if (!main)
        return nullptr;
    if (!m_automation_main_given) {
        m_automation_main_given = true;
        gtk_widget_show(GTK_WIDGET(main->window));
        return main->view;
    }
    for (char const* label : { "screen2", "screen3" }) {
        if (find(label))
            continue;
        WindowSpec spec = app_config().windows.front();
        spec.label = label;
        spec.visible = true;
        if (window_build(spec).is_error())
            return nullptr;
        return find(label)->view;
    }
    return nullptr;
}

namespace {

// Every event reaches the page through one and the same function body, with the event's name
// and its payload's JSON text as arguments. A script written out for each event would be a new
// source each time, which the page's script engine parses, compiles and keeps for a while: with
// several events a prompt, tens of megabytes in the page's process.
constexpr char const* DISPATCH_BODY = "if (window.__bt_dispatch) window.__bt_dispatch(event, JSON.parse(payload));";

void dispatch_event(WebKitWebView* view, PageEvent const& event)
{
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(event.name.c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(event.payload.c_str()));
    // WebKit reads the arguments without taking the floating reference, so one left floating
    // would keep every payload in this process: it is sunk here and let go after the call.
    GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
    webkit_web_view_call_async_javascript_function(view, DISPATCH_BODY, -1, arguments, nullptr, nullptr, nullptr,
        nullptr, nullptr);
    g_variant_unref(arguments);
}

gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer data);

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    auto* window = static_cast<GtkShell::Window*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
        window->ready = false;
    } else if (event == WEBKIT_LOAD_FINISHED) {
        window->ready = true;
        auto pending = std::move(window->pending);
        window->pending.clear();
        for (auto const& event : pending)
            dispatch_event(window->view, event);
    }
}


gboolean on_web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer)
{
    // A crashed page is loaded again; one that was told to end stays as it is.
    if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
        app_log("WARN", "a window's page ended unexpectedly; it is loaded again");
        webkit_web_view_reload(view);
    }
    return FALSE;
}


gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data)
{
    auto* window = static_cast<GtkShell::Window*>(data);
    auto* app = window->shell->app();
    if (app && app->hooks.window_event) {
        WindowEvent event { WindowEvent::Kind::CloseRequested, window->label, {}, {} };
        bool kept = app->hooks.window_event(event);
        if (kept && window->label == "main")
            window->shell->hidden_by_close();
        return kept ? TRUE : FALSE;
    }
    // Without a handler of its own, closing any window hides every window: the application
    // goes on in the tray.
    if (app) {
        for (auto const& spec : app_config().windows)
            app->shell.window_hide(spec.label);
        app->shell.window_hide(window->label);
    }
    return TRUE;
}


gboolean on_configure(GtkWidget*, GdkEventConfigure* configure, gpointer data)
{
    auto* window = static_cast<GtkShell::Window*>(data);
    auto* app = window->shell->app();
    if (app && app->hooks.window_event) {
        app->hooks.window_event(WindowEvent { WindowEvent::Kind::Moved, window->label, { configure->x, configure->y }, {} });
        app->hooks.window_event(
            WindowEvent { WindowEvent::Kind::Resized, window->label, {}, { configure->width, configure->height } });
    }
    return FALSE;
}


void on_destroy(GtkWidget*, gpointer data)
{
    auto* window = static_cast<GtkShell::Window*>(data);
    window->shell->window_destroyed(window->label);
}


gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer)
{
    gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
    return FALSE;
}


}

Result<void> GtkShell::window_build(WindowSpec const& spec)
{
    return ask<Result<void>>([&]() -> Result<void> {
        if (find(spec.label))
            return Error("a window labelled " + spec.label + " already exists");
        auto window = std::make_unique<Window>();
        window->shell = this;
        window->label = spec.label;
        window->content = webkit_user_content_manager_new();
        window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context,
            "user-content-manager", window->content, "is-controlled-by-automation", m_automation ? TRUE : FALSE,
            nullptr));
        if (!window->view)
            return Error("the window " + spec.label + " could not be made");
        WebKitSettings* settings = webkit_web_view_get_settings(window->view);
        webkit_settings_set_enable_javascript(settings, TRUE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
        bridge_connect(*this, *window);
        ui_font_connect(*window);
        drops_connect(*window);
        gesture_tokens_connect(*window);

        GtkWidget* top = gtk_application_window_new(m_gapp);
        window->window = GTK_WINDOW(top);
        gtk_window_set_title(window->window, spec.title.c_str());
        gtk_window_set_default_size(window->window, spec.width, spec.height);
        if (spec.min_width > 0 || spec.min_height > 0) {
            GdkGeometry hints {};
            hints.min_width = spec.min_width;
            hints.min_height = spec.min_height;
            gtk_window_set_geometry_hints(window->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
        }
        GdkPixbuf* icon = app_icon(32);
        gtk_window_set_icon(window->window, icon);
        g_object_unref(icon);
        gtk_container_add(GTK_CONTAINER(top), GTK_WIDGET(window->view));
        gtk_widget_show(GTK_WIDGET(window->view));

        g_signal_connect(window->view, "load-changed", G_CALLBACK((c_entry<on_load_changed>)), window.get());
        g_signal_connect(window->view, "web-process-terminated", G_CALLBACK((c_entry<on_web_process_gone>)), window.get());
        g_signal_connect(window->view, "key-press-event", G_CALLBACK((c_entry<on_key_press>)), window.get());
        g_signal_connect(top, "delete-event", G_CALLBACK((c_entry<on_delete, TRUE>)), window.get());
        g_signal_connect(top, "configure-event", G_CALLBACK((c_entry<on_configure>)), window.get());
        g_signal_connect(top, "focus-in-event", G_CALLBACK((c_entry<on_focus_in>)), window.get());
        g_signal_connect(top, "destroy", G_CALLBACK((c_entry<on_destroy>)), window.get());

        webkit_web_view_load_uri(window->view, page_address(spec.page).c_str());
        if (m_windows.empty()) {
            // The first window takes last run's look while its page's web process starts, when
            // the window thread has nothing else to do.
            if (auto dark = window_dark_at_start(app_data_dir()))
                g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", *dark ? TRUE : FALSE, nullptr);
        }
        if (spec.visible)
            gtk_widget_show(top);
        m_windows[spec.label] = std::move(window);
        return {};
    });
}

bool GtkShell::window_exists(std::string const& label)
{
    return ask<bool>([&] { return find(label) != nullptr; });
}

#define ON_WINDOW(label, body)                                   \
    run_on_window_thread([this, label = std::string(label)] {    \
        auto* w = find(label);                                   \
        if (!w)                                                  \
            return;                                              \
        body;                                                    \
    })

void GtkShell::window_show(std::string const& label) { ON_WINDOW(label, gtk_widget_show(GTK_WIDGET(w->window))); }
void GtkShell::window_hide(std::string const& label) { ON_WINDOW(label, gtk_widget_hide(GTK_WIDGET(w->window))); }
void GtkShell::window_focus(std::string const& label)
{
    ON_WINDOW(label, gtk_window_present_with_time(w->window, GDK_CURRENT_TIME));
}
void GtkShell::window_unminimize(std::string const& label) { ON_WINDOW(label, gtk_window_deiconify(w->window)); }
void GtkShell::window_maximize(std::string const& label) { ON_WINDOW(label, gtk_window_maximize(w->window)); }
void GtkShell::window_request_attention(std::string const& label, bool)
{
    // GTK 3 has one urgency hint; the desktop decides how loud it is.
    ON_WINDOW(label, gtk_window_set_urgency_hint(w->window, TRUE));
}

void GtkShell::window_set_title(std::string const& label, std::string const& title)
{
    run_on_window_thread([this, label, title] {
        if (auto* w = find(label))
            gtk_window_set_title(w->window, title.c_str());
    });
}

void GtkShell::window_set_position(std::string const& label, Point position)
{
    run_on_window_thread([this, label, position] {
        if (auto* w = find(label))
            gtk_window_move(w->window, position.x, position.y);
    });
}

void GtkShell::window_set_size(std::string const& label, Size size)
{
    run_on_window_thread([this, label, size] {
        if (auto* w = find(label))
            gtk_window_resize(w->window, size.width, size.height);
    });
}

void GtkShell::window_close(std::string const& label)
{
    // The same road as the person's close: the delete event first, which the application may
    // refuse; a window that is not refused ends, and its destroy handler forgets it. The event
    // is sent here rather than through gtk_window_close, which ignores a window that has
    // never been shown.
    run_on_window_thread([this, label] {
        auto* w = find(label);
        if (!w)
            return;
        GtkWidget* top = GTK_WIDGET(w->window);
        GdkEvent* event = gdk_event_new(GDK_DELETE);
        if (GdkWindow* gdk_window = gtk_widget_get_window(top))
            event->any.window = GDK_WINDOW(g_object_ref(gdk_window));
        event->any.send_event = TRUE;
        gboolean refused = FALSE;
        g_signal_emit_by_name(top, "delete-event", event, &refused);
        gdk_event_free(event);
        if (!refused)
            gtk_widget_destroy(top);
    });
}

void GtkShell::window_destroyed(std::string const& label)
{
    auto it = m_windows.find(label);
    if (it == m_windows.end())
        return;
    std::unique_ptr<Window> window = std::move(it->second);
    m_windows.erase(it);
    // The view and the content manager may outlive the toplevel: none of their handlers may
    // reach the record that goes now.
    g_signal_handlers_disconnect_by_data(window->view, window.get());
    g_signal_handlers_disconnect_by_data(window->content, window.get());
    g_signal_handlers_disconnect_by_data(window->window, window.get());
    g_object_unref(window->content);
    window.reset();
    if (m_app && m_app->hooks.window_event)
        m_app->hooks.window_event(WindowEvent { WindowEvent::Kind::Destroyed, label, {}, {} });
}

bool GtkShell::window_visible(std::string const& label)
{
    return ask<bool>([&] {
        auto* w = find(label);
        return w && gtk_widget_get_visible(GTK_WIDGET(w->window));
    });
}

bool GtkShell::window_focused(std::string const& label)
{
    return ask<bool>([&] {
        auto* w = find(label);
        return w && gtk_window_is_active(w->window);
    });
}

bool GtkShell::window_minimized(std::string const& label)
{
    return ask<bool>([&] {
        auto* w = find(label);
        if (!w)
            return false;
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window));
        return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
    });
}

bool GtkShell::window_maximized(std::string const& label)
{
    return ask<bool>([&] {
        auto* w = find(label);
        return w && gtk_window_is_maximized(w->window);
    });
}

namespace {

// The window's outer rectangle: the frame's extents once it is realised, else GTK's own idea.
GdkRectangle outer_rect(GtkWindow* window)
{
    GdkRectangle rect {};
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window))) {
        gdk_window_get_frame_extents(gdk, &rect);
        return rect;
    }
    gtk_window_get_position(window, &rect.x, &rect.y);
    gtk_window_get_size(window, &rect.width, &rect.height);
    return rect;
}

}

std::optional<Point> GtkShell::window_outer_position(std::string const& label)
{
    return ask<std::optional<Point>>([&]() -> std::optional<Point> {
        auto* w = find(label);
        if (!w)
            return std::nullopt;
        auto rect = outer_rect(w->window);
        return Point { rect.x, rect.y };
    });
}

std::optional<Size> GtkShell::window_outer_size(std::string const& label)
{
    return ask<std::optional<Size>>([&]() -> std::optional<Size> {
        auto* w = find(label);
        if (!w)
            return std::nullopt;
        auto rect = outer_rect(w->window);
        return Size { rect.width, rect.height };
    });
}

std::vector<Monitor> GtkShell::monitors()
{
    return ask<std::vector<Monitor>>([] {
        std::vector<Monitor> out;
        GdkDisplay* display = gdk_display_get_default();
        if (!display)
            return out;
        int n = gdk_display_get_n_monitors(display);
        for (int i = 0; i < n; ++i) {
            GdkMonitor* monitor = gdk_display_get_monitor(display, i);
            GdkRectangle geometry, work;
            gdk_monitor_get_geometry(monitor, &geometry);
            gdk_monitor_get_workarea(monitor, &work);
            char const* model = gdk_monitor_get_model(monitor);
            Monitor m;
            m.name = model ? model : fmt::format("monitor-{}", i);
            m.position = { geometry.x, geometry.y };
            m.size = { geometry.width, geometry.height };
            m.work_position = { work.x, work.y };
            m.work_size = { work.width, work.height };
            m.scale = gdk_monitor_get_scale_factor(monitor);
            out.push_back(m);
        }
        return out;
    });
}

// ---- events ----

namespace {


// GTK's input method claims Ctrl+Shift+U in any editable element (the console's input among
// them) to start typing a character by its code, so the page never sees the chord its
// shortcut table gives "jump to the session that needs you". The chord is handed to the page
// as an event before the input method can take it.
gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data)
{
    auto* window = static_cast<GtkShell::Window*>(data);
    auto mods = event->state & gtk_accelerator_get_default_mod_mask();
    if (mods != (GDK_CONTROL_MASK | GDK_SHIFT_MASK) || (event->keyval != GDK_KEY_U && event->keyval != GDK_KEY_u))
        return FALSE;
    if (!window->ready)
        return FALSE;
    Json keys = Json::object();
    keys["keys"] = "Ctrl+Shift+U";
    dispatch_event(window->view, PageEvent { "shell-key", json_compact(keys) });
    return TRUE;
}

}

void GtkShell::deliver(Window& window, PageEvent const& event)
{
    // A page hears events once it has loaded; until then they wait in order (the oldest give
    // way when a page does not load for a long time).
    if (!window.ready) {
        if (window.pending.size() >= 4096)
            window.pending.erase(window.pending.begin());
        window.pending.push_back(event);
        return;
    }
    dispatch_event(window.view, event);
}

void GtkShell::emit(std::string const& event, Json const& payload)
{
    run_on_window_thread([this, e = PageEvent { event, json_compact(payload) }] {
        for (auto& [label, window] : m_windows)
            deliver(*window, e);
    });
}

void GtkShell::emit_to(std::string const& label, std::string const& event, Json const& payload)
{
    run_on_window_thread([this, label, e = PageEvent { event, json_compact(payload) }] {
        if (auto* w = find(label))
            deliver(*w, e);
    });
}

// ---- start at login, exit and restart ----

Result<void> GtkShell::autostart_enable()
{
    return autostart_write(hook_program_path());
}

Result<void> GtkShell::autostart_disable()
{
    return autostart_remove();
}

bool GtkShell::autostart_enabled()
{
    return autostart_present();
}

void GtkShell::exit(int code)
{
    m_exit_code = code;
    if (!m_loop_running) {
        std::fflush(nullptr);
        ::_exit(code);
    }
    run_on_window_thread([this] {
        for (auto& [label, window] : m_windows)
            gtk_widget_hide(GTK_WIDGET(window->window));
        g_application_quit(G_APPLICATION(m_gapp));
    });
}

void GtkShell::restart()
{
    m_restart = true;
    exit(0);
}
