/*
 * Runs Claude Code as a background worker on another model and keeps the record of every run.
 * agent_run_start prepares the key, environment and arguments, records the run as "running" and
 * starts a thread; worker_run on that thread spawns the process, waits for it, and records the
 * outcome. worker_stop and workers_kill_all reach the process through the id stored on the run.
 * Runs, hidden sessions, allowed sessions and the run number each have a mutex of their own, and
 * processes are ended and events emitted with none of them held.
 */
#include "models/workers.h"

#include "base/clock.h"

#include "base/applog.h"
#include "base/files.h"
#include "base/process.h"
#include "base/random.h"
#include "base/text.h"
#include "base/threads.h"
#include "jobs/secrets.h"
#include "models/localmodel.h"

#include <chrono>
#include <csignal>
#include <fmt/format.h>
#include <future>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {


std::string uuid_text()
{
    auto hex = uuid4_hex();
    // Puts the dashes into the 32 hex digits to make the usual 8-4-4-4-12 form, which
    // `--session-id` expects.
    return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4), hex.substr(20));
}

// The short form of a run for the "worker" event. It leaves out the task and the report, which
// worker_run_json carries, and its key names differ from that form's.
Json worker_event(WorkerRun const& run)
{
    Json e = Json::object();
    e["tab"] = run.tab;
    e["id"] = run.id;
    e["kind"] = run.kind;
    e["entry"] = run.entry_name;
    e["model"] = run.model;
    e["status"] = run.status;
    // `ms` is null while the run goes on. If the clock was set back and the end lies before the
    // start, it is 0.
    if (run.finished_ms)
        e["ms"] = *run.finished_ms > run.started_ms ? *run.finished_ms - run.started_ms : 0;
    else
        e["ms"] = nullptr;
    e["tokensIn"] = run.tokens_in;
    e["tokensOut"] = run.tokens_out;
    e["local"] = run.local;
    return e;
}

uint64_t count_of(Json const& object, char const* key)
{
    if (!object.is_object() || !object.contains(key))
        return 0;
    auto const& v = object[key];
    if (v.is_number_unsigned())
        return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0)
        return static_cast<uint64_t>(v.get<int64_t>());
    return 0;
}

// Reads a pipe to its end on a thread of its own; invalid UTF-8 reads as empty.
std::future<std::string> read_to_end(UniqueFd fd)
{
    // Shared between the thread and this function, so that the promise can still be fulfilled here
    // when the thread does not start.
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    auto started = spawn_unnamed_thread([promise, fd = std::move(fd)]() mutable {
        std::string text;
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd.get(), buf, sizeof buf);
            // A signal can interrupt the read without the pipe being at its end, so it is tried
            // again.
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            text.append(buf, static_cast<size_t>(n));
        }
        promise->set_value(is_valid_utf8(text) ? text : std::string());
    });
    // Makes the future ready at once with an empty text; otherwise take would wait until its
    // deadline for nothing.
    if (started.is_error())
        promise->set_value({});
    return future;
}

// Waits for a reader no longer than `until` and gives an empty text if it is late. A process that
// inherited the pipe can keep it open after the worker has ended.
std::string take(std::future<std::string>& f, std::chrono::steady_clock::time_point until)
{
    if (f.valid() && f.wait_until(until) == std::future_status::ready)
        return f.get();
    return {};
}

// All that the worker's thread needs, held by value so that nothing depends on the caller's
// lifetime. The shared pointer keeps the state alive until the thread is done.
struct WorkerSpec {
    std::string run_id;
    fs::path claude;
    std::vector<std::string> args;
    fs::path folder;
    std::vector<std::pair<std::string, std::string>> secret_env;
    std::shared_ptr<WorkersState> workers;
    uint32_t minutes;
};

// The whole life of one worker, on its own thread: spawn, wait, collect the output, record the
// result. `failure` and `timed_out` carry what happened down to the end, where the status is
// chosen in one place.
void worker_run(WorkerSpec spec)
{
    auto& workers = *spec.workers;
    std::optional<std::string> failure;
    bool timed_out = false;
    std::string out, err;

    std::vector<std::string> argv { spec.claude.string() };
    argv.insert(argv.end(), spec.args.begin(), spec.args.end());
    SpawnOptions options;
    options.cwd = spec.folder;
    options.in = Stdio::Null;
    options.out = Stdio::Pipe;
    options.err = Stdio::Pipe;
    options.new_process_group = true;
    // Whatever the worker starts ends with it, at its time limit, or with the program.
    options.keep = true;
    for (auto const* name : { "CLAUDECODE", "CLAUDE_CODE_CHILD_SESSION", "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_CODE_EXECPATH",
             "CLAUDE_CODE_MESSAGING_SOCKET", "CLAUDE_CODE_MESSAGING_TOKEN", "CLAUDE_CODE_SESSION_ATTENDED", "CLAUDE_CODE_SESSION_ID",
             "CLAUDE_CODE_SSE_PORT", "CLAUDE_EFFORT", "CLAUDE_PID", "BRAMBLETIDE_TAB" })
        options.env[name] = std::nullopt;
    options.env["BRAMBLETIDE_JOB"] = "1";
    // Set last, so a value from the entry wins over the same name set above.
    for (auto const& [name, value] : spec.secret_env)
        options.env[name] = value;

    std::error_code ec;
    // The folder is checked first so that a missing one is reported as such and not mixed up with
    // a missing program.
    auto child = fs::is_directory(spec.folder, ec) ? spawn_process(argv, options)
                                                   : Result<Child>(Error(std::string("No such file or directory (os error 2)")));
    if (child.is_error()) {
        failure = fmt::format("start {}: {}", spec.claude.string(), child.error().sentence());
    } else {
        pid_t pid = child.value().pid;
        bool stopped_already = false;
        {
            // Storing the id and reading the status under one lock closes the gap with
            // worker_stop, which sets the status and reads the id under the same lock. Whichever
            // comes second sees what the other wrote and ends the process.
            std::lock_guard lock(workers.runs_mutex);
            if (auto it = workers.runs.find(spec.run_id); it != workers.runs.end()) {
                it->second.pid = pid;
                stopped_already = it->second.status == "stopped";
            }
        }
        // A stop that came before the process id was known ends it now.
        if (stopped_already)
            end_kept(pid);
        // Both pipes are drained while the process runs, each on its own thread. A full pipe would
        // otherwise block the worker, and it would never exit.
        auto out_f = read_to_end(std::move(child.value().out_fd));
        auto err_f = read_to_end(std::move(child.value().err_fd));
        auto start = std::chrono::steady_clock::now();
        bool reaped = false;
        for (;;) {
            int status = 0;
            // Returns 0 while the process is still running. Asking every 250 ms, and not blocking,
            // lets this loop notice the time limit as well.
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                reaped = true;
                break;
            }
            if (r < 0 && errno != EINTR) {
                failure = errno_text(errno);
                break;
            }
            if (std::chrono::steady_clock::now() - start > std::chrono::minutes(spec.minutes)) {
                timed_out = true;
                end_kept(pid);
                // The ended process still has to be collected, or it would remain as a zombie.
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
                reaped = true;
                break;
            }
            std::this_thread::sleep_for(250ms);
        }
        if (reaped) {
            {
                std::lock_guard lock(workers.runs_mutex);
                // Once the process is collected, the system may give its number to another one, so
                // a later stop or exit must not find it here.
                if (auto it = workers.runs.find(spec.run_id); it != workers.runs.end())
                    it->second.pid.reset();
            }
            // After a time limit the output is not used, so 3 seconds are enough. Otherwise the
            // report gets up to 15 seconds and the error text 2 more, both counted from the same
            // moment.
            auto until = std::chrono::steady_clock::now() + (timed_out ? 3s : 15s);
            out = take(out_f, until);
            err = take(err_f, until + 2s);
        }
        // An exit that cannot be read keeps the process id on the run, so the application's
        // exit still kills its group.
    }

    // Reached however the run ended, so the local model is not held for a worker that is gone.
    local_model_release(spec.run_id);

    std::optional<WorkerRun> copy;
    {
        std::lock_guard lock(workers.runs_mutex);
        if (auto it = workers.runs.find(spec.run_id); it != workers.runs.end())
            copy = it->second;
    }
    if (!copy)
        return;
    WorkerRun run = *copy;
    run.finished_ms = now_ms();
    if (!failure || run.status == "stopped")
        run.pid.reset();
    bool was_stopped = run.status == "stopped";
    // A stopped run keeps the status and report that worker_stop gave it; only its end time is
    // filled in.
    if (was_stopped) {
    } else if (failure) {
        run.status = "failed";
        run.report = *failure;
    } else if (timed_out) {
        run.status = "timeout";
        run.report = fmt::format("Stopped after {}.", counted(spec.minutes, "minute", "minutes"));
    } else {
        auto parsed = claude_result_parse(out, err);
        if (parsed.is_error()) {
            run.status = "failed";
            run.report = parsed.error().sentence();
        } else {
            run.status = "done";
            run.turns = parsed.value().turns;
            auto value = json_parse_bounded(unicode_trim(out));
            // The report comes from the `result` member if the whole output is one JSON value, and
            // otherwise from the text that the parser found.
            run.report = value ? unicode_trim(json_text(*value, "result")) : parsed.value().text;
            Json usage = value && value->is_object() && value->contains("usage") ? (*value)["usage"] : Json();
            // The three input counts are reported apart from each other, so 120 new, 3000 read
            // from the cache and 500 written to it make 3620.
            run.tokens_in = count_of(usage, "input_tokens") + count_of(usage, "cache_read_input_tokens")
                + count_of(usage, "cache_creation_input_tokens");
            run.tokens_out = count_of(usage, "output_tokens");
        }
    }
    // worker_stop has already written a line for a stopped run. The std::min makes the time 0 when
    // the end lies before the start; 2900 ms are shown as 2 s.
    if (!was_stopped)
        app_log("INFO", fmt::format("workers: {} {} on {}/{}: {} after {} s, {} turns", short_id(run.tab), run.id, run.entry,
                            run.model, run.status, (*run.finished_ms - std::min(run.started_ms, *run.finished_ms)) / 1000, run.turns));
    worker_record(workers, run);
}

}

// A run with its task and report. The process id and the worker's own session id are left out.
Json worker_run_json(WorkerRun const& run)
{
    Json w = Json::object();
    w["id"] = run.id;
    w["tab"] = run.tab;
    w["kind"] = run.kind;
    w["entry"] = run.entry;
    w["entry_name"] = run.entry_name;
    w["model"] = run.model;
    w["task"] = run.task;
    w["started_ms"] = run.started_ms;
    w["finished_ms"] = run.finished_ms ? Json(*run.finished_ms) : Json(nullptr);
    w["status"] = run.status;
    w["report"] = run.report;
    w["tokens_in"] = run.tokens_in;
    w["tokens_out"] = run.tokens_out;
    w["turns"] = run.turns;
    w["local"] = run.local;
    return w;
}

// Only the hidden session ids come back from workers.json, and elements that are not texts are
// skipped. A file that does not exist is the normal first start and gives an empty list.
WorkersState::WorkersState(fs::path data_dir_, ClaudeLocator locator, EventEmitter events_)
    : data_dir(std::move(data_dir_))
    , claude_locator(std::move(locator))
    , events(std::move(events_))
{
    auto path = data_dir / "workers.json";
    std::error_code ec;
    auto file = read_json_file(path);
    if (file && file->is_object()) {
        if (auto it = file->find("hidden"); it != file->end() && it->is_array())
            for (auto const& v : *it)
                if (v.is_string())
                    hidden.push_back(v.get<std::string>());
    } else if (std::filesystem::exists(path, ec)) {
        // Kept for the person: the next save would replace it.
        (void)set_aside_with_warning(path, file ? "not an object" : "not JSON");
    }
}

std::string worker_next_id(WorkersState& workers)
{
    std::lock_guard lock(workers.number_mutex);
    return fmt::format("w{}", workers.next_number++);
}

// Adds the run or replaces the one with the same id, so callers pass a complete run. The event
// goes out after the lock is released, so a listener may call back into these functions.
void worker_record(WorkersState& workers, WorkerRun const& run)
{
    {
        std::lock_guard lock(workers.runs_mutex);
        workers.runs[run.id] = run;
    }
    workers.events.emit("worker", worker_event(run));
}

void workers_hidden_add(WorkersState& workers, std::string const& session_id)
{
    std::lock_guard lock(workers.hidden_mutex);
    workers.hidden.push_back(session_id);
    // Drops the oldest from the front: with 501 ids the first one goes. The lock is held through
    // the write, so the file cannot end up with an older list than the memory.
    if (workers.hidden.size() > 500)
        workers.hidden.erase(workers.hidden.begin(), workers.hidden.end() - 500);
    Json file = Json::object();
    file["hidden"] = workers.hidden;
    // Written whole through a temporary file, so a crash never leaves half a list.
    (void)write_json_atomic(workers.data_dir / "workers.json", file, Durability::Flush);
}

std::vector<std::string> workers_hidden(WorkersState& workers)
{
    std::lock_guard lock(workers.hidden_mutex);
    return workers.hidden;
}

// The permission is held in memory only and is not written to workers.json.
void workers_allow_set(WorkersState& workers, std::string const& session_id, bool on)
{
    std::lock_guard lock(workers.allowed_mutex);
    if (on)
        workers.allowed.insert(session_id);
    else
        workers.allowed.erase(session_id);
}

bool workers_allowed(WorkersState& workers, std::string const& session_id)
{
    std::lock_guard lock(workers.allowed_mutex);
    return workers.allowed.count(session_id) > 0;
}

// Counts only runs of kind "agent" that are still "running", whereas workers_of returns every run
// of the session.
std::vector<std::string> running_worker_ids(WorkersState& workers, std::string const& session_id)
{
    std::lock_guard lock(workers.runs_mutex);
    std::vector<std::string> ids;
    for (auto const& [id, run] : workers.runs)
        if (run.tab == session_id && run.kind == "agent" && run.status == "running")
            ids.push_back(id);
    return ids;
}

std::vector<WorkerRun> workers_of(WorkersState& workers, std::string const& session_id)
{
    std::vector<WorkerRun> out;
    {
        std::lock_guard lock(workers.runs_mutex);
        for (auto const& [id, run] : workers.runs)
            if (run.tab == session_id)
                out.push_back(run);
    }
    // Newest first; runs that started in the same millisecond keep the map's order. It sorts
    // copies, so the lock is no longer needed.
    std::stable_sort(out.begin(), out.end(), [](WorkerRun const& a, WorkerRun const& b) { return a.started_ms > b.started_ms; });
    return out;
}

// Marks the run and ends its process, then returns without waiting. The end time and the event
// follow from worker_run once it has collected the process. A second stop gets the answer that the
// worker is not running.
Result<void> worker_stop(WorkersState& workers, std::string const& run_id)
{
    std::optional<int> pid;
    {
        std::lock_guard lock(workers.runs_mutex);
        auto it = workers.runs.find(run_id);
        if (it == workers.runs.end())
            return Error("No such worker.");
        if (it->second.status != "running")
            return Error(fmt::format("Worker {} is not running ({}).", run_id, it->second.status));
        it->second.status = "stopped";
        it->second.report = "Stopped.";
        // Empty if the process has not been spawned yet; worker_run then finds the "stopped"
        // status and ends the process itself.
        pid = it->second.pid;
    }
    if (pid && *pid > 0)
        end_kept(*pid);
    app_log("INFO", fmt::format("workers: {} stopped", run_id));
    return {};
}

void workers_kill_all(WorkersState& workers)
{
    // Collected under the lock and ended after it, so the workers' threads are not held up while
    // the processes are being ended.
    std::vector<int> pids;
    {
        std::lock_guard lock(workers.runs_mutex);
        for (auto const& [id, run] : workers.runs)
            if (run.pid && *run.pid > 0)
                pids.push_back(*run.pid);
    }
    for (int pid : pids)
        end_kept(pid);
}

// Whatever can be refused is checked before the run is recorded and comes back as an error. After
// that point a failed start comes back as a run with the status "failed", so callers must look at
// the status too.
Result<WorkerRun> agent_run_start(std::shared_ptr<WorkersState> workers, std::string const& session_id, fs::path const& folder,
    Entry const& entry, std::string const& model, std::string const& task, uint32_t minutes)
{
    std::optional<std::string> key;
    if (entry.key) {
        auto opened = secret_open(*entry.key);
        if (opened.is_error())
            return Error(fmt::format("The key of {} could not be read ({}). Enter it again.", entry.name, opened.error().sentence()));
        key = opened.release_value();
    }
    auto env = TRY(model_env(entry, model, key));
    auto claude = workers->claude_locator ? workers->claude_locator() : std::nullopt;
    if (!claude)
        return Error("The claude CLI was not found.");
    if (auto lm = local_models())
        TRY(local_model_ensure(*lm, entry.id));
    auto session = uuid_text();
    Json settings = Json::object();
    // Only the settings go into the arguments, which other processes on the computer may be able
    // to read. The secret values travel in the worker's environment through the spec.
    settings["env"] = env.settings;
    // Reading is allowed by name, and the tools that edit, run commands, use the web or start
    // further agents are refused by name.
    std::vector<std::string> args { "-p", task, "--output-format", "json", "--model", model, "--settings", json_compact(settings),
        "--session-id", session, "--append-system-prompt", WORKER_PROMPT, "--allowedTools", "Read,Glob,Grep",
        "--disallowedTools", "Bash,Edit,Write,MultiEdit,NotebookEdit,WebFetch,WebSearch,Agent,Task", "--permission-mode", "default" };

    WorkerRun run;
    run.id = worker_next_id(*workers);
    run.tab = session_id;
    run.kind = "agent";
    run.entry = entry.id;
    run.entry_name = entry.name;
    run.model = model;
    // Only the record is shortened; the worker gets the whole task through its arguments.
    run.task = cut_chars(task, 4000);
    run.started_ms = now_ms();
    run.status = "running";
    run.local = endpoint_locality(entry.address).local;
    run.session = session;
    // Listed before the process starts, so the worker's session is already known as hidden when
    // Claude Code creates it.
    workers_hidden_add(*workers, session);
    worker_record(*workers, run);
    if (auto lm = local_models())
        local_model_acquire(*lm, entry.id, run.id);
    app_log("INFO", fmt::format("workers: {} started {} on {}/{} ({} min at most)", short_id(session_id), run.id, entry.id, model, minutes));
    WorkerSpec spec { run.id, *claude, std::move(args), folder, env.secret, workers, minutes };
    auto started = spawn_unnamed_thread([spec = std::move(spec)]() mutable { worker_run(std::move(spec)); });
    if (started.is_error()) {
        // Without its thread the run would stay "running" for ever: end it as failed.
        auto failed = run;
        failed.status = "failed";
        failed.report = fmt::format("The worker could not be started: {}", started.error().sentence());
        failed.finished_ms = now_ms();
        local_model_release(run.id);
        worker_record(*workers, failed);
        return failed;
    }
    return run;
}
