#pragma once

// The double-click script that starts a project's app without Brambletide, and its names.
// Thread: the blocking pool; no shared state.

#include "base/json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The file stem ("recipe-box") and the display name ("Recipe Box") of a project name.
std::string launcher_stem(std::string_view name);
std::string launcher_display_name(std::string_view name);

// The script's text: each word of the start command is single-quoted, so the script runs
// exactly the program and arguments the app runner starts, with no shell expansion.
std::string launcher_script(std::string_view display, std::optional<std::string> const& local_url, std::string_view command);

// {"file", "url"} or null (not a project, nothing to start, or the file cannot be written).
Json vorn_launcher(std::filesystem::path const& folder, Json const& board);
