#include "jobs/scheduler.h"

#include "base/applog.h"
#include "jobs/cron.h"
#include "jobs/run.h"
#include "jobs/runrecords.h"

#include <chrono>
#include <fmt/format.h>
#include <thread>

namespace {

constexpr size_t RUNNING_LIMIT = 2;
constexpr uint64_t CATCH_UP_AFTER_MS = 120000;
constexpr int STEP_LIMIT = 100000;

}

void job_scheduler_pass(std::shared_ptr<JobsState> const& state)
{
    auto now = state->now_ms();
    std::vector<std::pair<Job, char const*>> due_runs;
    state->with_jobs([&](std::vector<Job>& jobs) {
        bool changed = false;
        for (auto& job : jobs) {
            if (!job.enabled)
                continue;
            auto spec = cron_parse(job.cron);
            if (spec.is_error())
                continue;
            auto due = cron_next_after(spec.value(), job.last_handled_ms);
            if (!due || *due > now)
                continue;
            for (int i = 0; i < STEP_LIMIT; ++i) {
                auto next = cron_next_after(spec.value(), *due);
                if (!next || *next > now)
                    break;
                due = next;
            }
            job.last_handled_ms = *due;
            changed = true;
            due_runs.emplace_back(job, now - *due > CATCH_UP_AFTER_MS ? "catch-up" : "schedule");
        }
        if (changed)
            (void)jobs_store_write(state->data_dir(), jobs);
        return 0;
    });
    // Threads start once the list is let go; the due time is handled either way. The limit and
    // the job's own entry are tested and the entry added in one step.
    for (auto& [job, trigger] : due_runs) {
        auto name = job.name;
        auto started = job_thread_start(state, std::move(job), trigger, RUNNING_LIMIT);
        if (!started.is_error() && !started.value())
            app_log("INFO", fmt::format("job   {} due but skipped (already running or {} jobs busy)", name, RUNNING_LIMIT));
    }
}

void job_scheduler_loop(std::shared_ptr<JobsState> state)
{
    // Off the start path, and before the first pass can start a run of its own.
    auto closed = run_records_close_cut_off(state->data_dir(), state->now_ms(), [&](std::string const& id, uint64_t started) {
        auto running = state->running_copy();
        auto it = running.find(id);
        return it != running.end() && it->second == started;
    });
    if (closed)
        app_log("INFO", fmt::format("job   closed {} run(s) cut off when Brambletide last ended", closed));
    for (;;) {
        job_scheduler_pass(state);
        std::this_thread::sleep_for(std::chrono::seconds(20));
    }
}
