#pragma once

// A log line that anyone who reaches a port can cause as often as they like (a refused
// request): written at most once a minute, the first at once, each later one with the number of
// times it happened since the line before it, so a flood cannot push the real history out of
// the log.
// Thread: any.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

class LimitedLogLine {
public:
    LimitedLogLine(std::string level, std::string message)
        : m_level(std::move(level))
        , m_message(std::move(message))
    {
    }
    void note();
    // The same with a given monotonic clock, in milliseconds (tests).
    void note_at(uint64_t now_ms);

private:
    std::string m_level;
    std::string m_message;
    std::mutex m_mutex;
    std::optional<uint64_t> m_last_ms;
    uint64_t m_held { 0 };
};

// A log line whose cause stays and is met again and again (the same transcript read at every
// turn and found without what was looked for): written the first time for each key (the
// session, the file), never again for it in the run. After KEYS_LIMIT keys the set starts over.
// Thread: any.
class OnceLogLines {
public:
    static constexpr size_t KEYS_LIMIT = 4096;
    // Writes the line unless this key's was already written; answers whether it wrote.
    bool note(std::string_view key, std::string_view level, std::string_view message);

private:
    std::mutex m_mutex;
    std::unordered_set<std::string> m_written;
};
