#include "console/pty.h"

#include "base/files.h"
#include "base/process.h"
#include "base/runtime.h"
#include "base/text.h"
#include "base/threads.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

extern char** environ;

char const* const CLAUDE_CHILD_VARIABLES[11] = {
    "CLAUDECODE",
    "CLAUDE_CODE_CHILD_SESSION",
    "CLAUDE_CODE_ENTRYPOINT",
    "CLAUDE_CODE_EXECPATH",
    "CLAUDE_CODE_MESSAGING_SOCKET",
    "CLAUDE_CODE_MESSAGING_TOKEN",
    "CLAUDE_CODE_SESSION_ATTENDED",
    "CLAUDE_CODE_SESSION_ID",
    "CLAUDE_CODE_SSE_PORT",
    "CLAUDE_EFFORT",
    "CLAUDE_PID",
};

// --- killer ---

namespace {

// The processes whose session is `sid` (read from /proc; a process that ends meanwhile is
// simply not found).
std::vector<pid_t> session_members(pid_t sid)
{
    std::vector<pid_t> found;
    auto entries = folder_entries("/proc");
    if (!entries)
        return found;
    for (auto const& entry : *entries) {
        char* end = nullptr;
        long pid = std::strtol(entry.name.c_str(), &end, 10);
        if (pid <= 0 || !end || *end)
            continue;
        auto opened = open_regular_file(fmt::format("/proc/{}/stat", pid));
        if (opened.is_error())
            continue;
        auto stat_text = read_prefix(opened.value(), 1023);
        if (stat_text.is_error() || stat_text.value().empty())
            continue;
        char const* buf = stat_text.value().c_str();
        // "pid (comm) state ppid pgrp session ...": comm may hold anything, so parse after
        // its last parenthesis.
        char const* close = std::strrchr(buf, ')');
        if (!close)
            continue;
        char state;
        long ppid, pgrp, session;
        if (std::sscanf(close + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) == 4 && session == sid)
            found.push_back(static_cast<pid_t>(pid));
    }
    return found;
}

}

ChildKiller::ChildKiller(std::optional<uint32_t> pid, UniqueFd pidfd)
    : m_pid(pid)
    , m_pidfd(std::move(pidfd))
{
}

Result<void> ChildKiller::kill() const
{
    if (m_pidfd) {
        if (::syscall(SYS_pidfd_send_signal, m_pidfd.get(), SIGHUP, nullptr, 0) == 0)
            return {};
        // The child has ended and been reaped: there is nobody left to signal.
        if (errno == ESRCH)
            return {};
        if (errno != ENOSYS)
            return Error(errno_text(errno));
    }
    if (!m_pid)
        return {};
    if (::kill(static_cast<pid_t>(*m_pid), SIGHUP) != 0)
        return Error(errno_text(errno));
    return {};
}

bool ChildKiller::lingering() const
{
    if (!m_pid)
        return false;
    auto leader = static_cast<pid_t>(*m_pid);
    return ::kill(-leader, 0) == 0 || !session_members(leader).empty();
}

void ChildKiller::signal_all(int sig) const
{
    if (!m_pid)
        return;
    auto leader = static_cast<pid_t>(*m_pid);
    ::kill(-leader, sig);
    for (auto pid : session_members(leader))
        ::kill(pid, sig);
}

// --- environment ---

std::vector<std::string> pty_child_environment(std::vector<std::pair<std::string, std::string>> const& pairs)
{
    std::vector<std::pair<std::string, std::string>> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos)
            continue;
        env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    auto set = [&](std::string const& name, std::string const& value) {
        for (auto& [k, v] : env) {
            if (k == name) {
                v = value;
                return;
            }
        }
        env.emplace_back(name, value);
    };
    auto has = [&](std::string_view name) {
        for (auto& [k, v] : env)
            if (k == name)
                return true;
        return false;
    };
    if (!has("SHELL")) {
        struct passwd pw;
        struct passwd* found = nullptr;
        char buf[4096];
        if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_shell && *found->pw_shell)
            set("SHELL", found->pw_shell);
        else
            set("SHELL", "/bin/sh");
    }
    for (auto const* name : CLAUDE_CHILD_VARIABLES)
        std::erase_if(env, [&](auto const& kv) { return kv.first == name; });
    set("TERM", "xterm-256color");
    set("COLORTERM", "truecolor");
    for (auto const& [name, value] : pairs)
        set(name, value);
    std::vector<std::string> out;
    out.reserve(env.size());
    for (auto& [k, v] : env)
        out.push_back(k + "=" + v);
    return out;
}

// --- start ---

namespace {

std::atomic<uint64_t> g_generation { 1 };

// The reader tells the waiter where it is, and that it has stopped.
struct ReaderDone {
    enum class At { Reading, Passing, Idle };

    std::mutex mutex;
    std::condition_variable cv;
    bool done { false };
    At at { At::Reading };

    void set()
    {
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        cv.notify_all();
    }
    void now_at(At where)
    {
        {
            std::lock_guard lock(mutex);
            at = where;
        }
        if (where == At::Idle)
            cv.notify_all();
    }
    // Waits for the reader to stop, for `limit` at most; past that, for as long as the reader
    // is still handing output on rather than waiting at the terminal, up to `longest` in all.
    // Whoever takes the output (the window, holding back a flood) may keep the reader a while,
    // and the console's last output must come before its end; a process left behind that
    // keeps the terminal open leaves the reader waiting at it, and does not hold the end.
    void wait_for(std::chrono::milliseconds limit, std::chrono::milliseconds longest)
    {
        auto start = std::chrono::steady_clock::now();
        std::unique_lock lock(mutex);
        if (cv.wait_until(lock, start + limit, [&] { return done; }))
            return;
        cv.wait_until(lock, start + longest, [&] { return done || at == At::Idle; });
    }
};

void end_and_reap(pid_t keeper)
{
    end_kept(keeper);
    int status;
    while (::waitpid(keeper, &status, 0) < 0 && errno == EINTR) { }
}

// True while `generation` is the latest start of the id, or no later start has recorded one:
// output of an earlier run of the id (a process it left behind) never reaches a later one.
bool generation_current(PtyGenerations& generations, std::string const& id, uint64_t generation)
{
    std::lock_guard lock(generations.mutex);
    auto it = generations.value.find(id);
    return it == generations.value.end() || it->second == generation;
}

// The master is non-blocking (so that the writer can give up), so both ends wait in poll().
bool wait_ready(int fd, short events, int timeout_ms)
{
    pollfd pfd { fd, events, 0 };
    int rc = ::poll(&pfd, 1, timeout_ms);
    return rc > 0 || (rc < 0 && errno == EINTR);
}

void reader_main(UniqueFd fd, std::string const& id, PtyOutputCallback const& on_output, PtyGenerations& generations,
    uint64_t generation, ReaderDone& finished)
{
    // One buffer for the whole life of the console; the callback copies what it keeps.
    static constexpr size_t BUFFER = 16384;
    auto buffer = std::make_unique<char[]>(BUFFER);
    while (true) {
        ssize_t n = ::read(fd.get(), buffer.get(), BUFFER);
        if (n < 0 && errno == EAGAIN) {
            finished.now_at(ReaderDone::At::Idle);
            bool ready = wait_ready(fd.get(), POLLIN, -1);
            finished.now_at(ReaderDone::At::Reading);
            if (ready)
                continue;
            break;
        }
        if (n <= 0)
            break;
        if (generation_current(generations, id, generation)) {
            finished.now_at(ReaderDone::At::Passing);
            (*on_output)(id, std::string_view(buffer.get(), static_cast<size_t>(n)));
            finished.now_at(ReaderDone::At::Reading);
        }
    }
    finished.set();
}

void writer_main(UniqueFd fd, InputReceiver input, std::shared_ptr<std::atomic<size_t>> queued)
{
    while (auto buffer = input.recv()) {
        // Counted as waiting until the whole buffer is in the terminal.
        struct Written {
            std::atomic<size_t>& queued;
            size_t size;
            ~Written() { queued.fetch_sub(size); }
        } written { *queued, buffer->size() };
        std::string_view rest = *buffer;
        std::optional<std::chrono::steady_clock::time_point> give_up;
        while (!rest.empty()) {
            ssize_t n = ::write(fd.get(), rest.data(), rest.size());
            if (n > 0) {
                rest.remove_prefix(static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN) {
                // Once the console has ended (its registry entry, the last sender, is gone),
                // input that nobody reads is given up after a short time rather than held
                // with the terminal forever.
                auto now = std::chrono::steady_clock::now();
                if (!give_up && input.senders_gone())
                    give_up = now + WRITER_GRACE;
                if (give_up && now >= *give_up)
                    return;
                (void)wait_ready(fd.get(), POLLOUT, 100);
                continue;
            }
            return;
        }
    }
}

void waiter_main(pid_t pid, std::string const& id, PtySessions& sessions, PtyGenerations& generations,
    PtyExitCallback const& on_exit, uint64_t generation, ReaderDone& finished)
{
    std::optional<uint32_t> code;
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got == pid) {
        if (WIFEXITED(status))
            code = static_cast<uint32_t>(WEXITSTATUS(status));
        else
            code = 1;
    }
    {
        auto entry = sessions.take(id);
        // The entry goes here, outside the lock: its input closes and the writer ends after
        // what is queued.
    }
    finished.wait_for(READER_GRACE, READER_HELD_LIMIT);
    bool report = false;
    {
        std::lock_guard lock(generations.mutex);
        auto it = generations.value.find(id);
        if (it != generations.value.end() && it->second == generation) {
            generations.value.erase(it);
            report = true;
        }
    }
    if (report && on_exit && *on_exit)
        (*on_exit)(id, code);
}

}

Result<void> pty_spawn(std::shared_ptr<PtySessions> sessions, std::shared_ptr<PtyGenerations> generations,
    PtySpawnRequest request, PtyOutputCallback on_output, PtyExitCallback on_exit)
{
    auto const& id = request.session_id;
    auto reserved = sessions->reserve(id, *generations);
    if (!reserved)
        return Error("session " + id + " is already running");
    uint64_t generation = *reserved;
    auto release_id = [&] { sessions->release(id); };

    struct stat st;
    if (::stat(request.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        release_id();
        return Error("folder does not exist: " + request.folder);
    }

    uint16_t cols = std::max<uint16_t>(request.cols, 10);
    uint16_t rows = std::max<uint16_t>(request.rows, 2);
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    char slave_name[128];
    struct winsize ws {};
    ws.ws_col = cols;
    ws.ws_row = rows;
    if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0
        || ::ptsname_r(master.get(), slave_name, sizeof slave_name) != 0 || ::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) {
        int e = errno;
        release_id();
        return Error("openpty: " + errno_text(e));
    }

    std::vector<std::string> argv;
    argv.push_back(request.program);
    argv.insert(argv.end(), request.args.begin(), request.args.end());
    SpawnOptions options;
    options.terminal = slave_name;
    options.cwd = request.folder;
    options.environment = pty_child_environment(request.env);
    // Under a keeper, as every long-lived child: whatever the console's program starts ends
    // with it, with the program, or when the program is killed, however it left the
    // console's group or session. The program itself stays the session's leader, so its pid,
    // its terminal's signals and its exit status are its own.
    options.keep = true;
    auto started = spawn_process(argv, options);
    if (started.is_error()) {
        release_id();
        return Error("spawn " + request.program + ": " + started.error().sentence());
    }
    pid_t keeper = started.value().pid;
    pid_t pid = started.value().program_pid;

    // From here on the child runs: a failure ends it, reaps it and frees the id, so that no
    // child is left behind and the id is never kept.
    auto undo = [&](std::string sentence) -> Result<void> {
        end_and_reap(keeper);
        sessions->release(id);
        return Error(std::move(sentence));
    };

    // Non-blocking, so that the writer of an ended console can give up; the reader and the
    // writer share the flag through their duplicates and wait in poll().
    int flags = ::fcntl(master.get(), F_GETFL);
    if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return undo("reader: " + errno_text(errno));
    UniqueFd reader(::fcntl(master.get(), F_DUPFD_CLOEXEC, 3));
    if (!reader)
        return undo("reader: " + errno_text(errno));
    UniqueFd writer(::fcntl(master.get(), F_DUPFD_CLOEXEC, 3));
    if (!writer)
        return undo("writer: " + errno_text(errno));

    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    auto killer = std::make_shared<ChildKiller>(static_cast<uint32_t>(pid), std::move(pidfd));

    // The sender exists before the writer starts: a writer that found no sender would end at
    // once and refuse every input.
    auto [sender, receiver] = make_channel<std::string>();
    auto queued = std::make_shared<std::atomic<size_t>>(0);
    auto writer_started = sessions->add(id, PtySession { std::move(sender), queued, static_cast<uint32_t>(pid), std::move(master), killer },
        [&]() mutable {
            return spawn_unnamed_thread([writer = std::move(writer), receiver = std::move(receiver), queued]() mutable {
                writer_main(std::move(writer), std::move(receiver), std::move(queued));
            });
        });
    if (writer_started.is_error())
        return undo("thread: " + writer_started.error().sentence());

    auto finished = std::make_shared<ReaderDone>();
    auto started_reader = spawn_named_thread("pty-read-" + id,
        [reader = std::move(reader), id, on_output, generations, generation, finished]() mutable {
            reader_main(std::move(reader), id, on_output, *generations, generation, *finished);
        });
    if (started_reader.is_error())
        return undo("thread: " + started_reader.error().sentence());
    // The keeper ends the way the program did, once nothing it started is left.
    auto started_waiter = spawn_named_thread("pty-wait-" + id, [keeper, id, sessions, generations, on_exit, generation, finished] {
        waiter_main(keeper, id, *sessions, *generations, on_exit, generation, *finished);
    });
    if (started_waiter.is_error())
        return undo("thread: " + started_waiter.error().sentence());
    return {};
}

// --- operations on running consoles ---

Result<void> session_input(PtySessions& sessions, std::string const& id, std::string_view bytes)
{
    auto found = sessions.input_of(id);
    if (!found)
        return Error("no session " + id);
    auto& [sender, queued] = *found;
    // Counted before the send, so the writer never counts down what is not counted yet.
    auto before = queued->fetch_add(bytes.size());
    if (before + bytes.size() > INPUT_QUEUE_LIMIT) {
        queued->fetch_sub(bytes.size());
        return Error(INPUT_FULL_SENTENCE, ErrorKind::InputFull);
    }
    if (!sender.send(std::string(bytes))) {
        queued->fetch_sub(bytes.size());
        return Error("write: the console has ended");
    }
    return {};
}

Result<void> session_resize_terminal(PtySessions& sessions, std::string const& id, uint16_t cols, uint16_t rows)
{
    return sessions.resize(id, cols, rows);
}

namespace {

// A console still there after its hang-up gets SIGTERM, and later SIGKILL: a program that
// ignores the hang-up does not outlive its console.
void escalate_after_hangup(std::shared_ptr<ChildKiller> killer)
{
    Runtime::instance().after(HANGUP_GRACE, [killer] {
        if (!killer->lingering())
            return;
        killer->signal_all(SIGTERM);
        Runtime::instance().after(TERM_GRACE, [killer] {
            if (killer->lingering())
                killer->signal_all(SIGKILL);
        });
    });
}

}

Result<void> session_kill_console(PtySessions& sessions, std::string const& id)
{
    auto killer = TRY(sessions.hang_up(id));
    if (killer)
        escalate_after_hangup(std::move(killer));
    return {};
}

std::vector<std::string> session_ids(PtySessions& sessions)
{
    return sessions.ids();
}

void sessions_kill_all(PtySessions& sessions)
{
    auto killers = sessions.hang_up_all();
    // One short grace for all of them together, then whatever remains is killed.
    auto deadline = std::chrono::steady_clock::now() + QUIT_GRACE;
    while (!killers.empty()) {
        std::erase_if(killers, [](auto const& killer) { return !killer->lingering(); });
        if (killers.empty() || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (auto const& killer : killers)
        killer->signal_all(SIGKILL);
}

bool session_taken(PtySessions& sessions, std::string const& id)
{
    return sessions.taken(id);
}

std::optional<uint32_t> session_pid(PtySessions& sessions, std::string const& id)
{
    return sessions.pid(id);
}

// --- the registry ---

std::optional<uint64_t> PtySessions::reserve(std::string const& id, PtyGenerations& generations)
{
    std::lock_guard lock(m_mutex);
    if (m_map.contains(id) || m_starting.contains(id))
        return std::nullopt;
    m_starting.insert(id);
    auto generation = g_generation.fetch_add(1);
    std::lock_guard gen_lock(generations.mutex);
    generations.value[id] = generation;
    return generation;
}

void PtySessions::release(std::string const& id)
{
    std::optional<PtySession> gone;
    {
        std::lock_guard lock(m_mutex);
        m_starting.erase(id);
        if (auto it = m_map.find(id); it != m_map.end()) {
            gone.emplace(std::move(it->second));
            m_map.erase(it);
        }
    }
}

Result<void> PtySessions::add(std::string const& id, PtySession session, std::function<Result<void>()> const& start_writer)
{
    std::lock_guard lock(m_mutex);
    TRY(start_writer());
    m_map.emplace(id, std::move(session));
    m_starting.erase(id);
    return {};
}

std::optional<PtySession> PtySessions::take(std::string const& id)
{
    std::lock_guard lock(m_mutex);
    auto it = m_map.find(id);
    if (it == m_map.end())
        return std::nullopt;
    std::optional<PtySession> entry(std::move(it->second));
    m_map.erase(it);
    return entry;
}

std::optional<std::pair<InputSender, std::shared_ptr<std::atomic<size_t>>>> PtySessions::input_of(std::string const& id)
{
    std::lock_guard lock(m_mutex);
    auto it = m_map.find(id);
    if (it == m_map.end())
        return std::nullopt;
    return std::make_pair(it->second.input, it->second.queued);
}

Result<void> PtySessions::resize(std::string const& id, uint16_t cols, uint16_t rows)
{
    std::lock_guard lock(m_mutex);
    auto it = m_map.find(id);
    if (it == m_map.end())
        return Error("no session " + id);
    struct winsize ws {};
    ws.ws_col = std::max<uint16_t>(cols, 10);
    ws.ws_row = std::max<uint16_t>(rows, 2);
    if (::ioctl(it->second.master.get(), TIOCSWINSZ, &ws) != 0)
        return Error("resize: " + errno_text(errno));
    return {};
}

Result<std::shared_ptr<ChildKiller>> PtySessions::hang_up(std::string const& id)
{
    std::lock_guard lock(m_mutex);
    auto it = m_map.find(id);
    if (it == m_map.end())
        return std::shared_ptr<ChildKiller>();
    auto killed = it->second.killer->kill();
    if (killed.is_error())
        return Error("kill: " + killed.error().sentence());
    return it->second.killer;
}

std::vector<std::shared_ptr<ChildKiller>> PtySessions::hang_up_all()
{
    std::lock_guard lock(m_mutex);
    std::vector<std::shared_ptr<ChildKiller>> killers;
    for (auto const& [id, entry] : m_map) {
        (void)entry.killer->kill();
        killers.push_back(entry.killer);
    }
    return killers;
}

std::vector<std::string> PtySessions::ids()
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> ids;
    for (auto const& [id, entry] : m_map)
        ids.push_back(id);
    return ids;
}

bool PtySessions::taken(std::string const& id)
{
    std::lock_guard lock(m_mutex);
    return m_map.contains(id) || m_starting.contains(id);
}

std::optional<uint32_t> PtySessions::pid(std::string const& id)
{
    std::lock_guard lock(m_mutex);
    auto it = m_map.find(id);
    if (it == m_map.end())
        return std::nullopt;
    return it->second.pid;
}
