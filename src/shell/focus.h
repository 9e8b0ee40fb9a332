#pragma once

// Small services over the application's windows and its tray icon: whether the application
// is in front, asking for the person's attention, the tray tooltip, and bringing every
// window forward.
// Thread: any; the requests are carried to the window thread by the shell.

class WindowShell;

// True when one of main, screen2 and screen3 is visible and focused.
bool app_has_focus(WindowShell& shell);

// Bringing the windows forward: shows screen2 and screen3, then unminimizes, shows and
// focuses main, so that main ends in front.
void show_windows(WindowShell& shell);
