#pragma once

// Jobs: instructions that Claude Code carries out unattended in a folder, kept in jobs.json,
// and the one shared state through which commands, the scheduler and runs reach them.
// Thread: any; JobsState locks inside itself. Lock order: the job list before the running map.

#include "base/json.h"
#include "base/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct RunRecord;

struct Permissions {
    bool read { false };
    bool web_search { false };
    bool web_fetch { false };
    bool edit { false };
    std::vector<std::string> commands;
    // Tool patterns the run may never use, given to Claude Code as --disallowedTools.
    std::vector<std::string> deny;
    bool full_auto { false };
};

struct SecretEntry {
    std::string name;
    std::string sealed;
};

struct Job {
    std::string id;
    std::string name;
    std::string folder;
    std::string prompt;
    std::string cron;
    bool enabled { false };
    Permissions permissions;
    std::string notify;
    uint32_t timeout_min { 1 };
    std::optional<std::string> model;
    std::vector<SecretEntry> secrets;
    uint64_t created_ms { 0 };
    uint64_t last_handled_ms { 0 };
    std::optional<double> max_cost;
    std::optional<std::string> kind;
    std::optional<std::string> review_last;
};

Json permissions_json(Permissions const& p);
Json job_json(Job const& job);

// The list in jobs.json; none when the file is missing or unreadable. A file that is there but
// cannot be read or parsed is set aside as "jobs.json.unreadable-<seconds>" with a WARN line,
// so the next write never replaces it.
std::optional<std::vector<Job>> jobs_store_read(std::filesystem::path const& path);
// Writes the whole list through jobs.json.tmp and a rename.
Result<void> jobs_store_write(std::filesystem::path const& data_dir, std::vector<Job> const& jobs);

// JSON text with no key given twice in any object; else the fault and its line and column.
Result<Json> json_parse_strict(std::string_view text);

// Milliseconds since the epoch; 0 before it.
uint64_t wall_ms();

// A run on a configured model entry, as the models subsystem prepares it: the model id for
// --model, the --settings text and the pairs that go only into the child's environment.
struct ModelRoute {
    std::string entry_id;
    std::string model_id;
    std::string settings;
    std::vector<std::pair<std::string, std::string>> secrets;
};
// Given the data folder, the job's model text and the run's lease key: none when the text is a
// Claude model name, a route, or the error that fails the run.
using ModelRouter = std::function<std::optional<Result<ModelRoute>>(std::filesystem::path const&, std::string const&, std::string const&)>;
// Given the lease key: the run no longer needs its local model server.
using ModelRelease = std::function<void(std::string const&)>;

// Always held by a shared_ptr: a run's thread keeps its own share.
class JobsState : public std::enable_shared_from_this<JobsState> {
public:
    using ClaudeLocator = std::function<std::optional<std::filesystem::path>()>;
    using RunEmitter = std::function<void(RunRecord const&)>;
    using Clock = std::function<uint64_t()>;

    JobsState(std::filesystem::path data_dir, ClaudeLocator claude, RunEmitter emit, std::vector<Job> jobs);

    std::filesystem::path const& data_dir() const { return m_data_dir; }
    std::optional<std::filesystem::path> claude() const { return m_claude(); }
    void emit(RunRecord const& record) const;
    uint64_t now_ms() const { return m_clock ? m_clock() : wall_ms(); }
    // Tests move time by hand; set before any thread uses the state.
    void set_clock(Clock clock) { m_clock = std::move(clock); }

    // The models subsystem installs how a job runs on one of its entries; without it every
    // model text is a Claude model name.
    void set_model_routing(ModelRouter router, ModelRelease release);
    std::optional<Result<ModelRoute>> model_route(std::string const& model, std::string const& lease) const;
    void model_release(std::string const& lease) const;
    // The session ids of worker runs, which the pages leave out of past sessions like those of
    // job runs; the models subsystem installs it.
    void set_worker_session_ids(std::function<std::vector<std::string>()> ids);
    std::vector<std::string> worker_session_ids() const;

    // The job list, under its lock: `fn` may change it and then answers whether to write it.
    // The write happens under the same lock, so the file always holds one state of the list.
    template<typename Fn>
    auto with_jobs(Fn&& fn)
    {
        std::lock_guard lock(m_jobs_mutex);
        return fn(m_jobs);
    }
    std::vector<Job> jobs_copy();
    std::optional<Job> job_copy(std::string const& id);

    // The running map: job id to the start of its run.
    std::map<std::string, uint64_t> running_copy();
    // Adds the entry unless the job runs already (one critical section), or, with `limit`, when
    // that many runs are going. False when refused.
    bool running_try_add(std::string const& id, uint64_t start_ms, std::optional<size_t> limit = std::nullopt);
    void running_remove(std::string const& id);

private:
    std::filesystem::path m_data_dir;
    ClaudeLocator m_claude;
    RunEmitter m_emit;
    Clock m_clock;

    mutable std::mutex m_model_mutex;
    ModelRouter m_model_router;
    ModelRelease m_model_release;
    std::function<std::vector<std::string>()> m_worker_ids;

    std::mutex m_jobs_mutex;
    std::vector<Job> m_jobs;
    std::mutex m_running_mutex;
    std::map<std::string, uint64_t> m_running;
};

// A new job id: a version-4 UUID, lower case with hyphens.
std::string new_job_id();
