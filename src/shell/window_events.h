#pragma once

// The one handler of window events for every window of the application: a screen window's
// place is remembered as it moves, closing the main window hides the application to the
// tray, and closing a screen window switches that screen off.
// Thread: window (the shell calls it there).

#include "app/window_shell.h"

struct App;

// Answers true when a close request is to be prevented.
bool screen_window_events(App& app, WindowEvent const& event);
