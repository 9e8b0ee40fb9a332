#include "base/keeper.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <initializer_list>
#include <sys/prctl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Sends SIGKILL to every process whose parent is `self`; false when the kernel's list of
// children cannot be read.
bool kill_listed_children(pid_t self)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(self), static_cast<int>(self));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[4096];
    long pid = 0;
    bool in_number = false;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            char c = buf[i];
            if (c >= '0' && c <= '9') {
                pid = pid * 10 + (c - '0');
                in_number = true;
            } else if (in_number) {
                if (pid > 0)
                    ::kill(static_cast<pid_t>(pid), SIGKILL);
                pid = 0;
                in_number = false;
            }
        }
    }
    if (in_number && pid > 0)
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    ::close(fd);
    return true;
}

// The same by reading every process's parent from /proc, for kernels without the list.
void kill_scanned_children(pid_t self)
{
    DIR* dir = ::opendir("/proc");
    if (!dir)
        return;
    while (auto* entry = ::readdir(dir)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (!end || *end != '\0' || pid <= 0)
            continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char buf[1024];
        ssize_t n = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        if (n <= 0)
            continue;
        buf[n] = '\0';
        // "pid (name) state ppid ...": the name may hold anything, so read after its last ')'.
        char* close = std::strrchr(buf, ')');
        if (!close || close[1] == '\0' || close[2] == '\0')
            continue;
        long parent = std::strtol(close + 4, nullptr, 10);
        if (parent == self)
            ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    ::closedir(dir);
}

// Kills and reaps every descendant: those whose parent dies come to this subreaper and are
// killed in the next round, until no child is left. Answers the status of `child` when it
// was reaped here.
void end_all(pid_t self, pid_t child, int& child_status, bool& child_done)
{
    for (;;) {
        if (!kill_listed_children(self))
            kill_scanned_children(self);
        int status = 0;
        pid_t reaped = ::waitpid(-1, &status, 0);
        if (reaped < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (reaped == child && !child_done) {
            child_status = status;
            child_done = true;
        }
    }
}

// Ends the keeper the way a wait status says (a status that is just a signal number means
// killed by that signal, as waitpid reports it).
[[noreturn]] void end_like(int status)
{
    if (WIFEXITED(status))
        _exit(WEXITSTATUS(status));
    int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
    // The same signal ends the keeper, without a core file of its own.
    struct rlimit no_core { 0, 0 };
    (void)::setrlimit(RLIMIT_CORE, &no_core);
    std::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
    _exit(128 + sig);
}

// The program's side of a console: a session of its own with the terminal as its
// controlling terminal (so it leads the terminal's foreground group, which Ctrl+C and the
// resize signal reach), erase working on whole UTF-8 characters, and the terminal as 0, 1, 2.
bool take_terminal(char const* path)
{
    if (::setsid() < 0)
        return false;
    int slave = ::open(path, O_RDWR);
    if (slave < 0 || ::ioctl(slave, TIOCSCTTY, 0) < 0)
        return false;
    struct termios modes {};
    if (::tcgetattr(slave, &modes) == 0) {
        modes.c_iflag |= IUTF8;
        (void)::tcsetattr(slave, TCSANOW, &modes);
    }
    for (int target = 0; target < 3; ++target)
        if (slave != target && ::dup2(slave, target) < 0)
            return false;
    if (slave > 2)
        ::close(slave);
    return true;
}

}

void keeper_main(int argc, char** argv)
{
    if (argc < 5)
        _exit(127);
    pid_t const owner = static_cast<pid_t>(std::strtol(argv[2], nullptr, 10));
    int const report = std::strcmp(argv[3], "-") == 0 ? -1 : static_cast<int>(std::strtol(argv[3], nullptr, 10));
    char const* terminal = nullptr;
    int program_at = 4;
    if (std::strcmp(argv[4], "--terminal") == 0) {
        if (argc < 7)
            _exit(127);
        terminal = argv[5];
        program_at = 6;
    }

    sigset_t waited, before;
    sigemptyset(&waited);
    for (int sig : { SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT })
        sigaddset(&waited, sig);
    ::sigprocmask(SIG_BLOCK, &waited, &before);
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
    (void)::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The owner may have died before the request above: its signal would never come.
    if (::getppid() != owner) {
        if (report >= 0) {
            int err = ESRCH;
            (void)!::write(report, &err, sizeof err);
        }
        _exit(127);
    }

    pid_t const child = ::fork();
    if (child < 0) {
        int err = errno;
        if (report >= 0)
            (void)!::write(report, &err, sizeof err);
        _exit(127);
    }
    if (child == 0) {
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        if (report >= 0)
            (void)::fcntl(report, F_SETFD, FD_CLOEXEC);
        if (terminal && !take_terminal(terminal)) {
            int err = errno;
            if (report >= 0)
                (void)!::write(report, &err, sizeof err);
            _exit(127);
        }
        ::execvp(argv[program_at], argv + program_at);
        int err = errno;
        if (report >= 0)
            (void)!::write(report, &err, sizeof err);
        _exit(127);
    }
    if (report >= 0) {
        // The program's own pid, told as its negative so that it never reads as an errno.
        int told = -static_cast<int>(child);
        (void)!::write(report, &told, sizeof told);
        ::close(report);
    }

    pid_t const self = ::getpid();
    int child_status = 0;
    bool child_done = false;
    for (;;) {
        siginfo_t info;
        int sig = ::sigwaitinfo(&waited, &info);
        if (sig < 0)
            continue;
        if (sig != SIGCHLD)
            break;
        // Reap what ended: the child, or a descendant that came here when its parent died.
        int status = 0;
        pid_t reaped;
        while ((reaped = ::waitpid(-1, &status, WNOHANG)) > 0) {
            if (reaped == child) {
                child_status = status;
                child_done = true;
            }
        }
        if (child_done)
            break;
    }
    end_all(self, child, child_status, child_done);
    // A child that was never reaped here counts as killed.
    end_like(child_done ? child_status : SIGKILL);
}
