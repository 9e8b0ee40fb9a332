#pragma once

// The one ordered queue of every console's output, and the long poll that drains it.
// Positions count chunks, start at 0 with the application and never go back.
//
// While a reader polls, a console whose output not yet taken passes its share waits in
// `push` (its reader thread stops reading its terminal, so the program slows to what the
// window takes), the way a terminal holds back a program that writes faster than it draws.
// A quiet console never waits, and its output never queues behind more than a share of
// another's. A console the reader holds (one the window does not draw) is never made to wait:
// its output reaches the queue no faster than HELD_RATE once it has written HELD_BURST, so a
// hidden flood costs the window little, and what it writes faster waits in a store of its own,
// of at most HELD_BACKLOG bytes, whose oldest part goes, with the notice in its place, when it
// overflows. A console let go of takes the last HELD_SHOWN bytes of its store along at once.
//
// When no reader has asked for READER_GONE (the page reloading, its process gone), nobody
// waits and the queue is bounded in bytes and in chunks instead, fairly: output a reader has
// taken goes first; past that, only the console holding the most output not yet taken loses
// its oldest, which one chunk of that console saying so replaces in place; its newest
// KEEP_NEWEST bytes always stay. Output already in a frame answered is never let go this
// way, so the notice always reaches the reader, where the output went. Positions of removed
// chunks are simply not held any more: a frame goes from one held chunk to the next.
//
// Thread: any, internally locked. Waiters are called with no lock held.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct OutboxChunk {
    std::shared_ptr<std::string const> session_id;
    std::string output;
    uint64_t position { 0 };
    // The chunk says that output of its console was let go here.
    bool skip_notice { false };
};

class Outbox {
public:
    static constexpr size_t MERGE_LIMIT = 65536;
    static constexpr uint64_t TOTAL_LIMIT = 33554432;
    // Each chunk costs a couple of hundred bytes beside its output, so many tiny writes of
    // interleaved consoles would hold far more memory than their bytes: the number of chunks
    // is capped too (32 MiB of output plus at most this many chunks' bookkeeping).
    static constexpr size_t CHUNK_LIMIT = 32768;
    // Output a reader has taken is kept only this far back, for a second reader that lags a
    // little: the page starts from the end when it loads, and a poll asked again after a lost
    // answer asks from what it had not taken, so nobody asks for it again. Kept longer, it
    // only filled the program's memory with a few megabytes of old output over its first
    // half hour.
    static constexpr uint64_t TAKEN_LIMIT = 1048576;
    // Once this much taken output has been let go, the freed memory goes back to the system;
    // once the reader has taken everything, already after this much.
    static constexpr uint64_t RELEASE_STEP = 4194304;
    static constexpr uint64_t RELEASE_IDLE = 262144;
    // What a console shows where its output was let go: it first cancels an escape sequence
    // the lost output may have left open.
    // Past the limits a console's oldest output goes, never the chunks that hold its newest
    // this many bytes (a few screens): the console ends on what its program wrote last.
    static constexpr size_t KEEP_NEWEST = 65536;
    // ... held in at most this many chunks: a console writing a byte at a time keeps fewer
    // bytes, or the chunk limit could not hold.
    static constexpr size_t KEEP_NEWEST_CHUNKS = 256;
    static constexpr std::string_view SKIP_NOTICE = "\x18\r\n\x1b[0;90m[\u2026 output skipped \u2026]\x1b[0m\r\n";
    static constexpr size_t FRAME_LIMIT = 4194304;
    static constexpr uint32_t LONGEST_WAIT_MS = 60000;
    // A console's share: output not yet taken past which its push waits for the reader.
    // Several of the page's frames of parsing, so that a program writing as fast as it can
    // finds room again before the page has run out of output to parse.
    static constexpr uint64_t SHARE_BYTES = 1048576;
    static constexpr uint64_t SHARE_CHUNKS = 1024;
    static constexpr std::chrono::milliseconds READER_GONE { 5000 };
    // A held console's pace: bytes a second, after a burst of this many.
    static constexpr uint64_t HELD_RATE = 262144;
    static constexpr uint64_t HELD_BURST = 1048576;
    // A held console's own store of what it wrote faster than its pace.
    static constexpr size_t HELD_BACKLOG = 1048576;
    // What of that store a console let go of takes along: about a few screens, so the window
    // shows the console as it is now soon after it is drawn again.
    static constexpr size_t HELD_SHOWN = 65536;

    // A long poll that finds only held consoles' output waits this long from its start to
    // gather more of it, so a hidden flood reaches the reader in a few frames a second.
    static constexpr std::chrono::milliseconds HELD_GATHER { 250 };

    struct Pace {
        uint64_t rate { HELD_RATE };
        uint64_t burst { HELD_BURST };
        size_t backlog { HELD_BACKLOG };
        size_t shown { HELD_SHOWN };
        std::chrono::milliseconds gather { HELD_GATHER };
    };

    explicit Outbox(std::chrono::milliseconds reader_gone = READER_GONE);
    Outbox(std::chrono::milliseconds reader_gone, Pace held);

    // Appends a console's output and wakes every waiter; empty output does nothing. Then, while
    // a reader polls and the console's output not yet taken is over its share, waits until the
    // reader has taken enough, or the reader has not asked for READER_GONE. A held console
    // never waits: what it may not append yet goes to its store.
    void push(std::string_view session_id, std::string_view output);
    // A reader's long poll asked: consoles over their share wait for it from now on, and the
    // consoles in `held` (only those, until the next ask) keep to the held pace. A console let
    // go of wakes every waiter: a poll that was gathering its output answers at once.
    void reader_asked(std::vector<std::string> held = {});

    // True when there is output from `after` on and all of it is of held consoles.
    bool held_only_from(uint64_t after) const;
    // How long a poll that finds only held consoles' output waits for more.
    std::chrono::milliseconds held_gather() const { return m_pace.gather; }

    // Moves what held consoles' stores may hand on by now into the queue, waking every waiter
    // when it did. Answers when more may go, if that is only a matter of time.
    std::optional<std::chrono::steady_clock::time_point> release_held();

    // The end position: the position just after the last chunk held.
    uint64_t end() const;
    // The end position once a console that ended has handed on all of its store: a reader
    // that has passed it has all of the console's output.
    uint64_t end_of(std::string_view session_id);
    // The end position, and the last chunk closed: a page that starts from here must not
    // miss output appended to a chunk that lies before its position.
    uint64_t end_and_close();

    // The frame holding the chunks from `after` on, up to `limit` bytes of output (always at
    // least one chunk), or nothing when `after` is at or past the end. A frame that reaches the
    // end closes the last chunk.
    std::optional<std::string> frame_from(uint64_t after, size_t limit = FRAME_LIMIT);

    // A one-shot waiter, called (with no lock held) by the next push. Register before
    // looking at the queue so that no push between the look and the wait goes unnoticed.
    uint64_t add_waiter(std::function<void()> wake);
    void remove_waiter(uint64_t id);

    // For tests and diagnostics.
    uint64_t first() const; // the position of the oldest chunk held (the end when none is)
    uint64_t total_bytes() const;
    size_t chunk_count() const;
    bool tail_open() const;
    uint64_t held_store_bytes() const; // output waiting in held consoles' stores

private:
    // Output not yet taken, per console.
    struct Load {
        uint64_t bytes { 0 };
        uint64_t chunks { 0 };
    };
    enum class Measure { Bytes, Chunks };
    // A held console's allowance: bytes it may still write at once, as of `at`; and its store.
    struct Allowance {
        double bytes { 0 };
        std::chrono::steady_clock::time_point at;
        std::string store;
        // Output the store let go lies before its first byte: the notice goes first.
        bool skipped { false };
    };

    void notify();
    void wait_for_room(std::string_view session_id);
    // With the lock held: the allowance grown back by now; when it is spent, the moment it
    // is not any more.
    std::optional<std::chrono::steady_clock::time_point> paced_until(Allowance& allowance,
        std::chrono::steady_clock::time_point now);
    // With the lock held: a chunk's worth of output at the back of the queue.
    void append_locked(std::string_view session_id, std::string_view output, bool skip_notice = false);
    // With the lock held: a store over `limit` bytes keeps its last `keep` (at most `limit`),
    // from a line's start when one is near; answers whether it let any go.
    static bool trim_store(Allowance& held, size_t limit, size_t keep);
    // With the lock held: moves what the store may hand on now into the queue (all of it when
    // `all`); answers whether it moved any, and sets `due` to when more may go by time alone.
    bool release_locked(std::string const& session_id, Allowance& held, std::chrono::steady_clock::time_point now,
        bool all, std::optional<std::chrono::steady_clock::time_point>& due);
    // Hands freed memory back to the system once at least `released` bytes of taken output
    // have been let go since it last did.
    void give_back(uint64_t released);
    std::optional<std::string> frame_locked(uint64_t after, size_t limit);
    // With the lock held.
    size_t index_of(uint64_t position) const;
    void take_until(uint64_t position);
    void enforce_limits();
    bool shed(Measure measure, uint64_t need);
    // With the lock held: one console's oldest chunks not yet in a frame go, the first becoming
    // the notice, until `need` is freed (the queue's newest chunk stays, and the chunks holding
    // the console's newest `keep` bytes); answers whether it freed any.
    bool shed_console(std::string const& id, Measure measure, uint64_t need, size_t keep);
    // With the lock held: all of a console's output not yet in a frame goes, with the notice;
    // answers whether that notice is the console's last chunk in the queue.
    bool drop_untaken_locked(std::string const& session_id);

    mutable std::mutex m_mutex;
    std::deque<OutboxChunk> m_chunks;
    uint64_t m_end { 0 };
    uint64_t m_taken { 0 }; // every chunk before this position has been taken by a reader
    uint64_t m_sent { 0 };  // every chunk before this position has been in a frame answered
    uint64_t m_total_bytes { 0 };
    uint64_t m_untaken_bytes { 0 };
    std::map<std::string, Load, std::less<>> m_untaken;
    bool m_tail_open { false };
    std::chrono::milliseconds m_reader_gone;
    std::optional<std::chrono::steady_clock::time_point> m_last_ask;
    std::condition_variable m_room;
    Pace m_pace;
    std::map<std::string, Allowance, std::less<>> m_held;
    uint64_t m_released { 0 }; // bytes of taken output let go since memory was last handed back

    std::mutex m_waiters_mutex;
    uint64_t m_next_waiter { 1 };
    std::map<uint64_t, std::function<void()>> m_waiters;
};

void outbox_push(Outbox& outbox, std::string_view session_id, std::string_view output);
uint64_t outbox_end(Outbox const& outbox);
uint64_t outbox_end_of(Outbox& outbox, std::string_view session_id);

// An 8-byte frame that carries no chunk: the position to continue from.
std::string outbox_empty_frame(uint64_t next);

// The long poll: answers (on a runtime worker thread) the frame of the chunks from `after`
// on, or an empty frame once `wait_ms` (at most a minute) has passed. No thread waits.
// Without `after` it answers the end position at once. A frame holds at most `limit` bytes of
// output (at most FRAME_LIMIT), or its first chunk when that alone is larger: a reader that
// forwards frames piecewise keeps what stands in line behind them short.
// `held`: the consoles the reader does not draw now, kept to the held pace until its next call;
// output of those alone answers no sooner than HELD_GATHER after the call (or its deadline).
void console_next_poll(std::shared_ptr<Outbox> outbox, std::optional<uint64_t> after, uint32_t wait_ms,
    std::function<void(std::string frame)> answer, size_t limit = Outbox::FRAME_LIMIT,
    std::vector<std::string> held = {});
