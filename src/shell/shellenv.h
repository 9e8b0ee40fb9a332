#pragma once

// The PATH of the person's login shell, taken before anything else reads PATH, so that
// programs started from the desktop find what a terminal would find.

#include "base/result.h"

#include <chrono>
#include <optional>
#include <string>

// Runs the import when no terminal is attached and BRAMBLETIDE_KEEP_PATH is absent; may
// replace PATH; answers the one note for the log. Must run before any other thread exists.
std::optional<std::string> import_login_path();

// The shell's PATH as printed between the markers, or the reason there is none.
// `limit` bounds the whole run (5 s by default).
Result<std::string> login_shell_path(std::string const& shell,
    std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

struct MergedPath {
    std::string path;
    size_t added { 0 };
};
MergedPath merge_path(std::string const& imported, std::string const& inherited);
