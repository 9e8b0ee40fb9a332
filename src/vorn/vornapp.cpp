#include "vorn/vornapp.h"

#include "base/applog.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "base/threads.h"
#include "base/utf8.h"
#include "claude/trust.h"
#include "console/procs.h"
#include "git/gitops.h"
#include "vorn/board.h"
#include "vorn/project.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto POLL_STEP = 250ms;
constexpr uint64_t INSTALL_LIMIT_S = 300;
constexpr auto ADDRESS_WAIT = 60s;
std::atomic<std::chrono::milliseconds::rep> g_program_watch_ms { 4000 };
// The app's last log lines kept for the board when it stopped by itself.
constexpr size_t STOPPED_LINES = 12;

enum class Poll { Running, Ended, Unknown };
struct PollResult {
    Poll state { Poll::Unknown };
    int code { -1 };
    bool normal { false };
};

struct VornApp {
    std::string url;
    std::string head;
    pid_t pid { -1 };
    std::string marker;
    bool restarting { false };
    // Set while the start that made this entry still waits to tell how it went: nobody else
    // takes the entry away then, so the start can say why the app ended.
    bool starting { false };
    // How the child ended, once whoever polled first reaped it.
    std::optional<PollResult> ended {};
};

struct Table {
    std::mutex mutex;
    std::map<std::string, VornApp> apps;
    // Why a project's app was stopped without being asked to, until it is started or stopped again.
    std::map<std::string, std::string> stopped;
};

Table& table()
{
    static Table t;
    return t;
}

PollResult poll_child(pid_t pid)
{
    int status = 0;
    auto r = ::waitpid(pid, &status, WNOHANG);
    if (r == 0)
        return { Poll::Running };
    if (r == pid) {
        if (WIFEXITED(status))
            return { Poll::Ended, WEXITSTATUS(status), true };
        return { Poll::Ended, -1, false };
    }
    return { Poll::Unknown };
}

// Polls a table entry's child. The first poll that sees it end reaps it; the entry keeps how
// it ended for every later poll, whoever made it.
PollResult poll_app(VornApp& app)
{
    if (app.ended)
        return *app.ended;
    auto polled = poll_child(app.pid);
    if (polled.state == Poll::Ended)
        app.ended = polled;
    return polled;
}

// The start time of a process in clock ticks since boot, as /proc shows it; empty when the
// process is gone.
std::string process_start(pid_t pid)
{
    auto text = read_whole_file(fmt::format("/proc/{}/stat", pid));
    if (text.is_error())
        return "";
    auto const& s = text.value();
    auto close = s.rfind(')');
    if (close == std::string::npos)
        return "";
    auto fields = split_on(std::string_view(s).substr(close + 2), ' ');
    // After the name: state is field 3, start time field 22.
    return fields.size() > 19 ? std::string(fields[19]) : std::string();
}

std::string const& run_marker()
{
    static std::string const marker = fmt::format("{}.{}", ::getpid(), process_start(::getpid()));
    return marker;
}

std::string next_marker()
{
    static std::atomic<uint64_t> serial { 0 };
    return fmt::format("{}.{}", run_marker(), ++serial);
}

// Every process of ours whose environment holds the app marker: (pid, marker value).
std::vector<std::pair<pid_t, std::string>> marked_processes()
{
    std::vector<std::pair<pid_t, std::string>> found;
    auto entries = folder_entries("/proc");
    if (!entries)
        return found;
    std::string prefix = std::string(VORN_APP_MARKER) + "=";
    for (auto const& entry : *entries) {
        char* end = nullptr;
        long pid = std::strtol(entry.name.c_str(), &end, 10);
        if (!end || *end != '\0' || pid <= 0 || pid == ::getpid())
            continue;
        auto env = read_whole_file(fmt::format("/proc/{}/environ", pid));
        if (env.is_error())
            continue;
        for (auto item : split_on(env.value(), '\0')) {
            if (item.starts_with(prefix)) {
                found.emplace_back(static_cast<pid_t>(pid), std::string(item.substr(prefix.size())));
                break;
            }
        }
    }
    return found;
}

void kill_marked(std::string const& marker)
{
    if (marker.empty())
        return;
    for (auto const& [pid, value] : marked_processes())
        if (value == marker)
            ::kill(pid, SIGKILL);
}

// Stops the app's tree. `app.pid` is its keeper: what runs under it gets SIGTERM, then SIGKILL
// after the grace time; then the keeper ends whatever is left (a grandchild that left the
// tree included) and is reaped; anything else carrying its marker is killed last.
void child_tree_kill(VornApp const& app)
{
    if (app.pid <= 0)
        return;
    auto procs = procs_list();
    if (!procs.is_error())
        for (auto const& entry : procs.value())
            if (entry.ppid == static_cast<uint32_t>(app.pid))
                procs_kill_tree(entry.pid, procs.value());
    end_kept(app.pid);
    int status = 0;
    while (::waitpid(app.pid, &status, 0) < 0 && errno == EINTR) {
    }
    kill_marked(app.marker);
}

// An ended child is reaped already, and its keeper ended all it left behind; anything else
// with its marker is ended too, so no part of an app runs on untracked.
void ended_leftovers_kill(VornApp const& app)
{
    kill_marked(app.marker);
}

struct Spawned {
    pid_t pid;
    std::string marker;
};

Result<Spawned> vorn_app_spawn(fs::path const& folder, std::string const& command, bool fresh_log)
{
    auto log_path = folder / ".vorn" / "app.log";
    TRY(vorn_folder_inside(folder));
    auto opened = open_output_file(log_path, fresh_log ? OutputStart::Empty : OutputStart::AtEnd);
    if (opened.is_error())
        return Error(fmt::format("could not write the app's log: {}", opened.error().sentence()));
    auto log = opened.release_value();
    UniqueFd err(::fcntl(log.get(), F_DUPFD_CLOEXEC, 0));
    if (err.get() < 0)
        return Error(errno_text(errno));
    auto words = command_words(command);
    if (words.empty())
        words.push_back("npm");
    auto marker = next_marker();
    SpawnOptions options;
    options.in = Stdio::Null;
    options.out = Stdio::Null;
    options.out_to_fd = log.get();
    options.err_to_fd = err.get();
    options.cwd = folder;
    options.env["BROWSER"] = "none";
    options.env[VORN_APP_MARKER] = marker;
    options.new_process_group = true;
    // The app and all it starts end with the program, even when the program is killed.
    options.keep = true;
    auto child = spawn_process(words, options);
    if (child.is_error())
        return Error(fmt::format("{} did not start ({}). Is it installed on this computer?", words[0], child.error().sentence()));
    return Spawned { child.value().pid, marker };
}

std::string log_text(fs::path const& folder)
{
    auto text = read_whole_file(folder / ".vorn" / "app.log", vorn_file_rules(folder, STATE_FILE_CAP));
    if (text.is_error() || !is_valid_utf8(text.value()))
        return "";
    return text.release_value();
}

Result<void> vorn_app_npm_install(fs::path const& folder)
{
    app_log("INFO", "vorn mode: installing the app's packages");
    auto child = TRY(vorn_app_spawn(folder, "npm install", true));
    auto start = std::chrono::steady_clock::now();
    while (true) {
        auto polled = poll_child(child.pid);
        if (polled.state == Poll::Ended) {
            ended_leftovers_kill(VornApp { "", "", child.pid, child.marker });
            if (polled.normal && polled.code == 0)
                return {};
            return Error(fmt::format("Its packages did not install: {}", vorn_app_error_summary(log_text(folder))));
        }
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
        if (polled.state == Poll::Unknown || secs >= static_cast<long>(INSTALL_LIMIT_S)) {
            child_tree_kill(VornApp { "", "", child.pid, child.marker });
            return Error("Installing its packages took too long. Check the internet connection and try again.");
        }
        std::this_thread::sleep_for(POLL_STEP);
    }
}

bool connect_within(sockaddr const* addr, socklen_t len, int family)
{
    UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0)
        return false;
    if (::connect(fd.get(), addr, len) == 0)
        return true;
    if (errno != EINPROGRESS)
        return false;
    pollfd p { fd.get(), POLLOUT, 0 };
    if (::poll(&p, 1, 300) <= 0)
        return false;
    int err = 0;
    socklen_t err_len = sizeof err;
    return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &err_len) == 0 && err == 0;
}

}

std::string vorn_app_key(fs::path const& folder)
{
    return slash_path(folder.string());
}

std::string vorn_app_head(fs::path const& folder)
{
    auto head = git_run(folder, { "rev-parse", "HEAD" });
    return head.is_error() ? std::string() : trim(head.value());
}

bool vorn_app_probe(uint16_t port)
{
    sockaddr_in v4 {};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect_within(reinterpret_cast<sockaddr const*>(&v4), sizeof v4, AF_INET))
        return true;
    sockaddr_in6 v6 {};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    v6.sin6_addr = in6addr_loopback;
    return connect_within(reinterpret_cast<sockaddr const*>(&v6), sizeof v6, AF_INET6);
}

namespace {

// The socket inodes listening on a local port, asked of the kernel's socket diagnostics for
// listening sockets only. The text tables under /proc/net list every socket of the machine, a
// hundred thousand closing ones on a busy machine, which is past what is sensible to read whole;
// a table that could not be read made this project's own app pass for another program.
std::vector<std::string> listening_inodes(uint16_t port)
{
    std::vector<std::string> inodes;
    for (int family : { AF_INET, AF_INET6 }) {
        UniqueFd sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
        if (!sock)
            continue;
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } ask {};
        ask.header.nlmsg_len = sizeof ask;
        ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        ask.request.sdiag_family = static_cast<uint8_t>(family);
        ask.request.sdiag_protocol = IPPROTO_TCP;
        ask.request.idiag_states = 1u << 10; // TCP_LISTEN
        sockaddr_nl kernel {};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(sock.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
            continue;
        alignas(nlmsghdr) char buf[32768];
        bool done = false;
        while (!done) {
            ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            auto len = static_cast<unsigned>(n);
            for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
                if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                    done = true;
                    break;
                }
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                    continue;
                auto const* msg = static_cast<inet_diag_msg const*>(NLMSG_DATA(h));
                if (ntohs(msg->id.idiag_sport) == port)
                    inodes.push_back(std::to_string(msg->idiag_inode));
            }
        }
    }
    return inodes;
}

}

bool vorn_app_port_served_from(uint16_t port, fs::path const& folder)
{
    auto inodes = listening_inodes(port);
    if (inodes.empty())
        return false;
    std::error_code ec;
    auto root = fs::weakly_canonical(folder, ec);
    if (ec)
        return false;
    // Processes end while they are listed: one whose folder is gone by the time it is read is
    // skipped, as one that cannot be read.
    auto procs = folder_entries("/proc");
    if (!procs)
        return false;
    for (auto const& proc : *procs) {
        auto const& pid = proc.name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        auto dir = fs::path("/proc") / pid;
        auto fds = folder_entries(dir / "fd");
        if (!fds)
            continue;
        bool holds = false;
        for (auto const& fd : *fds) {
            std::error_code link_ec;
            auto target = fs::read_symlink(dir / "fd" / fd.name, link_ec).string();
            for (auto const& inode : inodes)
                if (!link_ec && target == "socket:[" + inode + "]")
                    holds = true;
            if (holds)
                break;
        }
        if (!holds)
            continue;
        std::error_code cwd_ec;
        auto cwd = fs::read_symlink(dir / "cwd", cwd_ec);
        if (cwd_ec)
            continue;
        auto rel = cwd.lexically_relative(root);
        if (!rel.empty() && *rel.begin() != "..")
            return true;
    }
    return false;
}

std::string vorn_app_log_tail(fs::path const& folder)
{
    auto text = log_text(folder);
    auto points = code_points(text);
    if (points.size() <= 4000)
        return text;
    return from_code_points(std::vector<uint32_t>(points.end() - 4000, points.end()));
}

std::string vorn_app_error_summary(std::string_view text)
{
    // npm writes every line of its error with a prefix ("npm ERR!" in npm 9, "npm error" in
    // later ones): the prefix goes and the rest is read like any other line, except the lines
    // that only point at npm's own log and the bare "code …", "errno …" and "syscall …" lines.
    std::vector<std::string> kept;
    std::optional<std::string> first_npm;
    bool log_path_next = false;
    for (auto raw : split_lines(text)) {
        auto line = unicode_trim(raw);
        bool from_npm = false;
        for (std::string_view prefix : { "npm ERR!", "npm error" }) {
            if (line.starts_with(prefix)) {
                line = unicode_trim(std::string_view(line).substr(prefix.size()));
                from_npm = true;
                break;
            }
        }
        if (from_npm) {
            bool log_path = log_path_next;
            log_path_next = line.starts_with("A complete log of this run can be found in");
            if (line.empty() || log_path || log_path_next || line.starts_with("Log files were not written"))
                continue;
            auto blank = line.find(' ');
            auto key = line.substr(0, blank);
            if ((key == "code" || key == "errno" || key == "syscall") && blank != std::string::npos && line.find(' ', blank + 1) == std::string::npos)
                continue;
            if (!first_npm)
                first_npm = line;
        } else {
            log_path_next = false;
            if (line.empty() || line.starts_with(">") || line == "^" || line.starts_with("at ") || line.starts_with("Node.js v")
                || line.starts_with("npm "))
                continue;
        }
        kept.push_back(line);
    }
    if (kept.empty())
        return "";
    for (auto it = kept.rbegin(); it != kept.rend(); ++it)
        if (it->find("Error") != std::string::npos)
            return cut_chars(*it, 200);
    return cut_chars(first_npm ? *first_npm : kept.back(), 200);
}

Result<VornAppOutcome> vorn_app_start(fs::path const& folder, Json const& board)
{
    auto key = vorn_app_key(folder);
    auto& t = table();
    {
        std::lock_guard lock(t.mutex);
        t.stopped.erase(key);
    }
    auto how = TRY(vorn_app_how_open(folder, board));
    if (auto const* file = std::get_if<OpenFile>(&how))
        return VornAppOutcome(*file);
    std::optional<OpenUrl> address;
    std::string head;
    std::optional<VornApp> stale;
    Json app = board.is_object() && board.contains("app") ? board["app"] : Json(nullptr);
    if (auto const* url = std::get_if<OpenUrl>(&how)) {
        if (!url->local)
            return VornAppOutcome(*url);
        address = *url;
        head = vorn_app_head(folder);
        std::unique_lock lock(t.mutex);
        auto it = t.apps.find(key);
        if (it != t.apps.end()) {
            auto polled = poll_app(it->second);
            if (polled.state == Poll::Running && it->second.head == head && vorn_app_probe(url->port))
                return VornAppOutcome(*url);
            auto taken = std::move(it->second);
            t.apps.erase(it);
            if (polled.state == Poll::Ended)
                ended_leftovers_kill(taken);
            else
                child_tree_kill(taken);
        } else {
            bool other_runs = false;
            for (auto& [other_key, other] : t.apps) {
                auto other_url = vorn_app_find_url(other.url);
                if (!other.url.empty() && other_url.local && other_url.port == url->port && poll_app(other).state == Poll::Running) {
                    other_runs = true;
                    break;
                }
            }
            // The port is asked and the machine's processes read with the lock let go.
            lock.unlock();
            if (other_runs)
                return Error(fmt::format("Another project's app is running at {}. Stop it on that project's board first.", url->url));
            if (vorn_app_probe(url->port)) {
                // Something answers there already: this project's own app started by hand is
                // shown; another program's page is not passed off as the person's app.
                if (vorn_app_port_served_from(url->port, folder))
                    return VornAppOutcome(*url);
                return Error(ADDRESS_TAKEN);
            }
        }
    } else {
        TRY(vorn_app_start_command(folder, app));
        std::unique_lock lock(t.mutex);
        auto it = t.apps.find(key);
        if (it != t.apps.end()) {
            stale = std::move(it->second);
            t.apps.erase(it);
        }
        lock.unlock();
        if (stale) {
            if (poll_app(*stale).state == Poll::Ended)
                ended_leftovers_kill(*stale);
            else
                child_tree_kill(*stale);
        }
    }

    auto command = TRY(vorn_app_start_command(folder, app));
    bool installed = false;
    if (vorn_app_needs_install(folder)) {
        TRY(vorn_app_npm_install(folder));
        installed = true;
    }
    auto child = TRY(vorn_app_spawn(folder, command, !installed));
    if (address)
        app_log("INFO", fmt::format("vorn mode: the app was started (port {})", address->port));
    else
        app_log("INFO", "vorn mode: the program was started");
    {
        std::lock_guard lock(t.mutex);
        auto& slot = t.apps[key];
        if (slot.pid > 0 && slot.pid != child.pid) {
            // A second start of the same project won the race: the entry it replaces is
            // stopped, never left running untracked.
            auto replaced = std::move(slot);
            spawn_unnamed_thread([replaced] { child_tree_kill(replaced); }).is_error();
        }
        slot = VornApp { address ? address->url : std::string(), address ? head : vorn_app_head(folder), child.pid, child.marker, false, true };
    }
    auto started = std::chrono::steady_clock::now();
    while (true) {
        std::this_thread::sleep_for(POLL_STEP);
        bool answers = address && vorn_app_probe(address->port);
        std::lock_guard lock(t.mutex);
        auto it = t.apps.find(key);
        if (it == t.apps.end() || it->second.pid != child.pid)
            return Error("It was stopped.");
        if (answers) {
            it->second.starting = false;
            return VornAppOutcome(*address);
        }
        auto polled = poll_app(it->second);
        auto elapsed = std::chrono::steady_clock::now() - started;
        if (polled.state == Poll::Ended) {
            auto taken = std::move(it->second);
            t.apps.erase(it);
            ended_leftovers_kill(taken);
            if (address) {
                auto summary = vorn_app_error_summary(log_text(folder));
                app_log("INFO", "vorn mode: the app stopped before it answered");
                return summary.empty() ? Error("It did not start.") : Error(fmt::format("It did not start: {}", summary));
            }
            return VornAppOutcome(AppRan { true, polled.normal && polled.code == 0, vorn_app_log_tail(folder) });
        }
        if (address && elapsed > ADDRESS_WAIT) {
            it->second.starting = false;
            return Error(fmt::format("It started but does not answer at {} yet.", address->url));
        }
        if (!address && elapsed > std::chrono::milliseconds(g_program_watch_ms.load())) {
            it->second.starting = false;
            return VornAppOutcome(AppRan { false, true, vorn_app_log_tail(folder) });
        }
    }
}

void vorn_app_set_program_watch(std::chrono::milliseconds watch)
{
    g_program_watch_ms = watch.count();
}

static std::string app_stopped_itself(fs::path const& folder)
{
    std::vector<std::string_view> lines;
    auto tail = vorn_app_log_tail(folder);
    for (auto line : split_lines(tail))
        if (!trim(line).empty())
            lines.push_back(line);
    if (lines.size() > STOPPED_LINES)
        lines.erase(lines.begin(), lines.end() - STOPPED_LINES);
    std::string out = APP_STOPPED_ITSELF;
    for (auto line : lines)
        out += "\n" + std::string(line);
    return out;
}

std::optional<std::string> vorn_app_running(fs::path const& folder)
{
    auto& t = table();
    std::unique_lock lock(t.mutex);
    auto it = t.apps.find(vorn_app_key(folder));
    if (it == t.apps.end())
        return std::nullopt;
    auto polled = poll_app(it->second);
    if (polled.state == Poll::Running)
        return it->second.url.empty() ? std::string("running") : it->second.url;
    // A start still under way says itself how its app ended.
    if (it->second.starting)
        return std::nullopt;
    auto taken = std::move(it->second);
    t.apps.erase(it);
    lock.unlock();
    if (polled.state == Poll::Ended)
        ended_leftovers_kill(taken);
    // Nobody asked it to stop (a stop or a restart takes the entry out first): the board says
    // so with what the app wrote last, unless a program without an address simply finished.
    if (polled.state == Poll::Ended && (!taken.url.empty() || !polled.normal || polled.code != 0)) {
        auto why = app_stopped_itself(folder);
        lock.lock();
        if (t.apps.find(vorn_app_key(folder)) == t.apps.end())
            t.stopped[vorn_app_key(folder)] = std::move(why);
    }
    return std::nullopt;
}

void vorn_app_watch(fs::path const& folder, Json const& board)
{
    auto& t = table();
    auto key = vorn_app_key(folder);
    pid_t pid = -1;
    {
        std::lock_guard lock(t.mutex);
        auto it = t.apps.find(key);
        if (it == t.apps.end() || it->second.restarting || it->second.starting || poll_app(it->second).state != Poll::Running)
            return;
        if (it->second.head == vorn_app_head(folder))
            return;
        it->second.restarting = true;
        pid = it->second.pid;
    }
    auto started = spawn_unnamed_thread([folder, board, key, pid] {
        app_log("INFO", "vorn mode: a newer version was saved; the app is started again");
        auto outcome = vorn_app_start(folder, board);
        std::string why;
        if (outcome.is_error()) {
            why = outcome.error().sentence();
        } else if (auto const* ran = std::get_if<AppRan>(&outcome.value()); ran && ran->ended && !ran->ok) {
            auto summary = vorn_app_error_summary(ran->output);
            why = summary.empty() ? std::string("It stopped with a problem.") : fmt::format("It stopped with a problem: {}", summary);
        } else {
            return;
        }
        app_log("INFO", fmt::format("vorn mode: starting the newer version did not work ({})", cut_chars(why, 80)));
        // The older version is not left answering as if it were the app: it is stopped too,
        // and the board says why.
        auto& t = table();
        std::optional<VornApp> old;
        {
            std::lock_guard lock(t.mutex);
            auto it = t.apps.find(key);
            if (it != t.apps.end() && it->second.pid == pid) {
                old = std::move(it->second);
                t.apps.erase(it);
            }
            t.stopped[key] = fmt::format("{} {}", APP_STOPPED, why);
        }
        if (old)
            child_tree_kill(*old);
    });
    if (started.is_error()) {
        std::lock_guard lock(t.mutex);
        auto it = t.apps.find(key);
        if (it != t.apps.end() && it->second.pid == pid)
            it->second.restarting = false;
    }
}

std::optional<std::string> vorn_app_stopped(fs::path const& folder)
{
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.stopped.find(vorn_app_key(folder));
    if (it == t.stopped.end())
        return std::nullopt;
    return it->second;
}

bool vorn_app_stop(fs::path const& folder)
{
    auto& t = table();
    std::optional<VornApp> taken;
    {
        std::lock_guard lock(t.mutex);
        t.stopped.erase(vorn_app_key(folder));
        auto it = t.apps.find(vorn_app_key(folder));
        if (it == t.apps.end())
            return false;
        taken = std::move(it->second);
        t.apps.erase(it);
    }
    child_tree_kill(*taken);
    app_log("INFO", "vorn mode: the app was stopped");
    return true;
}

void vorn_app_stop_all()
{
    auto& t = table();
    std::map<std::string, VornApp> taken;
    {
        std::lock_guard lock(t.mutex);
        taken.swap(t.apps);
    }
    for (auto const& [key, app] : taken)
        child_tree_kill(app);
}

size_t vorn_app_sweep_orphans()
{
    size_t ended = 0;
    std::map<std::string, bool> owner_alive;
    for (auto const& [pid, value] : marked_processes()) {
        // The marker is "<owner pid>.<owner start>.<serial>".
        auto parts = split_on(value, '.');
        if (parts.size() != 3)
            continue;
        auto owner = std::string(parts[0]) + "." + std::string(parts[1]);
        auto found = owner_alive.find(owner);
        if (found == owner_alive.end()) {
            char* end = nullptr;
            long owner_pid = std::strtol(std::string(parts[0]).c_str(), &end, 10);
            bool alive = owner_pid > 0 && process_start(static_cast<pid_t>(owner_pid)) == parts[1];
            found = owner_alive.emplace(owner, alive).first;
        }
        if (!found->second && ::kill(pid, SIGKILL) == 0)
            ++ended;
    }
    return ended;
}

size_t vorn_app_count()
{
    auto& t = table();
    std::lock_guard lock(t.mutex);
    return t.apps.size();
}
