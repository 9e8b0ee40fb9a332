#include "console/pty.h"
#include "base/runtime.h"
#include "test_env.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Collects what the callbacks of one or more consoles receive. The callbacks hold it by shared
// pointer: a console's reader and waiter threads may call them after the test has returned.
struct Recorder : std::enable_shared_from_this<Recorder> {
    std::mutex mutex;
    std::condition_variable cv;
    std::map<std::string, std::string> output;
    std::map<std::string, std::optional<uint32_t>> exits;
    std::map<std::string, std::string> output_at_exit;
    int exit_calls { 0 };
    // How long the first output of each console is held before the callback returns, as the
    // window holds back a console that writes faster than it takes.
    std::chrono::milliseconds hold_first { 0 };
    std::set<std::string> held;

    PtyOutputCallback on_output()
    {
        return std::make_shared<std::function<void(std::string const&, std::string_view)>>(
            [self = shared_from_this()](std::string const& id, std::string_view bytes) {
                bool hold = false;
                {
                    std::lock_guard lock(self->mutex);
                    self->output[id].append(bytes);
                    hold = self->hold_first.count() > 0 && self->held.insert(id).second;
                    self->cv.notify_all();
                }
                if (hold)
                    std::this_thread::sleep_for(self->hold_first);
            });
    }
    PtyExitCallback on_exit()
    {
        return std::make_shared<std::function<void(std::string const&, std::optional<uint32_t>)>>(
            [self = shared_from_this()](std::string const& id, std::optional<uint32_t> code) {
                std::lock_guard lock(self->mutex);
                self->exits[id] = code;
                self->output_at_exit[id] = self->output[id];
                ++self->exit_calls;
                self->cv.notify_all();
            });
    }
    bool wait_exit(std::string const& id, std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, limit, [&] { return exits.contains(id); });
    }
    bool wait_output(std::string const& id, std::string const& text, std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, limit, [&] { return output[id].find(text) != std::string::npos; });
    }
    std::string out(std::string const& id)
    {
        std::lock_guard lock(mutex);
        return output[id];
    }
};

// The consoles of one test. Every console it started has ended, and its end has been
// reported, before the test goes on to the next one.
struct Consoles {
    std::shared_ptr<PtySessions> sessions = std::make_shared<PtySessions>();
    std::shared_ptr<PtyGenerations> generations = std::make_shared<PtyGenerations>();
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    Recorder& rec = *recorder;
    TempDir dir;
    std::mutex started_mutex;
    std::set<std::string> started;

    Consoles() = default;
    Consoles(Consoles const&) = delete;
    Consoles& operator=(Consoles const&) = delete;
    ~Consoles()
    {
        sessions_kill_all(*sessions);
        for (auto const& id : started)
            EXPECT_TRUE(rec.wait_exit(id, 20s)) << "the console " << id << " did not end";
    }

    Result<void> start(std::string const& id, std::string const& script, uint16_t cols = 80, uint16_t rows = 24,
        std::vector<std::pair<std::string, std::string>> env = {})
    {
        PtySpawnRequest request { id, "/bin/sh", { "-c", script }, dir.path().string(), std::move(env), cols, rows };
        auto r = pty_spawn(sessions, generations, std::move(request), rec.on_output(), rec.on_exit());
        if (!r.is_error()) {
            std::lock_guard lock(started_mutex);
            started.insert(id);
        }
        return r;
    }
    bool wait_gone(std::string const& id, std::chrono::milliseconds limit = 10s)
    {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto ids = session_ids(*sessions);
            if (std::find(ids.begin(), ids.end(), id) == ids.end())
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

std::string error_of(Result<void> const& r)
{
    return r.is_error() ? r.error().sentence() : "";
}

}

TEST(Pty, OutputThenExitWithCodes)
{
    struct Case { char const* script; std::optional<uint32_t> code; };
    Case const cases[] = {
        { "printf 'hello from the child'; exit 3", 3 },
        { "printf 'hello from the child'; exit 0", 0 },
        { "printf 'hello from the child'; kill -TERM $$", 1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.script);
        Consoles consoles;
        ASSERT_EQ(error_of(consoles.start("one", c.script)), "");
        ASSERT_TRUE(consoles.rec.wait_exit("one"));
        std::lock_guard lock(consoles.rec.mutex);
        EXPECT_EQ(consoles.rec.exits["one"], c.code);
        // Everything the child printed had reached the output callback before its end.
        EXPECT_NE(consoles.rec.output_at_exit["one"].find("hello from the child"), std::string::npos);
        EXPECT_EQ(consoles.rec.exit_calls, 1);
    }
}

TEST(Pty, RefusalsLeaveNothingRegistered)
{
    Consoles consoles;
    write_text(consoles.dir / "a-file", "x");
    struct Case { char const* name; PtySpawnRequest request; std::string sentence; };
    std::string missing = (consoles.dir / "missing").string();
    std::string file = (consoles.dir / "a-file").string();
    Case const cases[] = {
        { "missing folder", { "s", "/bin/sh", {}, missing, {}, 80, 24 }, "folder does not exist: " + missing },
        { "folder is a file", { "s", "/bin/sh", {}, file, {}, 80, 24 }, "folder does not exist: " + file },
        { "no such program", { "s", "no-such-program-here", {}, consoles.dir.path().string(), {}, 80, 24 },
            "spawn no-such-program-here: No such file or directory" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = pty_spawn(consoles.sessions, consoles.generations, c.request, consoles.rec.on_output(), consoles.rec.on_exit());
        EXPECT_EQ(error_of(r), c.sentence);
        EXPECT_TRUE(session_ids(*consoles.sessions).empty());
        EXPECT_FALSE(session_taken(*consoles.sessions, "s"));
    }
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(consoles.rec.mutex);
    EXPECT_EQ(consoles.rec.exit_calls, 0);
}

TEST(Pty, SecondStartOfARunningIdIsRefused)
{
    Consoles consoles;
    ASSERT_EQ(error_of(consoles.start("dup", "printf first; sleep 30")), "");
    ASSERT_TRUE(consoles.rec.wait_output("dup", "first"));
    EXPECT_EQ(error_of(consoles.start("dup", "printf second")), "session dup is already running");
    // The running console is untouched: it still takes input and is listed.
    EXPECT_EQ(session_ids(*consoles.sessions), std::vector<std::string> { "dup" });
    EXPECT_EQ(error_of(session_input(*consoles.sessions, "dup", "x")), "");
    sessions_kill_all(*consoles.sessions);
    ASSERT_TRUE(consoles.rec.wait_exit("dup"));
    EXPECT_EQ(consoles.rec.exits["dup"], 1u); // the hang-up signal
}

TEST(Pty, TerminalSizeAndResize)
{
    Consoles consoles;
    // Prints its size now and again after every window change.
    ASSERT_EQ(error_of(consoles.start("size", "trap 'echo \"now $(stty size)\"' WINCH; echo \"at start $(stty size)\"; "
                                              "while :; do sleep 0.05; done",
                  0, 0)),
        "");
    EXPECT_TRUE(consoles.rec.wait_output("size", "at start 2 10"));
    struct Case { uint16_t cols, rows; char const* seen; };
    Case const cases[] = { { 100, 40, "now 40 100" }, { 5, 1, "now 2 10" }, { 80, 24, "now 24 80" } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.seen);
        EXPECT_EQ(error_of(session_resize_terminal(*consoles.sessions, "size", c.cols, c.rows)), "");
        EXPECT_TRUE(consoles.rec.wait_output("size", c.seen));
    }
    EXPECT_EQ(error_of(session_resize_terminal(*consoles.sessions, "nobody", 80, 24)), "no session nobody");
    EXPECT_EQ(error_of(session_input(*consoles.sessions, "nobody", "x")), "no session nobody");
    EXPECT_EQ(error_of(session_kill_console(*consoles.sessions, "nobody")), "");
    EXPECT_EQ(error_of(session_kill_console(*consoles.sessions, "size")), "");
    ASSERT_TRUE(consoles.rec.wait_exit("size"));
    EXPECT_TRUE(consoles.wait_gone("size"));
}

TEST(Pty, InputIsWrittenInOrderAndRefusedOnceTheConsoleEnded)
{
    Consoles consoles;
    ASSERT_EQ(error_of(consoles.start("in", "stty -echo; read a; read b; echo \"got $a then $b\"")), "");
    EXPECT_EQ(error_of(session_input(*consoles.sessions, "in", "")), "");
    EXPECT_EQ(error_of(session_input(*consoles.sessions, "in", "one\n")), "");
    EXPECT_EQ(error_of(session_input(*consoles.sessions, "in", "two\n")), "");
    EXPECT_TRUE(consoles.rec.wait_output("in", "got one then two"));
    ASSERT_TRUE(consoles.rec.wait_exit("in"));
    EXPECT_EQ(error_of(session_input(*consoles.sessions, "in", "late\n")), "no session in");
}

TEST(Pty, InputWaitingForAConsoleThatDoesNotReadIsBounded)
{
    Consoles consoles;
    ASSERT_EQ(error_of(consoles.start("deaf", "stty raw -echo; echo deaf-ready; while [ ! -e go ]; do sleep 0.05; done; echo deaf-done")), "");
    ASSERT_TRUE(consoles.rec.wait_output("deaf", "deaf-ready"));
    std::string const mib(1u << 20, 'x');
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(error_of(session_input(*consoles.sessions, "deaf", mib)), "");
    // Whatever the terminal took, well over three megabytes are still waiting.
    EXPECT_EQ(error_of(session_input(*consoles.sessions, "deaf", mib + mib)), INPUT_FULL_SENTENCE);
    EXPECT_EQ(error_of(session_input(*consoles.sessions, "deaf", std::string(INPUT_QUEUE_LIMIT + 1, 'y'))), INPUT_FULL_SENTENCE);
    EXPECT_EQ(error_of(session_input(*consoles.sessions, "deaf", "small\n")), "") << "a refusal leaves room for what fits";
    write_text(consoles.dir / "go", "");
    ASSERT_TRUE(consoles.rec.wait_output("deaf", "deaf-done"));
}

TEST(Pty, ChildEnvironment)
{
    // Our own environment carries Claude Code's variables; the child gets none of them back
    // unless the request sets one again, and the request's pairs win over the terminal names.
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (auto const* name : CLAUDE_CHILD_VARIABLES)
        set.push_back(std::make_unique<ScopedEnv>(name, "from-parent"));
    ScopedEnv keep("BT_TEST_KEEP", "kept");
    auto env = pty_child_environment({ { "BRAMBLETIDE_TAB", "t1" }, { "COLORTERM", "24bit" }, { "CLAUDE_PID", "again" } });
    auto value = [&](std::string const& name) -> std::optional<std::string> {
        for (auto const& e : env)
            if (e.starts_with(name + "="))
                return e.substr(name.size() + 1);
        return std::nullopt;
    };
    for (auto const* name : CLAUDE_CHILD_VARIABLES) {
        SCOPED_TRACE(name);
        if (std::string(name) == "CLAUDE_PID") {
            EXPECT_EQ(value(name), "again");
        } else {
            EXPECT_EQ(value(name), std::nullopt);
        }
    }
    EXPECT_EQ(value("TERM"), "xterm-256color");
    EXPECT_EQ(value("COLORTERM"), "24bit");
    EXPECT_EQ(value("BRAMBLETIDE_TAB"), "t1");
    EXPECT_EQ(value("BT_TEST_KEEP"), "kept");
    EXPECT_TRUE(value("SHELL").has_value());

    Consoles consoles;
    ASSERT_EQ(error_of(consoles.start("env", "echo \"[$BRAMBLETIDE_TAB|$TERM|${CLAUDECODE-unset}]\"", 80, 24,
                  { { "BRAMBLETIDE_TAB", "env" } })),
        "");
    EXPECT_TRUE(consoles.rec.wait_output("env", "[env|xterm-256color|unset]"));
}

TEST(Pty, WhatTheProgramLeftBehindEndsWithIt)
{
    // The program leaves a process behind that ignores the hang-up and would write later: it
    // ends with the program, so the end comes at once and nothing is written after it.
    Consoles consoles;
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(error_of(consoles.start("linger", "(trap '' HUP TERM; sleep 4; echo late-output) & sleep 0.3; exit 7")), "");
    ASSERT_TRUE(consoles.rec.wait_exit("linger"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2900ms);
    EXPECT_EQ(consoles.rec.exits["linger"], 7u);
    EXPECT_FALSE(consoles.rec.wait_output("linger", "late-output", 4500ms));
}

TEST(Pty, TheEndComesAfterOutputHeldBackPastTheGrace)
{
    // The reader is held back with the child's first output for longer than the grace; the
    // child meanwhile writes its last output and ends. Its end is reported after that output.
    Consoles consoles;
    consoles.rec.hold_first = READER_GRACE + 1500ms;
    ASSERT_EQ(error_of(consoles.start("held", "printf first; sleep 0.3; printf last-words; exit 4")), "");
    ASSERT_TRUE(consoles.rec.wait_exit("held", 20s));
    std::lock_guard lock(consoles.rec.mutex);
    EXPECT_EQ(consoles.rec.exits["held"], 4u);
    EXPECT_NE(consoles.rec.output_at_exit["held"].find("last-words"), std::string::npos);
}

TEST(Pty, RestartBeforeTheEndIsReportedHidesTheOldEnd)
{
    Consoles consoles;
    // The first run's reader is held with its first output while the run ends.
    consoles.rec.hold_first = 2500ms;
    ASSERT_EQ(error_of(consoles.start("again", "echo first; sleep 0.3; exit 5")), "");
    // The child has ended and left the registry, but its reader still runs.
    ASSERT_TRUE(consoles.wait_gone("again"));
    ASSERT_EQ(error_of(consoles.start("again", "echo second; exit 6")), "");
    ASSERT_TRUE(consoles.rec.wait_exit("again"));
    EXPECT_EQ(consoles.rec.exits["again"], 6u);
    std::this_thread::sleep_for(3500ms);
    std::lock_guard lock(consoles.rec.mutex);
    EXPECT_EQ(consoles.rec.exit_calls, 1);
}

TEST(Pty, TenConsolesAtOnceKeepTheirOwnOutputAndDescriptors)
{
    Consoles consoles;
    std::vector<std::thread> starters;
    std::vector<std::string> errors(10);
    for (int i = 0; i < 10; ++i) {
        starters.emplace_back([&, i] {
            // Each child counts to 200 in order, then waits.
            auto r = consoles.start("c" + std::to_string(i),
                "stty -echo; i=0; while [ $i -lt 200 ]; do i=$((i+1)); echo c" + std::to_string(i) + "-$i; done; read x");
            errors[static_cast<size_t>(i)] = error_of(r);
        });
    }
    for (auto& t : starters)
        t.join();
    for (int i = 0; i < 10; ++i) {
        auto id = "c" + std::to_string(i);
        SCOPED_TRACE(id);
        EXPECT_EQ(errors[static_cast<size_t>(i)], "");
        ASSERT_TRUE(consoles.rec.wait_output(id, id + "-200\r\n"));
        // The waiting child holds its terminal as 0, 1 and 2 and nothing of ours: no other
        // console's terminal, no pipe of another start.
        auto pid = session_pid(*consoles.sessions, id);
        ASSERT_TRUE(pid);
        std::vector<std::string> fds;
        for (auto const& e : std::filesystem::directory_iterator("/proc/" + std::to_string(*pid) + "/fd"))
            fds.push_back(e.path().filename().string());
        std::sort(fds.begin(), fds.end());
        EXPECT_EQ(fds, (std::vector<std::string> { "0", "1", "2" }));
        auto out = consoles.rec.out(id);
        size_t at = 0;
        for (int n = 1; n <= 200; ++n) {
            auto line = id + "-" + std::to_string(n) + "\r\n";
            auto found = out.find(line, at);
            ASSERT_NE(found, std::string::npos) << line;
            at = found + line.size();
        }
        EXPECT_EQ(out.find("c" + std::to_string((i + 1) % 10) + "-"), std::string::npos);
    }
    sessions_kill_all(*consoles.sessions);
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(consoles.rec.wait_exit("c" + std::to_string(i)));
}

TEST(Pty, OverlappingStartsOfOneIdRegisterOnce)
{
    // Two starts of one id at the same moment: exactly one runs, the other is refused, and
    // no child is left without a console.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        Consoles consoles;
        std::string errors[2];
        std::thread a([&] { errors[0] = error_of(consoles.start("same", "sleep 30")); });
        std::thread b([&] { errors[1] = error_of(consoles.start("same", "sleep 30")); });
        a.join();
        b.join();
        std::multiset<std::string> got { errors[0], errors[1] };
        EXPECT_EQ(got, (std::multiset<std::string> { "", "session same is already running" }));
        EXPECT_EQ(session_ids(*consoles.sessions), std::vector<std::string> { "same" });
        sessions_kill_all(*consoles.sessions);
        ASSERT_TRUE(consoles.rec.wait_exit("same"));
    }
}

namespace {

size_t count_entries(std::string const& folder)
{
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

size_t threads_named(std::string const& name)
{
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        auto comm = read_text(it->path() / "comm");
        if (comm == name + "\n")
            ++n;
    }
    return n;
}

// The processes of a session that have not ended (zombies waiting for a parent count as
// ended).
std::vector<int> live_session_members(int sid)
{
    std::vector<int> found;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        auto name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string stat;
        try {
            stat = read_text(it->path() / "stat");
        } catch (...) {
            continue;
        }
        auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        long ppid = 0, pgrp = 0, session = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) == 4 && session == sid && state != 'Z')
            found.push_back(std::stoi(name));
    }
    return found;
}

template<typename F>
bool eventually(F done, std::chrono::milliseconds limit = 15s)
{
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

}

TEST(Pty, TerminalTakesUtf8Input)
{
    Consoles consoles;
    ASSERT_EQ(error_of(consoles.start("modes", "stty -a; echo modes-end")), "");
    ASSERT_TRUE(consoles.rec.wait_output("modes", "modes-end"));
    auto out = consoles.rec.out("modes");
    EXPECT_NE(out.find(" iutf8"), std::string::npos) << out;
    EXPECT_EQ(out.find("-iutf8"), std::string::npos) << out;
}

TEST(Pty, UnreadInputOfEndedConsolesIsGivenUp)
{
    // Each child takes its terminal raw and never reads: a megabyte of input fills the
    // terminal and the writer waits. The children end only once all of it is queued; then
    // their threads and descriptors go.
    Runtime::instance();
    Consoles consoles;
    auto const idle_threads = count_entries("/proc/self/task");
    auto const idle_fds = count_entries("/proc/self/fd");
    std::string const piece(65536, 'x');
    for (int i = 0; i < 10; ++i) {
        auto id = "raw" + std::to_string(i);
        ASSERT_EQ(error_of(consoles.start(id, "stty raw -echo; echo raw-ready; while [ ! -e go ]; do sleep 0.05; done")), "");
        ASSERT_TRUE(consoles.rec.wait_output(id, "raw-ready"));
        for (int n = 0; n < 16; ++n)
            ASSERT_EQ(error_of(session_input(*consoles.sessions, id, piece)), "");
    }
    write_text(consoles.dir / "go", "");
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(consoles.rec.wait_exit("raw" + std::to_string(i)));
    EXPECT_TRUE(eventually([&] { return count_entries("/proc/self/task") <= idle_threads; }))
        << count_entries("/proc/self/task") << " threads against " << idle_threads;
    EXPECT_TRUE(eventually([&] { return count_entries("/proc/self/fd") <= idle_fds; }))
        << count_entries("/proc/self/fd") << " descriptors against " << idle_fds;
}

// A console's program that leaves three descendants ignoring the hang-up and SIGTERM: one in
// its group, one in a group of its own, one in a session of its own with an empty
// environment. None outlives a stop or a quit; the program itself keeps its own pid, leads
// its session and the terminal's foreground group (Ctrl+C reaches it), and its exit status
// is its own.
std::string const SCATTERING_CONSOLE
    = "trap 'echo got-interrupt' INT; "
      "(trap '' HUP TERM; while :; do sleep 0.1; done) & echo same-group=$!; "
      "(set -m; (trap '' HUP TERM; while :; do sleep 0.1; done) & echo own-group=$!); "
      "setsid env -i /bin/sh -c 'trap \"\" HUP TERM; while :; do sleep 0.1; done' & echo own-session=$!; "
      "echo self=$$ session=$(ps -o sid= -p $$ | tr -d ' ') foreground=$(ps -o tpgid= -p $$ | tr -d ' ') end-of-list; "
      "while :; do sleep 0.1; done";

bool is_zombie(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

std::vector<int> listed_pids(std::string const& out)
{
    std::vector<int> pids;
    for (auto key : { "same-group=", "own-group=", "own-session=" }) {
        auto at = out.find(key);
        if (at != std::string::npos)
            pids.push_back(std::atoi(out.c_str() + at + std::string(key).size()));
    }
    return pids;
}

bool all_gone(std::vector<int> const& pids)
{
    for (int pid : pids)
        if (::kill(pid, 0) == 0 && !is_zombie(pid))
            return false;
    return true;
}

TEST(Pty, NothingAConsoleStartedOutlivesItsStopOrQuit)
{
    Consoles consoles;
    for (auto how : { "stop", "quit" }) {
        SCOPED_TRACE(how);
        std::string id = std::string("scatter-") + how;
        ASSERT_EQ(error_of(consoles.start(id, SCATTERING_CONSOLE)), "");
        ASSERT_TRUE(consoles.rec.wait_output(id, "end-of-list"));
        auto out = consoles.rec.out(id);
        auto pids = listed_pids(out);
        ASSERT_EQ(pids.size(), 3u) << out;
        auto pid = session_pid(*consoles.sessions, id);
        ASSERT_TRUE(pid);
        auto self = fmt::format("self={} session={} foreground={} ", *pid, *pid, *pid);
        EXPECT_NE(out.find(self), std::string::npos) << out;
        ASSERT_EQ(error_of(session_input(*consoles.sessions, id, "\x03")), "");
        EXPECT_TRUE(consoles.rec.wait_output(id, "got-interrupt"));
        if (std::string(how) == "stop")
            ASSERT_EQ(error_of(session_kill_console(*consoles.sessions, id)), "");
        else
            sessions_kill_all(*consoles.sessions);
        ASSERT_TRUE(consoles.rec.wait_exit(id, 5s));
        EXPECT_EQ(consoles.rec.exits[id], 1u);
        EXPECT_TRUE(eventually([&] { return all_gone(pids); }, 5s)) << out;
    }
    // An exit status of the program's own comes through the keeper unchanged.
    ASSERT_EQ(error_of(consoles.start("status", "exit 42")), "");
    ASSERT_TRUE(consoles.rec.wait_exit("status"));
    EXPECT_EQ(consoles.rec.exits["status"], 42u);
}

TEST(Pty, ProgramsThatIgnoreTheHangUpAreEndedAfterAGrace)
{
    Consoles consoles;
    std::string const stubborn = "trap '' HUP; echo stubborn-ready; while :; do sleep 0.1; done";
    ASSERT_EQ(error_of(consoles.start("kill1", stubborn)), "");
    ASSERT_TRUE(consoles.rec.wait_output("kill1", "stubborn-ready"));
    auto pid = session_pid(*consoles.sessions, "kill1");
    ASSERT_TRUE(pid);
    ASSERT_EQ(error_of(session_kill_console(*consoles.sessions, "kill1")), "");
    ASSERT_TRUE(consoles.rec.wait_exit("kill1", HANGUP_GRACE + TERM_GRACE + 10s));
    EXPECT_EQ(consoles.rec.exits["kill1"], 1u);
    EXPECT_TRUE(eventually([&] { return live_session_members(static_cast<int>(*pid)).empty(); }));

    // Quit: one short grace for all, then whatever remains is killed before it returns.
    std::vector<int> pids;
    for (auto id : { "quit1", "quit2" }) {
        ASSERT_EQ(error_of(consoles.start(id, stubborn)), "");
        ASSERT_TRUE(consoles.rec.wait_output(id, "stubborn-ready"));
        pids.push_back(static_cast<int>(*session_pid(*consoles.sessions, id)));
    }
    auto start = std::chrono::steady_clock::now();
    sessions_kill_all(*consoles.sessions);
    EXPECT_LT(std::chrono::steady_clock::now() - start, QUIT_GRACE + 2s);
    for (int p : pids)
        EXPECT_TRUE(eventually([&] { return live_session_members(p).empty(); }, 5s)) << p;
    EXPECT_TRUE(consoles.rec.wait_exit("quit1"));
    EXPECT_TRUE(consoles.rec.wait_exit("quit2"));
}

TEST(Pty, OutputOfAnEarlierRunNeverReachesTheRestartedConsole)
{
    Consoles consoles;
    // The first run's reader is held with its first output; what the run wrote after it is
    // read only once the console has started again.
    consoles.rec.hold_first = 2000ms;
    ASSERT_EQ(error_of(consoles.start("gen", "echo first; sleep 0.3; echo old-run-output; exit 0")), "");
    ASSERT_TRUE(consoles.wait_gone("gen"));
    ASSERT_EQ(error_of(consoles.start("gen", "echo new-run-ready; sleep 30")), "");
    ASSERT_TRUE(consoles.rec.wait_output("gen", "new-run-ready"));
    // The old run's reader ends once it has read what was left.
    EXPECT_TRUE(eventually([] { return threads_named("pty-read-gen") == 1; }));
    EXPECT_EQ(consoles.rec.out("gen").find("old-run-output"), std::string::npos) << consoles.rec.out("gen");
    sessions_kill_all(*consoles.sessions);
    EXPECT_TRUE(consoles.rec.wait_exit("gen"));
}
