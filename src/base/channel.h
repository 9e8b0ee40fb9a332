#pragma once

// An unbounded first-in-first-out channel: many senders, one receiver.
// Copies of a sender count as senders; the receiver sees the end once the queue is empty
// and every sender is gone. A send fails once the receiver is gone, and what was still
// queued then is dropped outside the lock (a message's destructor may wake someone).
// Thread: any, internally locked.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace channel_detail {

template<typename T>
struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<T> queue;
    size_t senders { 0 };
    bool receiver { true };
};

}

template<typename T>
class ChannelSender {
public:
    ChannelSender() = default;
    explicit ChannelSender(std::shared_ptr<channel_detail::State<T>> state)
        : m_state(std::move(state))
    {
        add();
    }
    ChannelSender(ChannelSender const& other)
        : m_state(other.m_state)
    {
        add();
    }
    ChannelSender(ChannelSender&& other) noexcept
        : m_state(std::move(other.m_state))
    {
    }
    ChannelSender& operator=(ChannelSender other) noexcept
    {
        drop();
        m_state = std::move(other.m_state);
        return *this;
    }
    ~ChannelSender() { drop(); }

    // False when the receiver is gone (or this sender is empty); the value is then dropped.
    bool send(T value) const
    {
        return try_send(value);
    }

    // Like send, but a value the receiver can no longer take stays with the caller, untouched.
    bool try_send(T& value) const
    {
        if (!m_state)
            return false;
        {
            std::lock_guard lock(m_state->mutex);
            if (!m_state->receiver)
                return false;
            m_state->queue.push_back(std::move(value));
        }
        m_state->cv.notify_all();
        return true;
    }

private:
    void add()
    {
        if (!m_state)
            return;
        std::lock_guard lock(m_state->mutex);
        ++m_state->senders;
    }
    void drop()
    {
        if (!m_state)
            return;
        {
            std::lock_guard lock(m_state->mutex);
            --m_state->senders;
        }
        m_state->cv.notify_all();
        m_state.reset();
    }

    std::shared_ptr<channel_detail::State<T>> m_state;
};

template<typename T>
class ChannelReceiver {
public:
    explicit ChannelReceiver(std::shared_ptr<channel_detail::State<T>> state)
        : m_state(std::move(state))
    {
    }
    ChannelReceiver(ChannelReceiver&&) noexcept = default;
    ChannelReceiver& operator=(ChannelReceiver&& other) noexcept
    {
        if (this != &other) {
            close();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~ChannelReceiver() { close(); }

    // Blocks for the next value; none once the queue is empty and no sender is left.
    std::optional<T> recv()
    {
        std::unique_lock lock(m_state->mutex);
        m_state->cv.wait(lock, [&] { return !m_state->queue.empty() || m_state->senders == 0; });
        return take(lock);
    }

    // Like recv, but once nothing has come for `idle` the receiver closes itself and answers
    // none: a later send fails, so its sender knows the receiver is gone. A value sent before
    // the close is always answered first.
    template<typename Rep, typename Period>
    std::optional<T> recv_unless_idle(std::chrono::duration<Rep, Period> idle)
    {
        std::unique_lock lock(m_state->mutex);
        bool woke = m_state->cv.wait_for(lock, idle, [&] { return !m_state->queue.empty() || m_state->senders == 0; });
        if (!woke)
            m_state->receiver = false;
        return take(lock);
    }

    // True when every sender is gone (values may still be queued).
    bool senders_gone() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->senders == 0;
    }

    // Refuses every later send and drops what is queued.
    void close()
    {
        if (!m_state)
            return;
        std::deque<T> left;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->receiver = false;
            left.swap(m_state->queue);
        }
        m_state.reset();
    }

private:
    std::optional<T> take(std::unique_lock<std::mutex>&)
    {
        if (m_state->queue.empty())
            return std::nullopt;
        std::optional<T> value(std::move(m_state->queue.front()));
        m_state->queue.pop_front();
        return value;
    }

    std::shared_ptr<channel_detail::State<T>> m_state;
};

template<typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel()
{
    auto state = std::make_shared<channel_detail::State<T>>();
    return { ChannelSender<T>(state), ChannelReceiver<T>(state) };
}
