/*
 * Finds out whether Claude Code, its login, git and Node can be used, and answers with a JSON list
 * of items. vorn_ready takes the paths that ready_probes found and runs the programs through
 * run_with_timeout; tool_version and node_major then read a version out of the text that comes
 * back. Each run is a child process with a reader thread beside it, and the reader hands the
 * output to the waiting call through a small locked record. No result is kept between calls, so
 * each call runs the programs again and blocks its thread meanwhile.
 */
#include "vorn/ready.h"

#include "base/applog.h"
#include "base/process.h"
#include "base/text.h"
#include "base/threads.h"
#include "claude/paths.h"

#include <chrono>
#include <csignal>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr char const* CLAUDE_LINK = "https://docs.anthropic.com/en/docs/claude-code/setup";
constexpr char const* PLANS_LINK = "https://claude.ai/upgrade";
constexpr char const* GIT_LINK = "https://git-scm.com/downloads";
constexpr char const* NODE_LINK = "https://nodejs.org/en/download";
// Debian 12's own nodejs is 18: a Linux person needs to be told where a newer one comes from.
constexpr char const* NODE_LINUX = " On Linux, the Node.js that comes with the system may be too old: get version 20 or newer from nodejs.org, on its download page for Linux.";

Json download_steps(std::string_view name)
{
    return Json::array({ fmt::format("Open its page and download {} for your computer.", name),
        "Install it, then come back and press Check again." });
}

// On Linux the system's own Node package is often too old (Debian 12 has 18), so the steps
// say where a current one comes from.
Json node_steps()
{
    return Json::array({ "Open its page and download Node.js (the LTS version) for your computer.",
        "On Linux, choose the download for Linux there: the Node.js that comes with the system may be older than version 20.",
        "Install it, then come back and press Check again." });
}

// When ok is true the steps and link passed in are dropped for an empty list and an empty text,
// which is why callers pass {} for both. The same keys are set either way, so vorn_ready can index
// "ok" and "id" later without testing for them.
Json item(char const* id, char const* name, bool ok, std::string plain, Json steps, std::string link)
{
    Json j = Json::object();
    j["id"] = id;
    j["name"] = name;
    j["ok"] = ok;
    j["plain"] = std::move(plain);
    j["steps"] = ok ? Json::array() : std::move(steps);
    j["link"] = ok ? std::string() : std::move(link);
    j["fix"] = "";
    return j;
}

// None stands for several cases at once: no path, a failed start, an exit status other than 0, or
// a run past the limit, which is in seconds.
std::optional<std::string> version_of(std::optional<fs::path> const& program, unsigned limit)
{
    if (!program)
        return std::nullopt;
    auto out = run_with_timeout(program->string(), { "--version" }, limit);
    if (!out)
        return std::nullopt;
    return tool_version(*out);
}

}

// Polls for the child's end instead of blocking in waitpid, so that the time limit can be applied.
// The output is drained on a thread of its own meanwhile: a child that writes more than the pipe
// holds would otherwise block in its write and never exit.
std::optional<std::string> run_with_timeout(std::string const& program, std::vector<std::string> const& args, unsigned limit_s)
{
    std::vector<std::string> argv { program };
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions options;
    options.in = Stdio::Null;
    options.out = Stdio::Pipe;
    options.err = Stdio::Null;
    auto child = spawn_process(argv, options);
    if (child.is_error())
        return std::nullopt;
    // Held through a shared_ptr by both this call and the reader's lambda, because the timeout
    // path returns without waiting for done and the reader may still write here afterwards.
    struct Shared {
        std::mutex mutex;
        std::string out;
        bool done { false };
    };
    auto shared = std::make_shared<Shared>();
    // release() moves the descriptor's ownership to the reader thread, which closes it after its
    // last read; child no longer closes it when this call returns.
    int fd = child.value().out_fd.release();
    auto reader = spawn_named_thread("vorn-ready", [shared, fd] {
        std::string out;
        char buf[4096];
        while (true) {
            // Zero means that no writer has the pipe open any more. An interrupted read is tried
            // again; another error ends the loop and keeps the bytes read so far.
            auto n = ::read(fd, buf, sizeof buf);
            if (n > 0)
                out.append(buf, static_cast<size_t>(n));
            else if (n < 0 && errno == EINTR)
                continue;
            else
                break;
        }
        ::close(fd);
        // The text and the flag are set under one lock, so whoever sees done as true also sees the
        // whole output.
        std::lock_guard lock(shared->mutex);
        shared->out = std::move(out);
        shared->done = true;
    });
    if (reader.is_error()) {
        ::kill(child.value().pid, SIGKILL);
        ::waitpid(child.value().pid, nullptr, 0);
        return std::nullopt;
    }
    auto start = std::chrono::steady_clock::now();
    auto pid = child.value().pid;
    while (true) {
        int status = 0;
        // With WNOHANG this gives 0 while the child runs and its pid once it has ended. That
        // answer also reaps the child, so the branch below must not kill or wait for the pid
        // again: the number may already belong to another process.
        auto r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            // The child can be gone while its last bytes are still in the pipe, so the output is
            // taken only after the reader has set done.
            while (true) {
                {
                    std::lock_guard lock(shared->mutex);
                    if (shared->done)
                        break;
                }
                std::this_thread::sleep_for(5ms);
            }
            // A child ended by a signal has no exit status and counts as failed too; whatever a
            // failed program printed is dropped.
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                return std::nullopt;
            std::lock_guard lock(shared->mutex);
            return shared->out;
        }
        // Whole seconds, rounded down: a limit of 20 is reached once 20 full seconds have passed.
        // The steady clock keeps a change of the system time from shortening or stretching the
        // wait. The same branch handles a failing waitpid.
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
        if (r < 0 || secs >= static_cast<long>(limit_s)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(50ms);
    }
}

// Looks at the first line only and gives its first word that starts with a digit after any leading
// "v". "git version 2.39.2" gives "2.39.2": "version" is passed over because an "e" follows its
// "v". The word keeps its own "v", so "v20.1.0" comes back unchanged. Without such a word the
// whole trimmed line is the answer.
std::string tool_version(std::string_view output)
{
    auto line = output.substr(0, output.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    auto trimmed = trim(line);
    for (auto word : split_on(trimmed, ' ')) {
        auto w = trim(word);
        size_t i = 0;
        while (i < w.size() && w[i] == 'v')
            ++i;
        if (i < w.size() && w[i] >= '0' && w[i] <= '9')
            return w;
    }
    return trimmed;
}

std::optional<uint32_t> node_major(std::string_view version)
{
    auto v = trim(version);
    std::string_view s(v);
    while (!s.empty() && s.front() == 'v')
        s.remove_prefix(1);
    s = s.substr(0, s.find('.'));
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    // Ten digits are at most 9999999999, which fits 64 bits, so the sum below cannot overflow. The
    // check against UINT32_MAX is still needed: 4294967296 has ten digits too, and the cast would
    // turn it into 0.
    if (s.empty() || s.size() > 10)
        return std::nullopt;
    uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (n > UINT32_MAX)
        return std::nullopt;
    return static_cast<uint32_t>(n);
}

// The values fill the struct by position and all have the same type, so they must stay in the
// order of its fields; a swap would still compile.
ReadyProbes ready_probes()
{
    return { claude_cli_path(), find_on_path("git"), find_on_path("node") };
}

// The list has four items when Claude Code answers and three when it does not, since the login
// item is then left out; find items by id, not by position. The programs run one after another, so
// their limits of 20, 20, 10 and 10 seconds add up.
Json vorn_ready(ReadyProbes const& probes)
{
    Json items = Json::array();
    auto claude = version_of(probes.claude, 20);
    if (claude) {
        items.push_back(item("claude", "Claude Code", true, fmt::format("Claude Code {} is here.", *claude), {}, {}));
        // Three states: none means the status command failed or gave no JSON object with a true or
        // false under loggedIn. That case is reported as ok with a sentence saying so, so an
        // unclear login is not listed as missing.
        std::optional<bool> logged_in;
        if (auto out = run_with_timeout(probes.claude->string(), { "auth", "status", "--json" }, 20)) {
            auto value = json_parse(trim(*out));
            if (value && value->is_object()) {
                auto it = value->find("loggedIn");
                if (it != value->end() && it->is_boolean())
                    logged_in = it->get<bool>();
            }
        }
        if (!logged_in)
            items.push_back(item("login", "Claude account", true, "Could not tell if Claude Code is logged in; if it is not, it asks you in the console.", {}, {}));
        else if (*logged_in)
            items.push_back(item("login", "Claude account", true, "Claude Code is logged in.", {}, {}));
        else
            items.push_back(item("login", "Claude account", false,
                "Claude Code is not logged in. It needs a Claude plan (Pro or Max) or an Anthropic Console account.",
                Json::array({ "Open Terminal.", "Type claude auth login and press Enter; your browser asks you to sign in.", "Press Check again." }),
                PLANS_LINK));
    } else {
        items.push_back(item("claude", "Claude Code", false, "Claude Code is not on this computer. It is the Claude that does the work.",
            download_steps("Claude Code"), CLAUDE_LINK));
    }
    if (auto git = version_of(probes.git, 10))
        items.push_back(item("git", "git", true, fmt::format("git {} is here.", *git), {}, {}));
    else
        items.push_back(item("git", "git", false, "git is not on this computer. It keeps every step, so any step can be undone.",
            download_steps("Git"), GIT_LINK));
    auto node = version_of(probes.node, 10);
    if (!node) {
        items.push_back(item("node", "Node", false, fmt::format("Node is not on this computer. It runs the app Claude builds for you.{}", NODE_LINUX),
            node_steps(), NODE_LINK));
    } else if (auto major = node_major(*node); major && *major >= 20) {
        items.push_back(item("node", "Node", true, fmt::format("Node {} is here.", *node), {}, {}));
    } else {
        // Reached by an older Node, such as v18.19.0 with major 18, and also by a version text
        // that node_major cannot read.
        items.push_back(item("node", "Node", false,
            fmt::format("Node {} is here, but version {} or newer is needed. Node runs the app Claude builds for you.", *node, 20) + NODE_LINUX,
            node_steps(), NODE_LINK));
    }
    // Gathered for the log line only, such as "missing git, node"; the answer itself is not
    // changed.
    std::vector<std::string> missing;
    for (auto const& i : items)
        if (!i["ok"].get<bool>())
            missing.push_back(i["id"].get<std::string>());
    std::string joined;
    for (auto const& m : missing)
        joined += (joined.empty() ? "" : ", ") + m;
    app_log("INFO", fmt::format("get ready: {}", missing.empty() ? std::string("all here") : "missing " + joined));
    return items;
}

std::string vorn_login_sentence(bool claude_found)
{
    return claude_found ? "Open Terminal and type claude auth login." : "Claude Code is not on this computer yet.";
}

std::string vorn_install(std::string const& what)
{
    std::string package = what == "claude" ? "Anthropic.ClaudeCode" : what == "git" ? "Git.Git" : what == "node" ? "OpenJS.NodeJS.LTS" : "?";
    app_log("INFO", fmt::format("get ready: installing {}", package));
    std::string answer = package == "?" ? "That cannot be installed from here." : "Install it from its page, then press Check again.";
    app_log("INFO", "get ready: the install did not finish");
    return answer;
}
