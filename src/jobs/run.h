#pragma once

// One run of a job: started by hand, by the scheduler or for a review, carried out on a thread
// of its own, recorded, and told to the windows as "job-run" at its start and its end.
// Thread: any; each run lives on its own unnamed thread.

#include "base/json.h"
#include "base/result.h"
#include "jobs/child.h"
#include "jobs/jobs.h"
#include "jobs/runrecords.h"

#include <optional>
#include <string>

// Starts the job now ("manual"): "no such job", "this job is already running".
Result<void> job_run_now(JobsState& state, std::string const& id);

// Adds the running entry and starts the run's thread. False (and nothing started) when the job
// runs already or, with a limit, when that many runs are going; a thread that cannot start
// removes its entry again and answers the system's text.
Result<bool> job_thread_start(std::shared_ptr<JobsState> const& state, Job job, std::string const& trigger,
    std::optional<size_t> limit = std::nullopt);

// The body of a run's thread.
void job_execute(std::shared_ptr<JobsState> const& state, Job job, std::string const& trigger, uint64_t started_ms);

// What the pages get in "job-run": summary and error cut to 300 characters, no report.
Json job_run_payload(RunRecord const& record);

// Claude Code's answer read into the record: status, summary, report and the optional fields.
// `secrets` are the values given to the child, hidden wherever they appear.
void read_claude_answer(RunRecord& record, ChildOutcome const& outcome, Job const& job, bool model_entry, EnvPairs const& secrets);

// Every non-empty secret value in `text` stands as "[secret]".
std::string redact(std::string text, EnvPairs const& secrets);

