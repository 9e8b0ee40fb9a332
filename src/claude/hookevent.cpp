/*
 * Takes one hook event from request body to answer. hook_handle reads the body and hook_process
 * does the work in a fixed order: parse, log, tell the asks, start a usage scan on Stop, hand the
 * event to its session's edits thread, then emit it to the pages. Edits threads are started on
 * demand, one sender per session key, in a map shared by all callers and guarded by edits_mutex.
 * An edit tool's PreToolUse also carries a ReplySender, whose slot holds back the answer until the
 * edits thread is done with it or a time limit passes.
 */
#include "claude/hookevent.h"

#include "base/applog.h"
#include "base/text.h"
#include "base/threads.h"
#include "claude/paths.h"
#include "net/http_server.h"

#include <chrono>

namespace fs = std::filesystem;

// The first call releases the slot, so a later call, the destructor or a moved-from sender finds
// none and does nothing.
void ReplySender::signal()
{
    if (!m_slot)
        return;
    {
        // done is set under the waiter's mutex; otherwise the change could fall between its test
        // of done and its sleep, and the wake-up would be missed.
        std::lock_guard lock(m_slot->mutex);
        m_slot->done = true;
    }
    m_slot->cv.notify_all();
    m_slot.reset();
}

std::pair<EditsSender, EditsReceiver> edits_channel()
{
    return make_channel<EditsMessage>();
}

namespace {

// Compares whole components, so /a/bc is not inside /a/b, while a path equal to the folder does
// count as inside.
bool inside(fs::path const& path, fs::path const& folder)
{
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty() && std::next(f) == folder.end())
            break; // a trailing separator
        if (p == path.end() || *p != *f)
            return false;
    }
    return true;
}

// The transcript's real place, resolved (no "..", links followed) before it is compared with
// the projects folder, so an event cannot send the usage scan to a file outside it.
std::optional<fs::path> transcript_in_projects(std::string const& transcript)
{
    if (transcript.empty())
        return std::nullopt;
    // weakly_canonical accepts a path whose last parts do not exist, so a transcript that is not
    // on disk yet still resolves.
    std::error_code ec;
    auto real = fs::weakly_canonical(fs::path(transcript), ec);
    if (ec)
        return std::nullopt;
    // The projects folder is resolved as well: if it is reached through a link, an unresolved form
    // would never match the resolved transcript.
    auto projects = fs::weakly_canonical(claude_projects_dir(), ec);
    if (ec)
        return std::nullopt;
    if (real == projects || !inside(real, projects))
        return std::nullopt;
    return real;
}

// A failure to start is only logged; that piece of work is skipped and the event goes on.
void start_thread(ThreadBody body)
{
    auto started = spawn_unnamed_thread(std::move(body));
    if (started.is_error())
        app_log("WARN", "hook: no thread for a piece of an event: " + started.error().sentence());
}

constexpr auto EDIT_WAIT = std::chrono::milliseconds(400);

}

std::string hook_session_key(Json const& event)
{
    auto tab = json_text(event, "bt_tab");
    if (!tab.empty())
        return tab;
    return json_text(event, "session_id");
}

std::optional<std::string> hook_edit_path(Json const& event)
{
    auto tool = json_text(event, "tool_name");
    if (tool != "Edit" && tool != "Write" && tool != "MultiEdit" && tool != "NotebookEdit")
        return std::nullopt;
    auto input = event.find("tool_input");
    if (input == event.end() || !input->is_object())
        return std::nullopt;
    std::string path;
    // file_path wins when both are strings; one of another type falls through to notebook_path.
    if (auto file = input->find("file_path"); file != input->end() && file->is_string())
        path = file->get<std::string>();
    else if (auto nb = input->find("notebook_path"); nb != input->end() && nb->is_string())
        path = nb->get<std::string>();
    else
        return std::nullopt;
    if (!path.empty() && path.front() == '/')
        return path;
    // With cwd /w, src/a.c becomes /w/src/a.c; without a cwd the result stays relative.
    return (fs::path(json_text(event, "cwd")) / path).string();
}

// Members are initialised in the order they are declared, so raw must stay first in the struct:
// the others read from it after event has been moved away.
HookEvent::HookEvent(Json event)
    : raw(std::move(event))
    , name(json_text(raw, "hook_event_name"))
    , key(hook_session_key(raw))
    , cwd(json_text(raw, "cwd"))
    , tool_name(json_text(raw, "tool_name"))
    , tool_use_id(json_text(raw, "tool_use_id"))
    , prompt(json_text(raw, "prompt"))
    , transcript_path(json_text(raw, "transcript_path"))
    , edit_path(hook_edit_path(raw))
{
    // Only an unsigned integer is taken; a negative number, a fraction or a string leaves the
    // field empty.
    if (raw.is_object())
        if (auto cut = raw.find("bt_cut_off_before"); cut != raw.end() && cut->is_number_unsigned())
            cut_off_before = cut->get<uint64_t>();
}

// Works in place and recurses once per nesting level, so it relies on the depth limit applied when
// the event was parsed.
void json_clip_strings(Json& value)
{
    if (value.is_string()) {
        auto& s = value.get_ref<std::string&>();
        if (s.size() > HOOK_PAGE_STRING_LIMIT)
            s = cut_bytes(s, HOOK_PAGE_STRING_LIMIT);
    } else if (value.is_object() || value.is_array()) {
        for (auto& item : value)
            json_clip_strings(item);
    }
}

std::string hook_log_line(Json const& event)
{
    auto name = json_text(event, "hook_event_name");
    // Names are padded to 16 characters so the next column lines up: Stop gets 12 spaces. A longer
    // name is kept whole and shifts the rest.
    std::string line = "hook  " + name;
    if (name.size() < 16)
        line.append(16 - name.size(), ' ');
    bool ours = !json_text(event, "bt_tab").empty();
    line += " " + short_id(hook_session_key(event));
    if (!ours)
        line += " (external)";
    line += " cwd=" + json_text(event, "cwd");
    for (char const* key : { "tool_name", "notification_type", "message", "source", "reason" }) {
        auto value = json_text(event, key);
        if (!value.empty())
            line += std::string(" ") + key + "=" + cut_chars(value, 120);
    }
    return line;
}

Json hook_page_event(Json const& event)
{
    Json page = event;
    if (page.is_object()) {
        // The response is dropped before the strings are clipped, so a large tool result is not
        // walked. It is moved out first because the task id is still copied from it after the
        // erase.
        auto it = page.find("tool_response");
        if (it != page.end()) {
            Json response = std::move(*it);
            page.erase("tool_response");
            if (response.is_object()) {
                auto task = response.find("backgroundTaskId");
                if (task != response.end() && task->is_string())
                    page["tool_response"] = Json { { "backgroundTaskId", *task } };
            }
        }
    }
    json_clip_strings(page);
    return page;
}

// The lock covers lookup, thread start and send together, so two events of one new session cannot
// start two threads, and messages enter the channel in the order the lock was taken.
static void edits_send(HookContext& context, std::string const& key, EditsMessage& message, bool last)
{
    std::lock_guard lock(context.edits_mutex);
    // A thread that ended (idle for long, or by a fault) refuses the send; the event then
    // goes to a fresh thread, so none is lost.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto it = context.edits_senders.find(key);
        if (it == context.edits_senders.end()) {
            auto [sender, receiver] = edits_channel();
            // The thread gets its own copy of the body and sole ownership of the receiver, so it
            // needs nothing from the context's map.
            auto started = spawn_unnamed_thread([body = context.edits_thread, receiver = std::move(receiver)]() mutable {
                body(std::move(receiver));
            });
            if (started.is_error()) {
                app_log("WARN", "hook: no edits thread for a session: " + started.error().sentence());
                break;
            }
            it = context.edits_senders.emplace(key, std::move(sender)).first;
        }
        if (!it->second.try_send(message)) {
            context.edits_senders.erase(it);
            continue;
        }
        // With the sender out of the map, a later event under the same key starts a new channel
        // and thread.
        if (last)
            context.edits_senders.erase(it);
        break;
    }
}

void hook_close_cut_off_turns(HookContext& context, std::string const& key, uint64_t before_ms)
{
    if (!context.edits_thread)
        return;
    // bt_tab is what hook_session_key reads first, so the made-up Stop carries the same key as the
    // session's real events. It goes straight to the edits channel, past the log, the asks and the
    // pages, and has no reply because nobody waits for it.
    HookEvent event(Json { { "hook_event_name", "Stop" }, { "bt_tab", key }, { "bt_cut_off_before", before_ms } });
    EditsMessage message { std::move(event), std::nullopt };
    edits_send(context, key, message, false);
}

int hook_process(std::string_view body, HookContext& context)
{
    // Too deep counts as not JSON: handing such a value on would recurse once per level.
    auto parsed = json_parse_bounded(body);
    if (!parsed)
        return 400;
    HookEvent event(std::move(*parsed));

    app_log("INFO", hook_log_line(event.raw));

    auto const& name = event.name;
    auto const& key = event.key;
    if (context.asks)
        context.asks->hook_event(key, name, event.tool_name, event.tool_use_id);

    if (name == "Stop") {
        // The full scan is the fallback for a transcript that is missing or refused, not for an
        // absent usage_scan_one: with an accepted transcript and no such target, nothing is
        // scanned.
        if (auto transcript = transcript_in_projects(event.transcript_path)) {
            if (context.usage_scan_one)
                start_thread([scan = context.usage_scan_one, path = *transcript] { scan(path); });
        } else if (context.usage_scan_all) {
            start_thread(context.usage_scan_all);
        }
    }

    if (context.edits_thread) {
        bool edit_tool = name == "PreToolUse" && event.edit_path.has_value();
        // Ownership is shared because the edits thread may signal after the wait below has timed
        // out and this function has returned.
        auto slot = std::make_shared<ReplySender::Slot>();
        EditsMessage message { event, std::nullopt };
        if (edit_tool)
            message.reply.emplace(slot);
        else
            slot.reset();
        edits_send(context, key, message, name == "SessionEnd");
        message.reply.reset(); // not sent: nothing will answer it
        if (slot) {
            std::unique_lock lock(slot->mutex);
            // The test of done runs before the first sleep, so a signal that came earlier is not
            // lost. The result is ignored: after a timeout the event goes on just the same.
            slot->cv.wait_for(lock, EDIT_WAIT, [&] { return slot->done; });
        }
    }

    context.emitter.emit("hook-event", hook_page_event(event.raw));
    return 204;
}

void hook_handle(std::unique_ptr<HttpRequest> request, std::shared_ptr<HookContext> context)
{
    auto body = request->read_body(HOOK_BODY_LIMIT);
    int status = hook_process(body, *context);
    request->respond(status);
}
