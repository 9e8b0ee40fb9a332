#pragma once

// The person's earlier Claude Code work: summaries of the newest transcripts, through a
// process-wide cache stamped with each file's time and size, and the project paths that the
// project folders' names stand for.
// Thread: any; the summary cache is internally locked, never while a file is read.

#include "transcripts/transcripts.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

std::vector<SessionSummary> past_sessions(std::filesystem::path const& projects_dir, size_t limit);
std::vector<std::string> project_folders(std::filesystem::path const& projects_dir);

// The path a project folder's name stands for, settled on the file system; none when the
// name does not decode or no such folder exists.
std::optional<std::filesystem::path> project_folder_decode(std::string const& name);
std::optional<std::filesystem::path> project_path_rebuild(std::filesystem::path const& base, std::vector<std::string> const& parts);

// How many summaries the cache holds (for tests).
size_t summary_cache_size();
