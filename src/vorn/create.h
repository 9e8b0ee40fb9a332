#pragma once

// Making a new vorn project: its folder, repository, ignore list, record, Claude Code
// settings and trust; and the writer of the project's .claude/settings.json.
// Thread: the blocking pool.

#include "base/result.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The folder name made from a trimmed project name: letters and digits lower-cased, every run
// of anything else one hyphen, at most 60 characters, "my-project" when nothing is left.
std::string vorn_folder_name(std::string_view name);

// The ignore list a new project starts with.
inline constexpr char const* VORN_GITIGNORE = ".env\n.env.*\nnode_modules/\n*.log\n";

Result<void> vorn_claude_settings_write(std::filesystem::path const& folder);

struct CreateRequest {
    std::string parent;
    std::string name;
    std::optional<std::string> model;
};

// `claude_json` is Claude Code's user file; `record` keeps the new folder among the projects
// this program made (the ones it may trust by itself later).
Result<std::string> vorn_create(CreateRequest const& request, std::filesystem::path const& claude_json,
    std::function<void(std::filesystem::path const&)> const& record);
