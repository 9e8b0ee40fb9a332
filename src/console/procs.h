#pragma once

// The process table from `ps`, the descendants of a process, and ending a whole tree:
// SIGTERM to every member, a fixed grace period, then SIGKILL for those still there.

#include "base/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ProcEntry {
    uint32_t pid { 0 };
    uint32_t ppid { 0 };
    std::string command;
    bool operator==(ProcEntry const&) const = default;
};

// Blocks while `ps` runs.
Result<std::vector<ProcEntry>> procs_list();
std::optional<ProcEntry> ps_line_parse(std::string_view line);
std::vector<ProcEntry> procs_descendants(std::vector<ProcEntry> const& table, uint32_t root);
// The processes a tree kill signals, deepest first and the root last; never 0 or a number
// that kill() would read as a group.
std::vector<uint32_t> procs_kill_order(uint32_t root, std::vector<ProcEntry> const& table);
// Takes at least 0.8 seconds; reports nothing.
void procs_kill_tree(uint32_t root, std::vector<ProcEntry> const& table);
