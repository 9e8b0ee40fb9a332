#include "phone/gateway.h"

#include <set>

void phone_session_put(GatewayState& gateway, std::string const& id, uint16_t cols, uint16_t rows, bool fresh_start)
{
    std::lock_guard lock(gateway.sessions_mutex);
    if (fresh_start && gateway.sessions.size() >= GatewayState::MAX_SESSIONS && !gateway.sessions.contains(id))
        gateway.sessions.clear();
    auto& session = gateway.sessions[id];
    session.cols = cols;
    session.rows = rows;
    if (fresh_start) {
        session.output.clear();
        session.cut = false;
    }
}

void phone_session_gone(GatewayState& gateway, std::string const& id)
{
    std::lock_guard lock(gateway.sessions_mutex);
    gateway.sessions.erase(id);
}

void phone_session_output(GatewayState& gateway, std::string const& id, std::string_view bytes)
{
    std::lock_guard lock(gateway.sessions_mutex);
    auto it = gateway.sessions.find(id);
    if (it == gateway.sessions.end())
        return;
    auto& held = it->second.output;
    held.append(bytes);
    if (held.size() > GatewayState::HELD_LIMIT) {
        held.erase(0, held.size() - GatewayState::HELD_KEEP);
        it->second.cut = true;
    }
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
    std::lock_guard lock(gateway.sockets_mutex);
    return !gateway.sockets.empty();
}
