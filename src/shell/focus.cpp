#include "shell/focus.h"

#include "app/app.h"
#include "app/dispatcher.h"
#include "app/window_shell.h"

namespace {

constexpr char const* APP_WINDOWS[] = { "main", "screen2", "screen3" };

Reply attention(Call const& call)
{
    auto critical = TRY(call.need<bool>("critical"));
    auto& shell = call.shell();
    if (!shell.window_exists("main") || app_has_focus(shell))
        return Answer(Json(nullptr));
    shell.window_request_attention("main", critical);
    return Answer(Json(nullptr));
}

Reply window_focused(Call const& call)
{
    return Answer(Json(app_has_focus(call.shell())));
}

Reply tray_status(Call const& call)
{
    auto tooltip = TRY(call.need<std::string>("tooltip"));
    call.shell().tray_set_tooltip(tooltip);
    return Answer(Json(nullptr));
}

}

bool app_has_focus(WindowShell& shell)
{
    for (auto const* label : APP_WINDOWS) {
        if (!shell.window_exists(label))
            continue;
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

void bind_focus_commands(CommandRegistry& registry)
{
    registry.bind("attention", attention);
    registry.bind("window_focused", window_focused);
    registry.bind("tray_status", tray_status);
}
