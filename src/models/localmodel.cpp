/*
 * Runs one llama-server process per local model entry and shares it between the callers that need
 * it. A caller first ensures the server, which reuses, adopts or starts one, then acquires it
 * under a user name and later releases it; the idle round stops servers that nobody holds. Records
 * of usable servers sit under servers_mutex, starts under way and stop requests under
 * starting_mutex, and the two are not held together. Slow work such as loading and killing happens
 * outside both. The end of the code holds the helpers: finding the program, its arguments, a small
 * HTTP client, the template repair and the log excerpt.
 */
#include "models/localmodel.h"

#include "base/applog.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "base/threads.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Guards g_registry, the one registry that callers without a reference of their own reach through
// local_models().
std::mutex g_publish_mutex;
std::shared_ptr<LocalModels> g_registry;

// The extra keys are merged last into one flat object, for example
// {"id":"a","state":"running","ms":1200}, so a key named id or state in them would replace the
// first two.
void emit_state(LocalModels& lm, std::string const& id, std::string const& state, Json more = Json::object())
{
    Json payload = Json::object();
    payload["id"] = id;
    payload["state"] = state;
    for (auto& [k, v] : more.items())
        payload[k] = v;
    lm.events.emit("local-model", payload);
}

// The child's end once seen: a non-blocking wait, its status kept. A failing wait counts as
// ended.
bool child_ended(LocalServer& server)
{
    if (!server.pid)
        return false;
    // A child can be waited for only once, so the kept status answers later calls.
    if (server.exit_status)
        return true;
    int status = 0;
    pid_t r = ::waitpid(*server.pid, &status, WNOHANG);
    if (r == 0)
        return false;
    // -1 stands for a wait that failed, and status_words turns it into "status unknown".
    server.exit_status = r < 0 ? -1 : status;
    return true;
}

// Reads a raw wait status, not an exit code: 256 gives "exit status: 1" and 9 gives "signal: 9
// (SIGKILL)".
std::string status_words(int status)
{
    if (status >= 0 && WIFEXITED(status))
        return fmt::format("exit status: {}", WEXITSTATUS(status));
    if (status >= 0 && WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        char const* abbrev = sigabbrev_np(sig);
        return abbrev ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
    }
    return "status unknown";
}

// Ends the child and blocks until it has been reaped, so call it without holding a registry lock.
// The pid is cleared first, which makes a second call do nothing.
void server_kill(LocalServer& server)
{
    if (!server.pid)
        return;
    pid_t pid = *server.pid;
    server.pid.reset();
    // With a status already kept the child has been reaped and its pid may belong to another
    // process by now, so it is not signalled.
    if (!server.exit_status) {
        end_kept(pid);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    }
}

// Any status but 200 counts as not ready, including the 503 that llama-server answers while it
// still loads the model.
bool health_ok(uint16_t port)
{
    auto answer = http_get_local(fmt::format("http://127.0.0.1:{}/health", port), 3);
    return answer && answer->status == 200;
}

std::optional<Json> props_of(uint16_t port, int timeout_s)
{
    auto answer = http_get_local(fmt::format("http://127.0.0.1:{}/props", port), timeout_s);
    if (!answer || answer->status != 200)
        return std::nullopt;
    return json_parse_bounded(answer->body);
}

// Whether the server answering on a port serves this model file: only then is it ours to use.
bool props_name_file(Json const& props, std::string const& file)
{
    auto path = json_text(props, "model_path");
    if (path.empty())
        return false;
    if (path == file)
        return true;
    // Two spellings can name one file, for example through a symbolic link, so the files
    // themselves are compared. With the error code a missing file gives false instead of an
    // exception.
    std::error_code ec;
    return fs::equivalent(path, file, ec);
}

struct Spawned {
    int pid;
    fs::path log;
};

// Returns as soon as the process exists; the model is not loaded yet, and wait_ready does the
// waiting. The log is named after the entry and emptied at each start, so an excerpt of it speaks
// of the latest start only.
Result<Spawned> llama_server_spawn(LocalModels& lm, fs::path const& exe, std::string const& id, std::vector<std::string> args)
{
    auto folder = lm.data_dir / "local-models";
    TRY(make_dirs(folder));
    auto log = folder / (id + ".log");
    // The log can hold the prompts a model was given: owner only.
    auto fd = TRY(open_output_file(log, OutputStart::Empty, 0600));
    (void)::fchmod(fd.get(), 0600);
    std::vector<std::string> argv { exe.string() };
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions options;
    options.in = Stdio::Null;
    options.out = Stdio::Null;
    // Standard output is dropped, so llama_log_excerpt can find only what the server wrote to its
    // error stream.
    options.err_to_fd = fd.get();
    // The server and anything it starts end with the program, even when the program is killed.
    options.keep = true;
    auto child = spawn_process(argv, options);
    if (child.is_error())
        return Error(fmt::format("llama-server could not be started: {}", child.error().sentence()));
    return Spawned { child.value().pid, log };
}

std::optional<std::string> stop_reason(LocalModels& lm, std::string const& id)
{
    std::lock_guard lock(lm.starting_mutex);
    auto it = lm.stop_asked.find(id);
    return it == lm.stop_asked.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// Polls every 500 ms until the server is healthy, ends, is asked to stop or passes load_limit. It
// leaves the process alone on an error; the caller must kill it. The child's end is checked before
// the port, so a server that has already exited is not reported ready because something else
// answers there.
Result<void> wait_ready(LocalModels& lm, std::string const& id, LocalServer& server, uint16_t port, fs::path const& log)
{
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (stop_reason(lm, id))
            return Error("The local model was stopped before it was ready.");
        // The message counts whole minutes, rounded down: a limit of 150 seconds reads as 2.
        if (std::chrono::steady_clock::now() - start >= lm.load_limit)
            return Error(fmt::format("The model did not load in {}: {}",
                counted(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::minutes>(lm.load_limit).count()), "minute", "minutes"),
                llama_log_excerpt(log)));
        if (child_ended(server))
            return Error(fmt::format("llama-server ended ({}): {}", status_words(*server.exit_status), llama_log_excerpt(log)));
        if (health_ok(port)) {
            server.ready = true;
            return {};
        }
        std::this_thread::sleep_for(500ms);
    }
}

// Records the template verdict alone, and only while the entry still names the file that was
// checked: a change the person saved meanwhile is never overwritten.
Result<void> template_record(fs::path const& data_dir, std::string const& id, std::string const& file, std::string const& verdict)
{
    auto entry = TRY(model_entry_find(data_dir, id));
    // A changed or removed file is no error: the verdict is dropped and the caller carries on with
    // the server it has.
    if (!entry.local || entry.local->file != file)
        return {};
    auto run = *entry.local;
    run.template_ = verdict;
    return local_run_update(data_dir, id, run);
}

// Takes back the claim on an entry when the start ends, on success or on an early return. Create
// it only after the id was put into starting, or it would erase another caller's claim. Clearing
// stop_asked here keeps an old stop request from ending the next start.
class StartingGuard {
public:
    StartingGuard(LocalModels& lm, std::string id) : m_lm(lm), m_id(std::move(id)) { }
    ~StartingGuard()
    {
        std::lock_guard lock(m_lm.starting_mutex);
        m_lm.starting.erase(m_id);
        m_lm.starting_pids.erase(m_id);
        m_lm.stop_asked.erase(m_id);
    }

private:
    LocalModels& m_lm;
    std::string m_id;
};

}

LocalModels::LocalModels(fs::path data_dir_, EventEmitter events_, SteadyClock clock)
    : data_dir(std::move(data_dir_))
    , events(std::move(events_))
    , m_clock(std::move(clock))
{
}

// Idle times follow the clock given to the constructor, if there is one. The load limit and the
// reported loading time read steady_clock directly.
std::chrono::steady_clock::time_point LocalModels::now() const
{
    return m_clock ? m_clock() : std::chrono::steady_clock::now();
}

// The first registry stays; a later call changes nothing, so callers that already hold it keep
// seeing the same servers.
void local_models_publish(std::shared_ptr<LocalModels> registry)
{
    std::lock_guard lock(g_publish_mutex);
    if (!g_registry)
        g_registry = std::move(registry);
}

// Hands out shared ownership, so the registry lives on while a caller uses it; null before the
// first publish.
std::shared_ptr<LocalModels> local_models()
{
    std::lock_guard lock(g_publish_mutex);
    return g_registry;
}

bool local_models_set_up()
{
    return local_models() != nullptr;
}

// Returns once the entry's server is usable, which can take as long as a model load. An entry with
// no local file succeeds at once. At most one caller starts a given entry: it claims the id in
// starting, while the others wait and then reuse the record or try themselves.
Result<void> local_model_ensure(LocalModels& lm, std::string const& id)
{
    auto entry = TRY(model_entry_find(lm.data_dir, id));
    if (!entry.local || entry.local->file.empty())
        return {};
    // A copy, so one start works with the same file, port and context throughout, even if the
    // entry is saved anew meanwhile.
    auto const run = *entry.local;

    {
        std::lock_guard lock(lm.servers_mutex);
        if (auto it = lm.servers.find(id); it != lm.servers.end()) {
            // A record without a pid is a server this program did not start; there is no child to
            // wait for, so its port is asked instead.
            bool alive = it->second.pid ? !child_ended(it->second) : health_ok(run.port);
            if (alive) {
                it->second.last_use = lm.now();
                return {};
            }
            // Leases outlive the server they were taken on, so a restarted server in use is
            // never taken for idle.
            if (!it->second.users.empty())
                lm.carried_users[id].insert(it->second.users.begin(), it->second.users.end());
            lm.servers.erase(it);
        }
    }

    // Check and claim happen under one lock, so two callers cannot both claim the id. A waiter
    // looks for a record after each pause; if the first start failed there is none, the claim is
    // free again, and the waiter makes its own attempt.
    for (;;) {
        {
            std::lock_guard lock(lm.starting_mutex);
            if (!lm.starting.count(id)) {
                lm.starting.insert(id);
                break;
            }
        }
        std::this_thread::sleep_for(lm.start_poll);
        std::lock_guard lock(lm.servers_mutex);
        if (lm.servers.count(id))
            return {};
    }
    StartingGuard guard(lm, id);
    // Another caller may have finished its start between the reuse check and here.
    {
        std::lock_guard lock(lm.servers_mutex);
        if (lm.servers.count(id))
            return {};
    }

    if (health_ok(run.port)) {
        auto props = props_of(run.port, 10);
        // Health alone does not tell which model is loaded, so the server is adopted only if it
        // names this entry's file.
        if (!props || !props_name_file(*props, run.file))
            return Error(fmt::format("Port {} is taken by another program. Choose another port for {} in Settings, Models.", run.port, entry.name));
        app_log("INFO", fmt::format("local model {}: a server already answers on port {}; used as it is", id, run.port));
        {
            std::lock_guard lock(lm.servers_mutex);
            // The record gets no pid, and that marks the server as foreign: the idle round passes
            // over it and a stop merely forgets it.
            LocalServer record;
            record.ready = true;
            record.last_use = lm.now();
            lm.servers[id] = record;
        }
        emit_state(lm, id, "outside");
        return {};
    }

    std::error_code ec;
    if (!fs::is_regular_file(run.file, ec))
        return Error(fmt::format("The model file is not there any more: {}", run.file));
    auto exe = llama_server_find();
    if (!exe)
        return Error("llama.cpp's llama-server was not found. Install it (build llama.cpp or take a Linux release of it) so that llama-server is on PATH, then try again.");
    // The entry's first model id becomes the name the server goes by; without models it is derived
    // from the file name.
    auto alias = entry.models.empty() ? model_alias_from_file(run.file) : entry.models.front().id;

    auto started_at = std::chrono::steady_clock::now();
    emit_state(lm, id, "starting");
    auto name = fs::path(run.file).filename().string();
    app_log("INFO", fmt::format("local model {}: starting {} ({} tokens of context, port {})", id, name, run.context, run.port));

    // A stop or quit while the server loads ends it at once and answers as a stop.
    auto stopped_while_starting = [&](LocalServer& server) -> std::optional<Error> {
        auto why = stop_reason(lm, id);
        if (!why)
            return std::nullopt;
        server_kill(server);
        app_log("INFO", fmt::format("local model {}: stopped ({})", id, *why));
        emit_state(lm, id, "stopped", Json { { "why", *why } });
        return Error("The local model was stopped before it was ready.");
    };

    // One full attempt: spawn, wait, and clean up on failure. It is a lambda because a repaired
    // chat template needs a second attempt; warn only decides whether a failure is also written to
    // the log, while the event is sent either way.
    auto start_once = [&](LocalRun const& with, bool warn) -> Result<LocalServer> {
        auto spawned = TRY(llama_server_spawn(lm, *exe, id, llama_server_args(with, alias)));
        LocalServer server;
        server.pid = spawned.pid;
        server.last_use = lm.now();
        {
            // With the pid known here, stop_start can end the process during the load instead of
            // only leaving a request.
            std::lock_guard lock(lm.starting_mutex);
            lm.starting_pids[id] = spawned.pid;
        }
        auto ready = wait_ready(lm, id, server, with.port, spawned.log);
        {
            std::lock_guard lock(lm.starting_mutex);
            lm.starting_pids.erase(id);
        }
        // Checked before the readiness error, since a server killed by a stop also makes
        // wait_ready fail; otherwise the stop would be shown as a failed start.
        if (auto stopped = stopped_while_starting(server))
            return *stopped;
        if (ready.is_error()) {
            server_kill(server);
            if (warn)
                app_log("WARN", fmt::format("local model {}: did not start: {}", id, ready.error().sentence()));
            emit_state(lm, id, "failed", Json { { "error", ready.error().sentence() } });
            return ready.release_error();
        }
        return server;
    };

    auto server = TRY(start_once(run, true));

    // template_ has three states: unset means not checked yet, empty means checked with no
    // replacement, and a path names the repaired copy. The check needs a running server because
    // the template comes from its /props answer, so it follows the first start.
    if (!run.template_) {
        std::string verdict;
        auto props = props_of(run.port, 10);
        if (auto fixed = props ? chat_template_fix(*props) : std::nullopt) {
            auto folder = lm.data_dir / "local-models";
            (void)make_dirs(folder);
            auto path = folder / (id + ".jinja");
            auto written = write_file_atomic(path, *fixed);
            if (written.is_error()) {
                server_kill(server);
                return written.release_error();
            }
            app_log("INFO", fmt::format("local model {}: its chat template refuses Claude Code's requests; a fixed copy is used", id));
            verdict = path.string();
        }
        // Stored before the restart, so the next start of this file passes the repaired template
        // from the beginning and loads the model once.
        auto stored = template_record(lm.data_dir, id, run.file, verdict);
        if (stored.is_error()) {
            server_kill(server);
            return stored.release_error();
        }
        if (!verdict.empty()) {
            // The first server must be gone before the second starts, because both use the same
            // port.
            server_kill(server);
            auto with = run;
            with.template_ = verdict;
            server = TRY(start_once(with, false));
        }
    }

    // Catches a stop asked for after the last wait, while the template was being checked and
    // stored.
    if (auto stopped = stopped_while_starting(server))
        return *stopped;
    // Counted from before the first spawn, so a restart for the template is included.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_at).count();
    app_log("INFO", fmt::format("local model {}: ready in {} ms", id, ms));
    {
        std::lock_guard lock(lm.servers_mutex);
        // Puts back the leases taken on the server that died. The new server has no users yet, so
        // the assignment loses none.
        if (auto carried = lm.carried_users.find(id); carried != lm.carried_users.end()) {
            server.users = std::move(carried->second);
            lm.carried_users.erase(carried);
        }
        server.last_use = lm.now();
        lm.servers[id] = std::move(server);
    }
    emit_state(lm, id, "running", Json { { "ms", ms } });
    return {};
}

// Without a record this does nothing, so ensure the server first. Holding a lease keeps the idle
// round away, but an explicit stop ends the server all the same.
void local_model_acquire(LocalModels& lm, std::string const& entry_id, std::string const& user)
{
    std::lock_guard lock(lm.servers_mutex);
    if (auto it = lm.servers.find(entry_id); it != lm.servers.end()) {
        it->second.users.insert(user);
        it->second.last_use = lm.now();
    }
}

// Searches every server, as the caller names only itself and not the entry. One release drops the
// user from a server however often it was acquired there, and the idle time starts anew from this
// moment.
void local_model_release(LocalModels& lm, std::string const& user)
{
    std::lock_guard lock(lm.servers_mutex);
    for (auto& [id, server] : lm.servers)
        if (server.users.erase(user))
            server.last_use = lm.now();
    // A lease given up while the server is being restarted must not come back with the new one.
    for (auto& [id, users] : lm.carried_users)
        users.erase(user);
}

void local_model_acquire(std::string const& entry_id, std::string const& user)
{
    if (auto lm = local_models())
        local_model_acquire(*lm, entry_id, user);
}

void local_model_release(std::string const& user)
{
    if (auto lm = local_models())
        local_model_release(*lm, user);
}

void local_model_touch(LocalModels& lm, std::string const& entry_id)
{
    std::lock_guard lock(lm.servers_mutex);
    if (auto it = lm.servers.find(entry_id); it != lm.servers.end())
        it->second.last_use = lm.now();
}

namespace {

// Asks a start under way to end; its server, once spawned, ends at once, and the starting
// caller reports the stop. False when no start is under way.
bool stop_start(LocalModels& lm, std::string const& entry_id, std::string const& why)
{
    std::optional<int> pid;
    {
        std::lock_guard lock(lm.starting_mutex);
        if (!lm.starting.count(entry_id))
            return false;
        // emplace keeps the first reason if several stops arrive during one start.
        lm.stop_asked.emplace(entry_id, why);
        // No pid yet means the process is still to be spawned; the request stays, and wait_ready
        // sees it on its first pass.
        if (auto it = lm.starting_pids.find(entry_id); it != lm.starting_pids.end())
            pid = it->second;
    }
    if (pid)
        end_kept(*pid);
    return true;
}

}

// Covers both phases: a start under way is asked to end, and a finished server is taken out of the
// map and killed. For a start it does not wait; the starting caller cleans up and sends the
// "stopped" event.
void local_model_stop(LocalModels& lm, std::string const& entry_id, std::string const& why)
{
    stop_start(lm, entry_id, why);
    std::optional<LocalServer> record;
    {
        std::lock_guard lock(lm.servers_mutex);
        auto it = lm.servers.find(entry_id);
        if (it == lm.servers.end())
            return;
        // The record leaves the map under the lock, so of two stops at once only one kills; the
        // kill itself waits for the process and therefore runs after the lock is released.
        record = std::move(it->second);
        lm.servers.erase(it);
    }
    // A server started elsewhere is left running, with no event sent.
    if (!record->pid)
        return;
    server_kill(*record);
    app_log("INFO", fmt::format("local model {}: stopped ({})", entry_id, why));
    emit_state(lm, entry_id, "stopped", Json { { "why", why } });
}

// The ids are copied first because local_model_stop takes the same mutexes, which cannot be locked
// twice by one thread. An id found in both lists does no harm: a stop without a record or a start
// returns quietly.
void local_models_stop_all(LocalModels& lm)
{
    std::vector<std::string> ids;
    {
        std::lock_guard lock(lm.servers_mutex);
        for (auto const& [id, server] : lm.servers)
            ids.push_back(id);
    }
    {
        std::lock_guard lock(lm.starting_mutex);
        ids.insert(ids.end(), lm.starting.begin(), lm.starting.end());
    }
    for (auto const& id : ids)
        local_model_stop(lm, id, "Brambletide quit");
}

void local_models_idle_round(LocalModels& lm)
{
    std::vector<std::string> idle;
    {
        std::lock_guard lock(lm.servers_mutex);
        auto now = lm.now();
        for (auto const& [id, server] : lm.servers) {
            // A last use later than now counts as zero. With a last use at 100 s, the server is
            // picked from 1000 s on, when 900 s have passed, provided nobody holds it.
            auto unused = now > server.last_use ? now - server.last_use : std::chrono::steady_clock::duration::zero();
            if (server.pid && server.users.empty() && unused >= std::chrono::seconds(900))
                idle.push_back(id);
        }
    }
    for (auto const& id : idle)
        local_model_stop(lm, id, "unused for 15 minutes");

    // Servers that exited on their own are collected as well. child_ended has already reaped them,
    // so erasing the record is enough and no kill follows.
    std::vector<std::string> ended;
    {
        std::lock_guard lock(lm.servers_mutex);
        for (auto& [id, server] : lm.servers)
            if (child_ended(server))
                ended.push_back(id);
    }
    for (auto const& id : ended) {
        {
            std::lock_guard lock(lm.servers_mutex);
            lm.servers.erase(id);
        }
        app_log("WARN", fmt::format("local model {}: its server ended by itself", id));
        emit_state(lm, id, "stopped", Json { { "why", "its server ended" } });
    }
}

// Never returns, so it needs a thread of its own; its shared pointer keeps the registry alive.
// With a round about every 30 seconds, an unused server goes roughly 900 to 930 seconds after its
// last use.
void local_models_idle_loop(std::shared_ptr<LocalModels> lm)
{
    for (;;) {
        std::this_thread::sleep_for(30s);
        local_models_idle_round(*lm);
    }
}

// An empty text means there is no local server to speak of. A start under way is looked for first,
// since its record appears only when the server is ready.
std::string local_model_state(Entry const& entry)
{
    auto lm = local_models();
    if (!lm || !entry.local || entry.local->file.empty())
        return "";
    {
        std::lock_guard lock(lm->starting_mutex);
        if (lm->starting.count(entry.id))
            return "starting";
    }
    {
        std::lock_guard lock(lm->servers_mutex);
        if (auto it = lm->servers.find(entry.id); it != lm->servers.end())
            return it->second.pid ? "running" : "outside";
    }
    // The probe waits on another program (up to its time limit): never under the lock, which
    // every start, stop and list of the local servers takes.
    return health_ok(entry.local->port) ? "outside" : "stopped";
}

// --- the outside program ---

std::optional<fs::path> llama_server_find()
{
    char const* path = std::getenv("PATH");
    if (!path)
        return std::nullopt;
    // The first match in PATH order wins. Empty parts, as in "/a::/b", are skipped rather than
    // read as the current folder, and a file without execute permission is passed over.
    for (auto dir : split_on(path, ':')) {
        if (dir.empty())
            continue;
        auto candidate = fs::path(std::string(dir)) / "llama-server";
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

std::vector<std::string> llama_server_args(LocalRun const& run, std::string const& alias)
{
    std::vector<std::string> args { "-m", run.file, "-c", std::to_string(run.context), "-ngl", std::to_string(run.gpu_layers),
        "-fa", "on", "-ctk", "q8_0", "-ctv", "q8_0", "--alias", alias, "--host", "127.0.0.1", "--port",
        std::to_string(run.port) };
    // Unset and empty both leave the server with the template inside the model file.
    if (run.template_ && !run.template_->empty()) {
        args.push_back("--chat-template-file");
        args.push_back(*run.template_);
    }
    return args;
}

std::optional<LocalHttpAnswer> http_get_local(std::string const& address, int read_timeout_s)
{
    if (!address.starts_with("http://"))
        return std::nullopt;
    auto rest = std::string_view(address).substr(7);
    auto slash = rest.find('/');
    std::string host(rest.substr(0, slash));
    std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    // The last colon is the port's, even in "[::1]:8080", whose address part then loses its
    // brackets.
    auto colon = host.rfind(':');
    if (colon == std::string::npos)
        return std::nullopt;
    std::string ip = host.substr(0, colon);
    auto port_text = host.substr(colon + 1);
    // At most five digits, so stoul cannot throw; 99999 passes here and is refused by the range
    // check.
    if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    unsigned port = std::stoul(port_text);
    if (port == 0 || port > 65535)
        return std::nullopt;
    sockaddr_storage addr {};
    socklen_t len = 0;
    int family = AF_INET;
    if (ip.size() > 2 && ip.front() == '[' && ip.back() == ']') {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
        if (inet_pton(AF_INET6, ip.substr(1, ip.size() - 2).c_str(), &a6->sin6_addr) != 1)
            return std::nullopt;
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in6);
        family = AF_INET6;
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
        if (inet_pton(AF_INET, ip.c_str(), &a4->sin_addr) != 1)
            return std::nullopt;
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in);
    }
    UniqueFd sock(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (sock.get() < 0)
        return std::nullopt;
    if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), len) < 0) {
        if (errno != EINPROGRESS)
            return std::nullopt;
        // Waits at most 500 ms for the connection. The socket also turns writable when connecting
        // failed, so SO_ERROR has to tell the two apart.
        pollfd p { sock.get(), POLLOUT, 0 };
        if (::poll(&p, 1, 500) <= 0)
            return std::nullopt;
        int err = 0;
        socklen_t errlen = sizeof err;
        if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &errlen) < 0 || err != 0)
            return std::nullopt;
    }
    // Back to blocking mode, as otherwise recv would return at once instead of waiting up to the
    // receive timeout. That limit holds for each recv, not for the whole answer.
    int flags = ::fcntl(sock.get(), F_GETFL);
    (void)::fcntl(sock.get(), F_SETFL, flags & ~O_NONBLOCK);
    timeval tv { read_timeout_s, 0 };
    (void)::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The read loop ends when the other side closes, which is why the request asks for that.
    auto request = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", path, host);
    if (!write_all(sock.get(), request))
        return std::nullopt;
    std::string bytes;
    char buf[8192];
    for (;;) {
        ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        bytes.append(buf, static_cast<size_t>(n));
        // More than 64 MiB is given up altogether, not cut short.
        if (bytes.size() > 64 * 1024 * 1024)
            return std::nullopt;
    }
    auto text = display_form(bytes);
    std::vector<std::string> words;
    size_t i = 0;
    // Takes the first two words of the status line: "HTTP/1.1 200 OK" gives "200" as the second.
    while (words.size() < 2 && i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
        size_t j = i;
        while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j])))
            ++j;
        if (j > i)
            words.emplace_back(text.substr(i, j - i));
        i = j;
    }
    if (words.size() < 2 || words[1].empty() || words[1].size() > 5 || words[1].find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    auto status = std::stoul(words[1]);
    if (status > 65535)
        return std::nullopt;
    LocalHttpAnswer answer;
    answer.status = static_cast<uint16_t>(status);
    if (auto split = text.find("\r\n\r\n"); split != std::string::npos)
        answer.body = text.substr(split + 4);
    return answer;
}

// Gives the repaired template, or none if it lacks either the exact raise text or the <|im_start|>
// marker. The refusal is replaced by code that writes the late system message as a block of its
// own. The doubled backslashes leave \n in the template, for Jinja to read as a line break.
std::optional<std::string> chat_template_fix(Json const& props)
{
    if (!props.is_object())
        return std::nullopt;
    auto it = props.find("chat_template");
    if (it == props.end() || !it->is_string())
        return std::nullopt;
    auto text = it->get<std::string>();
    static constexpr std::string_view raise = "{{- raise_exception('System message must be at the beginning.') }}";
    if (text.find(raise) == std::string::npos || text.find("<|im_start|>") == std::string::npos)
        return std::nullopt;
    return replace_all(text, raise, "{{- '<|im_start|>system\\n' + content + '<|im_end|>' + '\\n' }}");
}

std::string llama_log_excerpt(fs::path const& log)
{
    auto text = read_whole_file(log);
    std::vector<std::string> lines;
    if (!text.is_error() && is_valid_utf8(text.value()))
        for (auto line : split_lines(text.value())) {
            auto t = unicode_trim(line);
            if (!t.empty())
                lines.push_back(t);
        }
    std::vector<size_t> picked;
    for (size_t i = lines.size(); i-- > 0 && picked.size() < 3;) {
        auto const& l = lines[i];
        if (l.find("error") != std::string::npos || l.find("failed") != std::string::npos
            || l.find("out of memory") != std::string::npos || l.find("unable") != std::string::npos)
            picked.insert(picked.begin(), i);
    }
    // Without a match the last two lines must do; an unreadable, empty or non-UTF-8 log gives an
    // empty text.
    if (picked.empty()) {
        if (lines.size() >= 2)
            picked = { lines.size() - 2, lines.size() - 1 };
        else if (lines.size() == 1)
            picked = { 0 };
    }
    std::string joined;
    for (auto i : picked) {
        if (!joined.empty())
            joined += " / ";
        joined += lines[i];
    }
    return cut_chars(joined, 400);
}

fs::path default_models_folder()
{
    char const* xdg = std::getenv("XDG_DATA_HOME");
    // A relative or empty XDG_DATA_HOME is ignored. With HOME=/home/u the folder then lies in
    // /home/u/.local/share, and without HOME in TMPDIR or /tmp.
    if (xdg && fs::path(xdg).is_absolute())
        return fs::path(xdg) / "Brambletide models";
    if (char const* home = std::getenv("HOME"); home && *home)
        return fs::path(home) / ".local" / "share" / "Brambletide models";
    char const* tmp = std::getenv("TMPDIR");
    return fs::path(tmp && *tmp ? tmp : "/tmp") / "Brambletide models";
}
