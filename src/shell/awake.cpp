#include "shell/awake.h"

#include "base/applog.h"
#include "base/process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <mutex>
#include <optional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

std::mutex g_awake_lock;
std::optional<Child> g_held;

void close_handles(Child& child)
{
    close_fd(child.in_fd);
    close_fd(child.out_fd);
    close_fd(child.err_fd);
}

// With the awake lock held: true when the child has ended (and is now reaped) or its
// state cannot be read.
bool has_ended(Child const& child)
{
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(child.pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    return r != 0;
}

// With the awake lock held.
void awake_release()
{
    if (!g_held)
        return;
    ::kill(-g_held->pid, SIGTERM);
    close_fd(g_held->in_fd);
    int status = 0;
    while (::waitpid(g_held->pid, &status, 0) < 0 && errno == EINTR) { }
    close_handles(*g_held);
    g_held.reset();
}

// With the awake lock held: forgets an inhibitor that has ended on its own, so the state
// never says held while nothing holds the lock.
void drop_if_ended()
{
    if (g_held && has_ended(*g_held)) {
        close_handles(*g_held);
        g_held.reset();
    }
}

}

std::vector<std::string> awake_command(long pid)
{
    return {
        "systemd-inhibit", "--what=sleep:idle", "--who=Brambletide", "--why=Phone access is on", "--mode=block",
        "tail", "--pid=" + std::to_string(pid), "-f", "/dev/null",
    };
}

bool awake_held()
{
    std::lock_guard lock(g_awake_lock);
    drop_if_ended();
    return g_held.has_value();
}

bool awake_set(bool want)
{
    std::lock_guard lock(g_awake_lock);
    if (!want) {
        awake_release();
        return false;
    }
    drop_if_ended();
    if (g_held)
        return true;
    SpawnOptions options;
    options.in = Stdio::Null;
    options.out = Stdio::Null;
    options.err = Stdio::Null;
    options.new_process_group = true;
    auto started = spawn_process(awake_command(static_cast<long>(::getpid())), options);
    if (started.is_error())
        return false;
    auto child = started.release_value();
    // A lock that is refused ends the inhibitor at once; one still running now holds it.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    if (has_ended(child)) {
        close_handles(child);
        return false;
    }
    g_held = std::move(child);
    return true;
}

void awake_sync(Gateway gateway, bool awake_chosen)
{
    bool before = awake_held();
    bool after;
    if (gateway == Gateway::Running) {
        after = awake_set(awake_chosen);
        if (before == after) {
            if (!after && awake_chosen)
                app_log("WARN", "phone: this computer could not be kept awake");
            return;
        }
    } else {
        after = awake_set(false);
        if (before == after)
            return;
    }
    app_log("INFO", std::string("phone: this computer is ")
            + (after ? "kept awake while Phone access is on" : "free to sleep again"));
}
