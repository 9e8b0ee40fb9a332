#pragma once

// The running desktop application as commands see it: the window shell, the command
// registry and the managed states that setup stores.
// Thread: any; the managed states are stored once each, under the lock.

#include "app/dispatcher.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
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
    std::function<void(bool, uint64_t)> history_set_config;
    // The cancel flag of a model download by id.
    std::function<void(std::string const&)> models_download_cancel;
    // Every window's moves, resizes, close requests and ends, on the window thread; for a
    // close request, true prevents the close. When empty, a close hides every window.
    std::function<bool(WindowEvent const&)> window_event;
    // Run when the event loop has ended, in this order.
    std::vector<std::function<void()>> on_exit;
};

struct App {
    explicit App(WindowShell& window_shell);

    WindowShell& shell;
    CommandRegistry registry;
    ShellHooks hooks;

    // Registering a type that is already registered keeps the first value.
    void manage_state(std::shared_ptr<AppState> state);
    void manage_screens(std::shared_ptr<Screens> screens);
    std::shared_ptr<AppState> state() const;
    std::shared_ptr<Screens> screens() const;

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<AppState> m_state;
    std::shared_ptr<Screens> m_screens;
};
