#pragma once

// The hook-event handler: every accepted hook event is logged, fanned out (phone asks, usage
// refresh on Stop, the session's edits thread) and shown to the pages as "hook-event", and
// only then answered, so that an edit tool's PreToolUse has reached the session's edits
// thread (or 400 ms have passed) before Claude Code goes on with the edit.
// Thread: each event on its own "hook" thread; HookContext is shared and locks inside itself.

#include "base/channel.h"
#include "base/events.h"
#include "base/json.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class HttpRequest;

inline constexpr size_t HOOK_BODY_LIMIT = 2 * 1024 * 1024;
inline constexpr size_t HOOK_PAGE_STRING_LIMIT = 400;

// The file an edit tool's event touches: absolute when the event's path or cwd is.
std::optional<std::string> hook_edit_path(Json const& event);

// The session key: bt_tab when a non-empty string, else session_id when a string, else "".
std::string hook_session_key(Json const& event);

// One Claude Code hook event: the fields the core reads, read once, beside the whole event as
// it came (a JSON object with "bt_tab" added, or any other JSON value the hook command
// forwarded), which the pages get. A field that is absent or of another type is empty.
struct HookEvent {
    explicit HookEvent(Json event);

    Json raw;
    std::string name;        // hook_event_name
    std::string key;         // hook_session_key
    std::string cwd;
    std::string tool_name;
    std::string tool_use_id;
    std::string prompt;
    std::string transcript_path;
    std::optional<std::string> edit_path;  // hook_edit_path
    std::optional<uint64_t> cut_off_before; // bt_cut_off_before: the program's own Stop of turns cut off
};

// The wake-up an edit tool's PreToolUse waits for: signalled when the edits thread is done
// with the message, or when the message is dropped unhandled. Move-only.
class ReplySender {
public:
    struct Slot {
        std::mutex mutex;
        std::condition_variable cv;
        bool done { false };
    };
    explicit ReplySender(std::shared_ptr<Slot> slot)
        : m_slot(std::move(slot))
    {
    }
    ReplySender(ReplySender&& other) noexcept
        : m_slot(std::move(other.m_slot))
    {
    }
    ReplySender& operator=(ReplySender&& other) noexcept
    {
        if (this != &other) {
            signal();
            m_slot = std::move(other.m_slot);
        }
        return *this;
    }
    ~ReplySender() { signal(); }
    void signal();

private:
    std::shared_ptr<Slot> m_slot;
};

struct EditsMessage {
    HookEvent event;
    std::optional<ReplySender> reply;
};

// One session's edits channel: many senders (the hook threads), one receiver (its edits
// thread). A send fails once the edits thread has ended; the message is then dropped.
using EditsSender = ChannelSender<EditsMessage>;
using EditsReceiver = ChannelReceiver<EditsMessage>;

std::pair<EditsSender, EditsReceiver> edits_channel();

// The phone gateway's side of an event: for every event but PreToolUse it ends the pending
// asks the event ends (and on Stop and SessionEnd forgets the tab's current tool), telling
// the phones when any ended; for a PreToolUse with a tool_use_id it sets the tab's current
// tool. The gateway takes its own locks (asks before current tools) and tells the phones
// after releasing them.
class HookAsks {
public:
    virtual ~HookAsks() = default;
    virtual void hook_event(std::string const& tab, std::string const& event_name, std::string const& tool_name,
        std::string const& tool_use_id)
        = 0;
};

// Shared by the serve loop and every "hook" thread. Setup builds it; the subsystems that
// follow sessions plug in there (the phone gateway's asks, the usage refresh, the turn
// records' edits thread). The fan-out targets are optional: an absent one is skipped.
struct HookContext {
    EventEmitter emitter;                                   // "hook-event" to all windows
    std::shared_ptr<HookAsks> asks;                         // the phone gateway's pending asks
    std::function<void(std::filesystem::path const&)> usage_scan_one; // runs on a thread of its own
    std::function<void()> usage_scan_all;                   // runs on a thread of its own
    std::function<void(EditsReceiver)> edits_thread;        // one session's edits record

    std::mutex edits_mutex;
    std::map<std::string, EditsSender> edits_senders;       // session key -> its edits channel
};

// Closes the open turns of a session whose console no longer runs (the program ended while
// it was in a turn), those begun before `before_ms`, through the session's edits thread, in
// order with its events.
void hook_close_cut_off_turns(HookContext& context, std::string const& key, uint64_t before_ms);

// Handles one accepted request (POST /hook with the right token) and answers it.
void hook_handle(std::unique_ptr<HttpRequest> request, std::shared_ptr<HookContext> context);

// The handler's work for one body; answers the status: 204, or 400 when it is not JSON.
int hook_process(std::string_view body, HookContext& context);

// Cuts every string inside `value` (not keys) to at most 400 bytes at a character boundary.
void json_clip_strings(Json& value);

// The INFO line written for an event.
std::string hook_log_line(Json const& event);

// The event as the pages get it: tool_response reduced to its backgroundTaskId, strings cut.
Json hook_page_event(Json const& event);
