#pragma once

// The page commands of jobs, schedules and templates, and the operations the phone's actions
// share with them.

#include "base/json.h"
#include "base/result.h"
#include "jobs/jobs.h"

#include <functional>
#include <string>

class CommandRegistry;

// Every job as the pages see it: schedule in words, next run, running, newest record.
Json jobs_view_json(JobsState& state);
// The argument of job_save; answers the saved job's id.
Result<std::string> job_save(JobsState& state, Json const& input);
Result<void> job_delete(JobsState& state, std::string const& id);
Result<void> job_enable(JobsState& state, std::string const& id, bool enabled);
Json job_session_ids(JobsState& state);
Json cron_preview(std::string const& expr, uint64_t now_ms);

// `opener` hands a folder to the person's file manager (the desktop opener).
void bind_jobs_commands(CommandRegistry& registry, std::function<Result<void>(std::string const&)> opener);
