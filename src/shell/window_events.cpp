/*
 * Turns window events into changes of the saved screen layout. screen_window_events asks
 * screen_index whether the label is a screen window and picks a helper by the kind of event. The
 * helpers change the shared Screens state under its `layout` lock. Only a close request for a
 * window without a screen index is answered with true, which keeps that window alive but hidden.
 */
#include "shell/window_events.h"

#include "base/applog.h"
#include "app/app.h"
#include "shell/screens.h"

#include <fmt/format.h>

namespace {

// A minimized or hidden window is passed over, so the last place it had on view stays remembered.
// Negative sizes are refused because the casts to uint32_t would turn -1 into 4294967295.
void remember_place(App& app, Screens& screens, std::string const& label, size_t index)
{
    auto& shell = app.shell;
    if (shell.window_minimized(label) || !shell.window_visible(label))
        return;
    auto position = shell.window_outer_position(label);
    auto size = shell.window_outer_size(label);
    if (!position || !size || size->width < 0 || size->height < 0)
        return;
    std::lock_guard lock(screens.layout);
    bool maximized = shell.window_maximized(label);
    screens.screens[index].place = Place { position->x, position->y, static_cast<uint32_t>(size->width),
        static_cast<uint32_t>(size->height), maximized };
    // A drag sends a stream of moves: the newest place is always in memory, the file gets
    // at most one of them in each interval and the rest with the next save.
    if (screens.place_save_due())
        screens.keep();
}

// Works without Screens too: the windows are hidden all the same and just the saving is left out.
bool hide_everything(App& app, std::string const& label, Screens* screens)
{
    auto& shell = app.shell;
    shell.window_hide(label);
    for (auto const* screen : { "screen2", "screen3" })
        if (shell.window_exists(screen))
            shell.window_hide(screen);
    if (screens) {
        std::lock_guard lock(screens->layout);
        screens->keep();
    }
    return true;
}

void screen_closed(App& app, Screens& screens, std::string const& label, size_t index)
{
    {
        std::lock_guard lock(screens.layout);
        // While the application quits, closing a window must not switch its screen off, or the
        // saved layout would lose it for the next start.
        if (!screens.quitting.load()) {
            screens.screens[index].on = false;
            app_log("INFO", fmt::format("screens: {} was closed; that screen is off", label));
        }
        screens.forget(label);
        screens.keep();
    }
    // Sent after the inner block has released `layout`, so whatever the event sets off does not
    // find the lock held here.
    app.shell.emit("screens-changed", nullptr);
}

// Covers a window that goes away while still listed in `shown`. Unlike screen_closed it leaves the
// screen's `on` flag alone and saves nothing; a label not listed sends no event.
void screen_destroyed(App& app, Screens& screens, std::string const& label)
{
    {
        std::lock_guard lock(screens.layout);
        if (!screens.shown.contains(label))
            return;
        screens.forget(label);
    }
    app.shell.emit("screens-changed", nullptr);
}

}

bool screen_window_events(App& app, WindowEvent const& event)
{
    auto screens = app.screens();
    auto const& label = event.label;
    auto index = screen_index(label);
    switch (event.kind) {
    case WindowEvent::Kind::Moved:
    case WindowEvent::Kind::Resized:
        if (index && screens)
            remember_place(app, *screens, label, *index);
        return false;
    case WindowEvent::Kind::CloseRequested:
        if (!index)
            return hide_everything(app, label, screens.get());
        if (screens)
            screen_closed(app, *screens, label, *index);
        return false;
    case WindowEvent::Kind::Destroyed:
        if (index && screens)
            screen_destroyed(app, *screens, label);
        return false;
    }
    return false;
}
