/*
 * Both classes decide under their mutex whether a line is due, then call app_log after releasing
 * it, so writing doesn't block other callers' counting.
 */
#include "base/limited_log.h"

#include "base/applog.h"

#include <chrono>
#include <fmt/format.h>

void LimitedLogLine::note()
{
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
    note_at(static_cast<uint64_t>(now.count()));
}

void LimitedLogLine::note_at(uint64_t now_ms)
{
    static constexpr uint64_t EVERY_MS = 60000;
    std::string line;
    {
        std::lock_guard lock(m_mutex);
        ++m_held;
        // Calls at 0, 10 and 20 s write one line; the next at 60 s says 3 times, itself included.
        if (m_last_ms && now_ms - *m_last_ms < EVERY_MS)
            return;
        line = m_held == 1 ? m_message : fmt::format("{} ({} times since the last such line)", m_message, m_held);
        m_last_ms = now_ms;
        m_held = 0;
    }
    app_log(m_level, line);
}

bool OnceLogLines::note(std::string_view key, std::string_view level, std::string_view message)
{
    {
        std::lock_guard lock(m_mutex);
        // Only a new key empties a full set; earlier keys can then be written again.
        if (m_written.size() >= KEYS_LIMIT && !m_written.contains(std::string(key)))
            m_written.clear();
        if (!m_written.emplace(key).second)
            return false;
    }
    app_log(level, message);
    return true;
}
