#pragma once

// The Claude Code plugin that teaches Claude the vorn steps, kept in the data folder in two
// variants (plain, and auto where every skill names its own model), and the session flags
// that load it.
// Thread: the blocking pool; no lock (each file is compared before it is written).

#include "base/result.h"

#include <filesystem>
#include <string>
#include <vector>

std::vector<std::string> vorn_rules_flag(std::filesystem::path const& plugin);

// Brings the plugin's nine files up to date (a file is written only when its text differs),
// removes skill folders the program no longer ships, and answers the four flags.
Result<std::vector<std::string>> vorn_plugin_write(std::filesystem::path const& plugin, bool auto_models);

// The text of one of the plugin's files (its path inside the plugin folder) as the variant
// writes it; empty for a path the plugin does not hold.
std::string vorn_plugin_text(std::string const& path, bool auto_models);

struct FlagsContext {
    std::filesystem::path data_dir;
    std::filesystem::path claude_json;
    // Whether the program itself made this folder as a vorn project; only those are trusted
    // without Claude Code's own question.
    bool created_here { false };
};

Result<std::vector<std::string>> vorn_flags(std::filesystem::path const& folder, FlagsContext const& ctx);
Result<void> vorn_set_model(std::filesystem::path const& folder, std::string const& model);
Result<void> vorn_auto(std::filesystem::path const& folder, bool on);
