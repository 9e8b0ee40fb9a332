/*
 * Makes sure a repository's dashboard server answers on a local port, starting it when nothing
 * does. belvane_ensure asks port_answers first, starts the server unless the shared table already
 * holds a child for the same repository and port, then polls the port until it answers or the
 * tries run out. A waiting thread per child takes its entry out of the table when the child ends.
 * Both sides reach the table under its lock, which is not held while waiting.
 */
#include "docs/dashboard.h"

#include "base/applog.h"
#include "base/fd.h"
#include "base/locked.h"
#include "base/process.h"
#include "base/threads.h"
#include "claude/paths.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fmt/format.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Key = std::pair<std::string, uint16_t>;

// The dashboards started here that are still running.
Locked<std::map<Key, pid_t>>& running()
{
    // Allocated once and not freed, so a waiting thread that is still alive during shutdown does
    // not reach a destroyed table.
    static auto* table = new Locked<std::map<Key, pid_t>>();
    return *table;
}

void reap_later(Key key, pid_t pid)
{
    auto body = [key, pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
        auto& r = running();
        std::lock_guard lock(r.mutex);
        auto it = r.value.find(key);
        // Erases the entry only while it still holds this child's process id; another child
        // recorded under the same key keeps its entry.
        if (it != r.value.end() && it->second == pid)
            r.value.erase(it);
    };
    if (spawn_named_thread("belvane-wait", body).is_error())
        app_log("WARN", "docs  no thread to wait for the dashboard; it is left to the system");
}

} // namespace

bool port_answers(uint16_t port)
{
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid())
        return false;
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        return true;
    // A non-blocking connect normally reports EINPROGRESS; another errno means the attempt has
    // already failed.
    if (errno != EINPROGRESS)
        return false;
    pollfd p { fd.get(), POLLOUT, 0 };
    int n;
    while ((n = ::poll(&p, 1, 250)) < 0 && errno == EINTR) { }
    if (n <= 0)
        return false;
    int err = 0;
    socklen_t len = sizeof err;
    // A writable socket only says that the attempt has ended, so SO_ERROR tells success (0) from a
    // refusal.
    return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

Result<bool> belvane_ensure(std::string const& repo, uint16_t port)
{
    if (port_answers(port))
        return true;
    Key key { repo, port };
    bool ours_running;
    {
        std::lock_guard lock(running().mutex);
        ours_running = running().value.count(key) > 0;
    }
    if (!ours_running) {
        auto program = std::filesystem::path(repo) / "belvane" / "server.py";
        struct stat st {};
        if (repo.find('\0') != std::string::npos || ::lstat(program.c_str(), &st) != 0)
            return Error("this repo has no belvane/server.py");
        std::optional<std::filesystem::path> python;
        for (auto const* name : { "python3", "python" })
            if ((python = find_on_path(name)))
                break;
        if (!python)
            return Error("python not found on PATH");
        SpawnOptions options;
        options.in = Stdio::Null;
        options.out = Stdio::Null;
        options.err = Stdio::Null;
        options.cwd = repo;
        // The helper server and anything it starts end with the program.
        options.keep = true;
        auto child = spawn_process({ python->string(), program.string() }, options);
        if (child.is_error())
            return Error("start belvane: " + child.error().sentence());
        auto pid = child.value().pid;
        {
            std::lock_guard lock(running().mutex);
            running().value[key] = pid;
        }
        // Comes after the table entry is made: a child that ends at once would otherwise be erased
        // before it was recorded, leaving a dead entry behind.
        reap_later(key, pid);
        app_log("INFO", fmt::format("belvane started for {} on :{}", repo, port));
    }
    // Each try sleeps 150 ms and may wait another 250 ms for the port, so 40 tries take from about
    // 6 to 16 seconds.
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        if (port_answers(port))
            return true;
    }
    return Error(fmt::format("belvane did not come up on port {}", port));
}
