#pragma once

// A lock whose waiters get it in the order they came, with a try that never waits.
// Thread: any.

#include <condition_variable>
#include <cstdint>
#include <mutex>

class FairLock {
public:
    void lock()
    {
        std::unique_lock guard(m_mutex);
        uint64_t ticket = m_next++;
        m_cv.wait(guard, [&] { return m_serving == ticket; });
    }
    bool try_lock()
    {
        std::lock_guard guard(m_mutex);
        if (m_next != m_serving)
            return false;
        ++m_next;
        return true;
    }
    void unlock()
    {
        {
            std::lock_guard guard(m_mutex);
            ++m_serving;
        }
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    uint64_t m_next { 0 };
    uint64_t m_serving { 0 };
};
