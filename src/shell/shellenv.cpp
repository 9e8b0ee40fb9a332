/*
 * Asks the login shell for its PATH and merges that into the PATH of this process.
 * import_login_path drives the rest: it picks a shell, runs it through login_shell_path, joins the
 * two lists with merge_path and writes the result to the environment. An error from the shell
 * leaves PATH untouched and becomes the note for the log. The child is reaped on the normal way
 * out and killed first when it outlasts the limit.
 */
#include "shell/shellenv.h"

#include "base/process.h"
#include "base/text.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fmt/format.h>
#include <poll.h>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::string_view MARKER = "__BT_PATH__";

// Keeps empty entries: "/a::/b" gives "/a", "" and "/b", and an empty string gives one empty
// entry. merge_path drops them.
std::vector<std::string> split_path(std::string const& path)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        auto colon = path.find(':', start);
        out.push_back(path.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    return out;
}

std::string choose_shell()
{
    char const* shell = std::getenv("SHELL");
    if (shell && is_valid_utf8(shell)) {
        struct stat st;
        // stat follows symbolic links, so a SHELL that links to a regular file counts, while a
        // folder or a missing path falls back to /bin/sh.
        if (::stat(shell, &st) == 0 && S_ISREG(st.st_mode))
            return shell;
    }
    return "/bin/sh";
}

}

// The shell's folders come first in their own order, then the inherited ones not yet taken. With
// "/a:/b" imported and "/b:/c" inherited the path is "/a:/b:/c" and `added` is 1, for /a alone.
MergedPath merge_path(std::string const& imported, std::string const& inherited)
{
    auto inherited_entries = split_path(inherited);
    std::set<std::string> inherited_set(inherited_entries.begin(), inherited_entries.end());
    std::set<std::string> taken;
    MergedPath merged;
    auto take = [&](std::vector<std::string> const& entries) {
        for (auto const& entry : entries) {
            if (entry.empty() || taken.contains(entry))
                continue;
            taken.insert(entry);
            if (!merged.path.empty())
                merged.path += ':';
            merged.path += entry;
            if (!inherited_set.contains(entry))
                ++merged.added;
        }
    };
    take(split_path(imported));
    take(inherited_entries);
    return merged;
}

Result<std::string> login_shell_path(std::string const& shell, std::chrono::milliseconds limit)
{
    // The profile may print text of its own to the same pipe, so the value is framed by two
    // markers. `$PATH` stands in double quotes for the shell to expand, not this program.
    auto command = fmt::format("printf '%s%s%s' {} \"$PATH\" {}", MARKER, MARKER);
    SpawnOptions options;
    options.out = Stdio::Pipe;
    auto spawned = spawn_process({ shell, "-ilc", command }, options);
    if (spawned.is_error())
        return Error(fmt::format("{} did not start ({})", shell, spawned.error().sentence()));
    auto child = spawned.release_value();

    // The output is read while waiting, so a chatty profile never fills the pipe, and the
    // limit bounds the whole import: a background process of the profile that keeps the pipe
    // open cannot hold the start.
    auto const started = std::chrono::steady_clock::now();
    std::string output;
    bool ended = false;
    bool pipe_open = true;
    while (true) {
        if (!ended) {
            int status;
            // WNOHANG keeps the loop free to go on reading. Once the child is reaped `ended` stops
            // further calls, as its pid may then belong to another process.
            pid_t r = ::waitpid(child.pid, &status, WNOHANG);
            if (r == child.pid)
                ended = true;
            else if (r < 0 && errno != EINTR)
                break;
        }
        // Both conditions are needed: an exited child may have left output unread in the pipe, and
        // a closed pipe does not mean that the child has exited.
        if (ended && !pipe_open)
            break;
        if (std::chrono::steady_clock::now() - started >= limit)
            break;
        if (pipe_open) {
            pollfd pfd { child.out_fd.get(), POLLIN, 0 };
            // The 25 ms wait also paces the loop, so the exit check and the limit come round even
            // when nothing is printed.
            if (::poll(&pfd, 1, 25) > 0) {
                char buf[4096];
                ssize_t n = ::read(child.out_fd.get(), buf, sizeof buf);
                if (n > 0)
                    output.append(buf, static_cast<size_t>(n));
                else if (n == 0 || errno != EINTR)
                    pipe_open = false;
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    close_fd(child.out_fd);
    // When the limit passes after the shell itself has exited, this is skipped and the output read
    // so far is still used.
    if (!ended) {
        ::kill(child.pid, SIGKILL);
        int status;
        while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) { }
        return Error(fmt::format("{} did not answer in time", shell));
    }

    // The check covers the whole output, so bad bytes printed by the profile outside the markers
    // also end in the "gave none" error below.
    if (!is_valid_utf8(output))
        output.clear();
    auto first = output.find(MARKER);
    std::string value;
    bool found = false;
    if (first != std::string::npos) {
        auto second = output.find(MARKER, first + MARKER.size());
        if (second != std::string::npos) {
            value = trim(std::string_view(output).substr(first + MARKER.size(), second - first - MARKER.size()));
            found = true;
        }
    }
    if (!found || value.find('/') == std::string::npos || value.find('\n') != std::string::npos
        || value.find('\0') != std::string::npos)
        return Error(fmt::format("{} gave none", shell));
    return value;
}

std::optional<std::string> import_login_path()
{
    if (::isatty(0) || ::isatty(1) || std::getenv("BRAMBLETIDE_KEEP_PATH"))
        return std::nullopt;
    auto shell = choose_shell();
    auto imported = login_shell_path(shell);
    if (imported.is_error())
        return fmt::format("PATH: {}, keeping the PATH the app was started with", imported.error().sentence());
    char const* current = std::getenv("PATH");
    std::string inherited = current && is_valid_utf8(current) ? current : "";
    auto merged = merge_path(imported.value(), inherited);
    // Equal text means nothing to write or report. A changed order alone does count as a
    // difference, and the note then says 0 folders.
    if (merged.path == inherited)
        return std::nullopt;
    ::setenv("PATH", merged.path.c_str(), 1);
    return fmt::format("PATH: took {} folder(s) from {} that the app was started without", merged.added, shell);
}
