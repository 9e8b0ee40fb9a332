#pragma once

// The running desktop application as commands see it: the window shell, the command
// registry and the managed states that setup stores.
// Thread: any; the managed states are stored once each, under the lock.

#include "shell/dispatcher.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

class WindowShell;
struct AppState;
struct Screens;

struct App {
    explicit App(WindowShell& window_shell);

    WindowShell& shell;
    CommandRegistry registry;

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

// Binds every command body whose subsystem is built.
void bind_all_commands(CommandRegistry& registry);
