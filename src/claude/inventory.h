#pragma once

// What Claude Code loads for sessions in a folder, as its own files declare it: instruction,
// rule and memory files; MCP servers; skills, commands and agents. Read only.
// Thread: the blocking pool; no state between calls.

#include "base/json.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>


struct RuleFile {
    std::string group;
    std::string label;
    std::string path;
    uint64_t bytes { 0 };
    uint32_t lines { 0 };
};

struct McpServer {
    std::string name;
    std::string group;
    std::string transport;
    std::string target;
    std::string state;
    std::string path;
};

struct SkillItem {
    std::string kind;
    std::string group;
    std::string name;
    std::string description;
    std::string source;
    std::string path;
};

struct Plugin {
    std::string name;
    std::filesystem::path folder;
};

std::vector<RuleFile> instruction_files(std::filesystem::path const& folder, std::filesystem::path const& home);
std::optional<RuleFile> instruction_entry(std::string const& group, std::string const& label, std::filesystem::path const& path);
std::vector<std::filesystem::path> markdown_files_in(std::filesystem::path const& folder);
std::string claude_project_key(std::filesystem::path const& path);

std::vector<Plugin> plugin_dirs(std::filesystem::path const& home);
McpServer mcp_server_entry(std::string const& name, Json const& entry, std::string const& group, std::string const& state,
    std::filesystem::path const& file);
std::vector<McpServer> mcp_inventory(std::filesystem::path const& folder, std::filesystem::path const& home);

std::vector<SkillItem> skills_inventory(std::filesystem::path const& folder, std::filesystem::path const& home);
// Reads a file's front matter ("name", "description") into one item.
SkillItem skill_item_read(std::string const& kind, std::string const& default_name, std::filesystem::path const& file,
    std::string const& group, std::string const& source);

Json to_json(std::vector<RuleFile> const& files);
Json to_json(std::vector<McpServer> const& servers);
Json to_json(std::vector<SkillItem> const& items);

