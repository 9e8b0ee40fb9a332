#pragma once

// Run records: one JSON file per run in job-runs/<job id>/, the 50 newest per job. A run's
// record is written when it starts (status "running") and again when it ends, so a run cut off
// by a crash or a shutdown still leaves its record; the next start closes it.
// Thread: any. A job's folder is written only by that job's one run at a time.

#include "base/json.h"
#include "base/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct RunRecord {
    std::string id;
    std::string job_id;
    std::string job_name;
    std::string trigger;
    uint64_t started_ms { 0 };
    uint64_t finished_ms { 0 };
    std::string status;
    std::string summary;
    std::string report;
    std::optional<std::string> session_id;
    std::optional<double> cost_usd;
    std::optional<uint64_t> turns;
    std::optional<int32_t> exit_code;
    std::optional<std::string> error;
};

Json run_record_json(RunRecord const& record);
std::optional<RunRecord> run_record_from_json(std::string_view text);

std::filesystem::path job_runs_dir(std::filesystem::path const& data_dir, std::string const& job_id);
// Written 0600 through a temporary file and a rename, then the folder is cut to 50 entries.
Result<void> run_record_write(std::filesystem::path const& data_dir, RunRecord const& record);
inline constexpr char const* RUN_CUT_OFF = "The run was cut off when Brambletide ended.";

// Every record still "running" whose run is not going now (`going` answers for a job id and a
// start) becomes a finished one: status "error", the cut-off sentence as its summary and error,
// finished at `now_ms`. Answers how many were closed.
size_t run_records_close_cut_off(std::filesystem::path const& data_dir, uint64_t now_ms,
    std::function<bool(std::string const& job_id, uint64_t started_ms)> const& going);

// Newest first; the limit counts the files taken, readable or not.
std::vector<RunRecord> job_runs_list(std::filesystem::path const& data_dir, std::string const& job_id, size_t limit);
