/*
 * Runs the claude program for a scheduled job, from building its arguments to collecting its
 * output and exit code. claude_child_run starts the process, enters it in a registry shared by all
 * threads, reads its pipes while waiting, and takes it out again once it has been reaped. Other
 * threads use the registry to stop work: job_run_end ends the children of one job,
 * job_children_kill_all those of the whole program. Both also leave a mark that makes
 * job_child_add refuse children that arrive late.
 */
#include "jobs/child.h"

#include "base/applog.h"
#include "base/process.h"
#include "base/text.h"
#include "base/utf8.h"

#include <cerrno>
#include <cmath>
#include <chrono>
#include <csignal>
#include <fmt/format.h>
#include <set>
#include <mutex>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Taken out of the child's inherited environment in claude_child_run; secret_name_reserved refuses
// the same names for secrets.
constexpr char const* REMOVED_ENV[] = {
    "CLAUDECODE", "CLAUDE_CODE_CHILD_SESSION", "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_CODE_EXECPATH",
    "CLAUDE_CODE_MESSAGING_SOCKET", "CLAUDE_CODE_MESSAGING_TOKEN", "CLAUDE_CODE_SESSION_ATTENDED",
    "CLAUDE_CODE_SESSION_ID", "CLAUDE_CODE_SSE_PORT", "CLAUDE_EFFORT", "CLAUDE_PID", "BRAMBLETIDE_TAB",
};

struct RunChild {
    int pid;
    std::string job_id;
};
// Guards the three variables below; it is not recursive, so a function holding it must not call
// another one here that locks it.
std::mutex g_children_mutex;
std::vector<RunChild> g_children;
std::set<std::string> g_ended_runs;
bool g_ending = false; // the program is ending: its job children were ended with it

// The shortest decimal form that reads back to the same double.
std::string shortest(double v)
{
    // 12.5 gives "1e+01" and "12" at precision 1 and 2, which read back as other numbers, then
    // "12.5" at 3. Seventeen significant digits are enough for any finite double.
    for (int precision = 1; precision <= 17; ++precision) {
        auto text = fmt::format("{:.{}g}", v, precision);
        if (std::stod(text) == v)
            return text;
    }
    return fmt::format("{}", v);
}

}

std::string unattended_system_prompt(std::string const& job_name)
{
    // The doubled braces are fmt escapes and come out single; the job name fills the one real
    // placeholder.
    return fmt::format(
        "You are running UNATTENDED as the scheduled job \"{}\" for Brambletide. Nobody is watching and you cannot ask "
        "questions - make reasonable choices and finish. When done, reply with a concise markdown report for the owner "
        "(lead with what changed or matters; use a table for numbers). If a numeric series is worth charting, add a fenced "
        "block marked chart containing JSON like {{\"type\":\"bar\",\"title\":\"Views per day\",\"labels\":[\"Mon\",\"Tue\"],"
        "\"series\":[{{\"name\":\"views\",\"values\":[120,98]}}]}} (type bar or line). Environment variables may hold "
        "credentials: use them by name (e.g. $CF_API_TOKEN) and never print their values. End with exactly one final line: "
        "\"STATUS: ok - <one-line summary>\" or \"STATUS: attention - <what needs the owner's attention>\".",
        job_name);
}

std::vector<std::string> allowed_tools(Permissions const& p)
{
    std::vector<std::string> tools;
    if (p.read)
        tools.insert(tools.end(), { "Read", "Glob", "Grep" });
    if (p.web_search)
        tools.push_back("WebSearch");
    if (p.web_fetch)
        tools.push_back("WebFetch");
    if (p.edit)
        tools.insert(tools.end(), { "Edit", "Write" });
    // Each command is trimmed and wrapped, so " git status " becomes "Bash(git status)"; blank
    // entries are dropped.
    for (auto const& c : p.commands) {
        auto t = trim(c);
        if (!t.empty())
            tools.push_back("Bash(" + t + ")");
    }
    return tools;
}

std::vector<std::string> job_command_line(Job const& job, std::string const& prompt, std::optional<ModelRoute> const& route)
{
    std::vector<std::string> args { "-p", "--output-format", "json", "--append-system-prompt", unattended_system_prompt(job.name) };
    if (job.model && !job.model->empty())
        args.insert(args.end(), { "--model", route ? route->model_id : *job.model });
    // An absent, zero, negative or non-finite cost adds no flag, so the run then gets no budget
    // limit from here.
    if (job.max_cost && std::isfinite(*job.max_cost) && *job.max_cost > 0)
        args.insert(args.end(), { "--max-budget-usd", shortest(*job.max_cost) });
    // Full auto replaces the allow list, but the deny list below is added in both modes.
    if (job.permissions.full_auto) {
        args.insert(args.end(), { "--permission-mode", "auto" });
    } else {
        auto tools = allowed_tools(job.permissions);
        std::string joined;
        for (auto const& t : tools)
            joined += (joined.empty() ? "" : ",") + t;
        if (!joined.empty())
            args.insert(args.end(), { "--allowedTools", joined });
    }
    std::string denied;
    for (auto const& d : job.permissions.deny) {
        auto t = trim(d);
        // An entry with a parenthesis is taken as a complete tool rule and kept as it is; anything
        // else is taken as a shell command, so "rm" becomes "Bash(rm)".
        if (!t.empty())
            denied += (denied.empty() ? "" : ",") + (t.find('(') == std::string::npos ? "Bash(" + t + ")" : t);
    }
    if (!denied.empty())
        args.insert(args.end(), { "--disallowedTools", denied });
    if (route)
        args.insert(args.end(), { "--settings", route->settings });
    // "--" ends the options, so a prompt that begins with a dash is not read as a flag.
    args.insert(args.end(), { "--", prompt });
    return args;
}

// claude_child_run writes its pairs last, over the removals and its own marker, so a name accepted
// here would win over them. The LD_ names steer the dynamic loader.
bool secret_name_reserved(std::string const& name)
{
    if (name == "PATH" || name == "HOME" || name == "BRAMBLETIDE_JOB" || name.starts_with("LD_") || name.starts_with("BRAMBLETIDE_"))
        return true;
    for (auto const* removed : REMOVED_ENV)
        if (name == removed)
            return true;
    return false;
}

// The model text becomes an argument of its own, where a leading dash could be read as an option.
bool model_text_refused(std::string const& model)
{
    return trim(model).starts_with("-");
}

// The test and the insertion share one lock, so a run that ends between spawn and registration is
// noticed. On false the pid is not registered and the caller has to end the process itself. An
// empty job id belongs to no run and is refused only when the program is ending.
bool job_child_add(int pid, std::string const& job_id)
{
    std::lock_guard lock(g_children_mutex);
    if (g_ending || (!job_id.empty() && g_ended_runs.contains(job_id)))
        return false;
    g_children.push_back({ pid, job_id });
    return true;
}

void job_child_remove(int pid)
{
    std::lock_guard lock(g_children_mutex);
    // Finding no match is normal: job_child_take_all may already have emptied the list.
    std::erase_if(g_children, [&](RunChild const& c) { return c.pid == pid; });
}

std::vector<int> job_child_take_all()
{
    std::lock_guard lock(g_children_mutex);
    std::vector<int> pids;
    for (auto const& c : std::exchange(g_children, {}))
        pids.push_back(c.pid);
    return pids;
}

void job_run_end(std::string const& job_id)
{
    std::lock_guard lock(g_children_mutex);
    // The mark is set under the same lock as the loop, so a child is either in the list and ended
    // here or refused by job_child_add. Entries stay listed until claude_child_run has reaped
    // them.
    g_ended_runs.insert(job_id);
    for (auto const& c : g_children)
        if (c.job_id == job_id)
            end_kept(c.pid);
}

// Until this is called, children for the same job id keep being refused, so it has to come before
// the next run of that job.
void job_run_forget(std::string const& job_id)
{
    std::lock_guard lock(g_children_mutex);
    g_ended_runs.erase(job_id);
}

bool job_run_ended(std::string const& job_id)
{
    std::lock_guard lock(g_children_mutex);
    return g_ended_runs.contains(job_id);
}

bool job_children_ending()
{
    std::lock_guard lock(g_children_mutex);
    return g_ending;
}

void job_children_kill_all()
{
    {
        // The flag goes up before the list is taken, so no child can slip in afterwards. The inner
        // block releases the lock, because job_child_take_all takes it again and would otherwise
        // deadlock.
        std::lock_guard lock(g_children_mutex);
        g_ending = true;
    }
    for (int pid : job_child_take_all()) {
        app_log("INFO", "job: ended with Brambletide");
        end_kept(pid);
    }
}

// An Error means the process could not be started or waited for. Reaching the time limit is an
// ordinary outcome with timed_out set.
Result<ChildOutcome> claude_child_run(fs::path const& claude, fs::path const& folder, std::vector<std::string> const& args,
    EnvPairs const& pairs, uint64_t limit_seconds, std::string const& job_id)
{
    std::vector<std::string> argv { claude.string() };
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions options;
    options.in = Stdio::Null;
    options.out = Stdio::Pipe;
    options.err = Stdio::Pipe;
    options.cwd = folder;
    options.new_process_group = true;
    // Whatever claude starts ends with it, at the time limit, or with the program.
    options.keep = true;
    for (auto const* removed : REMOVED_ENV)
        options.env[removed] = std::nullopt;
    options.env["BRAMBLETIDE_JOB"] = "1";
    for (auto const& [name, value] : pairs)
        options.env[name] = value;
    auto spawned = spawn_process(argv, options);
    if (spawned.is_error())
        return Error(fmt::format("start {}: {}", claude.string(), spawned.error().sentence()));
    auto child = spawned.release_value();
    pid_t pid = child.pid;
    // A refused child is already running, so it is ended at once; the code below still reaps it
    // and reads its pipes.
    if (!job_child_add(pid, job_id))
        end_kept(pid);

    std::string out;
    std::string err;
    bool out_open = true;
    bool err_open = true;
    // One round of polling over the pipes still open, reading at most one buffer from each. Doing
    // this while the child runs keeps it from blocking on a full pipe.
    auto pump = [&](int timeout_ms) {
        pollfd fds[2];
        nfds_t n = 0;
        int out_at = -1;
        int err_at = -1;
        if (out_open) {
            fds[n] = { child.out_fd.get(), POLLIN, 0 };
            out_at = static_cast<int>(n++);
        }
        if (err_open) {
            fds[n] = { child.err_fd.get(), POLLIN, 0 };
            err_at = static_cast<int>(n++);
        }
        if (n == 0)
            return;
        if (::poll(fds, n, timeout_ms) <= 0)
            return;
        char buf[65536];
        auto drain = [&](int at, int fd, std::string& into, bool& open) {
            // A hang-up is read as well, since data can remain after the writer has closed; a read
            // of 0 bytes then marks the pipe closed.
            if (at < 0 || !(fds[at].revents & (POLLIN | POLLHUP | POLLERR)))
                return;
            auto got = ::read(fd, buf, sizeof buf);
            if (got > 0)
                into.append(buf, static_cast<size_t>(got));
            else if (got == 0 || (errno != EINTR && errno != EAGAIN))
                open = false;
        };
        drain(out_at, child.out_fd.get(), out, out_open);
        drain(err_at, child.err_fd.get(), err, err_open);
    };

    using Clock = std::chrono::steady_clock;
    auto start = Clock::now();
    auto limit = std::chrono::seconds(limit_seconds);
    ChildOutcome outcome;
    int status = 0;
    for (;;) {
        pid_t waited = ::waitpid(pid, &status, WNOHANG);
        if (waited == pid)
            break;
        if (waited < 0 && errno != EINTR) {
            int e = errno;
            // The child is not left running unseen: its tree ends before it is forgotten.
            end_kept(pid);
            job_child_remove(pid);
            return Error(errno_text(e));
        }
        // The exit check comes first, so a child that finished in time is not counted as timed
        // out. A limit of 0 ends a child still running on the first pass.
        if (Clock::now() - start >= limit) {
            end_kept(pid);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
            outcome.timed_out = true;
            break;
        }
        // With both pipes closed pump returns at once, so the sleep keeps the loop from spinning.
        if (out_open || err_open)
            pump(250);
        else
            ::usleep(250 * 1000);
    }
    // The system may reuse a reaped pid, so it leaves the registry before the remaining output is
    // read.
    job_child_remove(pid);

    // A process started by the child can hold a pipe open after the child has gone, so the last
    // reads have deadlines: 15 seconds for output, or 3 after a timeout, and 2 for errors.
    auto out_until = Clock::now() + std::chrono::seconds(outcome.timed_out ? 3 : 15);
    auto err_until = Clock::now() + std::chrono::seconds(2);
    while (out_open || err_open) {
        auto now = Clock::now();
        if (out_open && now >= out_until)
            out_open = false;
        if (err_open && now >= err_until)
            err_open = false;
        if (!out_open && !err_open)
            break;
        pump(100);
    }
    // Each text is kept whole or replaced by an empty string; one invalid sequence is enough to
    // drop it.
    outcome.out = is_valid_utf8(out) ? std::move(out) : std::string();
    outcome.err = is_valid_utf8(err) ? std::move(err) : std::string();
    // exit_code keeps its default after a timeout or when a signal ended the child.
    if (!outcome.timed_out && WIFEXITED(status))
        outcome.exit_code = WEXITSTATUS(status);
    return outcome;
}
