#include "phone/gateway.h"

#include <algorithm>
#include <set>

namespace {

void send_json_text(GatewayState& gateway, std::string text)
{
    GatewayEvent event;
    event.kind = GatewayEvent::Kind::Json;
    event.data = std::make_shared<std::string const>(std::move(text));
    (void)gateway.events.send(event);
}

}

void phone_broadcast(GatewayState& gateway, Json const& value)
{
    if (gateway.events.receiver_count() == 0)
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
    (void)gateway.events.send(event);
}

void phone_session_put(GatewayState& gateway, std::string const& id, uint16_t cols, uint16_t rows, bool fresh_start)
{
    // The consoles that run now, asked before the map's lock is taken.
    std::optional<std::vector<std::string>> running;
    if (fresh_start && gateway.running_consoles)
        running = gateway.running_consoles();
    std::vector<PhoneLiveSession> dropped;
    {
        std::lock_guard lock(gateway.sessions_mutex);
        // A map whose consoles never reported their end must not grow without bound, but a
        // new console never pushes out the consoles that still run: only entries of consoles
        // that are gone are dropped (all of them when nobody can say which run).
        if (fresh_start && gateway.sessions.size() >= GatewayState::MAX_SESSIONS && !gateway.sessions.contains(id)) {
            for (auto it = gateway.sessions.begin(); it != gateway.sessions.end();) {
                bool runs = running && std::find(running->begin(), running->end(), it->first) != running->end();
                if (runs) {
                    ++it;
                } else {
                    dropped.push_back(std::move(it->second));
                    it = gateway.sessions.erase(it);
                }
            }
        }
        auto& session = gateway.sessions[id];
        session.cols = cols;
        session.rows = rows;
        if (fresh_start) {
            session.output.clear();
            session.output.shrink_to_fit();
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
        PhoneLiveSession dropped;
        std::lock_guard lock(gateway.sessions_mutex);
        auto it = gateway.sessions.find(id);
        if (it != gateway.sessions.end()) {
            dropped = std::move(it->second);
            gateway.sessions.erase(it);
        }
    }
    Json event = Json::object();
    event["ev"] = "exit";
    event["id"] = id;
    phone_broadcast(gateway, event);
}

void phone_session_output(GatewayState& gateway, std::string const& id, std::string_view bytes)
{
    std::lock_guard lock(gateway.sessions_mutex);
    if (gateway.sessions.empty())
        return;
    auto it = gateway.sessions.find(id);
    if (it == gateway.sessions.end())
        return;
    auto& held = it->second.output;
    if (bytes.size() >= GatewayState::HELD_KEEP && held.size() + bytes.size() > GatewayState::HELD_LIMIT) {
        held.assign(bytes.substr(bytes.size() - GatewayState::HELD_KEEP));
        it->second.cut = true;
    } else {
        held.append(bytes);
        if (held.size() > GatewayState::HELD_LIMIT) {
            held.erase(0, held.size() - GatewayState::HELD_KEEP);
            it->second.cut = true;
        }
    }
    ++gateway.output_seq;
    // Sent under the lock, so the order on the channel is the order of the buffers, and a
    // copy taken under this lock is followed by exactly the chunks that came after it.
    if (gateway.events.receiver_count() == 0)
        return;
    GatewayEvent event;
    event.kind = GatewayEvent::Kind::Output;
    event.subject = std::make_shared<std::string const>(id);
    event.data = std::make_shared<std::string const>(bytes);
    event.seq = gateway.output_seq;
    (void)gateway.events.send(event);
}

std::vector<std::string> phone_connected_ids(GatewayState& gateway)
{
    std::set<std::string> ids;
    {
        std::lock_guard lock(gateway.sockets_mutex);
        for (auto const& [socket, id] : gateway.sockets)
            ids.insert(id);
    }
    return { ids.begin(), ids.end() };
}

bool phone_listening(GatewayState& gateway)
{
    return gateway.events.receiver_count() > 0;
}

std::vector<std::string> phone_roots(GatewayState& gateway)
{
    std::lock_guard lock(gateway.roots_mutex);
    return gateway.roots;
}

void phone_sessions_set(GatewayState& gateway, Json const& list, std::vector<std::string> roots)
{
    {
        std::lock_guard lock(gateway.roots_mutex);
        gateway.roots = std::move(roots);
    }
    auto text = json_compact(list);
    {
        std::lock_guard lock(gateway.sessions_list_mutex);
        gateway.sessions_list = text;
    }
    if (gateway.events.receiver_count() > 0)
        send_json_text(gateway, "{\"ev\":\"sessions\",\"list\":" + text + "}");
}

void phone_past_set(GatewayState& gateway, Json const& list)
{
    auto text = json_compact(list);
    {
        std::lock_guard lock(gateway.past_list_mutex);
        gateway.past_list = text;
    }
    if (gateway.events.receiver_count() > 0)
        send_json_text(gateway, "{\"ev\":\"past\",\"list\":" + text + "}");
}

void phone_asks_changed(GatewayState& gateway)
{
    if (gateway.events.receiver_count() > 0) {
        Json event = Json::object();
        event["ev"] = "asks";
        event["list"] = asks_list_json(gateway.asks);
        phone_broadcast(gateway, event);
    }
    gateway.asks.call_watcher();
}
