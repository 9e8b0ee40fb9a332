#pragma once

// The worker runs of the sessions and which sessions may use the other-model tools, as a
// console's end needs them.
// Thread: any, internally locked.

#include "base/result.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct WorkerRun {
    std::string id;
    std::string tab; // the session that started it
    std::string kind; // "ask" or "agent"
    std::string status; // "running", "done", "failed", "stopped", "timeout"
    std::string report;
    std::optional<int> pid; // its process group, while it has a process
};

class WorkersState {
public:
    std::mutex mutex;
    std::set<std::string> allowed;
    std::vector<WorkerRun> runs;
};

void workers_allow_set(WorkersState& workers, std::string const& session_id, bool on);
// The ids of the session's running agent workers (takes the workers' lock).
std::vector<std::string> running_worker_ids(WorkersState& workers, std::string const& session_id);
Result<void> worker_stop(WorkersState& workers, std::string const& run_id);
