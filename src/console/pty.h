#pragma once

// Consoles: each runs one child program in a pseudo-terminal of its own, with a reader, a
// writer and a waiter thread, and is listed in the registry while its child runs.
// Thread: any; the registry and the generations each have their own lock, taken in that
// order when both are needed.

#include "base/result.h"
#include "app/app_state.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// An unbounded first-in-first-out queue of input buffers with one receiver (the writer).
class InputChannel {
public:
    // False when the receiver is gone.
    bool send(std::string buffer);
    // The next buffer; nothing once every sender is gone and the queue is empty.
    std::optional<std::string> receive();
    void receiver_gone();
    void sender_added();
    void sender_dropped();

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::string> m_queue;
    size_t m_senders { 0 };
    bool m_receiver { true };
};

// A sending end: copies count as senders; the writer ends when the last one goes.
class InputSender {
public:
    explicit InputSender(std::shared_ptr<InputChannel> channel);
    InputSender(InputSender const& other);
    InputSender(InputSender&& other) noexcept;
    InputSender& operator=(InputSender const&) = delete;
    InputSender& operator=(InputSender&&) = delete;
    ~InputSender();
    bool send(std::string buffer) const;

private:
    std::shared_ptr<InputChannel> m_channel;
};

// Sends the hang-up signal to the child; it holds a process handle, so a signal never
// reaches another process that took the child's number after it was reaped.
class ChildKiller {
public:
    ChildKiller(std::optional<uint32_t> pid, int pidfd);
    ~ChildKiller();
    ChildKiller(ChildKiller const&) = delete;
    ChildKiller& operator=(ChildKiller const&) = delete;
    Result<void> kill() const;

private:
    std::optional<uint32_t> m_pid;
    int m_pidfd { -1 };
};

struct PtySession {
    InputSender input;
    std::optional<uint32_t> pid;
    std::shared_ptr<int const> master; // the terminal master, closed when the last holder goes
    std::shared_ptr<ChildKiller> killer;
};

class PtySessions {
public:
    std::mutex mutex;
    std::map<std::string, PtySession> map;
    // Ids whose start is under way: taken at the start's first step, so two overlapping
    // starts of one id cannot both register it.
    std::set<std::string> starting;
};

using PtyGenerations = Locked<std::map<std::string, uint64_t>>;

struct PtySpawnRequest {
    std::string session_id;
    std::string program;
    std::vector<std::string> args;
    std::string folder;
    std::vector<std::pair<std::string, std::string>> env;
    uint16_t cols { 0 };
    uint16_t rows { 0 };
};

using PtyOutputCallback = std::shared_ptr<std::function<void(std::string const& session_id, std::string_view bytes)>>;
using PtyExitCallback = std::shared_ptr<std::function<void(std::string const& session_id, std::optional<uint32_t> code)>>;

// Claude Code's own variables, never passed on to a child of ours.
extern char const* const CLAUDE_CHILD_VARIABLES[11];

// The environment a console's child gets: ours, without Claude Code's own variables, with
// the terminal's names and then the request's pairs.
std::vector<std::string> pty_child_environment(std::vector<std::pair<std::string, std::string>> const& pairs);

Result<void> pty_spawn(std::shared_ptr<PtySessions> sessions, std::shared_ptr<PtyGenerations> generations,
    PtySpawnRequest request, PtyOutputCallback on_output, PtyExitCallback on_exit);

// Input, size and end of running consoles.
Result<void> session_input(PtySessions& sessions, std::string const& id, std::string_view bytes);
Result<void> session_resize_terminal(PtySessions& sessions, std::string const& id, uint16_t cols, uint16_t rows);
Result<void> session_kill_console(PtySessions& sessions, std::string const& id);
std::vector<std::string> session_ids(PtySessions& sessions);
void sessions_kill_all(PtySessions& sessions);
// True when the id runs or is being started.
bool session_taken(PtySessions& sessions, std::string const& id);
std::optional<uint32_t> session_pid(PtySessions& sessions, std::string const& id);
