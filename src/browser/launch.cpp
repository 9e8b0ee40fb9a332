#include "browser/launch.h"

#include "base/process.h"
#include "base/applog.h"
#include "base/channel.h"
#include "base/files.h"
#include "base/locked.h"
#include "base/random.h"
#include "base/runtime.h"
#include "base/text.h"
#include "base/threads.h"
#include "base/utf8.h"
#include "browser/hub.h"
#include "browser/site.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- candidates ----

namespace {

// Marks a browser's temporary folder with the id of the process that made it.
constexpr char const* OWNER_FILE = ".brambletide-owner";

// The temporary folders of the browsers running now: removed at the program's end. Never
// destroyed: a browser's shutdown removes its folders on a thread of its own, which may still
// run while the program's statics are destroyed at exit.
Locked<std::set<fs::path>>& live_temps()
{
    static auto* folders = new Locked<std::set<fs::path>>();
    return *folders;
}

bool executable_file(fs::path const& path)
{
    std::error_code ec;
    return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

bool under_snap(fs::path const& path)
{
    auto it = path.begin();
    if (it == path.end() || *it != "/")
        return false;
    ++it;
    return it != path.end() && *it == "snap";
}

std::string slash_key(fs::path const& path)
{
    auto text = replace_all(display_form(path.string()), "\\", "/");
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

}

std::vector<fs::path> path_browsers(std::vector<std::string> const& names)
{
    std::vector<fs::path> out;
    char const* path_env = std::getenv("PATH");
    std::string path_text = path_env ? path_env : "";
    for (auto const& name : names) {
        std::optional<fs::path> found;
        size_t start = 0;
        while (start <= path_text.size()) {
            auto colon = path_text.find(':', start);
            auto dir = path_text.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            if (!dir.empty() && executable_file(fs::path(dir) / name)) {
                found = fs::path(dir) / name;
                break;
            }
            if (colon == std::string::npos)
                break;
            start = colon + 1;
        }
        if (!found)
            continue;
        std::error_code ec;
        auto resolved = fs::canonical(*found, ec);
        if (ec)
            resolved = *found;
        if (under_snap(*found) || under_snap(resolved) || resolved.filename() == "snap")
            continue;
        out.push_back(*found);
    }
    return out;
}

std::vector<fs::path> browser_candidates(fs::path const& data_dir)
{
    std::error_code ec;
    if (char const* named = std::getenv("BRAMBLETIDE_BROWSER"); named && *named && fs::is_regular_file(named, ec))
        return { fs::path(named) };
    std::vector<fs::path> list;
    for (fs::directory_iterator it(data_dir / "browser" / "chromium", ec), end; !ec && it != end; it.increment(ec)) {
        auto program = it->path() / "chrome-headless-shell";
        std::error_code ec2;
        if (fs::is_regular_file(program, ec2)) {
            list.push_back(program);
            break;
        }
    }
    static std::vector<std::string> const NAMES = { "chromium", "chromium-browser", "google-chrome-stable", "google-chrome",
        "microsoft-edge-stable", "microsoft-edge", "brave-browser" };
    for (auto& p : path_browsers(NAMES))
        list.push_back(p);
    std::vector<fs::path> out;
    std::vector<std::string> keys;
    for (auto& p : list) {
        std::error_code ec2;
        if (!fs::is_regular_file(p, ec2))
            continue;
        auto key = slash_key(p);
        if (std::find(keys.begin(), keys.end(), key) != keys.end())
            continue;
        keys.push_back(key);
        out.push_back(p);
    }
    return out;
}

// ---- small texts ----

std::string browser_short_id(std::string_view id)
{
    size_t i = 0;
    for (int n = 0; n < 8 && i < id.size(); ++n)
        i += utf8_decode_at(id, i).len;
    return std::string(id.substr(0, std::min(i, id.size())));
}

std::string exit_status_text(int status)
{
    if (WIFEXITED(status))
        return fmt::format("exit status: {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        char const* abbrev = sigabbrev_np(sig);
        auto text = abbrev ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
        if (WCOREDUMP(status))
            text += " (core dumped)";
        return text;
    }
    return fmt::format("wait status: {}", status);
}

std::string launch_failure(fs::path const& said, fs::path const& profile, std::string const& message)
{
    std::string text;
    if (auto content = read_whole_file(said); !content.is_error() && is_valid_utf8(content.value())) {
        std::string joined;
        std::string word;
        auto flush = [&] {
            if (!word.empty())
                joined += (joined.empty() ? "" : " ") + word;
            word.clear();
        };
        for (char c : content.value()) {
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')
                flush();
            else
                word.push_back(c);
        }
        flush();
        text = cut_chars(joined, 300);
    }
    std::error_code ec;
    fs::remove(said, ec);
    fs::remove_all(profile, ec);
    return text.empty() ? message : fmt::format("{}; it said: {}", message, text);
}

std::vector<std::string> browser_arguments(fs::path const& executable, fs::path const& profile)
{
    auto stem = display_form(executable.stem().string());
    return {
        stem.find("headless-shell") != std::string::npos ? "--headless" : "--headless=new",
        // The DevTools messages travel on descriptors 3 and 4, which only we hold: no
        // debugging port that any local user could reach.
        "--remote-debugging-pipe",
        "--user-data-dir=" + profile.string(),
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-extensions",
        "--disable-sync",
        "--disable-component-update",
        "--disable-default-apps",
        "--mute-audio",
        "--password-store=basic",
        "--use-mock-keychain",
        "--window-size=1280,800",
        "about:blank",
    };
}

// ---- SessionBrowser ----

void SessionBrowser::touch()
{
    std::lock_guard lock(m_use_mutex);
    m_last_use = std::chrono::steady_clock::now();
}

std::chrono::steady_clock::time_point SessionBrowser::last_use() const
{
    std::lock_guard lock(m_use_mutex);
    return m_last_use;
}

void SessionBrowser::set_last_use(std::chrono::steady_clock::time_point when)
{
    std::lock_guard lock(m_use_mutex);
    m_last_use = when;
}

std::optional<pid_t> SessionBrowser::take_child()
{
    std::lock_guard lock(m_child_mutex);
    return std::exchange(m_child, std::nullopt);
}

void SessionBrowser::set_child(pid_t pid)
{
    std::lock_guard lock(m_child_mutex);
    m_child = pid;
}

bool SessionBrowser::alive()
{
    if (link && link->closed())
        return false;
    std::lock_guard lock(m_child_mutex);
    if (!m_child)
        return true;
    siginfo_t info {};
    // WNOWAIT: look without reaping, so that the shutdown still reaps it.
    if (::waitid(P_PID, static_cast<id_t>(*m_child), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return false;
    return info.si_pid == 0;
}

// ---- launch ----

namespace {

constexpr char const* NEW_PAGE_SCRIPT = R"JS((() => {
  const self = window;
  window.open = function (u) {
    if (u !== undefined && u !== null && String(u) !== '') location.href = new URL(String(u), location.href).href;
    return self;
  };
  document.addEventListener('click', (e) => {
    const t = e.target;
    const a = t && t.closest ? t.closest('a[target]') : null;
    if (a) a.target = '_self';
  }, true);
  // A script that opens dialog after dialog (each is answered at once) would keep the page
  // busy for good: from the 21st of a run, each within a second of the one before, a dialog
  // throws instead of opening, which ends such a loop.
  let run = 0, last = 0;
  for (const name of ['alert', 'confirm', 'prompt']) {
    const real = window[name];
    if (typeof real !== 'function') continue;
    window[name] = function (...args) {
      const now = Date.now();
      run = now - last <= 1000 ? run + 1 : 1;
      last = now;
      if (run > 20) throw new Error('This page opened dialog after dialog; the browser stopped opening them.');
      return real.apply(this, args);
    };
  }
})())JS";

using Pipe = FdPipe;

// A member of an object; null when it is missing or `v` is no object.
Json member(Json const& v, char const* name)
{
    if (!v.is_object())
        return Json();
    auto it = v.find(name);
    return it == v.end() ? Json() : *it;
}

// Every request of every attached target is paused before it leaves: the folder rule and
// the addresses that are never opened hold for all of them, and documents wait for the site
// rules.
Json interception_patterns()
{
    Json every = Json::object();
    every["urlPattern"] = "*";
    every["requestStage"] = "Request";
    return Json { { "patterns", Json::array({ every }) } };
}

Json auto_attach_params()
{
    Json params = Json::object();
    params["autoAttach"] = true;
    params["waitForDebuggerOnStart"] = true;
    params["flatten"] = true;
    return params;
}

std::string text_of(Json const& v)
{
    return v.is_string() ? v.get<std::string>() : std::string();
}

// Lets paused requests go on, or fails them, by the judge's word. The session's page, every
// frame (in the page's process or one of its own), every new target the page opens (a popup,
// a link or form to another window) and the workers are attached paused, and each gets the
// same interception before it may run.
struct NavigationGuard : std::enable_shared_from_this<NavigationGuard> {
    NavigationJudge judge;
    std::shared_ptr<BrowserPage> page;
    std::mutex mutex;
    std::weak_ptr<CdpLink> link;
    std::string main_frame;
    std::string page_session;
    std::map<std::string, std::string> frame_sessions; // frame id -> session, for frames of their own process
    std::set<std::string> new_targets;                 // top frames of the targets the page opened

    void set_link(std::shared_ptr<CdpLink> const& l)
    {
        std::lock_guard lock(mutex);
        link = l;
    }
    void set_main_frame(std::string frame)
    {
        std::lock_guard lock(mutex);
        main_frame = std::move(frame);
    }
    void set_page_session(std::string session)
    {
        std::lock_guard lock(mutex);
        page_session = std::move(session);
    }
    std::shared_ptr<CdpLink> current_link()
    {
        std::lock_guard lock(mutex);
        return link.lock();
    }
    // The session of the frame's own process, when it runs in one.
    std::optional<std::string> frame_session(Json const& frame_id)
    {
        if (!frame_id.is_string())
            return std::nullopt;
        std::lock_guard lock(mutex);
        auto it = frame_sessions.find(frame_id.get<std::string>());
        if (it == frame_sessions.end())
            return std::nullopt;
        return it->second;
    }
    void detached(Json const& event)
    {
        auto const params = member(event, "params");
        auto const gone = member(params, "sessionId");
        std::lock_guard lock(mutex);
        std::erase_if(frame_sessions, [&](auto const& kv) { return Json(kv.second) == gone; });
        if (auto target = member(params, "targetId"); target.is_string() && member(event, "sessionId").is_null())
            new_targets.erase(target.get<std::string>());
    }
    RequestKind kind_of(Json const& params)
    {
        if (member(params, "resourceType") != Json("Document"))
            return RequestKind::Resource;
        auto frame = text_of(member(params, "frameId"));
        std::lock_guard lock(mutex);
        if (!main_frame.empty() && frame == main_frame)
            return RequestKind::Page;
        if (new_targets.count(frame))
            return RequestKind::NewTarget;
        return RequestKind::Frame;
    }
    void decided(std::shared_ptr<CdpLink> const& l, Json const& params, std::optional<std::string> const& session, RequestKind kind,
        std::optional<std::string> const& refusal)
    {
        auto const request_id = member(params, "requestId");
        if (!refusal) {
            (void)l->begin("Fetch.continueRequest", Json { { "requestId", request_id } }, session);
            return;
        }
        auto const url = text_of(member(member(params, "request"), "url"));
        // A refused page is the tool's answer; a refused frame, picture, script or new window
        // leaves a hole, named in the console with the sentence.
        if (kind == RequestKind::Page)
            page->set_refusal(*refusal);
        else
            page->request_refused(text_of(member(params, "networkId")), *refusal, url);
        Json failed = Json::object();
        failed["requestId"] = request_id;
        failed["errorReason"] = "BlockedByClient";
        (void)l->begin("Fetch.failRequest", failed, session);
        // A new window whose page is refused is closed: nothing of it is left behind.
        if (kind == RequestKind::NewTarget)
            (void)l->begin("Target.closeTarget", Json { { "targetId", member(params, "frameId") } }, std::nullopt);
    }
    void paused(Json const& event)
    {
        auto const params = member(event, "params");
        if (!member(params, "requestId").is_string())
            return;
        std::optional<std::string> session;
        if (auto s = member(event, "sessionId"); s.is_string())
            session = s.get<std::string>();
        auto l = current_link();
        if (!l)
            return;
        auto const kind = kind_of(params);
        auto const url = text_of(member(member(params, "request"), "url"));
        if (!judge) {
            decided(l, params, session, kind, std::nullopt);
            return;
        }
        // Pictures, scripts and fetches are judged at once (no question, no file look-up);
        // documents may wait for the person and files are looked up, off this thread.
        if (kind == RequestKind::Resource && !starts_with_file_scheme(url)) {
            decided(l, params, session, kind, judge(url, kind));
            return;
        }
        std::weak_ptr<CdpLink> weak = l;
        auto self = shared_from_this();
        Runtime::instance().spawn_blocking([weak, params, session, url, kind, self] {
            auto refusal = self->judge(url, kind);
            if (auto l = weak.lock())
                self->decided(l, params, session, kind, refusal);
        });
    }
    // A target was attached, paused before its first request: the same interception is
    // switched on there before it may run. A frame whose interception cannot be switched on
    // stays paused and empty; such a new window is closed.
    void attached(Json const& event)
    {
        auto const params = member(event, "params");
        auto const child_id = member(params, "sessionId");
        if (!child_id.is_string())
            return;
        auto child = child_id.get<std::string>();
        auto const info = member(params, "targetInfo");
        auto const type = text_of(member(info, "type"));
        auto const target = text_of(member(info, "targetId"));
        bool const top_level = !member(event, "sessionId").is_string();
        bool second_to_page = false;
        {
            std::lock_guard lock(mutex);
            if (top_level && target == main_frame) {
                // The launch's own attachment to the page (set up by the launch itself), or a
                // second one the browser made once every window was attached: let that go.
                second_to_page = !page_session.empty() && child != page_session;
            } else if (top_level && type == "page") {
                new_targets.insert(target);
            } else if (!top_level && type == "iframe") {
                frame_sessions[target] = child;
            }
        }
        if (top_level && target == main_frame) {
            if (auto l = current_link(); l && second_to_page)
                (void)l->begin("Target.detachFromTarget", Json { { "sessionId", child } }, std::nullopt);
            return;
        }
        std::weak_ptr<CdpLink> weak = current_link();
        // Only pages, frames and workers make requests of a page's choosing; the browser's
        // own targets (its user interface) are let run as they are.
        static std::set<std::string> const WATCHED = { "page", "iframe", "worker", "shared_worker", "service_worker" };
        if (!WATCHED.count(type)) {
            if (auto l = weak.lock(); l && member(params, "waitingForDebugger") == Json(true))
                (void)l->begin("Runtime.runIfWaitingForDebugger", Json::object(), child);
            return;
        }
        Runtime::instance().spawn_blocking([weak, child, type, target] {
            auto l = weak.lock();
            if (!l)
                return;
            auto fetch = l->call("Fetch.enable", interception_patterns(), child);
            // Dedicated workers have no interception of their own: their requests are the page's.
            if (!fetch.ok && (type == "iframe" || type == "page")) {
                if (type == "page") {
                    app_log("WARN", fmt::format("browser: a new window was closed, its requests cannot be watched: {}", fetch.error));
                    (void)l->call("Target.closeTarget", Json { { "targetId", target } });
                    return;
                }
                app_log("WARN", fmt::format("browser: a frame in a process of its own stays paused, its requests cannot be watched: {}", fetch.error));
                return;
            }
            (void)l->call("Target.setAutoAttach", auto_attach_params(), child);
            (void)l->begin("Runtime.runIfWaitingForDebugger", Json::object(), child);
        });
    }
};

// `pid` is the browser's keeper, which ends the browser and everything it started.
void kill_and_reap(pid_t pid)
{
    end_kept(pid);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
}

}

Result<std::shared_ptr<SessionBrowser>> browser_launch(std::string const& session_id, fs::path const& executable,
    fs::path const& data_dir, EventEmitter emitter, std::shared_ptr<FrameSlot> frames, NavigationJudge judge)
{
    auto stem = session_stem(session_id);
    auto profile = data_dir / "browser" / "profiles" / (stem + "-" + uuid4_hex().substr(0, 8));
    fs::path said = profile.string() + ".said";
    if (auto made = make_dirs(profile, 0700); made.is_error())
        return Error(fmt::format("could not make the browser's profile folder: {}", made.error().sentence()));
    (void)::chmod(profile.c_str(), 0700);
    // The browser's own temporary folder: it keeps its socket folder there, which goes with
    // the browser instead of piling up in the computer's.
    fs::path temp;
    {
        auto pattern = (browser_temp_parent() / "btb-XXXXXX").string();
        if (char* made_temp = ::mkdtemp(pattern.data())) {
            temp = made_temp;
            // Whose it is: a later start removes it when that process is gone.
            (void)write_file_if_missing(temp / OWNER_FILE, std::to_string(::getpid()), 0600);
            auto& live = live_temps();
            std::lock_guard lock(live.mutex);
            live.value.insert(temp);
        }
    }
    // Every failure before the record exists removes the temporary folder with the profile.
    auto failure = [&](std::string const& message) {
        std::error_code ec;
        if (!temp.empty())
            fs::remove_all(temp, ec);
        return launch_failure(said, profile, message);
    };
    UniqueFd said_fd;
    if (auto made = open_output_file(said, OutputStart::Empty, 0600); !made.is_error())
        said_fd = made.release_value();

    Pipe to_browser, from_browser;
    if (!to_browser.open() || !from_browser.open())
        return Error(failure(fmt::format("could not start {}: {}", executable.string(), errno_text(errno))));
    SpawnOptions options;
    options.in = Stdio::Null;
    options.out = Stdio::Null;
    options.err = Stdio::Null;
    options.err_to_fd = said_fd.valid() ? said_fd.get() : -1;
    options.pass_fds = { to_browser.r.get(), from_browser.w.get() };
    // Under a keeper: the browser's own helpers (renderers, the GPU and zygote processes) end
    // with it and with the program, however either ends.
    options.keep = true;
    if (!temp.empty())
        options.env["TMPDIR"] = temp.string();
    std::vector<std::string> argv { executable.string() };
    for (auto& a : browser_arguments(executable, profile))
        argv.push_back(a);
    auto started = spawn_process(argv, options);
    said_fd.reset();
    to_browser.r.reset();
    from_browser.w.reset();
    if (started.is_error())
        return Error(failure(fmt::format("could not start {}: {}", executable.string(), started.error().sentence())));
    pid_t const pid = started.value().pid;

    auto page = std::make_shared<BrowserPage>();
    auto guard = std::make_shared<NavigationGuard>();
    guard->judge = std::move(judge);
    guard->page = page;
    auto linked = CdpLink::start(std::move(to_browser.w), std::move(from_browser.r),
        [session_id, page, frames, emitter, guard](Json const& event) -> std::optional<Json> {
            auto const method = member(event, "method");
            if (method == Json("Fetch.requestPaused")) {
                guard->paused(event);
                return std::nullopt;
            }
            if (method == Json("Target.attachedToTarget")) {
                if (guard->judge)
                    guard->attached(event);
                return std::nullopt;
            }
            if (method == Json("Target.detachedFromTarget")) {
                guard->detached(event);
                return std::nullopt;
            }
            auto out = page_event(event, session_id, *page, *frames, emitter);
            if (!out.now.empty()) {
                if (auto l = guard->current_link()) {
                    // A frame of its own process runs its scripts there: that is where one is ended.
                    auto own = guard->frame_session(member(member(event, "params"), "frameId"));
                    for (auto const& c : out.now) {
                        std::optional<std::string> on;
                        if (auto s = c.value("sessionId", Json()); s.is_string())
                            on = s.get<std::string>();
                        if (own && c.value("method", std::string()) == "Runtime.terminateExecution")
                            on = own;
                        l->send(c.value("method", std::string()), c.value("params", Json::object()), on);
                    }
                }
            }
            return out.ack;
        });
    if (linked.is_error()) {
        kill_and_reap(pid);
        return Error(failure(fmt::format("could not reach the browser: {}", linked.error().sentence())));
    }
    auto link = linked.value();
    guard->set_link(link);

    // The browser is up once it answers on the pipe.
    auto const deadline = std::chrono::steady_clock::now() + 20s;
    auto targets_call = link->begin("Target.getTargets", Json::object(), std::nullopt);
    CdpReply targets;
    for (;;) {
        auto reply = targets_call.wait_for(100ms);
        if (reply && reply->ok) {
            targets = *reply;
            break;
        }
        int status = 0;
        pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid)
            return Error(failure(fmt::format("the browser ({}) ended at once ({})", executable.string(), exit_status_text(status))));
        if (reply && !link->closed()) {
            kill_and_reap(pid);
            return Error(failure(reply->error));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill_and_reap(pid);
            return Error(failure(fmt::format("the browser ({}) did not start within {} s", executable.string(), 20)));
        }
        if (reply)
            std::this_thread::sleep_for(100ms); // closed: the exit status is on its way
    }
    std::error_code ec;
    fs::remove(said, ec);

    auto browser = std::make_shared<SessionBrowser>();
    browser->profile = profile;
    browser->temp = temp;
    browser->shots = data_dir / "browser" / "shots" / stem;
    browser->link = link;
    browser->page = page;
    browser->set_child(pid);

    // A failure from here on ends this browser and removes its profile, as the earlier ones do.
    auto fail = [&](std::string text) -> Error {
        browser_shutdown(*browser);
        return Error(std::move(text));
    };
    std::string target;
    if (auto const& infos = targets.result.is_object() ? targets.result.value("targetInfos", Json()) : Json(); infos.is_array()) {
        for (auto const& info : infos) {
            if (info.is_object() && info.value("type", Json()) == Json("page")) {
                if (info.value("targetId", Json()).is_string())
                    target = info["targetId"].get<std::string>();
                break;
            }
        }
    }
    if (target.empty()) {
        auto created = link->call("Target.createTarget", Json { { "url", "about:blank" } });
        if (!created.ok)
            return fail(created.error);
        target = created.result.is_object() && created.result.value("targetId", Json()).is_string() ? created.result["targetId"].get<std::string>() : "";
    }
    // The page's top frame has the target's id.
    guard->set_main_frame(target);
    page->set_main_frame(target);
    Json attach_params = Json::object();
    attach_params["targetId"] = target;
    attach_params["flatten"] = true;
    auto attached = link->call("Target.attachToTarget", attach_params);
    if (!attached.ok)
        return fail(attached.error);
    if (!attached.result.is_object() || !attached.result.value("sessionId", Json()).is_string())
        return fail("could not attach to the browser's page");
    browser->page_session = attached.result["sessionId"].get<std::string>();
    guard->set_page_session(browser->page_session);
    (void)link->call("Browser.setDownloadBehavior", Json { { "behavior", "deny" } });
    for (auto const* method : { "Page.enable", "Runtime.enable", "Network.enable", "Log.enable" }) {
        auto r = browser->page_call(method);
        if (!r.ok)
            return fail(r.error);
    }
    if (guard->judge) {
        // Main-frame documents wait for the site rules, and file: requests of every kind for
        // the folder rule, before they leave; frames that run in a process of their own get
        // the same interception before they start.
        auto fetch = browser->page_call("Fetch.enable", interception_patterns());
        if (!fetch.ok)
            return fail(fetch.error);
        auto attach = browser->page_call("Target.setAutoAttach", auto_attach_params());
        if (!attach.ok)
            return fail(attach.error);
        // Windows the page opens past the page's own window.open (from a fresh frame, a
        // form or link to a new window) are attached paused, and watched the same way.
        auto windows = link->call("Target.setAutoAttach", auto_attach_params());
        if (!windows.ok)
            return fail(windows.error);
    }
    auto script = browser->page_call("Page.addScriptToEvaluateOnNewDocument", Json { { "source", NEW_PAGE_SCRIPT } });
    if (!script.ok)
        return fail(script.error);
    if (auto sized = browser_emulate(*browser, 1280, 800, false); sized.is_error())
        return fail(sized.error().sentence());
    browser->touch();
    return browser;
}

Result<void> browser_emulate(SessionBrowser& browser, uint32_t width, uint32_t height, bool mobile)
{
    Json metrics = Json::object();
    metrics["width"] = width;
    metrics["height"] = height;
    metrics["deviceScaleFactor"] = 1;
    metrics["mobile"] = mobile;
    auto set = browser.page_call("Emulation.setDeviceMetricsOverride", metrics);
    if (!set.ok)
        return Error(set.error);
    (void)browser.page_call("Emulation.setTouchEmulationEnabled", Json { { "enabled", mobile } });
    (void)browser.page_call("Page.stopScreencast");
    Json cast = Json::object();
    cast["format"] = "jpeg";
    cast["quality"] = 70;
    cast["maxWidth"] = width;
    cast["maxHeight"] = height;
    cast["everyNthFrame"] = 1;
    auto started = browser.page_call("Page.startScreencast", cast);
    if (!started.ok)
        return Error(started.error);
    browser.page->set_size(width, height, mobile);
    return {};
}

void browser_shutdown(SessionBrowser& browser)
{
    if (browser.link)
        (void)browser.link->call("Browser.close", Json::object(), std::nullopt, 2s);
    if (auto pid = browser.take_child()) {
        int status = 0;
        pid_t done = ::waitpid(*pid, &status, WNOHANG);
        if (done != *pid) {
            std::this_thread::sleep_for(300ms);
            kill_and_reap(*pid);
        }
    }
    std::vector<fs::path> folders;
    for (auto const* folder : { &browser.profile, &browser.temp })
        if (!folder->empty())
            folders.push_back(*folder);
    if (folders.empty())
        return;
    auto remove = [folders] {
        for (auto const& folder : folders)
            profile_remove(folder);
        auto& live = live_temps();
        std::lock_guard lock(live.mutex);
        for (auto const& folder : folders)
            live.value.erase(folder);
    };
    auto removing = spawn_unnamed_thread(remove);
    if (removing.is_error())
        remove();
}

void browser_temps_remove_all()
{
    std::set<fs::path> folders;
    {
        auto& live = live_temps();
        std::lock_guard lock(live.mutex);
        std::swap(folders, live.value);
    }
    for (auto const& folder : folders) {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
}

size_t browser_temps_sweep()
{
    size_t removed = 0;
    auto parent = browser_temp_parent();
    auto entries = folder_entries(parent);
    if (!entries)
        return 0;
    for (auto const& e : *entries) {
        if (!e.name.starts_with("btb-") || e.name.size() != 10)
            continue;
        auto folder = parent / e.name;
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        auto owner = read_whole_file(folder / OWNER_FILE, ReadRules { 64 });
        if (owner.is_error())
            continue; // not one this program marked: never guessed at
        char* end = nullptr;
        long pid = std::strtol(owner.value().c_str(), &end, 10);
        if (pid <= 0 || end == owner.value().c_str())
            continue;
        if (pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            continue; // its program still runs
        std::error_code ec;
        fs::remove_all(folder, ec);
        removed += ec ? 0 : 1;
    }
    return removed;
}

fs::path browser_temp_parent()
{
    // The browser puts its socket at <parent>/btb-XXXXXX/org.chromium.Chromium.XXXXXX/
    // SingletonSocket; a socket's path has room for 107 bytes.
    constexpr size_t LONGEST = 107 - 11 - 45;
    char const* tmpdir = std::getenv("TMPDIR");
    if (tmpdir && tmpdir[0] == '/' && std::strlen(tmpdir) <= LONGEST) {
        std::error_code ec;
        if (fs::is_directory(tmpdir, ec))
            return tmpdir;
    }
    return "/tmp";
}

void profile_remove(fs::path const& folder)
{
    for (int tries = 1;; ++tries) {
        std::error_code ec;
        fs::remove_all(folder, ec);
        if (!ec)
            return;
        std::error_code gone;
        if (!fs::exists(folder, gone) || gone)
            return;
        if (tries >= 20)
            return;
        std::this_thread::sleep_for(500ms);
    }
}
