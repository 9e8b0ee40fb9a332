#pragma once

// The per-session settings files that every console gets through Claude Code's --settings:
// session-hooks.json (the program's hooks for all events, the permission requests' HTTP hook
// and the permission rules) and session-plain.json (the permission rules only). Written fresh
// at every start.
// Thread: any (blocking file work).

#include "base/json.h"
#include "base/result.h"

#include <filesystem>
#include <optional>
#include <string>

// The rule that lets sessions read a folder, in Claude Code's form; none for a folder whose
// path holds a pattern character or is not absolute.
std::optional<std::string> photos_read_rule(std::filesystem::path const& folder);

Json session_permissions(std::optional<std::string> const& photo_rule);

Json session_hooks_value(std::string const& command, std::optional<std::string> const& answer_address,
    std::optional<std::string> const& photo_rule);

// Writes both files into the data folder; answers the path of session-hooks.json, or the text
// that follows "session hooks: " among the start-up errors.
Result<std::filesystem::path> session_files_write(std::filesystem::path const& data_dir, std::string const& command,
    std::optional<std::string> const& answer_address, std::optional<std::string> const& photo_rule);
