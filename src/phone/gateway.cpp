/*
 * Keeps what a phone needs to catch up with the computer and tells listening sockets about each
 * change. Sizes and lists are stored under their own lock first and broadcast after it is
 * released, so a socket that connects later reads the stored copy while a connected one gets the
 * event. Output differs: it is stored, numbered and sent under the sessions lock, which lets a
 * replay be joined to the live stream. No function here holds two of the state's own mutexes at
 * once.
 */
#include "phone/gateway.h"

#include "phone/store.h"

#include <algorithm>
#include <set>

namespace {

// The text must already be valid JSON, since it goes out unchecked. Copies of the event share the
// one string.
void send_json_text(GatewayState& gateway, std::string text)
{
    GatewayEvent event;
    event.kind = GatewayEvent::Kind::Json;
    event.data = std::make_shared<std::string const>(std::move(text));
    (void)gateway.events().send(event);
}

}

GatewayState::GatewayState()
    : m_store(std::make_shared<PhoneStore>())
{
}

void GatewayState::running_consoles_set(std::function<std::vector<std::string>()> list)
{
    m_running_consoles = std::move(list);
}

void phone_broadcast(GatewayState& gateway, Json const& value)
{
    if (gateway.events().receiver_count() == 0)
        return;
    send_json_text(gateway, json_compact(value));
}

void phone_notice(GatewayState& gateway, std::optional<std::string> const& phone, std::string const& reason)
{
    GatewayEvent event;
    event.kind = GatewayEvent::Kind::Notice;
    if (phone)
        event.subject = std::make_shared<std::string const>(*phone);
    event.data = std::make_shared<std::string const>(reason);
    (void)gateway.events().send(event);
}

// Serves both a start and a resize: only a fresh start may drop other entries or empty the output,
// while a resize just changes the two numbers.
void phone_session_put(GatewayState& gateway, std::string const& id, uint16_t cols, uint16_t rows, bool fresh_start)
{
    // The consoles that run now, asked before the map's lock is taken.
    std::optional<std::vector<std::string>> running;
    // With no callback set the optional stays empty, which the loop below treats like an empty
    // list: every entry counts as gone.
    if (fresh_start && gateway.m_running_consoles)
        running = gateway.m_running_consoles();
    // Takes the removed entries out of the locked block, so their output buffers are freed without
    // holding up consoles that are writing.
    std::vector<PhoneLiveEntry> dropped;
    {
        std::lock_guard lock(gateway.m_sessions_mutex);
        // A map whose consoles never reported their end must not grow without bound, but a
        // new console never pushes out the consoles that still run: only entries of consoles
        // that are gone are dropped (all of them when nobody can say which run).
        if (fresh_start && gateway.m_sessions.size() >= GatewayState::MAX_SESSIONS && !gateway.m_sessions.contains(id)) {
            // MAX_SESSIONS starts a sweep and is no hard cap. With 64 entries of which 60 still
            // run, four go and the new console makes 61; if all 64 run, nothing goes and the map
            // grows to 65.
            for (auto it = gateway.m_sessions.begin(); it != gateway.m_sessions.end();) {
                bool runs = running && std::find(running->begin(), running->end(), it->first) != running->end();
                if (runs) {
                    ++it;
                } else {
                    dropped.push_back(std::move(it->second));
                    it = gateway.m_sessions.erase(it);
                }
            }
        }
        // Creates the entry when the id is new, also on a resize, which skips the sweep above.
        auto& session = gateway.m_sessions[id];
        session.cols = cols;
        session.rows = rows;
        // A console started again under a known id must not replay its earlier run. The output
        // counter is left alone, because it is shared by all consoles and sockets compare against
        // it.
        if (fresh_start) {
            session.output.clear();
            session.cut = false;
        }
    }
    dropped.clear();
    Json event = Json::object();
    event["ev"] = "size";
    event["id"] = id;
    event["cols"] = cols;
    event["rows"] = rows;
    phone_broadcast(gateway, event);
}

void phone_session_gone(GatewayState& gateway, std::string const& id)
{
    {
        // Declared before the lock guard, so it is destroyed after it: the held output is freed
        // once the mutex is open again.
        PhoneLiveEntry dropped;
        std::lock_guard lock(gateway.m_sessions_mutex);
        auto it = gateway.m_sessions.find(id);
        if (it != gateway.m_sessions.end()) {
            dropped = std::move(it->second);
            gateway.m_sessions.erase(it);
        }
    }
    // Sent even when the id was not in the map.
    Json event = Json::object();
    event["ev"] = "exit";
    event["id"] = id;
    phone_broadcast(gateway, event);
}

void phone_session_output(GatewayState& gateway, std::string const& id, std::string_view bytes)
{
    std::lock_guard lock(gateway.m_sessions_mutex);
    if (gateway.m_sessions.empty())
        return;
    auto it = gateway.m_sessions.find(id);
    if (it == gateway.m_sessions.end())
        return;
    auto& held = it->second.output;
    // A chunk that alone fills the kept part replaces everything, which spares packing bytes that
    // would be dropped at once. For example, 600000 bytes onto 50000 held exceed 640000, so the
    // chunk's last 512000 stay. The first condition also keeps the subtraction below from
    // wrapping.
    if (bytes.size() >= GatewayState::HELD_KEEP && held.size() + bytes.size() > GatewayState::HELD_LIMIT) {
        held.clear();
        held.append(bytes.substr(bytes.size() - GatewayState::HELD_KEEP));
        it->second.cut = true;
    } else {
        held.append(bytes);
        // Trimming goes well below the limit so that it stays rare: 639000 held plus 2000 is cut
        // to 512000, and over 128000 more bytes must arrive before the next cut.
        if (held.size() > GatewayState::HELD_LIMIT) {
            held.keep_last(GatewayState::HELD_KEEP);
            it->second.cut = true;
        }
    }
    // Counted even while nobody listens, so that a later copy carries the right place. Output of
    // an unknown console returned earlier and takes no number.
    ++gateway.m_output_seq;
    // Sent under the lock, so the order on the channel is the order of the buffers, and a
    // copy taken under this lock is followed by exactly the chunks that came after it.
    if (gateway.events().receiver_count() == 0)
        return;
    GatewayEvent event;
    event.kind = GatewayEvent::Kind::Output;
    event.subject = std::make_shared<std::string const>(id);
    // The event outlives this call, so it needs its own copy of the bytes. It carries the whole
    // chunk, even where the held output was trimmed.
    event.data = std::make_shared<std::string const>(bytes);
    event.seq = gateway.m_output_seq;
    (void)gateway.events().send(event);
}

std::vector<std::string> phone_connected_ids(GatewayState& gateway)
{
    std::set<std::string> ids;
    {
        std::lock_guard lock(gateway.m_sockets_mutex);
        for (auto const& [socket, id] : gateway.m_sockets)
            ids.insert(id);
    }
    return { ids.begin(), ids.end() };
}

std::vector<std::string> phone_roots(GatewayState& gateway)
{
    std::lock_guard lock(gateway.m_roots_mutex);
    return gateway.m_roots;
}

void phone_sessions_set(GatewayState& gateway, Json const& list, std::vector<std::string> roots)
{
    {
        std::lock_guard lock(gateway.m_roots_mutex);
        gateway.m_roots = std::move(roots);
    }
    // Serialised before the lock is taken, so readers of the list wait only for a string
    // assignment.
    auto text = json_compact(list);
    {
        std::lock_guard lock(gateway.m_sessions_list_mutex);
        gateway.m_sessions_list = text;
    }
    // The list is already JSON text, so it is placed into the event as it stands instead of being
    // serialised a second time.
    if (gateway.events().receiver_count() > 0)
        send_json_text(gateway, "{\"ev\":\"sessions\",\"list\":" + text + "}");
}

void phone_past_set(GatewayState& gateway, Json const& list)
{
    auto text = json_compact(list);
    {
        std::lock_guard lock(gateway.m_past_list_mutex);
        gateway.m_past_list = text;
    }
    if (gateway.events().receiver_count() > 0)
        send_json_text(gateway, "{\"ev\":\"past\",\"list\":" + text + "}");
}

void phone_asks_changed(GatewayState& gateway)
{
    if (gateway.events().receiver_count() > 0) {
        Json event = Json::object();
        event["ev"] = "asks";
        event["list"] = asks_list_json(gateway.asks());
        phone_broadcast(gateway, event);
    }
    // Called whether or not a phone listens, as the watcher does not depend on the channel.
    gateway.asks().call_watcher();
}

// If the copy's place is 41, chunk 41 is inside its text and 42 is the first one to add. An
// unknown id gives none.
std::optional<GatewayState::SessionCopy> GatewayState::session_copy(std::string const& id)
{
    PhoneLiveEntry entry;
    uint64_t seq = 0;
    {
        // Only the packed blocks are copied under the lock; they are unpacked after it.
        std::lock_guard lock(m_sessions_mutex);
        auto it = m_sessions.find(id);
        if (it == m_sessions.end())
            return std::nullopt;
        entry = it->second;
        seq = m_output_seq;
    }
    return SessionCopy { PhoneLiveSession { entry.cols, entry.rows, entry.output.text(), entry.cut }, seq };
}

bool GatewayState::session_known(std::string const& id)
{
    std::lock_guard lock(m_sessions_mutex);
    return m_sessions.contains(id);
}

size_t GatewayState::session_count()
{
    std::lock_guard lock(m_sessions_mutex);
    return m_sessions.size();
}

std::vector<std::function<void()>> GatewayState::socket_add(uint64_t socket, std::string const& phone_id,
    std::function<void()> ender, size_t per_phone)
{
    std::lock_guard lock(m_sockets_mutex);
    m_sockets[socket] = phone_id;
    m_socket_enders[socket] = std::move(ender);
    std::vector<uint64_t> mine; // oldest first: socket numbers only grow
    for (auto const& [number, phone] : m_sockets)
        if (phone == phone_id)
            mine.push_back(number);
    std::vector<std::function<void()>> oldest;
    // With five sockets and a limit of three, indexes 0 and 1 are chosen, the two oldest. Adding
    // on the left avoids an unsigned subtraction that would wrap when there are fewer sockets than
    // the limit. The chosen ones stay registered until socket_remove.
    for (size_t i = 0; i + per_phone < mine.size(); ++i)
        if (auto it = m_socket_enders.find(mine[i]); it != m_socket_enders.end() && it->second)
            oldest.push_back(it->second);
    return oldest;
}

void GatewayState::socket_remove(uint64_t socket)
{
    {
        std::lock_guard lock(m_sockets_mutex);
        m_sockets.erase(socket);
        m_socket_enders.erase(socket);
    }
    std::lock_guard lock(m_looking_mutex);
    m_looking.erase(socket);
}

bool GatewayState::no_sockets()
{
    std::lock_guard lock(m_sockets_mutex);
    return m_sockets.empty();
}

bool GatewayState::look_set(uint64_t socket, std::string const& session, std::string const& phone_name)
{
    std::lock_guard lock(m_looking_mutex);
    auto it = m_looking.find(socket);
    if (!session.empty()) {
        // Only the session id counts as a change; a new phone name for the same session is stored
        // but answers false.
        bool changed = it == m_looking.end() || it->second.first != session;
        m_looking[socket] = { session, phone_name };
        return changed;
    }
    if (it == m_looking.end())
        return false;
    m_looking.erase(it);
    return true;
}

std::vector<std::pair<std::string, std::string>> GatewayState::looking()
{
    std::vector<std::pair<std::string, std::string>> pairs;
    std::lock_guard lock(m_looking_mutex);
    // A phone showing one session on two sockets appears twice.
    for (auto const& [socket, pair] : m_looking)
        pairs.push_back(pair);
    return pairs;
}

std::string GatewayState::sessions_list()
{
    std::lock_guard lock(m_sessions_list_mutex);
    return m_sessions_list;
}

std::string GatewayState::past_list()
{
    std::lock_guard lock(m_past_list_mutex);
    return m_past_list;
}
