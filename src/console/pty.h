#pragma once

// Consoles: each runs one child program in a pseudo-terminal of its own, with a reader, a
// writer and a waiter thread, and is listed in the registry while its child runs.
// Thread: any; the registry and the generations each have their own lock, taken in that
// order when both are needed.

#include "base/channel.h"
#include "base/fd.h"
#include "base/result.h"
#include "app/app_state.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <atomic>
#include <vector>

// A console's input: one buffer per send, written in order by the console's writer.
using InputSender = ChannelSender<std::string>;
using InputReceiver = ChannelReceiver<std::string>;

// Signals a console's child. It holds a process handle, so the hang-up never reaches another
// process that took the child's number after it was reaped. The child leads a session and a
// process group of its own: what it started there (unless it left them) is reached through
// them, for programs that ignore the hang-up.
// Thread: any.
class ChildKiller {
public:
    ChildKiller(std::optional<uint32_t> pid, UniqueFd pidfd);
    ChildKiller(ChildKiller const&) = delete;
    ChildKiller& operator=(ChildKiller const&) = delete;
    // The hang-up signal SIGHUP to the child.
    Result<void> kill() const;
    // True while the child or a process of its session or group is still there.
    bool lingering() const;
    // `sig` to the child's process group and every process of its session.
    void signal_all(int sig) const;

private:
    std::optional<uint32_t> m_pid;
    UniqueFd m_pidfd;
};

// How long a console may outlive its hang-up before SIGTERM, and SIGTERM before SIGKILL;
// quit waits at most QUIT_GRACE in total before it kills what remains.
inline constexpr std::chrono::milliseconds HANGUP_GRACE { 2000 };
inline constexpr std::chrono::milliseconds TERM_GRACE { 2000 };
inline constexpr std::chrono::milliseconds QUIT_GRACE { 1000 };
// How long the end of a console's child waits for its reader to stop before it is reported;
// at most how long, when the reader is still handing output on (held back by the window).
inline constexpr std::chrono::milliseconds READER_GRACE { 3000 };
inline constexpr std::chrono::milliseconds READER_HELD_LIMIT { 15000 };
// How long an ended console's writer goes on trying to deliver input nobody reads.
inline constexpr std::chrono::milliseconds WRITER_GRACE { 1000 };

// Input waiting for a console that does not read it is bounded per console: a write that
// would queue more than this is refused with INPUT_FULL_SENTENCE.
inline constexpr size_t INPUT_QUEUE_LIMIT = 4u << 20;
inline constexpr char const* INPUT_FULL_SENTENCE
    = "This console has not read the input already sent (4 MiB are waiting): wait until it reads, then send again.";

struct PtySession {
    InputSender input;
    // Bytes sent and not yet written to the terminal, counted down by the console's writer.
    std::shared_ptr<std::atomic<size_t>> queued;
    std::optional<uint32_t> pid;
    UniqueFd master; // the terminal master, kept to change the terminal size
    std::shared_ptr<ChildKiller> killer;
};

using PtyGenerations = Locked<std::map<std::string, uint64_t>>;

// The running consoles by session id, and the ids whose start is under way.
// Thread: any, internally locked. Only the system's own holdings happen under its lock: the
// console writer's start (in `add`) and the killer's hang-up.
class PtySessions {
public:
    // Takes the id for a start and gives it a fresh generation in `generations`; none when
    // the id runs or is being started already, so two overlapping starts cannot both
    // register it.
    std::optional<uint64_t> reserve(std::string const& id, PtyGenerations& generations);
    // Gives the id back after a start that failed, its console too if one was registered.
    void release(std::string const& id);
    // Runs `start_writer` and, when it starts, registers the console under the id.
    Result<void> add(std::string const& id, PtySession session, std::function<Result<void>()> const& start_writer);
    // Takes the console of the id out of the registry (its console ended).
    std::optional<PtySession> take(std::string const& id);

    // What a write to the console needs: its input and the count of what waits; none when
    // no console of the id runs.
    std::optional<std::pair<InputSender, std::shared_ptr<std::atomic<size_t>>>> input_of(std::string const& id);
    // Sets the terminal's size (at least 10 by 2): "no session {id}" when none of the id runs.
    Result<void> resize(std::string const& id, uint16_t cols, uint16_t rows);
    // Hangs up the console of the id: its killer, none when it does not run, or why the
    // hang-up failed.
    Result<std::shared_ptr<ChildKiller>> hang_up(std::string const& id);
    // Hangs up every console: their killers.
    std::vector<std::shared_ptr<ChildKiller>> hang_up_all();

    std::vector<std::string> ids();
    bool taken(std::string const& id);
    std::optional<uint32_t> pid(std::string const& id);

private:
    std::mutex m_mutex;
    std::map<std::string, PtySession> m_map;
    std::set<std::string> m_starting;
};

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
// The hang-up; a console still there HANGUP_GRACE later gets SIGTERM, and TERM_GRACE after
// that SIGKILL, to its process group and session.
Result<void> session_kill_console(PtySessions& sessions, std::string const& id);
std::vector<std::string> session_ids(PtySessions& sessions);
// Hangs up every console, waits at most QUIT_GRACE for them to end and kills what remains,
// so that quitting leaves no console's process behind.
void sessions_kill_all(PtySessions& sessions);
// True when the id runs or is being started.
bool session_taken(PtySessions& sessions, std::string const& id);
std::optional<uint32_t> session_pid(PtySessions& sessions, std::string const& id);
