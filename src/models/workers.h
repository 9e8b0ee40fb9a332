#pragma once

// The worker runs of the sessions: questions asked of other models ("ask") and read-only
// Claude Code workers run on a configured model ("agent"), which sessions may use them, and
// workers.json, the Claude Code session ids the workers used.
// Thread: any, internally locked (four locks, never two held at once).

#include "base/events.h"
#include "base/json.h"
#include "base/result.h"
#include "models/models.h"

#include <cstdint>
#include <filesystem>
#include <functional>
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
    std::string entry;
    std::string entry_name;
    std::string model;
    std::string task;
    uint64_t started_ms { 0 };
    std::optional<uint64_t> finished_ms;
    std::string status; // "running", "done", "failed", "stopped", "timeout"
    std::string report;
    uint64_t tokens_in { 0 };
    uint64_t tokens_out { 0 };
    uint64_t turns { 0 };
    bool local { false };
    std::optional<std::string> session;
    std::optional<int> pid; // its process group, while it has a process
};

Json worker_run_json(WorkerRun const& run);

using ClaudeLocator = std::function<std::optional<std::filesystem::path>()>;

class WorkersState {
public:
    WorkersState() = default;
    WorkersState(std::filesystem::path data_dir, ClaudeLocator locator, EventEmitter events);

    std::filesystem::path data_dir;
    ClaudeLocator claude_locator;
    EventEmitter events;

    std::mutex allowed_mutex;
    std::set<std::string> allowed;
    std::mutex runs_mutex;
    std::map<std::string, WorkerRun> runs;
    std::mutex number_mutex;
    uint64_t next_number { 1 };
    std::mutex hidden_mutex;
    std::vector<std::string> hidden;
};

std::string worker_next_id(WorkersState& workers);
void worker_record(WorkersState& workers, WorkerRun const& run);
void workers_hidden_add(WorkersState& workers, std::string const& session_id);
std::vector<std::string> workers_hidden(WorkersState& workers);

void workers_allow_set(WorkersState& workers, std::string const& session_id, bool on);
bool workers_allowed(WorkersState& workers, std::string const& session_id);
// The ids of the session's running agent workers (takes the runs' lock).
std::vector<std::string> running_worker_ids(WorkersState& workers, std::string const& session_id);
// The session's runs, newest first.
std::vector<WorkerRun> workers_of(WorkersState& workers, std::string const& session_id);
Result<void> worker_stop(WorkersState& workers, std::string const& run_id);
// Kills the process groups of every worker child still running (the application's exit).
void workers_kill_all(WorkersState& workers);

// Starts a read-only Claude Code worker on an entry's model in the session's folder.
Result<WorkerRun> agent_run_start(std::shared_ptr<WorkersState> workers, std::string const& session_id,
    std::filesystem::path const& folder, Entry const& entry, std::string const& model, std::string const& task, uint32_t minutes);

inline constexpr char const* WORKER_PROMPT
    = "You are a WORKER for another assistant (the lead), started by Brambletide. Nobody watches you and you cannot ask questions. You may only read (Read, Glob, Grep): you cannot edit files or run commands. Do the task you were given, then reply with a report for the lead: what you found, with file paths and line numbers, concise and factual. If the task needs changes, describe them exactly (file, place, new text) for the lead to make. Say plainly what you could not do.";
