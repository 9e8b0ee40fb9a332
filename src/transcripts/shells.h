#pragma once

// Background shells that Claude Code started in a session, learned from its transcript: the
// tracker is fed the transcript's lines in order and finishes into the latest 30 records.
// Thread: a tracker belongs to one pass.

#include "base/json.h"
#include "transcripts/entry_scan.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

struct ShellRecord {
    std::string id;
    std::string tool;
    std::string command;
    std::string description;
    std::string status { "running" };
    std::string note;
    std::string output;
    uint64_t started_ms { 0 };
    uint64_t ended_ms { 0 };
};

Json shell_record_json(ShellRecord const& record);

struct ShellLaunch {
    std::string tool;
    std::string command;
    std::string description;
};

struct ShellEnd {
    std::string status;
    std::string note;
    uint64_t ms { 0 };
};

struct ShellTracker {
    std::vector<ShellRecord> records;
    std::map<std::string, ShellLaunch> launches;
    std::map<std::string, ShellEnd> ends;
};

void shell_records(ShellTracker& tracker, ScannedEntry const& line, uint64_t line_ms);
// The same for an entry already parsed.
void shell_records(ShellTracker& tracker, Json const& line, uint64_t line_ms);
std::vector<ShellRecord> shell_finish(ShellTracker tracker);

// 1 to 64 ASCII letters or digits.
bool is_task_id(std::string_view id);

std::string content_text(Json const& value);
std::vector<std::string> tag_values(std::string_view text, std::string_view tag);
std::string text_clip(std::string_view text, size_t limit);
std::string first_line_clip(std::string_view text, size_t limit);
// Unicode white space trimmed from both ends of UTF-8 text.
std::string trim_unicode(std::string_view text);
