/*
 * Sets up the jobs at start: one JobsState, filled from jobs.json, is shared by the setup context,
 * the app and the scheduler thread, while hooks on the app answer for the key's place and end the
 * job children at exit.
 */
#include "jobs/setup_jobs.h"

#include "app/app.h"
#include "app/app_state.h"
#include "app/setup_context.h"
#include "base/threads.h"
#include "claude/paths.h"
#include "jobs/child.h"
#include "jobs/jobs.h"
#include "jobs/run.h"
#include "jobs/scheduler.h"
#include "jobs/secrets.h"

Result<void> setup_jobs(SetupContext& ctx)
{
    // A store that cannot be read counts as an empty one, so start goes on without jobs.
    auto jobs = jobs_store_read(ctx.data_dir / "jobs.json").value_or(std::vector<Job> {});
    auto events = ctx.app.events();
    auto state = std::make_shared<JobsState>(
        ctx.data_dir, [] { return claude_cli_path(); },
        [events](RunRecord const& record) { events.emit("job-run", job_run_payload(record)); }, std::move(jobs));
    ctx.state->jobs = state;
    ctx.app.provide(state);
    // Asked from the window's thread: never waits for the keyring.
    ctx.app.hooks.sealing_key_place = [] { return sealing_key_place_known(); };
    sealing_key_warm_up();
    ctx.app.hooks.on_exit.push_back([] { job_children_kill_all(); });
    if (spawn_named_thread("job-scheduler", [state] { job_scheduler_loop(state); }).is_error())
        return Error("scheduler thread");
    return {};
}
