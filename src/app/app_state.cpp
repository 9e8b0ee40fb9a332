/*
 * Guards the few start-up values that change after setup, each behind its own lock and read as a
 * copy. A listener may mend its area before or after setup lists the problems, so the set and mend
 * calls share a list of mended areas, and either order leaves the same problems open.
 */
#include "app/app_state.h"

void AppState::hook_endpoint_set(HookEndpoint endpoint)
{
    std::lock_guard lock(m_hook_endpoint.mutex);
    m_hook_endpoint.value = std::move(endpoint);
}

std::optional<HookEndpoint> AppState::hook_endpoint_now()
{
    std::lock_guard lock(m_hook_endpoint.mutex);
    return m_hook_endpoint.value;
}

void AppState::startup_problems_set(std::vector<std::string> const& list)
{
    std::lock_guard lock(m_startup_problems.mutex);
    auto& p = m_startup_problems.value;
    p.open.clear();
    for (auto const& problem : list) {
        bool gone = false;
        for (auto const& area : p.mended)
            gone = gone || problem.starts_with(area + ": ");
        if (!gone)
            p.open.push_back(problem);
    }
}

std::vector<std::string> AppState::startup_problems_now()
{
    std::lock_guard lock(m_startup_problems.mutex);
    return m_startup_problems.value.open;
}

std::optional<std::string> AppState::startup_error_now()
{
    auto open = startup_problems_now();
    if (open.empty())
        return std::nullopt;
    std::string joined;
    for (auto const& e : open)
        joined += (joined.empty() ? "" : "; ") + e;
    return joined;
}

bool AppState::startup_mended(std::string const& area)
{
    std::lock_guard lock(m_startup_problems.mutex);
    auto& p = m_startup_problems.value;
    // Kept even when nothing is open yet: once "browser tools" is in this list, a later
    // startup_problems_set drops "browser tools: bind: ..." but keeps "browser tools 2: ...", as
    // the ": " must follow the area.
    p.mended.push_back(area);
    return std::erase_if(p.open, [&](std::string const& e) { return e.starts_with(area + ": "); }) > 0;
}

void AppState::bridge_port_set(uint16_t port)
{
    std::lock_guard lock(m_bridge_port.mutex);
    m_bridge_port.value = port;
}

std::optional<uint16_t> AppState::bridge_port_now()
{
    std::lock_guard lock(m_bridge_port.mutex);
    return m_bridge_port.value;
}
