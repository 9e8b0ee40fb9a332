#pragma once

// Where Claude Code keeps its files, and where the `claude` program is. Pure look-ups,
// computed afresh on every call.

#include <filesystem>
#include <optional>
#include <string>

std::filesystem::path claude_projects_dir();
std::filesystem::path claude_settings_path();
std::filesystem::path claude_user_file(); // .claude.json in the home folder
std::optional<std::filesystem::path> claude_cli_path();

// A program looked up on PATH the way a command shell does it.
std::optional<std::filesystem::path> find_on_path(std::string const& program);
