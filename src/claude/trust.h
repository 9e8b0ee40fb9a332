#pragma once

// Folder trust as Claude Code records it in its user file (.claude.json in the home folder):
// the "projects" entry of a folder with "hasTrustDialogAccepted" true.
// Thread: any (blocking file work); no lock.

#include "base/result.h"

#include <filesystem>
#include <string>
#include <string_view>

// Backslashes to slashes, trailing slashes removed; a text of only separators gives "/".
std::string slash_path(std::string_view path);

// True when the folder, or a folder above it, is trusted. Never fails: problems give false.
bool claude_trusted_folders(std::filesystem::path const& claude_json, std::filesystem::path const& folder);

// Marks the folder trusted, keeping everything else in the file.
Result<void> claude_trust_folder(std::filesystem::path const& claude_json, std::filesystem::path const& folder);
