#pragma once

// The window shell over GTK 3 and WebKitGTK 4.1: windows by label, each with one web view on
// the application's page scheme; the command bridge and events; the tray, notifications,
// dialogs, the opener, start at login and the end of the process.
// Thread: the WindowShell calls are safe from any thread; everything else runs on the window
// thread (the process's main thread).

#include "app/dispatcher.h"
#include "app/window_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

struct App;

// One event for a page: its name and its payload as compact JSON text.
struct PageEvent {
    std::string name;
    std::string payload;
};

class GtkShell final : public WindowShell {
public:
    GtkShell(GtkApplication* gapp, bool automation);
    ~GtkShell() override;

    // The application the pages' commands go to; set before the first window is built.
    void attach(App* app) { m_app = app; }
    App* app() const { return m_app; }
    GtkApplication* gapp() const { return m_gapp; }
    WebKitWebContext* context() const { return m_context; }
    // A page's scripts run (it has asked the core something): the files it loaded need not be
    // kept in memory any longer. Window thread.
    void page_scripts_running();
    bool on_window_thread() const { return std::this_thread::get_id() == m_main_thread; }

    int exit_code() const { return m_exit_code; }
    bool restart_asked() const { return m_restart; }
    // The loop has ended: later exit requests end the process at once.
    void loop_ended() { m_loop_running = false; }
    // Removes what the shell left on disk for the desktop (the tray's icon).
    void release();
    // The main window was hidden by its close: on a desktop with no tray to show the icon
    // (GNOME's default), the first time in a run a desktop notification says that the
    // program runs on and how to quit. Window thread; the notification goes from a thread.
    void hidden_by_close();

    // WindowShell
    void emit(std::string const& event, Json const& payload) override;
    void emit_to(std::string const& label, std::string const& event, Json const& payload) override;
    bool window_exists(std::string const& label) override;
    Result<void> window_build(WindowSpec const& spec) override;
    void window_show(std::string const& label) override;
    void window_hide(std::string const& label) override;
    void window_focus(std::string const& label) override;
    void window_unminimize(std::string const& label) override;
    void window_maximize(std::string const& label) override;
    void window_set_title(std::string const& label, std::string const& title) override;
    void window_set_position(std::string const& label, Point position) override;
    void window_set_size(std::string const& label, Size size) override;
    void window_close(std::string const& label) override;
    void window_request_attention(std::string const& label, bool critical) override;
    bool window_visible(std::string const& label) override;
    bool window_focused(std::string const& label) override;
    bool window_minimized(std::string const& label) override;
    bool window_maximized(std::string const& label) override;
    std::optional<Point> window_outer_position(std::string const& label) override;
    std::optional<Size> window_outer_size(std::string const& label) override;
    std::vector<Monitor> monitors() override;
    Result<void> tray_build(std::string const& id, std::string const& tooltip, std::vector<TrayMenuItem> const& menu,
        std::function<void(std::string const&)> on_item) override;
    void tray_set_tooltip(std::string const& tooltip) override;
    Result<void> notify(Notification const& note, std::function<void(std::optional<std::string>)> done) override;
    void notify_withdraw(std::string const& tag) override;
    Result<void> autostart_enable() override;
    Result<void> autostart_disable() override;
    bool autostart_enabled() override;
    void exit(int code) override;
    void restart() override;
    void run_on_window_thread(std::function<void()> fn) override;

    // A window has ended (closed by the person or by window_close): it is forgotten and the
    // application told. Window thread.
    void window_destroyed(std::string const& label);

    // The automation session's request for a browsing context: the main window's view.
    WebKitWebView* automation_view();

    struct Window;
    // The window whose view `view` is, if any. Window thread.
    Window* window_of(WebKitWebView* view);

    struct Tray;
    struct Notifier;

private:
    Window* find(std::string const& label);
    void deliver(Window& window, PageEvent const& event);
    // Runs `fn` on the window thread and waits for it.
    template<typename T>
    T ask(std::function<T()> fn);

    GtkApplication* m_gapp;
    bool m_automation;
    bool m_automation_main_given { false };
    bool m_cache_settled { false };
    App* m_app { nullptr };
    std::thread::id m_main_thread;
    WebKitWebContext* m_context { nullptr };
    std::map<std::string, std::unique_ptr<Window>> m_windows; // window thread only
    std::atomic<int> m_exit_code { 0 };
    std::atomic<bool> m_restart { false };
    std::atomic<bool> m_loop_running { true };

    std::unique_ptr<Tray> m_tray;
    std::unique_ptr<Notifier> m_notifier;
};

// Queues `fn` to run on the window thread's main context, inside the guard.
void post_to_main(std::function<void()> fn);

template<typename T>
T GtkShell::ask(std::function<T()> fn)
{
    if (on_window_thread())
        return fn();
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    post_to_main([promise, fn = std::move(fn)] {
        try {
            promise->set_value(fn());
        } catch (...) {
            promise->set_exception(std::current_exception()); // rethrown to the asking thread
        }
    });
    return future.get();
}

struct GtkShell::Tray {
    using NewFn = void* (*)(char const*, char const*, int);
    using SetIntFn = void (*)(void*, int);
    using SetMenuFn = void (*)(void*, GtkMenu*);
    using SetTextFn = void (*)(void*, char const*);
    using SetIconFn = void (*)(void*, char const*, char const*);

    void* library { nullptr };
    void* indicator { nullptr };
    SetTextFn set_title { nullptr };
    GtkWidget* menu { nullptr };
    std::function<void(std::string const&)> on_item;
    std::vector<std::unique_ptr<std::string>> ids;
    std::string icon_dir;
};

struct GtkShell::Notifier {
    GDBusConnection* bus { nullptr };
    guint action_sub { 0 };
    guint closed_sub { 0 };
    std::mutex mutex;
    std::map<guint32, std::function<void(std::optional<std::string>)>> open;
    std::map<std::string, guint32> tags; // the notice each tag shows now

    void finish(guint32 id, std::optional<std::string> action)
    {
        std::function<void(std::optional<std::string>)> done;
        {
            std::lock_guard lock(mutex);
            if (!action)
                std::erase_if(tags, [id](auto const& entry) { return entry.second == id; });
            auto it = open.find(id);
            if (it == open.end())
                return;
            done = std::move(it->second);
            open.erase(it);
        }
        if (done)
            done(std::move(action));
    }
};

// The application's icon, drawn rather than shipped, `size` pixels square.
GdkPixbuf* app_icon(int size);

// Brings GtkShell's pieces together for the separate source files.
struct GtkShell::Window {
    GtkShell* shell { nullptr };
    std::string label;
    GtkWindow* window { nullptr };
    WebKitWebView* view { nullptr };
    WebKitUserContentManager* content { nullptr };
    bool ready { false };
    std::vector<PageEvent> pending;
};

// The script every page gets before its own scripts: the channel to the core for `label`.
std::string bridge_script(std::string const& label);

// The answer to one page request: called once, on the window thread.
using PageAnswer = std::function<void(Reply const&)>;

// One of the shell's own operations ("window:set_title", "dialog:open", ...) asked by the page
// of `window`, under the windows' permissions. Window thread.
void shell_operation(GtkShell& shell, GtkShell::Window& window, std::string const& name, Json const& args,
    PageAnswer answer);

// Connects the page bridge of one window's web view.
void bridge_connect(GtkShell& shell, GtkShell::Window& window);

// Reports files dragged onto a window's view to its page.
void drops_connect(GtkShell::Window& window);

// Declines every window a window's page asks for, and has WebKit let go of the tokens it keeps
// for the page's key presses (gtk_gestures.cpp says why).
void gesture_tokens_connect(GtkShell::Window& window);

// The application's page scheme on `context`: the stored pages, and the raw-answer route
// that `shell` answers.
void pages_register(GtkShell& shell, WebKitWebContext* context);

// Answers a page's fetch of the raw-answer route (later, once its command has answered).
void bridge_raw_request(GtkShell& shell, WebKitURISchemeRequest* request);

// Starts asking fontconfig, on a thread of its own, which family its `system-ui` stands for,
// so the answer is there before the first window is built. Call once, early.
void ui_font_lookup_start();

// Gives one window's pages that family as their interface font (shell/window_font.h); waits
// for the look-up started above, or makes it here when none was started. Window thread.
void ui_font_connect(GtkShell::Window& window);

