#pragma once

// The one ordered queue of every console's output, and the long poll that drains it.
// Positions count chunks, start at 0 with the application and never go back.
// Thread: any, internally locked. Waiters are called with no lock held.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

struct OutboxChunk {
    std::shared_ptr<std::string const> session_id;
    std::string output;
};

class Outbox {
public:
    static constexpr size_t MERGE_LIMIT = 65536;
    static constexpr uint64_t TOTAL_LIMIT = 33554432;
    // Each chunk costs a couple of hundred bytes beside its output, so many tiny writes of
    // interleaved consoles would hold far more memory than their bytes: the number of chunks
    // is capped too (32 MiB of output plus at most this many chunks' bookkeeping).
    static constexpr size_t CHUNK_LIMIT = 32768;
    static constexpr size_t FRAME_LIMIT = 4194304;
    static constexpr uint32_t LONGEST_WAIT_MS = 60000;

    // Appends a console's output and wakes every waiter; empty output does nothing.
    void push(std::string_view session_id, std::string_view output);

    // The end position: the position just after the last chunk held.
    uint64_t end() const;
    // The end position, and the last chunk closed: a page that starts from here must not
    // miss output appended to a chunk that lies before its position.
    uint64_t end_and_close();

    // The frame holding the chunks from `after` on, or nothing when `after` is at or past
    // the end. A frame that reaches the end closes the last chunk.
    std::optional<std::string> frame_from(uint64_t after);

    // A one-shot waiter, called (with no lock held) by the next push. Register before
    // looking at the queue so that no push between the look and the wait goes unnoticed.
    uint64_t add_waiter(std::function<void()> wake);
    void remove_waiter(uint64_t id);

    // For tests and diagnostics.
    uint64_t dropped() const;
    uint64_t total_bytes() const;
    bool tail_open() const;

private:
    void notify();

    mutable std::mutex m_mutex;
    std::deque<OutboxChunk> m_chunks;
    uint64_t m_dropped { 0 };
    uint64_t m_total_bytes { 0 };
    bool m_tail_open { false };

    std::mutex m_waiters_mutex;
    uint64_t m_next_waiter { 1 };
    std::map<uint64_t, std::function<void()>> m_waiters;
};

void outbox_push(Outbox& outbox, std::string_view session_id, std::string_view output);
uint64_t outbox_end(Outbox const& outbox);

// An 8-byte frame that carries no chunk: the position to continue from.
std::string outbox_empty_frame(uint64_t next);

// The long poll: answers (on a runtime worker thread) the frame of the chunks from `after`
// on, or an empty frame once `wait_ms` (at most a minute) has passed. No thread waits.
// Without `after` it answers the end position at once.
void console_next_poll(std::shared_ptr<Outbox> outbox, std::optional<uint64_t> after, uint32_t wait_ms,
    std::function<void(std::string frame)> answer);
