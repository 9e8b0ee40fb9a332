#pragma once

// Start at login: an XDG autostart entry that starts the program with --minimized.
// Thread: any.

#include "base/result.h"

#include <filesystem>
#include <string>
#include <string_view>

// autostart/brambletide.desktop in the configuration folder (XDG_CONFIG_HOME when absolute,
// else .config in the home folder).
std::filesystem::path autostart_entry_path();

// One argument of a desktop entry's Exec line, quoted where the entry format needs it.
std::string desktop_exec_argument(std::string_view arg);

// The entry's whole text for the program at `exe`.
Result<std::string> autostart_entry_text(std::string const& exe);

Result<void> autostart_write(std::string const& exe);
Result<void> autostart_remove();
bool autostart_present();

// A program run from its build folder (the folder CMake built it in), not an installed copy
// or an AppImage: it never switches start at login on by itself.
bool runs_from_build_folder(std::filesystem::path const& program);

// An enabled entry whose Exec line names another copy of the program gets the line for
// `exe`, the rest of the entry kept. True when it was rewritten.
Result<bool> autostart_refresh(std::string const& exe);
