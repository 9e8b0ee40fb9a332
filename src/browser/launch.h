#pragma once

// Starting a session's private headless browser: the candidates, the one long-lived launcher
// thread every browser process is started from (so each dies with the application, never
// with the short-lived thread of the tool call that needed it), the launch itself over the
// DevTools pipe, and the browser's end.
// Thread: any; each SessionBrowser locks its fields inside itself.

#include "base/events.h"
#include "base/process.h"
#include "base/result.h"
#include "browser/cdp.h"
#include "browser/fairlock.h"
#include "browser/page.h"

#include <chrono>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The browsers of `names` found on PATH, snap wrappers left out.
std::vector<std::filesystem::path> path_browsers(std::vector<std::string> const& names);
// BRAMBLETIDE_BROWSER when it names a file; else the downloaded one, then those on PATH.
std::vector<std::filesystem::path> browser_candidates(std::filesystem::path const& data_dir);

// The first eight characters of a session id.
std::string browser_short_id(std::string_view id);
// "exit status: 1", "signal: 9 (SIGKILL)".
std::string exit_status_text(int wait_status);
// Reads and removes the said file and the profile folder; the message with what it said.
std::string launch_failure(std::filesystem::path const& said, std::filesystem::path const& profile, std::string const& message);
// The browser's command line after the program.
std::vector<std::string> browser_arguments(std::filesystem::path const& executable, std::filesystem::path const& profile);

class SessionBrowser {
public:
    std::filesystem::path profile;
    // The browser's own temporary folder (its TMPDIR), removed with the profile.
    std::filesystem::path temp;
    std::string page_session;
    std::filesystem::path shots;
    std::shared_ptr<CdpLink> link;
    std::shared_ptr<BrowserPage> page;
    FairLock tool_lock;

    CdpReply page_call(std::string const& method, Json params = Json::object(), std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        return link->call(method, std::move(params), page_session, limit);
    }

    void touch();
    std::chrono::steady_clock::time_point last_use() const;
    // For tests of the idle end.
    void set_last_use(std::chrono::steady_clock::time_point when);

    std::optional<pid_t> take_child();
    void set_child(pid_t pid);
    // False once the connection has closed or the process has ended.
    bool alive();

private:
    mutable std::mutex m_use_mutex;
    std::chrono::steady_clock::time_point m_last_use { std::chrono::steady_clock::now() };
    std::mutex m_child_mutex;
    std::optional<pid_t> m_child;
};

// What a request the browser holds back is for: the session's page itself, the page of a
// new target (a popup, a link or form to another window), a frame's document, or anything
// else a page loads (a picture, a script, a fetch, a worker's request).
enum class RequestKind {
    Page,
    NewTarget,
    Frame,
    Resource,
};

// Judges a request before it leaves: none lets it go, a sentence refuses it. It may wait for
// the person for documents, so it runs off the reader thread for them; for a Resource it
// answers at once.
using NavigationJudge = std::function<std::optional<std::string>(std::string const& url, RequestKind kind)>;

// The parent of a launch's own temporary folder: TMPDIR when it is short enough for the
// browser's socket paths under it, else /tmp.
std::filesystem::path browser_temp_parent();

// Removes the temporary folders of the browsers still running, at the program's end.
void browser_temps_remove_all();

// Removes the browsers' temporary folders in the computer's temporary folder that a process
// of this program made and that is gone (a run that ended without closing its browsers);
// answers how many went.
size_t browser_temps_sweep();

Result<std::shared_ptr<SessionBrowser>> browser_launch(std::string const& session_id, std::filesystem::path const& executable,
    std::filesystem::path const& data_dir, EventEmitter emitter, std::shared_ptr<FrameSlot> frames, NavigationJudge judge = {});

// Sets the page size and restarts the screencast at it.
Result<void> browser_emulate(SessionBrowser& browser, uint32_t width, uint32_t height, bool mobile);

// Closes the browser (politely, then SIGKILL), reaps it and removes its profile folder and
// its temporary folder.
void browser_shutdown(SessionBrowser& browser);
void profile_remove(std::filesystem::path const& folder);
