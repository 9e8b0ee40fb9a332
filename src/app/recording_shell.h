#pragma once

// A window shell without windows: it keeps each window's state in memory, records every
// call, and hands every event to a sink. The harness and the unit tests run on it.
// Thread: any, internally locked.

#include "app/window_shell.h"

#include <map>
#include <mutex>

class RecordingShell final : public WindowShell {
public:
    using EventSink = std::function<void(std::string const& to, std::string const& event, Json const& payload)>;

    explicit RecordingShell(EventSink sink = {});

    // Every call so far, as {"call": name, ...arguments}.
    std::vector<Json> calls() const;
    std::vector<Json> events() const;
    void set_monitors(std::vector<Monitor> monitors);
    void set_focused(std::string const& label, bool focused);
    void set_tray_fails(bool fails);
    std::optional<int> exit_code() const;
    // The tray menu's callback, as the person's click would call it.
    void click_tray_item(std::string const& item_id);
    // Makes the next notifications fail with `sentence` (empty: they succeed).
    void set_notify_fails(std::string sentence);
    // Ends the oldest open notification with an action key, or closes it (nullopt); false
    // when none is open.
    bool finish_notification(std::optional<std::string> action);
    // The window system's side: the person moves, resizes, minimises or closes a window.
    // Each field given changes the window's state; the matching event then reaches the
    // handler. A close that the handler does not prevent ends the window.
    struct WindowChange {
        std::optional<Point> position;
        std::optional<Size> size;
        std::optional<bool> visible;
        std::optional<bool> minimized;
        std::optional<bool> maximized;
    };
    using WindowEventHandler = std::function<bool(WindowEvent const&)>;
    void set_window_event_handler(WindowEventHandler handler);
    void change_window(std::string const& label, WindowChange const& change);
    void deliver(std::string const& label, WindowEvent::Kind kind);
    // Every window with its state and title, by label.
    Json windows() const;
    // Makes building the window of `label` fail with `sentence` (empty: it succeeds).
    void set_build_fails(std::string const& label, std::string sentence);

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

private:
    struct Window {
        WindowSpec spec;
        bool visible { false };
        bool focused { false };
        bool minimized { false };
        bool maximized { false };
        Point position;
        Size size;
    };
    void record(Json call);

    mutable std::mutex m_mutex;
    EventSink m_sink;
    std::map<std::string, Window> m_windows;
    std::vector<Json> m_calls;
    std::vector<Json> m_events;
    std::vector<Monitor> m_monitors;
    bool m_tray_fails { false };
    bool m_autostart { false };
    std::optional<int> m_exit_code;
    std::function<void(std::string const&)> m_tray_callback;
    std::string m_notify_fails;
    std::vector<std::function<void(std::optional<std::string>)>> m_open_notifications;
    WindowEventHandler m_window_event_handler;
    std::map<std::string, std::string> m_build_fails;
};
