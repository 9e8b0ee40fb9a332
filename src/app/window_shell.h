#pragma once

// What the core asks of the desktop application shell: windows by label, events to the
// pages, window requests and questions, the tray, notifications and the end of the process.
// The desktop build implements it over GTK and WebKitGTK; tests use RecordingShell.
// Thread: any. Implementations carry calls to the window thread themselves; questions
// block until the window thread has answered them.

#include "base/json.h"
#include "base/result.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct WindowSpec {
    std::string label;          // "main", "screen2", "screen3"
    std::string page;           // "index.html"
    std::string title;
    int width { 1280 };
    int height { 800 };
    int min_width { 0 };
    int min_height { 0 };
    bool visible { false };
};

struct Point {
    int x { 0 };
    int y { 0 };
};

struct Size {
    int width { 0 };
    int height { 0 };
};

struct Monitor {
    std::string name;
    Point position;
    Size size;
    Point work_position;
    Size work_size;
    double scale { 1.0 };
};

struct Notification {
    std::string app_name;
    std::string icon;
    std::string summary;
    std::string body;
    std::string action_label; // empty: no action
    // Notices of one tag replace each other: the desktop shows at most one per tag.
    std::string tag;
};

enum class NotificationOutcome {
    Clicked,
    Closed,
    Failed,
};

// What happens to a window that the application may want to know or stop.
struct WindowEvent {
    enum class Kind {
        Moved,
        Resized,
        CloseRequested,
        Destroyed,
    };
    Kind kind;
    std::string label;
    Point position; // Moved
    Size size;      // Resized
};

struct TrayMenuItem {
    std::string id;
    std::string label;
};

class WindowShell {
public:
    virtual ~WindowShell() = default;

    // Events to the pages.
    virtual void emit(std::string const& event, Json const& payload) = 0;
    virtual void emit_to(std::string const& label, std::string const& event, Json const& payload) = 0;

    // Windows by label.
    virtual bool window_exists(std::string const& label) = 0;
    virtual Result<void> window_build(WindowSpec const& spec) = 0;
    virtual void window_show(std::string const& label) = 0;
    virtual void window_hide(std::string const& label) = 0;
    virtual void window_focus(std::string const& label) = 0;
    virtual void window_unminimize(std::string const& label) = 0;
    virtual void window_maximize(std::string const& label) = 0;
    virtual void window_set_title(std::string const& label, std::string const& title) = 0;
    virtual void window_set_position(std::string const& label, Point position) = 0;
    virtual void window_set_size(std::string const& label, Size size) = 0;
    virtual void window_close(std::string const& label) = 0;
    virtual void window_request_attention(std::string const& label, bool critical) = 0;

    virtual bool window_visible(std::string const& label) = 0;
    virtual bool window_focused(std::string const& label) = 0;
    virtual bool window_minimized(std::string const& label) = 0;
    virtual bool window_maximized(std::string const& label) = 0;
    virtual std::optional<Point> window_outer_position(std::string const& label) = 0;
    virtual std::optional<Size> window_outer_size(std::string const& label) = 0;
    virtual std::vector<Monitor> monitors() = 0;

    // Tray.
    virtual Result<void> tray_build(std::string const& id, std::string const& tooltip,
        std::vector<TrayMenuItem> const& menu, std::function<void(std::string const& item_id)> on_item)
        = 0;
    virtual void tray_set_tooltip(std::string const& tooltip) = 0;

    // Sends a desktop notification and waits until the service has taken it: an error sentence
    // when the service is missing or refuses it. `done` then runs once, on any thread, with
    // the key of the action the person chose, or nothing when the notification was closed.
    virtual Result<void> notify(Notification const& note, std::function<void(std::optional<std::string> action)> done)
        = 0;
    // Takes the notice of `tag` off the desktop, when one shows; its `done` is not run.
    virtual void notify_withdraw(std::string const& tag) = 0;

    // Start at login.
    virtual Result<void> autostart_enable() = 0;
    virtual Result<void> autostart_disable() = 0;
    virtual bool autostart_enabled() = 0;

    // Ends the event loop with `code`; restart starts the program again first.
    virtual void exit(int code) = 0;
    virtual void restart() = 0;

    // Runs `fn` on the window thread (at once when already there).
    virtual void run_on_window_thread(std::function<void()> fn) = 0;
};
