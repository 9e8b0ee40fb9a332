#pragma once

// The application log: one file, one line per call, from any thread.
// Thread: any, internally locked.

#include "base/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

inline constexpr uint64_t LOG_LIMIT = 1048576;

// Opens (or creates, mode 0600) the log file for appending and installs the log state.
Result<void> log_open(std::filesystem::path const& path);

// Appends one line; dropped while no log is open. Never fails.
void app_log(std::string_view level, std::string_view message);

// "2026-03-04 05:06:07.089Z INFO  message | second line\n"
std::string log_format_line(std::chrono::system_clock::time_point when, std::string_view level, std::string_view message);

// The open log's path, if any (the diagnostics report reads it).
std::optional<std::filesystem::path> log_path();

// Forgets the log state (tests only).
void log_close_for_tests();
