/*
 * Answers whether the application is in front and raises its windows in a fixed order. Windows are
 * looked up by label and tested for existence before each use, since a screen may not be open.
 */
#include "shell/focus.h"

#include "app/app.h"
#include "app/window_shell.h"

namespace {

constexpr char const* APP_WINDOWS[] = { "main", "screen2", "screen3" };

}

bool app_has_focus(WindowShell& shell)
{
    for (auto const* label : APP_WINDOWS) {
        if (!shell.window_exists(label))
            continue;
        // A focused but hidden window does not count.
        if (shell.window_visible(label) && shell.window_focused(label))
            return true;
    }
    return false;
}

void show_windows(WindowShell& shell)
{
    for (auto const* label : { "screen2", "screen3" })
        if (shell.window_exists(label))
            shell.window_show(label);
    if (shell.window_exists("main")) {
        shell.window_unminimize("main");
        shell.window_show("main");
        shell.window_focus("main");
    }
}

