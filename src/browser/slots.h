#pragma once

// A session's place in the table of browsers, and one site question waiting for the person.
// Thread: any.

#include "browser/fairlock.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

class SessionBrowser;

// Holding `lock` gives the right to look at, start, replace or take out the browser.
struct BrowserSlot {
    FairLock lock;
    std::shared_ptr<SessionBrowser> browser;
};

struct SiteQuestion {
    // False when nobody waits any more: the answer is not delivered.
    bool deliver(bool allow)
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_waiting || m_answer)
                return false;
            m_answer = allow;
        }
        m_cv.notify_all();
        return true;
    }
    // The answer, or none when the time ran out (the question then takes no answer).
    std::optional<bool> wait(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait_for(lock, limit, [&] { return m_answer.has_value(); });
        m_waiting = false;
        return m_answer;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_waiting { true };
    std::optional<bool> m_answer;
};
