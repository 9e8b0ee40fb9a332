#pragma once

// A session browser's page state (address, title, view size, the console ring and the
// requests in flight) and a session's newest screencast frame, with the handling of the
// DevTools events that keep them current.
// Thread: any, each record locked inside itself.

#include "base/events.h"
#include "base/json.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

inline constexpr size_t CONSOLE_RING = 300;
inline constexpr size_t CONSOLE_ENTRY_CHARS = 600;
// A tool answer names at most this many of the dialogs the page opened, then counts the rest.
inline constexpr size_t DIALOGS_NAMED = 10;
// The characters of a dialog's text that are kept.
inline constexpr size_t DIALOG_TEXT_CHARS = 300;
// A page that opens this many dialogs in a row, each within DIALOG_RUN_GAP of the one before,
// has the script that opens them ended (and again after as many more). The page's own dialog
// functions refuse from the 21st of such a run; this catches what gets past them.
inline constexpr uint64_t DIALOG_RUN = 50;
inline constexpr std::chrono::milliseconds DIALOG_RUN_GAP { 1000 };

// A JavaScript dialog the page opened (and that was answered at once).
struct PageDialog {
    std::string type;    // alert, confirm, prompt, beforeunload
    std::string message; // cut to DIALOG_TEXT_CHARS
};
struct PageDialogs {
    std::vector<PageDialog> named; // the first DIALOGS_NAMED since the last take
    uint64_t count { 0 };          // all of them since the last take
};

struct PageSnapshot {
    std::string url;
    std::string title;
    uint32_t width { 1280 };
    uint32_t height { 800 };
    bool mobile { false };
};

class BrowserPage {
public:
    PageSnapshot snapshot() const;
    void set_location(std::optional<std::string> url, std::optional<std::string> title);
    void set_size(uint32_t width, uint32_t height, bool mobile);
    std::string url() const;

    void console_push(std::string_view text);
    // Console entries pushed so far (never lowered by the ring's cut): a running count lets a
    // caller see how many are new since an earlier look even once the ring is full.
    uint64_t console_pushed() const;
    // The entries pushed after the count `since` that are still in the ring.
    std::vector<std::string> console_since(uint64_t since) const;
    std::vector<std::string> console_all() const;
    size_t unread() const;
    // The entries not yet handed out (all kept ones with `all`); none are unread afterwards.
    std::vector<std::string> console_take(bool all);

    // Records a dialog the page opened; true when it is the DIALOG_RUN-th (2×, 3×, …) of a run
    // of dialogs opened one after another.
    bool dialog_opened(std::string_view type, std::string_view message, std::chrono::steady_clock::time_point now);
    // The dialogs opened since the last take; none are kept afterwards.
    PageDialogs dialogs_take();

    // A main-frame document was committed at `url`.
    void main_navigated(std::string url);
    // Main-frame documents committed so far: a navigation that adds none did not happen.
    uint64_t main_commits() const;
    // Waits until more than `seen` main-frame documents were committed, or the deadline.
    bool wait_main_commit(uint64_t seen, std::chrono::steady_clock::time_point deadline) const;

    // The sentence of the last navigation the site rules refused (taken once).
    void set_refusal(std::string sentence);
    std::optional<std::string> take_refusal();

    void request_started(std::string const& id, std::string_view url);
    std::string request_url(std::string const& id) const;

    // A request of a frame, a new target or a resource that the site or folder rules refused:
    // the console names it with the sentence, in place of the browser's own failure line for
    // the request `network_id` (empty when the browser gave none).
    void request_refused(std::string const& network_id, std::string_view sentence, std::string_view url);
    // True (once) when the failure of `network_id` was already named by request_refused.
    bool refusal_named(std::string const& network_id);

    // The id of the session page's own (top) frame.
    void set_main_frame(std::string frame);
    // Records the start of a document request; counted when it is for the top frame.
    void document_requested(std::string const& frame);
    // Document requests of the top frame started so far: a navigation the page holds up
    // before it leaves (in its beforeunload handler) starts none.
    uint64_t main_requests() const;

private:
    mutable std::mutex m_mutex;
    PageSnapshot m_page;
    std::deque<std::string> m_console;
    uint64_t m_pushed { 0 };
    size_t m_unread { 0 };
    std::map<std::string, std::string> m_requests;
    std::set<std::string> m_refused;
    std::string m_main_frame;
    uint64_t m_main_requests { 0 };
    std::optional<std::string> m_refusal;
    PageDialogs m_dialogs;
    uint64_t m_dialog_run { 0 };
    std::optional<std::chrono::steady_clock::time_point> m_last_dialog;
    uint64_t m_main_commits { 0 };
    mutable std::condition_variable m_committed;
};

// The open-browser state object: {id, open: true, url, title, width, height, mobile}.
Json browser_state_json(PageSnapshot const& page, std::string const& session_id);

struct Frame {
    std::shared_ptr<std::string const> jpeg;
    uint32_t seq { 0 };
    uint32_t width { 0 };
    uint32_t height { 0 };
};

class FrameSlot {
public:
    void store(std::string bytes, uint32_t width, uint32_t height);
    Frame current() const;
    // Waits until the slot holds a frame whose number differs from `have`, or the deadline.
    std::optional<Frame> wait_newer(uint32_t have, std::chrono::steady_clock::time_point deadline) const;
    // For tests: the number the next stored frame follows.
    void set_seq_for_tests(uint32_t seq);

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    Frame m_frame;
};

// The raw answer of browser_frame: seq, width, height, 0 (little-endian u32 each), then JPEG.
std::string frame_answer(Frame const& frame);

// Strict standard Base64 (canonical padding, zero trailing bits); none when malformed.
std::optional<std::string> base64_decode_strict(std::string_view text);

// What the event handling sends back to the browser (the screencast acknowledgement, the
// answer to a dialog).
struct PageEventOut {
    std::optional<Json> ack;      // a command without its id, to be sent 80 ms later
    std::vector<Json> now;        // commands without their ids, to be sent at once, in order
};

// Handles one DevTools event for a session: the console ring, requests, navigation (emits
// "browser-state"), screencast frames and JavaScript dialogs (each answered at once: leaving
// the page is accepted, every other dialog dismissed; a page that keeps opening them has its
// running script ended).
PageEventOut page_event(Json const& event, std::string const& session_id, BrowserPage& page, FrameSlot& frames,
    EventEmitter const& emit);
