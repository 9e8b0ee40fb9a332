#include "console/pty.h"

#include "base/text.h"
#include "base/threads.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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

// --- input channel ---

bool InputChannel::send(std::string buffer)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_receiver)
            return false;
        m_queue.push_back(std::move(buffer));
    }
    m_cv.notify_one();
    return true;
}

std::optional<std::string> InputChannel::receive()
{
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [&] { return !m_queue.empty() || m_senders == 0; });
    if (m_queue.empty())
        return std::nullopt;
    auto buffer = std::move(m_queue.front());
    m_queue.pop_front();
    return buffer;
}

void InputChannel::receiver_gone()
{
    std::lock_guard lock(m_mutex);
    m_receiver = false;
    m_queue.clear();
}

void InputChannel::sender_added()
{
    std::lock_guard lock(m_mutex);
    ++m_senders;
}

void InputChannel::sender_dropped()
{
    {
        std::lock_guard lock(m_mutex);
        --m_senders;
    }
    m_cv.notify_all();
}

InputSender::InputSender(std::shared_ptr<InputChannel> channel)
    : m_channel(std::move(channel))
{
    m_channel->sender_added();
}

InputSender::InputSender(InputSender const& other)
    : m_channel(other.m_channel)
{
    if (m_channel)
        m_channel->sender_added();
}

InputSender::InputSender(InputSender&& other) noexcept
    : m_channel(std::move(other.m_channel))
{
}

InputSender::~InputSender()
{
    if (m_channel)
        m_channel->sender_dropped();
}

bool InputSender::send(std::string buffer) const
{
    return m_channel && m_channel->send(std::move(buffer));
}

// --- killer ---

ChildKiller::ChildKiller(std::optional<uint32_t> pid, int pidfd)
    : m_pid(pid)
    , m_pidfd(pidfd)
{
}

ChildKiller::~ChildKiller()
{
    if (m_pidfd >= 0)
        ::close(m_pidfd);
}

Result<void> ChildKiller::kill() const
{
    if (m_pidfd >= 0) {
        if (::syscall(SYS_pidfd_send_signal, m_pidfd, SIGHUP, nullptr, 0) == 0)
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

struct Fd {
    int fd { -1 };
    Fd() = default;
    explicit Fd(int f) : fd(f) { }
    Fd(Fd const&) = delete;
    Fd& operator=(Fd const&) = delete;
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) { }
    ~Fd() { if (fd >= 0) ::close(fd); }
    int release() { return std::exchange(fd, -1); }
};

// The reader tells the waiter that it has stopped.
struct Finished {
    std::mutex mutex;
    std::condition_variable cv;
    bool done { false };
    void set()
    {
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        cv.notify_all();
    }
    void wait_for(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, limit, [&] { return done; });
    }
};

[[noreturn]] void child_fail(int report_fd)
{
    int err = errno;
    (void)!::write(report_fd, &err, sizeof err);
    _exit(127);
}

// Starts the program on the terminal's child side. Everything is prepared before the fork;
// the child makes the terminal its controlling terminal, closes every other descriptor of
// ours and reports a failed exec through a close-on-exec pipe.
Result<pid_t> start_child(PtySpawnRequest const& request, std::string const& slave_name, std::vector<std::string> env_strings)
{
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return Error(errno_text(errno));
    std::vector<char*> envp;
    for (auto& s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args;
    args.push_back(request.program);
    args.insert(args.end(), request.args.begin(), request.args.end());
    std::vector<char*> argp;
    for (auto& s : args)
        argp.push_back(s.data());
    argp.push_back(nullptr);
    std::string program = request.program;
    std::string folder = request.folder;

    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        ::close(report[0]);
        ::close(report[1]);
        return Error(errno_text(e));
    }
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; ++sig)
            signal(sig, SIG_DFL);
        int keep = report[1];
        if (keep < 3) {
            keep = ::fcntl(keep, F_DUPFD_CLOEXEC, 3);
            if (keep < 0)
                _exit(127);
        }
        if (::setsid() < 0)
            child_fail(keep);
        int slave = ::open(slave_name.c_str(), O_RDWR);
        if (slave < 0)
            child_fail(keep);
        if (::ioctl(slave, TIOCSCTTY, 0) < 0)
            child_fail(keep);
        if (::dup2(slave, 0) < 0 || ::dup2(slave, 1) < 0 || ::dup2(slave, 2) < 0)
            child_fail(keep);
        // Only 0, 1, 2 and the report pipe (closed by the exec) stay open.
        if (keep > 3)
            ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u);
        ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u);
        if (::chdir(folder.c_str()) != 0)
            child_fail(keep);
        ::execvpe(program.c_str(), argp.data(), envp.data());
        child_fail(keep);
    }
    ::close(report[1]);
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == sizeof child_errno) {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
        return Error(errno_text(child_errno));
    }
    return pid;
}

void kill_and_reap(pid_t pid)
{
    ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
}

void reader_main(int fd, std::string id, PtyOutputCallback on_output, std::shared_ptr<Finished> finished)
{
    // One buffer for the whole life of the console; the callback copies what it keeps.
    static constexpr size_t BUFFER = 16384;
    auto buffer = std::make_unique<char[]>(BUFFER);
    while (true) {
        ssize_t n = ::read(fd, buffer.get(), BUFFER);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        (*on_output)(id, std::string_view(buffer.get(), static_cast<size_t>(n)));
    }
    finished->set();
    ::close(fd);
}

void writer_main(int fd, std::shared_ptr<InputChannel> channel)
{
    while (auto buffer = channel->receive()) {
        std::string_view rest = *buffer;
        bool failed = false;
        while (!rest.empty()) {
            ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                failed = true;
                break;
            }
            rest.remove_prefix(static_cast<size_t>(n));
        }
        if (failed)
            break;
    }
    channel->receiver_gone();
    ::close(fd);
}

void waiter_main(pid_t pid, std::string id, std::shared_ptr<PtySessions> sessions, std::shared_ptr<PtyGenerations> generations,
    PtyExitCallback on_exit, uint64_t generation, std::shared_ptr<Finished> finished)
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
        std::optional<PtySession> entry;
        {
            std::lock_guard lock(sessions->mutex);
            auto it = sessions->map.find(id);
            if (it != sessions->map.end()) {
                entry.emplace(std::move(it->second));
                sessions->map.erase(it);
            }
        }
        // The entry goes here, outside the lock: its input closes and the writer ends after
        // what is queued.
    }
    finished->wait_for(std::chrono::seconds(3));
    bool report = false;
    {
        std::lock_guard lock(generations->mutex);
        auto it = generations->value.find(id);
        if (it != generations->value.end() && it->second == generation) {
            generations->value.erase(it);
            report = true;
        }
    }
    if (report && on_exit && *on_exit)
        (*on_exit)(id, code);
}

Result<void> start_thread(std::string const& name, std::function<void()> body)
{
    if (name.empty()) {
        try {
            std::thread(std::move(body)).detach();
        } catch (std::exception const& e) {
            return Error(e.what());
        }
        return {};
    }
    return spawn_named_thread(name, std::move(body));
}

}

Result<void> pty_spawn(std::shared_ptr<PtySessions> sessions, std::shared_ptr<PtyGenerations> generations,
    PtySpawnRequest request, PtyOutputCallback on_output, PtyExitCallback on_exit)
{
    auto const& id = request.session_id;
    uint64_t generation;
    {
        std::lock_guard lock(sessions->mutex);
        if (sessions->map.contains(id) || sessions->starting.contains(id))
            return Error("session " + id + " is already running");
        sessions->starting.insert(id);
        generation = g_generation.fetch_add(1);
        std::lock_guard gen_lock(generations->mutex);
        generations->value[id] = generation;
    }
    auto release_id = [&] {
        std::lock_guard lock(sessions->mutex);
        sessions->starting.erase(id);
    };

    struct stat st;
    if (::stat(request.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        release_id();
        return Error("folder does not exist: " + request.folder);
    }

    uint16_t cols = std::max<uint16_t>(request.cols, 10);
    uint16_t rows = std::max<uint16_t>(request.rows, 2);
    Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    char slave_name[128];
    struct winsize ws {};
    ws.ws_col = cols;
    ws.ws_row = rows;
    if (master.fd < 0 || ::grantpt(master.fd) != 0 || ::unlockpt(master.fd) != 0
        || ::ptsname_r(master.fd, slave_name, sizeof slave_name) != 0 || ::ioctl(master.fd, TIOCSWINSZ, &ws) != 0) {
        int e = errno;
        release_id();
        return Error("openpty: " + errno_text(e));
    }

    auto started = start_child(request, slave_name, pty_child_environment(request.env));
    if (started.is_error()) {
        release_id();
        return Error("spawn " + request.program + ": " + started.error().sentence());
    }
    pid_t pid = started.value();

    // From here on the child runs: a failure ends it, reaps it and frees the id, so that no
    // child is left behind and the id is never kept.
    auto undo = [&](std::string sentence) -> Result<void> {
        kill_and_reap(pid);
        {
            std::lock_guard lock(sessions->mutex);
            sessions->starting.erase(id);
            sessions->map.erase(id);
        }
        return Error(std::move(sentence));
    };

    Fd reader(::fcntl(master.fd, F_DUPFD_CLOEXEC, 3));
    if (reader.fd < 0)
        return undo("reader: " + errno_text(errno));
    Fd writer(::fcntl(master.fd, F_DUPFD_CLOEXEC, 3));
    if (writer.fd < 0)
        return undo("writer: " + errno_text(errno));

    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    auto killer = std::make_shared<ChildKiller>(static_cast<uint32_t>(pid), pidfd);
    auto master_handle = std::shared_ptr<int const>(new int(master.release()), [](int const* fd) {
        ::close(*fd);
        delete fd;
    });

    auto channel = std::make_shared<InputChannel>();
    // The sender exists before the writer starts: a writer that found no sender would end at
    // once and refuse every input.
    InputSender sender(channel);
    Result<void> writer_started;
    {
        std::lock_guard lock(sessions->mutex);
        int writer_fd = writer.release();
        writer_started = start_thread("", [writer_fd, channel] { writer_main(writer_fd, channel); });
        if (writer_started.is_error()) {
            ::close(writer_fd);
        } else {
            sessions->map.emplace(id, PtySession { std::move(sender), static_cast<uint32_t>(pid), master_handle, killer });
            sessions->starting.erase(id);
        }
    }
    if (writer_started.is_error())
        return undo("thread: " + writer_started.error().sentence());

    auto finished = std::make_shared<Finished>();
    int reader_fd = reader.release();
    auto started_reader = start_thread("pty-read-" + id, [reader_fd, id, on_output, finished] {
        reader_main(reader_fd, id, on_output, finished);
    });
    if (started_reader.is_error()) {
        ::close(reader_fd);
        return undo("thread: " + started_reader.error().sentence());
    }
    auto started_waiter = start_thread("pty-wait-" + id, [pid, id, sessions, generations, on_exit, generation, finished] {
        waiter_main(pid, id, sessions, generations, on_exit, generation, finished);
    });
    if (started_waiter.is_error())
        return undo("thread: " + started_waiter.error().sentence());
    return {};
}

// --- operations on running consoles ---

Result<void> session_input(PtySessions& sessions, std::string const& id, std::string_view bytes)
{
    std::optional<InputSender> sender;
    {
        std::lock_guard lock(sessions.mutex);
        auto it = sessions.map.find(id);
        if (it == sessions.map.end())
            return Error("no session " + id);
        sender.emplace(it->second.input);
    }
    if (!sender->send(std::string(bytes)))
        return Error("write: the console has ended");
    return {};
}

Result<void> session_resize_terminal(PtySessions& sessions, std::string const& id, uint16_t cols, uint16_t rows)
{
    std::lock_guard lock(sessions.mutex);
    auto it = sessions.map.find(id);
    if (it == sessions.map.end())
        return Error("no session " + id);
    struct winsize ws {};
    ws.ws_col = std::max<uint16_t>(cols, 10);
    ws.ws_row = std::max<uint16_t>(rows, 2);
    if (::ioctl(*it->second.master, TIOCSWINSZ, &ws) != 0)
        return Error("resize: " + errno_text(errno));
    return {};
}

Result<void> session_kill_console(PtySessions& sessions, std::string const& id)
{
    std::lock_guard lock(sessions.mutex);
    auto it = sessions.map.find(id);
    if (it == sessions.map.end())
        return {};
    auto killed = it->second.killer->kill();
    if (killed.is_error())
        return Error("kill: " + killed.error().sentence());
    return {};
}

std::vector<std::string> session_ids(PtySessions& sessions)
{
    std::lock_guard lock(sessions.mutex);
    std::vector<std::string> ids;
    for (auto const& [id, entry] : sessions.map)
        ids.push_back(id);
    return ids;
}

void sessions_kill_all(PtySessions& sessions)
{
    std::lock_guard lock(sessions.mutex);
    for (auto const& [id, entry] : sessions.map)
        (void)entry.killer->kill();
}

bool session_taken(PtySessions& sessions, std::string const& id)
{
    std::lock_guard lock(sessions.mutex);
    return sessions.map.contains(id) || sessions.starting.contains(id);
}

std::optional<uint32_t> session_pid(PtySessions& sessions, std::string const& id)
{
    std::lock_guard lock(sessions.mutex);
    auto it = sessions.map.find(id);
    if (it == sessions.map.end())
        return std::nullopt;
    return it->second.pid;
}
