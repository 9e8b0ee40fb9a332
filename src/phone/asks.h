#pragma once

// The permission requests of running sessions that wait for an answer from a phone or the
// vorn board: each pending ask with the means to wake its waiting request, the tool each
// session announced last, the sessions shown on a board and the window's watcher. Also the
// building of what phones are shown of an ask, and the answering of one.
// Thread: any, internally locked. The only nesting is the pending asks before the current
// tools; nothing is called back under a lock.

#include "base/json.h"
#include "base/result.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The sending end of an ask's one-shot reply: sending wakes the waiting request with the
// value; letting it go unsent wakes it with none.
class AskReply {
public:
    using Done = std::function<void(std::optional<Json>)>;
    AskReply() = default;
    explicit AskReply(Done done)
        : m_done(std::move(done))
    {
    }
    AskReply(AskReply&& other) noexcept
        : m_done(std::move(other.m_done))
    {
        other.m_done = nullptr;
    }
    AskReply& operator=(AskReply&& other) noexcept
    {
        if (this != &other) {
            fire(std::nullopt);
            m_done = std::move(other.m_done);
            other.m_done = nullptr;
        }
        return *this;
    }
    AskReply(AskReply const&) = delete;
    AskReply& operator=(AskReply const&) = delete;
    ~AskReply() { fire(std::nullopt); }

    void send(Json value) { fire(std::move(value)); }

private:
    void fire(std::optional<Json> value)
    {
        auto done = std::move(m_done);
        m_done = nullptr;
        if (done)
            done(std::move(value));
    }
    Done m_done;
};

struct PendingAsk {
    uint64_t id { 0 };
    std::string session;
    std::string tool_use_id;
    Json shown;
    Json input;
    AskReply reply;
};

struct CurrentTool {
    std::string tool_name;
    std::string tool_use_id;
};

class AskStore {
public:
    static constexpr size_t PENDING_LIMIT = 32;

    // Registers an ask for a hook input; none when 32 are pending (the reply is then let go
    // unsent, which answers the request at once).
    std::optional<uint64_t> build(std::string const& session, Json const& input, AskReply reply);
    // Removes an ask; false when it was not pending. Its reply, unsent, wakes its request.
    bool remove(uint64_t id);
    // The shown objects of all pending asks, by id.
    Json list_json();
    // Answers an ask: the answered ask's session, or the refusal sentence.
    Result<std::string> answer(uint64_t id, Json const& answer);
    // A hook event's part: sets the current tool, or ends the asks the event ends. True when
    // asks ended (the caller then tells the phones).
    bool hook_event(std::string const& session, std::string const& event, std::string const& tool_name,
        std::string const& tool_use_id);

    void watch_set(std::set<std::string> sessions);
    bool watched(std::string const& session);
    void watcher_set(std::function<void()> watcher);
    void call_watcher();

    // For tests: the current tool of a session.
    std::optional<CurrentTool> current_tool(std::string const& session);

private:
    std::mutex m_pending_mutex;
    std::map<uint64_t, PendingAsk> m_pending;
    std::mutex m_tools_mutex;
    std::map<std::string, CurrentTool> m_tools;
    std::atomic<uint64_t> m_next_id { 0 };
    std::mutex m_watched_mutex;
    std::set<std::string> m_watched;
    std::mutex m_watcher_mutex;
    std::shared_ptr<std::function<void()>> m_watcher;
};

inline Json asks_list_json(AskStore& store)
{
    return store.list_json();
}

// The text itself when it has at most n characters, else its first n and "…".
std::string cut_text(std::string_view text, size_t n);
// What phones and the board are shown of a permission request.
Json ask_shown(uint64_t id, std::string const& session, Json const& input);
// Whether a hook event ends an ask of `ask_session` with `ask_tool_use_id`.
bool hook_ends_asks(std::string const& ask_session, std::string const& ask_tool_use_id, std::string const& session,
    std::string const& event, std::string const& tool_use_id);
// {"hookSpecificOutput": {"hookEventName": "PermissionRequest", "decision": {"behavior": "allow", ...}}}
Json permission_reply(Json const& extra);
