#pragma once

// Reading Claude Code's transcripts into the usage cache: only what a file gained since the
// last read, and only when its size or modification time changed.
// Thread: any; the scans run on unnamed threads of their own or inside a report's task.

#include "base/events.h"
#include "base/json.h"
#include "usage/usage.h"

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <utility>

// The tokens of one model message and its estimated cost in dollars.
std::pair<Tokens, double> message_usage(Json const& usage, std::string_view model);

// The local calendar date of a time, "%Y-%m-%d".
std::string usage_day_key(uint64_t ms);

// Reads what is new in one transcript; true when its record was replaced.
bool usage_read_file(UsageState& state, bool agent, std::filesystem::path const& path, struct stat const& meta,
    std::string const& session);

// Every transcript under the projects folder, old records of vanished files dropped, the
// cache saved; true when anything changed.
bool usage_scan(UsageState& state, std::filesystem::path const& projects_dir);

// Thread bodies: a full scan, or one session's transcript with its subagents; each emits
// "usage-update" when the cache changed.
void usage_scan_all(UsageState& state, EventEmitter const& events);
void usage_scan_one(UsageState& state, EventEmitter const& events, std::filesystem::path const& transcript);

// A transcript path resolved by the hook handler, spelled under the projects folder as the
// full scan spells it, so both reach the same record.
std::filesystem::path usage_transcript_key_path(std::filesystem::path const& resolved, std::filesystem::path const& projects_dir);
