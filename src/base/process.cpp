#include "base/process.h"

#include "base/text.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

namespace {

struct Pipe {
    int r { -1 };
    int w { -1 };
    bool open() { int fds[2]; if (::pipe2(fds, O_CLOEXEC) != 0) return false; r = fds[0]; w = fds[1]; return true; }
    void close_both() { close_fd(r); close_fd(w); }
};

[[noreturn]] void child_fail(int report_fd)
{
    int err = errno;
    (void)!::write(report_fd, &err, sizeof err);
    _exit(127);
}

}

Result<Child> spawn_process(std::vector<std::string> const& argv, SpawnOptions const& options)
{
    if (argv.empty())
        return Error("nothing to run");
    Pipe in, out, err, report;
    if ((options.in == Stdio::Pipe && !in.open()) || (options.out == Stdio::Pipe && !out.open())
        || (options.err == Stdio::Pipe && !options.err_to_out && !err.open()) || !report.open()) {
        int e = errno;
        in.close_both(); out.close_both(); err.close_both(); report.close_both();
        return Error(errno_text(e));
    }

    // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
    std::vector<std::string> env_strings;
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
    std::vector<char*> envp;
    for (auto& s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& s : args)
        argp.push_back(s.data());
    argp.push_back(nullptr);
    std::string cwd = options.cwd ? options.cwd->string() : std::string();

    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        in.close_both(); out.close_both(); err.close_both(); report.close_both();
        return Error(errno_text(e));
    }
    if (pid == 0) {
        sigset_t all;
        sigemptyset(&all);
        sigprocmask(SIG_SETMASK, &all, nullptr);
        for (int sig = 1; sig < NSIG; ++sig)
            signal(sig, SIG_DFL);
        if (options.new_process_group)
            setpgid(0, 0);
        int null_fd = ::open("/dev/null", O_RDWR);
        auto place = [&](Stdio how, int pipe_end, int target) {
            int src = how == Stdio::Pipe ? pipe_end : how == Stdio::Null ? null_fd : -1;
            if (src >= 0 && ::dup2(src, target) < 0)
                child_fail(report.w);
        };
        place(options.in, in.r, 0);
        place(options.out, out.w, 1);
        if (options.err_to_out) {
            if (::dup2(1, 2) < 0)
                child_fail(report.w);
        } else {
            place(options.err, err.w, 2);
        }
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
            child_fail(report.w);
        ::execvpe(argp[0], argp.data(), envp.data());
        child_fail(report.w);
    }

    close_fd(report.w);
    close_fd(in.r);
    close_fd(out.w);
    close_fd(err.w);
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(report.r, &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    close_fd(report.r);
    if (n == sizeof child_errno) {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
        close_fd(in.w); close_fd(out.r); close_fd(err.r);
        return Error(errno_text(child_errno));
    }
    return Child { pid, in.w, out.r, err.r };
}

Result<Finished> run_process(std::vector<std::string> const& argv, SpawnOptions options,
    std::optional<std::chrono::milliseconds> limit, std::string const& input)
{
    if (!input.empty())
        options.in = Stdio::Pipe;
    auto child = TRY(spawn_process(argv, options));
    Finished done;
    auto const deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
    std::string_view pending_in = input;
    if (child.in_fd >= 0 && pending_in.empty())
        close_fd(child.in_fd);
    if (child.in_fd >= 0)
        ::fcntl(child.in_fd, F_SETFL, O_NONBLOCK);
    while (child.out_fd >= 0 || child.err_fd >= 0 || child.in_fd >= 0) {
        pollfd fds[3];
        int count = 0;
        int* which[3];
        if (child.out_fd >= 0) { fds[count] = { child.out_fd, POLLIN, 0 }; which[count++] = &child.out_fd; }
        if (child.err_fd >= 0) { fds[count] = { child.err_fd, POLLIN, 0 }; which[count++] = &child.err_fd; }
        if (child.in_fd >= 0) { fds[count] = { child.in_fd, POLLOUT, 0 }; which[count++] = &child.in_fd; }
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
            int& fd = *which[i];
            if (&fd == &child.in_fd) {
                ssize_t w = ::write(fd, pending_in.data(), pending_in.size());
                if (w > 0)
                    pending_in.remove_prefix(static_cast<size_t>(w));
                if (w < 0 && errno != EAGAIN && errno != EINTR)
                    pending_in = {};
                if (pending_in.empty())
                    close_fd(child.in_fd);
                continue;
            }
            char buf[65536];
            ssize_t r = ::read(fd, buf, sizeof buf);
            if (r > 0)
                (&fd == &child.out_fd ? done.out : done.err).append(buf, static_cast<size_t>(r));
            else if (r == 0 || (errno != EINTR && errno != EAGAIN))
                close_fd(fd);
        }
    }
    close_fd(child.in_fd);
    close_fd(child.out_fd);
    close_fd(child.err_fd);
    if (done.timed_out)
        ::kill(options.new_process_group ? -child.pid : child.pid, SIGKILL);
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) { }
    if (WIFEXITED(status))
        done.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        done.signal = WTERMSIG(status);
    return done;
}
