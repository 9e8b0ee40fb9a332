#include "base/process.h"

#include "base/channel.h"
#include "base/program_path.h"
#include "base/text.h"
#include "base/threads.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <future>
#include <mutex>
#include <thread>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

void close_fd(UniqueFd& fd)
{
    fd.reset();
}

namespace {

// The soft descriptor limit the program started with, once raised; children get it back.
std::atomic<bool> g_limit_raised { false };
struct rlimit g_original_limit {};

using Pipe = FdPipe;

[[noreturn]] void child_fail(int report_fd)
{
    int err = errno;
    (void)!::write(report_fd, &err, sizeof err);
    _exit(127);
}

// dup2 that also works when the descriptor already has the target's number (dup2 would then
// leave close-on-exec set).
bool place_fd(int src, int target)
{
    if (src == target)
        return ::fcntl(src, F_SETFD, 0) == 0;
    return ::dup2(src, target) >= 0;
}

// Closes every descriptor from `from` up to `to` (inclusive).
void close_from(unsigned from, unsigned to)
{
    if (from > to)
        return;
    if (::syscall(SYS_close_range, from, to, 0u) == 0)
        return;
    struct rlimit limit {};
    unsigned last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
        ? static_cast<unsigned>(std::min<rlim_t>(limit.rlim_cur, 1u << 20))
        : 65536u;
    for (unsigned fd = from; fd <= to && fd < last; ++fd)
        ::close(static_cast<int>(fd));
}

// The child's side of the vfork: only system calls from here to the exec, nothing that
// allocates or writes the parent's memory.
[[noreturn]] void child_main(SpawnOptions const& options, Pipe& in, Pipe& out, Pipe& err, int report_fd,
    char const* cwd, char** argp, char** envp)
{
    // Every signal is blocked here (the parent blocked them before vfork), so no handler of
    // the parent can run on the shared memory before the dispositions are back to default.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
        (void)::sigaction(sig, &fallback, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.kill_with_parent_thread)
        (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Descriptors 3 .. 3+n-1 are taken by the passed ones; the report pipe and the passed
    // descriptors' sources move above them first so that no placement overwrites another.
    int const passed = static_cast<int>(options.pass_fds.size());
    int const first_free = 3 + passed;
    int keep = report_fd;
    if (keep < first_free) {
        keep = ::fcntl(keep, F_DUPFD_CLOEXEC, first_free);
        if (keep < 0)
            _exit(127);
    }
    int moved[16];
    if (passed > 16)
        child_fail(keep);
    for (int i = 0; i < passed; ++i) {
        moved[i] = ::fcntl(options.pass_fds[static_cast<size_t>(i)], F_DUPFD_CLOEXEC, first_free);
        if (moved[i] < 0)
            child_fail(keep);
    }
    if (options.terminal && !options.keep) {
        if (::setsid() < 0)
            child_fail(keep);
        int slave = ::open(options.terminal->c_str(), O_RDWR);
        if (slave < 0)
            child_fail(keep);
        if (::ioctl(slave, TIOCSCTTY, 0) < 0)
            child_fail(keep);
        // Erase and line editing work on whole UTF-8 characters.
        struct termios modes {};
        if (::tcgetattr(slave, &modes) == 0) {
            modes.c_iflag |= IUTF8;
            (void)::tcsetattr(slave, TCSANOW, &modes);
        }
        if (!place_fd(slave, 0) || !place_fd(slave, 1) || !place_fd(slave, 2))
            child_fail(keep);
    } else if (options.terminal) {
        // The keeper of a console's program: the program takes the terminal, the keeper
        // reads and writes nothing.
        int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null_fd < 0 || !place_fd(null_fd, 0) || !place_fd(null_fd, 1) || !place_fd(null_fd, 2))
            child_fail(keep);
    } else {
        if (options.new_process_group)
            setpgid(0, 0);
        int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        auto place = [&](Stdio how, int pipe_end, int target) {
            int src = how == Stdio::Pipe ? pipe_end : how == Stdio::Null ? null_fd : -1;
            if (src >= 0 && !place_fd(src, target))
                child_fail(keep);
        };
        place(options.in, in.r.get(), 0);
        if (options.out_to_fd >= 0) {
            if (!place_fd(options.out_to_fd, 1))
                child_fail(keep);
        } else {
            place(options.out, out.w.get(), 1);
        }
        if (options.err_to_out) {
            if (::dup2(1, 2) < 0)
                child_fail(keep);
        } else if (options.err_to_fd >= 0) {
            if (!place_fd(options.err_to_fd, 2))
                child_fail(keep);
        } else {
            place(options.err, err.w.get(), 2);
        }
    }
    for (int i = 0; i < passed; ++i)
        if (::dup2(moved[i], 3 + i) < 0)
            child_fail(keep);
    if (options.keep) {
        // The keeper takes the report pipe at the number its arguments name, open across its
        // exec, and hands it to the program it starts.
        if (!place_fd(keep, first_free))
            child_fail(keep);
        keep = first_free;
    }
    // Only 0, 1, 2, the passed descriptors and the report pipe (closed by the exec) stay open.
    close_from(static_cast<unsigned>(first_free), static_cast<unsigned>(keep - 1));
    close_from(static_cast<unsigned>(keep + 1), ~0u);
    if (g_limit_raised.load(std::memory_order_relaxed))
        (void)::setrlimit(RLIMIT_NOFILE, &g_original_limit);
    if (cwd && ::chdir(cwd) != 0)
        child_fail(keep);
    ::execvpe(argp[0], argp, envp);
    child_fail(keep);
}

}

void raise_descriptor_limit()
{
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    if (!g_limit_raised.load()) {
        g_original_limit = limit;
        g_limit_raised.store(true);
    }
    if (limit.rlim_cur == limit.rlim_max)
        return;
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

namespace {

Result<Child> spawn_here(std::vector<std::string> const& argv, SpawnOptions const& options)
{
    if (argv.empty())
        return Error("nothing to run");
    bool const plain = !options.terminal;
    Pipe in, out, err, report;
    if ((plain && options.in == Stdio::Pipe && !in.open()) || (plain && options.out == Stdio::Pipe && !out.open())
        || (plain && options.err == Stdio::Pipe && !options.err_to_out && !err.open()) || !report.open())
        return Error(errno_text(errno));

    // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
    std::vector<std::string> env_strings;
    if (options.environment) {
        env_strings = *options.environment;
    } else {
        for (char** e = environ; *e; ++e) {
            std::string_view entry(*e);
            auto eq = entry.find('=');
            std::string key(entry.substr(0, eq));
            if (options.env.contains(key))
                continue;
            env_strings.emplace_back(entry);
        }
        for (auto const& [key, value] : options.env)
            if (value)
                env_strings.push_back(key + "=" + *value);
    }
    std::vector<char*> envp;
    for (auto& s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    if (options.keep) {
        auto keeper = keeper_program();
        if (::access(keeper.c_str(), X_OK) != 0)
            return Error(fmt::format("the program's own executable is missing ({})", keeper.string()));
        args = { keeper.string(), "--keep", std::to_string(::getpid()), std::to_string(3 + options.pass_fds.size()) };
        if (options.terminal) {
            args.push_back("--terminal");
            args.push_back(*options.terminal);
        }
        args.insert(args.end(), argv.begin(), argv.end());
    }
    std::vector<char*> argp;
    for (auto& s : args)
        argp.push_back(s.data());
    argp.push_back(nullptr);
    std::string cwd = options.cwd ? options.cwd->string() : std::string();

    // vfork: the child borrows this thread's memory until it execs, so starting a program costs
    // no copy of the application's page tables (a fork of this large process costs several
    // milliseconds per git call). The child makes only system calls on what was prepared above.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pid_t pid = ::vfork();
    if (pid == 0)
        child_main(options, in, out, err, report.w.get(), cwd.empty() ? nullptr : cwd.c_str(), argp.data(), envp.data());
    int vfork_errno = errno;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0)
        return Error(errno_text(vfork_errno));

    report.w.reset();
    in.r.reset();
    out.w.reset();
    err.w.reset();
    // Until the pipe closes: a failed exec's errno; from a keeper, before it, the kept
    // program's pid as its negative.
    int child_errno = 0;
    pid_t program = pid;
    for (;;) {
        int told = 0;
        ssize_t n;
        do {
            n = ::read(report.r.get(), &told, sizeof told);
        } while (n < 0 && errno == EINTR);
        if (n != sizeof told)
            break;
        if (told < 0 && options.keep)
            program = static_cast<pid_t>(-told);
        else
            child_errno = told;
    }
    report.r.reset();
    if (child_errno != 0) {
        if (options.keep)
            (void)::kill(pid, SIGTERM);
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
        return Error(errno_text(child_errno));
    }
    Child child;
    child.pid = pid;
    child.program_pid = program;
    child.in_fd = std::move(in.w);
    child.out_fd = std::move(out.r);
    child.err_fd = std::move(err.r);
    return child;
}

// ---- the launcher thread ----

struct LaunchRequest {
    std::vector<std::string> argv;
    SpawnOptions options;
    ChannelSender<Result<Child>> reply;
};

struct Launcher {
    std::optional<ChannelSender<LaunchRequest>> sender; // none when the thread could not start
    std::thread::id thread;
};

// Started once, on first use, and never ended or destroyed: the thread must outlive every child
// it started, to the program's end.
Launcher const& launcher()
{
    static Launcher const* const started = [] {
        auto* l = new Launcher;
        auto [sender, receiver] = make_channel<LaunchRequest>();
        auto ready = std::make_shared<std::promise<std::thread::id>>();
        auto id = ready->get_future();
        auto spawned = spawn_named_thread("launcher", [receiver = std::move(receiver), ready]() mutable {
            ready->set_value(std::this_thread::get_id());
            while (auto request = receiver.recv())
                (void)request->reply.send(spawn_here(request->argv, request->options));
        });
        if (!spawned.is_error()) {
            l->thread = id.get();
            l->sender = std::move(sender);
        }
        return l;
    }();
    return *started;
}

std::mutex g_keeper_mutex;
std::optional<std::filesystem::path> g_keeper;

}

Result<Child> spawn_process(std::vector<std::string> const& argv, SpawnOptions const& options)
{
    if (!(options.keep || options.kill_with_parent_thread))
        return spawn_here(argv, options);
    auto const& l = launcher();
    if (l.thread == std::this_thread::get_id())
        return spawn_here(argv, options);
    if (!l.sender)
        return Error("the launcher thread could not start");
    auto [reply, answer] = make_channel<Result<Child>>();
    if (!l.sender->send(LaunchRequest { argv, options, std::move(reply) }))
        return Error("the launcher thread is gone");
    auto got = answer.recv();
    if (!got)
        return Error("the launcher thread is gone");
    return std::move(*got);
}

void end_kept(pid_t keeper)
{
    if (keeper > 0)
        (void)::kill(keeper, SIGTERM);
}

void set_keeper_program(std::filesystem::path const& path)
{
    std::lock_guard lock(g_keeper_mutex);
    g_keeper = path;
}

std::filesystem::path keeper_program()
{
    std::lock_guard lock(g_keeper_mutex);
    if (!g_keeper)
        g_keeper = std::filesystem::path(running_program_path()).parent_path() / "brambletide";
    return *g_keeper;
}

Result<Finished> run_process(std::vector<std::string> const& argv, SpawnOptions options,
    std::optional<std::chrono::milliseconds> limit, std::string const& input,
    std::function<bool(std::string_view piece)> const& enough, std::optional<size_t> keep_out)
{
    if (!input.empty())
        options.in = Stdio::Pipe;
    auto child = TRY(spawn_process(argv, options));
    Finished done;
    auto const deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
    std::string_view pending_in = input;
    if (child.in_fd && pending_in.empty())
        child.in_fd.reset();
    if (child.in_fd)
        ::fcntl(child.in_fd.get(), F_SETFL, O_NONBLOCK);
    while ((child.out_fd || child.err_fd || child.in_fd) && !done.stopped) {
        pollfd fds[3];
        int count = 0;
        UniqueFd* which[3];
        if (child.out_fd) { fds[count] = { child.out_fd.get(), POLLIN, 0 }; which[count++] = &child.out_fd; }
        if (child.err_fd) { fds[count] = { child.err_fd.get(), POLLIN, 0 }; which[count++] = &child.err_fd; }
        if (child.in_fd) { fds[count] = { child.in_fd.get(), POLLOUT, 0 }; which[count++] = &child.in_fd; }
        int wait_ms = -1;
        if (limit) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) {
                done.timed_out = true;
                break;
            }
            wait_ms = static_cast<int>(std::min<long long>(left, 1000));
        }
        int rc = ::poll(fds, static_cast<nfds_t>(count), wait_ms);
        if (rc < 0 && errno != EINTR)
            break;
        for (int i = 0; i < count && rc > 0; ++i) {
            if (!fds[i].revents)
                continue;
            UniqueFd& fd = *which[i];
            if (&fd == &child.in_fd) {
                ssize_t w = ::write(fd.get(), pending_in.data(), pending_in.size());
                if (w > 0)
                    pending_in.remove_prefix(static_cast<size_t>(w));
                if (w < 0 && errno != EAGAIN && errno != EINTR)
                    pending_in = {};
                if (pending_in.empty())
                    child.in_fd.reset();
                continue;
            }
            char buf[65536];
            ssize_t r = ::read(fd.get(), buf, sizeof buf);
            if (r > 0) {
                bool out = &fd == &child.out_fd;
                auto n = static_cast<size_t>(r);
                if (out)
                    done.out_size += n;
                auto& held = out ? done.out : done.err;
                size_t cap = !keep_out ? SIZE_MAX : out ? *keep_out : size_t(1) << 20;
                if (held.size() < cap)
                    held.append(buf, std::min(n, cap - held.size()));
                if (out && enough && enough(std::string_view(buf, static_cast<size_t>(r))))
                    done.stopped = true;
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN))
                fd.reset();
        }
    }
    child.in_fd.reset();
    child.out_fd.reset();
    child.err_fd.reset();
    if (done.timed_out || done.stopped) {
        if (options.keep)
            end_kept(child.pid);
        else
            ::kill(options.new_process_group ? -child.pid : child.pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) { }
    if (WIFEXITED(status))
        done.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        done.signal = WTERMSIG(status);
    return done;
}
