/*
 * Hands each event to all subscribed receivers through a bounded queue per receiver. `send` queues
 * and wakes, and the receiver then calls `take` until it gets `Empty`. A slow receiver loses its
 * oldest events and is told how many.
 */
#include "phone/broadcast.h"

#include <algorithm>

BroadcastReceiver::Taken BroadcastReceiver::take()
{
    std::lock_guard lock(m_mutex);
    // The loss is reported before the events that survived it, since the lost ones were older.
    if (m_lost) {
        auto lost = m_lost;
        m_lost = 0;
        return Lost { lost };
    }
    if (m_items.empty()) {
        // Just here is the wake armed again; a receiver that stops before `Empty` gets no further
        // wake.
        m_woken = false;
        return Empty {};
    }
    auto event = std::move(m_items.front());
    m_items.pop_front();
    m_bytes -= event.data ? event.data->size() : 0;
    return event;
}

std::shared_ptr<BroadcastReceiver> GatewayBroadcast::subscribe(std::function<void()> wake)
{
    auto receiver = std::make_shared<BroadcastReceiver>();
    receiver->m_window = m_window;
    receiver->m_byte_window = m_byte_window;
    receiver->m_wake = std::move(wake);
    std::lock_guard lock(m_mutex);
    m_receivers.push_back(receiver);
    return receiver;
}

void GatewayBroadcast::unsubscribe(std::shared_ptr<BroadcastReceiver> const& receiver)
{
    std::shared_ptr<BroadcastReceiver> held;
    {
        std::lock_guard lock(m_mutex);
        auto it = std::find(m_receivers.begin(), m_receivers.end(), receiver);
        if (it == m_receivers.end())
            return;
        held = *it;
        m_receivers.erase(it);
    }
    // What it still held is let go outside both locks.
    std::deque<GatewayEvent> dropped;
    {
        std::lock_guard lock(held->m_mutex);
        dropped.swap(held->m_items);
        held->m_bytes = 0;
        held->m_wake = nullptr;
    }
}

size_t GatewayBroadcast::receiver_count() const
{
    std::lock_guard lock(m_mutex);
    return m_receivers.size();
}

bool GatewayBroadcast::send(GatewayEvent const& event)
{
    std::vector<std::shared_ptr<BroadcastReceiver>> receivers;
    {
        std::lock_guard lock(m_mutex);
        // Waking from a copy lets a callback subscribe or unsubscribe; a wake already copied may
        // still run after `unsubscribe`.
        receivers = m_receivers;
    }
    if (receivers.empty())
        return false;
    for (auto const& r : receivers) {
        std::function<void()> wake;
        {
            std::lock_guard lock(r->m_mutex);
            r->m_items.push_back(event);
            r->m_bytes += event.data ? event.data->size() : 0;
            // The newest event always stays, even when it alone exceeds the byte window.
            while (r->m_items.size() > 1 && (r->m_items.size() > r->m_window || r->m_bytes > r->m_byte_window)) {
                r->m_bytes -= r->m_items.front().data ? r->m_items.front().data->size() : 0;
                r->m_items.pop_front();
                ++r->m_lost;
            }
            if (!r->m_woken && r->m_wake) {
                r->m_woken = true;
                wake = r->m_wake;
            }
        }
        if (wake)
            wake();
    }
    return true;
}
