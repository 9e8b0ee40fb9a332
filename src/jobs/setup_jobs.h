#pragma once

#include "base/result.h"

struct SetupContext;

// Reads jobs.json, builds the one JobsState, hands diagnostics the key's place and the exit
// the job children, and starts the "job-scheduler" thread.
Result<void> setup_jobs(SetupContext& ctx);
