#pragma once

// The session browsers' shared state: the bridge tokens that name a session to the tool
// bridge, each session's folder, the slots of the open browsers, the sessions the person
// stopped, the screencast frames, the site questions and the allowed sites.
// Thread: any. Each table has a lock of its own, held only to copy or change it; the token
// table's lock is taken before the folder table's when both are held.

#include "base/events.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class SessionBrowser;
class FrameSlot;
struct BrowserSlot;
struct SiteQuestion;

// The other-model tools' answer: a text for Claude Code, or the sentence of a failure.
struct WorkerToolReply {
    std::string text;
    bool error { false };
};
// Runs one other-model tool: session id, the session's folder (none when unknown), tool, args.
using WorkerToolEntry = std::function<WorkerToolReply(std::string const&, std::optional<std::filesystem::path> const&,
    std::string const&, Json const&)>;

class BrowserHub {
public:
    BrowserHub(std::filesystem::path data_dir, EventEmitter emitter);

    std::filesystem::path const& data_dir() const { return m_data_dir; }
    EventEmitter const& emitter() const { return m_emitter; }

    // Gives the session a new bridge token (its earlier one stops naming it) and records its
    // console's folder.
    void session_bind(std::string const& session_id, std::string const& token, std::string const& folder);
    // Forgets an ended console's bridge token and folder. False, and nothing forgotten, when
    // a newer start of the same session has replaced the token already.
    bool session_unbind(std::string const& session_id, std::string const& token);
    // The bridge tokens, token -> session id.
    std::map<std::string, std::string> tokens() const;
    // The session a token names (compared in constant time).
    std::optional<std::string> token_session(std::string_view token) const;
    std::optional<std::string> session_folder(std::string const& session_id) const;

    // The other-model tools are run by another subsystem, which sets its entry once it is up;
    // until then (or without it) the entry is empty.
    void set_worker_tools(WorkerToolEntry entry);
    WorkerToolEntry worker_tools() const;

    // Browser slots.
    std::shared_ptr<BrowserSlot> slot_for(std::string const& session_id);
    std::shared_ptr<BrowserSlot> slot_take(std::string const& session_id);
    std::shared_ptr<BrowserSlot> slot_find(std::string const& session_id) const;
    std::vector<std::string> slot_ids() const;

    // Stopped sessions: the person's Stop holds until the person lets the browser run again.
    void stop_mark(std::string const& session_id);
    bool stopped(std::string const& session_id) const;
    // True when the session was stopped.
    bool stop_lift(std::string const& session_id);
    std::vector<std::string> stopped_ids() const;

    std::shared_ptr<FrameSlot> frames_for(std::string const& session_id);
    std::shared_ptr<FrameSlot> frames_find(std::string const& session_id) const;

    // Site questions: a number and its slot; the answer; the withdrawal.
    std::pair<uint64_t, std::shared_ptr<SiteQuestion>> question_open();
    bool question_answer(uint64_t number, bool allow);
    void question_close(uint64_t number);
    bool site_allowed(std::string const& session_id, std::string const& site) const;
    void site_allow(std::string const& session_id, std::string const& site);
    void set_ask(bool on) { m_ask.store(on); }
    bool ask() const { return m_ask.load(); }

    // How long a question waits for the person, and the idle end's pace (tests shorten them).
    std::chrono::milliseconds question_wait { std::chrono::seconds(100) };
    std::chrono::milliseconds idle_check { std::chrono::seconds(60) };
    std::chrono::milliseconds idle_limit { std::chrono::seconds(900) };

private:
    mutable std::mutex m_tokens_mutex;
    std::map<std::string, std::string> m_tokens; // bridge token -> session id
    mutable std::mutex m_folders_mutex;
    std::map<std::string, std::string> m_folders; // session id -> the console's folder
    mutable std::mutex m_worker_tools_mutex;
    WorkerToolEntry m_worker_tools;
    mutable std::mutex m_slots_mutex;
    std::map<std::string, std::shared_ptr<BrowserSlot>> m_slots;
    mutable std::mutex m_stopped_mutex;
    std::set<std::string> m_stopped;
    mutable std::mutex m_frames_mutex;
    std::map<std::string, std::shared_ptr<FrameSlot>> m_frames;
    mutable std::mutex m_questions_mutex;
    std::map<uint64_t, std::shared_ptr<SiteQuestion>> m_questions;
    std::atomic<uint64_t> m_next_question { 1 };
    mutable std::mutex m_allowed_mutex;
    std::map<std::string, std::set<std::string>> m_allowed;
    std::atomic<bool> m_ask { true };

    std::filesystem::path m_data_dir;
    EventEmitter m_emitter;
};

// The id's ASCII letters, digits, "-" and "_", at most 64 characters; "session" when none.
std::string session_stem(std::string_view session_id);

// Ends the session's browser, if it has one, on the blocking pool; `done` runs when it is over.
void browser_end(std::shared_ptr<BrowserHub> hub, std::string session_id, std::string reason, std::function<void()> done);
// The same on the calling thread: true when a browser was open and has been closed.
bool browser_end_now(BrowserHub& hub, std::string const& session_id, std::string const& reason);
