#pragma once

// Small services over the application's windows and its tray icon: whether the application
// is in front, asking for the person's attention, the tray tooltip, and bringing every
// window forward.
// Thread: any; the requests are carried to the window thread by the shell.

#include <optional>
#include <string>

struct App;
class CommandRegistry;
class WindowShell;

// True when one of main, screen2 and screen3 is visible and focused.
bool app_has_focus(WindowShell& shell);

// Shows screen2 and screen3, then unminimizes, shows and focuses main: main ends in front.
void show_windows(WindowShell& shell);

// A click on one of the application's notifications: brings the windows forward and tells
// the pages which notification it was.
void toast_clicked(App& app, std::string const& action_key, std::optional<std::string> const& session);

void bind_focus_commands(CommandRegistry& registry);
