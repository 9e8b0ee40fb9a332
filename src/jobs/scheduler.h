#pragma once

// The scheduler: every 20 seconds a pass over the enabled jobs starts those whose schedule fell
// due since they were last handled, at most two runs at once; a run more than two minutes
// late is a catch-up, made once however many times were missed.
// Thread: "job-scheduler".

#include "jobs/jobs.h"

#include <memory>

// One pass at the state's clock.
void job_scheduler_pass(std::shared_ptr<JobsState> const& state);
// The thread's body; never returns.
[[noreturn]] void job_scheduler_loop(std::shared_ptr<JobsState> state);
