/*
 * Plays the part of the desktop in memory: windows, monitors, tray, notifications and autostart
 * are plain fields, and nothing appears on a screen. Requests to the desktop are logged as JSON
 * and, where they change state, applied to it; emitted events go to their own log and then to the
 * sink. The driving side scripts failures and window changes, fires tray clicks and notification
 * endings, and reads the logs back as copies. Stored callbacks run with the mutex released, so
 * they may call back into the shell.
 */
#include "app/recording_shell.h"

RecordingShell::RecordingShell(EventSink sink)
    : m_sink(std::move(sink))
{
    m_monitors.push_back(Monitor { "Virtual-1", { 0, 0 }, { 1920, 1080 }, { 0, 0 }, { 1920, 1050 }, 1.0 });
}

void RecordingShell::record(Json call)
{
    std::lock_guard lock(m_mutex);
    m_calls.push_back(std::move(call));
}

std::vector<Json> RecordingShell::calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

std::vector<Json> RecordingShell::events() const
{
    std::lock_guard lock(m_mutex);
    return m_events;
}

void RecordingShell::set_monitors(std::vector<Monitor> monitors)
{
    std::lock_guard lock(m_mutex);
    m_monitors = std::move(monitors);
}

void RecordingShell::set_focused(std::string const& label, bool focused)
{
    std::lock_guard lock(m_mutex);
    // An unknown label is ignored, no window event is sent, and the other windows keep their
    // flags, so two can be focused at once.
    if (auto it = m_windows.find(label); it != m_windows.end())
        it->second.focused = focused;
}

void RecordingShell::set_tray_fails(bool fails)
{
    std::lock_guard lock(m_mutex);
    m_tray_fails = fails;
}

std::optional<int> RecordingShell::exit_code() const
{
    std::lock_guard lock(m_mutex);
    return m_exit_code;
}

void RecordingShell::click_tray_item(std::string const& item_id)
{
    std::function<void(std::string const&)> callback;
    {
        std::lock_guard lock(m_mutex);
        // Copied out so that the callback runs unlocked. The id is not checked against the menu
        // that was built, so an id absent from it still reaches the callback.
        callback = m_tray_callback;
    }
    if (callback)
        callback(item_id);
}

void RecordingShell::emit(std::string const& event, Json const& payload)
{
    {
        std::lock_guard lock(m_mutex);
        // Logged before the sink runs, so a sink that reads events() finds this one there.
        m_events.push_back(Json { { "event", event }, { "to", "*" }, { "payload", payload } });
    }
    if (m_sink)
        m_sink("*", event, payload);
}

void RecordingShell::emit_to(std::string const& label, std::string const& event, Json const& payload)
{
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back(Json { { "event", event }, { "to", label }, { "payload", payload } });
    }
    if (m_sink)
        m_sink(label, event, payload);
}

bool RecordingShell::window_exists(std::string const& label)
{
    std::lock_guard lock(m_mutex);
    return m_windows.contains(label);
}

Result<void> RecordingShell::window_build(WindowSpec const& spec)
{
    // Recorded before the checks, so a refused build shows in calls() too. record takes the mutex
    // itself and must come before the lock below.
    record({ { "call", "window_build" }, { "label", spec.label }, { "page", spec.page }, { "visible", spec.visible } });
    std::lock_guard lock(m_mutex);
    if (m_windows.contains(spec.label))
        return Error("a window labelled " + spec.label + " already exists");
    // An empty sentence counts as no failure, so setting one with set_build_fails lifts an earlier
    // failure for that label.
    if (auto it = m_build_fails.find(spec.label); it != m_build_fails.end() && !it->second.empty())
        return Error(it->second);
    Window w;
    w.spec = spec;
    w.visible = spec.visible;
    w.size = { spec.width, spec.height };
    m_windows[spec.label] = w;
    return {};
}

// Records the call, then applies body to the window as w; a call for an unknown label is recorded
// and changes nothing. It expects a parameter named label and a void function, because it returns
// bare, and the lock it takes lasts to the function's end. The statements in body are split by
// semicolons, as a comma outside parentheses would end the macro argument.
#define WINDOW_CALL(name, body)                                       \
    record({ { "call", #name }, { "label", label } });                \
    std::lock_guard lock(m_mutex);                                    \
    auto it = m_windows.find(label);                                  \
    if (it == m_windows.end())                                        \
        return;                                                       \
    auto& w = it->second;                                             \
    body;

void RecordingShell::window_show(std::string const& label) { WINDOW_CALL(window_show, w.visible = true) }
// A hidden window loses its focus, and window_show does not give it back.
void RecordingShell::window_hide(std::string const& label) { WINDOW_CALL(window_hide, w.visible = false; w.focused = false) }
void RecordingShell::window_focus(std::string const& label) { WINDOW_CALL(window_focus, w.focused = true) }
void RecordingShell::window_unminimize(std::string const& label) { WINDOW_CALL(window_unminimize, w.minimized = false) }
void RecordingShell::window_maximize(std::string const& label) { WINDOW_CALL(window_maximize, w.maximized = true) }
void RecordingShell::window_request_attention(std::string const& label, bool critical)
{
    record({ { "call", "window_request_attention" }, { "label", label }, { "critical", critical } });
}
void RecordingShell::window_set_title(std::string const& label, std::string const& title)
{
    // The log entry holds the call's name and label only; the new title is read back through
    // windows(), as are a position and size set by the two calls below.
    WINDOW_CALL(window_set_title, w.spec.title = title)
}
void RecordingShell::window_set_position(std::string const& label, Point position)
{
    WINDOW_CALL(window_set_position, w.position = position)
}
void RecordingShell::window_set_size(std::string const& label, Size size) { WINDOW_CALL(window_set_size, w.size = size) }

void RecordingShell::window_close(std::string const& label)
{
    record({ { "call", "window_close" }, { "label", label } });
    if (!window_exists(label))
        return;
    // A close asked by the application goes the way of one the person asked for.
    deliver(label, WindowEvent::Kind::CloseRequested);
}

void RecordingShell::change_window(std::string const& label, WindowChange const& change)
{
    // These changes are neither logged as calls nor sent to the event handler. A change that holds
    // only a position moves the window and leaves its size and flags alone.
    std::lock_guard lock(m_mutex);
    auto it = m_windows.find(label);
    if (it == m_windows.end())
        return;
    auto& w = it->second;
    if (change.position)
        w.position = *change.position;
    if (change.size)
        w.size = *change.size;
    if (change.visible)
        w.visible = *change.visible;
    if (change.minimized)
        w.minimized = *change.minimized;
    if (change.maximized)
        w.maximized = *change.maximized;
}

void RecordingShell::set_window_event_handler(WindowEventHandler handler)
{
    std::lock_guard lock(m_mutex);
    m_window_event_handler = std::move(handler);
}

void RecordingShell::deliver(std::string const& label, WindowEvent::Kind kind)
{
    // For a close, a handler that answers true keeps the window; one that answers false has it
    // erased and is then called again with Destroyed. Other kinds are delivered once and change
    // nothing here.
    WindowEventHandler handler;
    {
        std::lock_guard lock(m_mutex);
        handler = m_window_event_handler;
    }
    // Without a handler a close is prevented, as the desktop shell does.
    bool prevented = handler ? handler(WindowEvent { kind, label, {}, {} }) : true;
    if (kind != WindowEvent::Kind::CloseRequested || prevented)
        return;
    {
        std::lock_guard lock(m_mutex);
        // The handler ran unlocked, so the window may already be gone; only the call that erases
        // it goes on to send Destroyed.
        if (!m_windows.erase(label))
            return;
    }
    if (handler)
        handler(WindowEvent { WindowEvent::Kind::Destroyed, label, {}, {} });
}

void RecordingShell::set_build_fails(std::string const& label, std::string sentence)
{
    std::lock_guard lock(m_mutex);
    m_build_fails[label] = std::move(sentence);
}

Json RecordingShell::windows() const
{
    std::lock_guard lock(m_mutex);
    Json out = Json::object();
    for (auto const& [label, w] : m_windows) {
        out[label] = Json { { "title", w.spec.title }, { "visible", w.visible }, { "focused", w.focused },
            { "minimized", w.minimized }, { "maximized", w.maximized }, { "x", w.position.x }, { "y", w.position.y },
            { "w", w.size.width }, { "h", w.size.height } };
    }
    return out;
}


// A label without a window answers false, the same as a window whose flag is off; window_exists
// tells them apart.
#define WINDOW_QUESTION(field)                        \
    std::lock_guard lock(m_mutex);                    \
    auto it = m_windows.find(label);                  \
    return it != m_windows.end() && it->second.field;

bool RecordingShell::window_visible(std::string const& label) { WINDOW_QUESTION(visible) }
bool RecordingShell::window_focused(std::string const& label) { WINDOW_QUESTION(focused) }
bool RecordingShell::window_minimized(std::string const& label) { WINDOW_QUESTION(minimized) }
bool RecordingShell::window_maximized(std::string const& label) { WINDOW_QUESTION(maximized) }

std::optional<Point> RecordingShell::window_outer_position(std::string const& label)
{
    std::lock_guard lock(m_mutex);
    auto it = m_windows.find(label);
    if (it == m_windows.end())
        return std::nullopt;
    return it->second.position;
}

std::optional<Size> RecordingShell::window_outer_size(std::string const& label)
{
    std::lock_guard lock(m_mutex);
    auto it = m_windows.find(label);
    if (it == m_windows.end())
        return std::nullopt;
    return it->second.size;
}

std::vector<Monitor> RecordingShell::monitors()
{
    std::lock_guard lock(m_mutex);
    return m_monitors;
}

Result<void> RecordingShell::tray_build(std::string const& id, std::string const& tooltip,
    std::vector<TrayMenuItem> const& menu, std::function<void(std::string const&)> on_item)
{
    Json items = Json::array();
    for (auto const& item : menu)
        items.push_back({ { "id", item.id }, { "label", item.label } });
    record({ { "call", "tray_build" }, { "id", id }, { "tooltip", tooltip }, { "menu", items } });
    std::lock_guard lock(m_mutex);
    // A failed build is logged but drops on_item and leaves an earlier callback in place, while a
    // successful one replaces it.
    if (m_tray_fails)
        return Error("the tray icon could not be made");
    m_tray_callback = std::move(on_item);
    return {};
}

void RecordingShell::tray_set_tooltip(std::string const& tooltip)
{
    record({ { "call", "tray_set_tooltip" }, { "tooltip", tooltip } });
}

Result<void> RecordingShell::notify(Notification const& note, std::function<void(std::optional<std::string>)> done)
{
    record({ { "call", "notify" }, { "app_name", note.app_name }, { "icon", note.icon }, { "summary", note.summary },
        { "body", note.body }, { "action", note.action_label }, { "tag", note.tag } });
    std::lock_guard lock(m_mutex);
    // On failure done is dropped without being called, so the error is the caller's only answer.
    if (!m_notify_fails.empty())
        return Error(m_notify_fails);
    m_open_notifications.push_back(std::move(done));
    return {};
}

void RecordingShell::notify_withdraw(std::string const& tag)
{
    // Leaves the open notifications as they are: their done callbacks still wait for
    // finish_notification.
    record({ { "call", "notify_withdraw" }, { "tag", tag } });
}

void RecordingShell::set_notify_fails(std::string sentence)
{
    std::lock_guard lock(m_mutex);
    m_notify_fails = std::move(sentence);
}

bool RecordingShell::finish_notification(std::optional<std::string> action)
{
    std::function<void(std::optional<std::string>)> done;
    {
        std::lock_guard lock(m_mutex);
        if (m_open_notifications.empty())
            return false;
        // Oldest first: after notify for A and then B, the first call here ends A, the second B,
        // and a third answers false. The callback is taken out under the lock so that it runs
        // once, and it runs after the lock is released.
        done = std::move(m_open_notifications.front());
        m_open_notifications.erase(m_open_notifications.begin());
    }
    if (done)
        done(std::move(action));
    return true;
}

Result<void> RecordingShell::autostart_enable()
{
    record({ { "call", "autostart_enable" } });
    std::lock_guard lock(m_mutex);
    m_autostart = true;
    return {};
}

Result<void> RecordingShell::autostart_disable()
{
    record({ { "call", "autostart_disable" } });
    std::lock_guard lock(m_mutex);
    m_autostart = false;
    return {};
}

bool RecordingShell::autostart_enabled()
{
    std::lock_guard lock(m_mutex);
    return m_autostart;
}

void RecordingShell::exit(int code)
{
    record({ { "call", "exit" }, { "code", code } });
    std::lock_guard lock(m_mutex);
    // The process goes on; only the code is kept, and a later exit replaces it.
    m_exit_code = code;
}

void RecordingShell::restart()
{
    record({ { "call", "restart" } });
}

void RecordingShell::run_on_window_thread(std::function<void()> fn)
{
    // Runs at once on the calling thread and returns after fn does, so the caller must not hold a
    // lock that fn takes.
    fn();
}
