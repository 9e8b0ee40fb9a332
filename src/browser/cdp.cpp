/*
 * Carries commands to a browser and matches its replies to callers through a map from command id
 * to waiting slot. A call registers a slot, queues its text for the writer thread and sleeps on
 * the slot until the reader thread fills it or time runs out. The shared state belongs to the link
 * and the reader together, so dropping the link alone doesn't stop the reader, which runs until
 * its pipe ends or a message grows too large. When it stops, it fails every command still waiting.
 */
#include "browser/cdp.h"

#include "base/channel.h"
#include "base/files.h"
#include "base/runtime.h"
#include "base/threads.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <condition_variable>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <unistd.h>

// A message larger than this ends the connection: the screencast's frames are far smaller.
static constexpr size_t MESSAGE_LIMIT = 64 * 1024 * 1024;

// The limit in force: tests lower it with BRAMBLETIDE_BROWSER_MESSAGE_LIMIT (bytes) to see a
// page's oversized message end the link, since the browser takes minutes to send 64 MB of
// one message; it is never raised.
static size_t message_limit()
{
    // Read once, at the first call; later changes to the variable have no effect. Text that isn't
    // a number, 0, or a value of 67108864 or more leaves the built-in limit in force.
    static size_t const limit = [] {
        char const* text = std::getenv("BRAMBLETIDE_BROWSER_MESSAGE_LIMIT");
        unsigned long long value = 0;
        if (text && std::sscanf(text, "%llu", &value) == 1 && value > 0 && value < MESSAGE_LIMIT)
            return static_cast<size_t>(value);
        return MESSAGE_LIMIT;
    }();
    return limit;
}

// The meeting point of one caller and the reader. The first delivery wins and later ones are
// ignored, so a reply and a closing notice may both arrive without harm.
struct CdpLink::Pending::Slot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<CdpReply> reply;
    void deliver(CdpReply r)
    {
        {
            std::lock_guard lock(mutex);
            if (reply)
                return;
            reply = std::move(r);
        }
        cv.notify_all();
    }
};

struct CdpLink::Shared {
    ChannelSender<std::string> writer;
    // Ids are shared by calls, sends and delayed answers, so no two commands on one link carry the
    // same id.
    std::atomic<uint64_t> next_id { 1 };
    std::mutex pending_mutex;
    std::map<uint64_t, std::shared_ptr<Pending::Slot>> pending;
    // Read and set under the same lock as the map, so a command is either in the map when the
    // reader empties it or sees the link closed. The atomic below lets closed() answer without the
    // lock.
    bool closed_locked { false };   // under pending_mutex
    std::atomic<bool> closed { false };
    UniqueFd to_browser;            // owned by the writer thread once started
};

CdpReply cdp_reply_outcome(Json const& message)
{
    CdpReply out;
    // An error wins even if a result is also present. A reply with neither counts as success with
    // a null result.
    if (auto e = message.find("error"); e != message.end()) {
        auto m = e->is_object() ? e->find("message") : e->end();
        out.error = (e->is_object() && m != e->end() && m->is_string()) ? m->get<std::string>() : "the browser refused";
        return out;
    }
    out.ok = true;
    if (auto r = message.find("result"); r != message.end())
        out.result = *r;
    return out;
}

std::optional<uint64_t> cdp_reply_id(Json const& message)
{
    if (!message.is_object())
        return std::nullopt;
    auto it = message.find("id");
    // Negative numbers, fractions and strings don't count as ids, so a message with "id": -1 or
    // "id": "7" goes to the event handler.
    if (it == message.end() || !it->is_number_unsigned())
        return std::nullopt;
    return it->get<uint64_t>();
}

std::string cdp_command_text(uint64_t id, std::string const& method, Json const& params, std::optional<std::string> const& session)
{
    Json msg = Json::object();
    msg["id"] = id;
    msg["method"] = method;
    msg["params"] = params;
    if (session)
        msg["sessionId"] = *session;
    return json_compact(msg);
}

namespace {

void reader_main(std::shared_ptr<CdpLink::Shared> shared, UniqueFd from, CdpLink::EventHandler on_event)
{
    std::string buffer;
    size_t scanned = 0; // bytes of the buffer known to hold no message end
    char chunk[65536];
    bool done = false;
    while (!done) {
        ssize_t n = ::read(from.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        buffer.append(chunk, static_cast<size_t>(n));
        size_t start = 0;
        // One read may hold several messages, or only part of one. With 100000 bytes kept and no
        // NUL among them, the next search begins at 100000; once a message is cut off, start is
        // the larger and takes over.
        for (;;) {
            // A large message arrives in many reads: only the new bytes are looked through.
            auto nul = buffer.find('\0', std::max(start, scanned));
            if (nul == std::string::npos)
                break;
            auto message = json_parse(std::string_view(buffer).substr(start, nul - start));
            start = nul + 1;
            // Text that doesn't parse, or isn't an object, is skipped and the link carries on.
            if (!message || !message->is_object())
                continue;
            if (auto id = cdp_reply_id(*message)) {
                std::shared_ptr<CdpLink::Pending::Slot> slot;
                {
                    std::lock_guard lock(shared->pending_mutex);
                    if (auto it = shared->pending.find(*id); it != shared->pending.end()) {
                        slot = it->second;
                        // Taking the slot out under the lock and filling it after keeps the map
                        // lock short. An id not found belongs to a plain send, a delayed answer or
                        // an abandoned call, and its reply is dropped.
                        shared->pending.erase(it);
                    }
                }
                if (slot)
                    slot->deliver(cdp_reply_outcome(*message));
                continue;
            }
            // The handler must not wait on a call over this link: the reply could only be
            // delivered by this very thread, so the call would run to its time limit.
            if (auto ack = on_event(*message)) {
                auto text = cdp_command_text(shared->next_id.fetch_add(1), ack->value("method", ""),
                    ack->value("params", Json::object()),
                    ack->contains("sessionId") ? std::optional<std::string>((*ack)["sessionId"].get<std::string>()) : std::nullopt);
                // A weak pointer, so a waiting timer doesn't keep the shared state, and with it
                // the writer's queue, alive after the link and reader are gone.
                std::weak_ptr<CdpLink::Shared> weak = shared;
                Runtime::instance().after(std::chrono::milliseconds(80), [weak, text = std::move(text)] {
                    if (auto s = weak.lock())
                        (void)s->writer.send(text);
                });
            }
        }
        // Only the unfinished tail stays, and it is known to hold no NUL. The size check below
        // therefore measures one partial message, not the whole read.
        buffer.erase(0, start);
        scanned = buffer.size();
        // A message larger than the limit ends the link: every caller then hears that the
        // browser closed, and the tool call that saw it answers that the browser ended.
        if (buffer.size() > message_limit())
            done = true;
    }
    std::map<uint64_t, std::shared_ptr<CdpLink::Pending::Slot>> left;
    {
        std::lock_guard lock(shared->pending_mutex);
        shared->closed_locked = true;
        shared->closed.store(true);
        // Swapped out so that the slots are filled without holding the map lock.
        left.swap(shared->pending);
    }
    for (auto& [id, slot] : left)
        slot->deliver({ false, {}, BROWSER_CLOSED_SENTENCE });
}

void writer_main(ChannelReceiver<std::string> queue, UniqueFd to)
{
    while (auto text = queue.recv()) {
        // JSON escapes control characters inside strings, so this is the only NUL in the message
        // and marks its end.
        text->push_back('\0');
        if (!write_all(to.get(), *text))
            break;
    }
    // Closing the queue after a failed write lets later sends be refused, which begin turns into
    // the closed-browser reply.
    queue.close();
}

}

CdpLink::CdpLink(std::shared_ptr<Shared> shared)
    : m_shared(std::move(shared))
{
}

// The writer ends once the shared parts are gone (this link and the reader thread).
CdpLink::~CdpLink() = default;

Result<std::shared_ptr<CdpLink>> CdpLink::start(UniqueFd to_browser, UniqueFd from_browser, EventHandler on_event)
{
    auto shared = std::make_shared<Shared>();
    auto [sender, receiver] = make_channel<std::string>();
    shared->writer = sender;
    auto written = spawn_named_thread("cdp-writer", [receiver = std::move(receiver), to = std::move(to_browser)]() mutable {
        writer_main(std::move(receiver), std::move(to));
    });
    if (written.is_error())
        return Error(written.error().sentence());
    auto read = spawn_named_thread("cdp-reader", [shared, from = std::move(from_browser), on_event = std::move(on_event)]() mutable {
        reader_main(std::move(shared), std::move(from), std::move(on_event));
    });
    if (read.is_error())
        return Error(read.error().sentence());
    // The constructor is private, so std::make_shared can't reach it.
    return std::shared_ptr<CdpLink>(new CdpLink(std::move(shared)));
}

bool CdpLink::closed() const
{
    return m_shared->closed.load();
}

CdpLink::Pending CdpLink::begin(std::string const& method, Json params, std::optional<std::string> const& session)
{
    Pending p;
    p.slot = std::make_shared<Pending::Slot>();
    uint64_t id = m_shared->next_id.fetch_add(1);
    {
        std::lock_guard lock(m_shared->pending_mutex);
        if (m_shared->closed_locked) {
            // Here the slot's lock is taken inside the map's lock. Nothing may take them the other
            // way round, or two threads could block each other.
            p.slot->deliver({ false, {}, BROWSER_CLOSED_SENTENCE });
            return p;
        }
        // Registered before the text is queued: a quick reply could otherwise reach the reader
        // before its slot exists and be lost.
        m_shared->pending[id] = p.slot;
    }
    if (!m_shared->writer.send(cdp_command_text(id, method, params, session))) {
        {
            std::lock_guard lock(m_shared->pending_mutex);
            m_shared->pending.erase(id);
        }
        p.slot->deliver({ false, {}, BROWSER_CLOSED_SENTENCE });
    }
    return p;
}

void CdpLink::send(std::string const& method, Json const& params, std::optional<std::string> const& session)
{
    (void)m_shared->writer.send(cdp_command_text(m_shared->next_id.fetch_add(1), method, params, session));
}

std::optional<CdpReply> CdpLink::Pending::wait_for(std::chrono::milliseconds span)
{
    std::unique_lock lock(slot->mutex);
    // The condition is checked before sleeping, so a reply that came earlier is returned at once.
    // The reply is copied out, so waiting again gives it again; an empty result means only that
    // this span has passed.
    slot->cv.wait_for(lock, span, [&] { return slot->reply.has_value(); });
    return slot->reply;
}

void CdpLink::abandon(Pending const& p)
{
    std::lock_guard lock(m_shared->pending_mutex);
    // A Pending holds no id, so the entry is found by its slot. If the reply has already come,
    // there is nothing to remove.
    std::erase_if(m_shared->pending, [&](auto const& kv) { return kv.second == p.slot; });
}

std::string cdp_no_answer_text(std::string const& method, std::chrono::milliseconds limit)
{
    // Whole seconds, rounded down: 30000 ms reads as 30 and 1500 ms as 1.
    return fmt::format("The browser did not answer ({}) within {} s.", method, limit.count() / 1000);
}

CdpReply CdpLink::call(std::string const& method, Json params, std::optional<std::string> const& session, std::chrono::milliseconds limit)
{
    auto p = begin(method, std::move(params), session);
    if (auto reply = p.wait_for(limit))
        return *reply;
    // Without this the map would keep an entry for each unanswered command until the link closed.
    abandon(p);
    return { false, {}, cdp_no_answer_text(method, limit) };
}
