#pragma once

// Finding a session's transcript under Claude Code's projects folder, the times of its lines,
// and the background shells it records.

#include "base/json.h"
#include "console/shells.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The regular file <id>.jsonl in one of the project folders directly under the projects
// folder; none for an empty id or one with characters other than letters, digits, - and _.
std::optional<std::filesystem::path> transcript_path(std::filesystem::path const& projects_dir, std::string const& session_id);

// The path, links resolved, lies inside the folder and names a .jsonl file.
bool is_transcript_file(std::filesystem::path const& path, std::filesystem::path const& folder);

// An RFC 3339 date-time in whole milliseconds since the epoch; none when unreadable or not
// after the epoch.
std::optional<uint64_t> rfc3339_ms(std::string_view text);
uint64_t entry_time_ms(Json const& line);

// The session's background shell with that task id, from a cache that is rebuilt from the
// transcript when it lacks the id.
std::optional<ShellRecord> session_shell(std::string const& session_id, std::string const& task_id);
