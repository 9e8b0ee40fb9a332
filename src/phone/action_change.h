#pragma once

// The phone actions that change repositories, turns and jobs without the main window: git's
// fetch, pull and push, staging, committing, taking back a turn, and starting a job.
// Thread: a blocking pool thread (git and the turns' undo run inline).

#include "base/json.h"
#include "base/result.h"

struct ActionContext;

Result<Json> action_git(ActionContext const& ctx, Json const& args);
Result<Json> action_stage(ActionContext const& ctx, Json const& args);
Result<Json> action_commit(ActionContext const& ctx, Json const& args);
// revert (only files still as the turn left them) and restore (the folder as before the turn).
Result<Json> action_turn_back(ActionContext const& ctx, std::string const& name, Json const& args);
Result<Json> action_run_job(ActionContext const& ctx, Json const& args);
