#pragma once

// The running desktop application as commands see it: the window shell, the command
// registry and the managed states that setup stores.
// Thread: any; the states are stored once each, under the lock.

#include "app/dispatcher.h"
#include "base/events.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <string>

class WindowShell;
struct WindowEvent;
struct AppState;
struct Screens;

// Steps of the shell's own sequences (quit, exit, diagnostics, bringing windows forward)
// that belong to other subsystems. Each subsystem fills its slot in its own setup step; an
// empty slot is skipped (or answers the stated default).
struct ShellHooks {
    // Brings every window forward; when empty, the configured windows are shown, unminimised
    // and focused.
    std::function<void()> show_windows;
    std::function<void()> screens_save_now;
    std::function<void()> local_models_stop_all;
    std::function<void()> sessions_kill_all;
    // The ids of the running consoles (empty when none).
    std::function<std::vector<std::string>()> running_consoles;
    // Where the job secrets' key is kept, or the reason it is unavailable.
    std::function<Result<std::string>()> sealing_key_place;
    // The diagnostics line about phone access ("phone access: off" when empty).
    std::function<std::string()> phone_line;
    // The history settings setter: enabled, keep days (as asked).
    std::function<Result<void>(bool, uint64_t)> history_set_config;
    // The cancel flag of a model download by id.
    std::function<void(std::string const&)> models_download_cancel;
    // Every window's moves, resizes, close requests and ends, on the window thread; for a
    // close request, true prevents the close. When empty, a close hides every window.
    std::function<bool(WindowEvent const&)> window_event;
    // Run when the event loop has ended, in this order.
    std::vector<std::function<void()>> on_exit;
};

// The states of the subsystems live in a small typed registry rather than in slots of App:
// a subsystem's setup step builds its state and calls app.provide(state); its commands take
// it with call.need_state<T>() (or app.get<T>()). Each type is stored once; providing a type
// that is already there keeps the first value, as managed state does. AppState and Screens
// are two such states, with the named helpers below kept for their many readers.
// One key per state type, usable while the type is only declared.
template<typename T>
inline constexpr char STATE_KEY = 0;

struct App {
    explicit App(WindowShell& window_shell);

    WindowShell& shell;
    CommandRegistry registry;
    ShellHooks hooks;

    // Emits a named event with a JSON payload to every window; hand it to states that report
    // news to the pages.
    EventEmitter events() const;

    template<typename T>
    void provide(std::shared_ptr<T> state)
    {
        provide_any(&STATE_KEY<T>, std::shared_ptr<void>(std::move(state)));
    }
    template<typename T>
    std::shared_ptr<T> get() const
    {
        return std::static_pointer_cast<T>(get_any(&STATE_KEY<T>));
    }

    void manage_state(std::shared_ptr<AppState> state);
    void manage_screens(std::shared_ptr<Screens> screens);
    std::shared_ptr<AppState> state() const;
    std::shared_ptr<Screens> screens() const;

private:
    void provide_any(void const* key, std::shared_ptr<void> state);
    std::shared_ptr<void> get_any(void const* key) const;

    mutable std::mutex m_mutex;
    std::map<void const*, std::shared_ptr<void>> m_states;
};

template<typename T>
Result<std::shared_ptr<T>> Call::need_state() const
{
    auto state = app->get<T>();
    if (!state)
        return Error(not_there_yet_sentence(cmd));
    return state;
}
