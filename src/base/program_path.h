#pragma once

// The program's own path, by the two rules the system uses.

#include <string>

// The running executable as text in display form, or "brambletide" when the system cannot
// tell. Reported by app_info and written into the per-session files.
std::string running_program_path();

// The path that outlives this run: APPIMAGE when it names an existing regular file (an
// AppImage runs from a temporary mount that is gone next time), else the running executable,
// else "brambletide". Written into Claude Code's global hooks and the start-at-login entry.
std::string hook_program_path();
