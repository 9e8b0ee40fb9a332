#include "models/workers.h"

#include "base/applog.h"

#include <csignal>
#include <fmt/format.h>

void workers_allow_set(WorkersState& workers, std::string const& session_id, bool on)
{
    std::lock_guard lock(workers.mutex);
    if (on)
        workers.allowed.insert(session_id);
    else
        workers.allowed.erase(session_id);
}

std::vector<std::string> running_worker_ids(WorkersState& workers, std::string const& session_id)
{
    std::lock_guard lock(workers.mutex);
    std::vector<std::string> ids;
    for (auto const& run : workers.runs)
        if (run.tab == session_id && run.kind == "agent" && run.status == "running")
            ids.push_back(run.id);
    return ids;
}

Result<void> worker_stop(WorkersState& workers, std::string const& run_id)
{
    std::optional<int> pid;
    {
        std::lock_guard lock(workers.mutex);
        WorkerRun* found = nullptr;
        for (auto& run : workers.runs)
            if (run.id == run_id)
                found = &run;
        if (!found)
            return Error("No such worker.");
        if (found->status != "running")
            return Error(fmt::format("Worker {} is not running ({}).", run_id, found->status));
        found->status = "stopped";
        found->report = "Stopped.";
        pid = found->pid;
    }
    if (pid && *pid > 0)
        ::kill(-*pid, SIGKILL);
    app_log("INFO", fmt::format("workers: {} stopped", run_id));
    return {};
}
