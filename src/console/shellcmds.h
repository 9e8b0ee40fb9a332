#pragma once

// Stopping a session's background shells with everything they started, and reading their
// output files a piece at a time. Both block: run them on the blocking pool.

#include "base/json.h"
#include "base/base64.h"
#include "base/result.h"
#include "console/procs.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class PtySessions;

bool shell_matches(std::string_view command_line, std::string_view marker, std::string_view command);

// The console's process for the session, or the sentence that it has none here.
Result<uint32_t> shell_console_pid(PtySessions& sessions, std::string const& session_id);

// One result object per task, in order; the process table is read once.
Result<Json> shell_stop_tasks(std::string const& session_id, uint32_t console_pid, std::vector<std::string> const& tasks);

Result<Json> shell_log_read(std::string const& session_id, std::string const& task, std::optional<uint64_t> from);

