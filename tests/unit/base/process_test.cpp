#include "base/process.h"

#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <chrono>
#include <set>
#include <thread>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::set<int> open_descriptors(pid_t pid)
{
    std::set<int> fds;
    auto path = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* dir = ::opendir(path.c_str())) {
        while (auto* entry = ::readdir(dir))
            if (entry->d_name[0] != '.')
                fds.insert(std::atoi(entry->d_name));
        ::closedir(dir);
    }
    return fds;
}

}

TEST(Spawn, ChildHoldsOnlyItsStandardDescriptors)
{
    // A descriptor of ours without close-on-exec must not reach the child either.
    UniqueFd leaky(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(leaky);
    struct Case { char const* name; SpawnOptions options; };
    SpawnOptions all_pipes;
    all_pipes.in = all_pipes.out = all_pipes.err = Stdio::Pipe;
    SpawnOptions joined;
    joined.err_to_out = true;
    SpawnOptions grouped;
    grouped.new_process_group = true;
    Case const cases[] = {
        { "defaults", {} },
        { "all piped", all_pipes },
        { "stderr joined", joined },
        { "own group", grouped },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = spawn_process({ "sleep", "30" }, c.options);
        ASSERT_FALSE(child.is_error()) << child.error().sentence();
        // spawn_process answers once the exec has happened; the new program may still open
        // a file of its own for a moment while it starts (its locale), so wait for the table
        // to settle. A descriptor of ours never goes.
        std::set<int> const wanted { 0, 1, 2 };
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto fds = open_descriptors(child.value().pid);
        while (fds != wanted && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            fds = open_descriptors(child.value().pid);
        }
        EXPECT_EQ(fds, wanted);
        ::kill(child.value().pid, SIGKILL);
        int status;
        ::waitpid(child.value().pid, &status, 0);
    }
}

TEST(Spawn, TerminalChildAndFailures)
{
    auto missing = spawn_process({ "/nonexistent/program" });
    ASSERT_TRUE(missing.is_error());
    EXPECT_EQ(missing.error().sentence(), "No such file or directory");
    EXPECT_TRUE(spawn_process({}).is_error());

    SpawnOptions on_null_terminal;
    on_null_terminal.terminal = "/nonexistent/tty";
    EXPECT_TRUE(spawn_process({ "true" }, on_null_terminal).is_error());
}

TEST(Spawn, ARunEndsOnceItsCallerHasEnoughOutput)
{
    // A child that would write for ever, alone and at the head of a group with children of
    // its own: the run ends once the caller has seen enough, with what was read so far.
    for (bool group : { false, true }) {
        SCOPED_TRACE(group ? "a group" : "a child alone");
        SpawnOptions options;
        options.new_process_group = group;
        size_t seen = 0;
        auto started = std::chrono::steady_clock::now();
        auto done = run_process({ "sh", "-c", group ? "yes | cat" : "exec yes" }, options, std::chrono::seconds(60), {},
            [&](std::string_view piece) {
                seen += piece.size();
                return seen >= 1u << 20;
            });
        ASSERT_FALSE(done.is_error());
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
        EXPECT_TRUE(done.value().stopped);
        EXPECT_FALSE(done.value().timed_out);
        EXPECT_EQ(done.value().out.size(), seen);
        EXPECT_EQ(done.value().out.substr(0, 4), "y\ny\n");
    }
    // Without enough output the run goes to the child's end as before.
    auto short_run = run_process({ "printf", "abc" }, {}, std::nullopt, {}, [](std::string_view) { return false; });
    ASSERT_FALSE(short_run.is_error());
    EXPECT_FALSE(short_run.value().stopped);
    EXPECT_EQ(short_run.value().status, 0);
    EXPECT_EQ(short_run.value().out, "abc");
}

TEST(Spawn, ChildrenGetTheDescriptorLimitTheProgramStartedWith)
{
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max != RLIM_INFINITY && before.rlim_max <= 512)
        GTEST_SKIP() << "the hard limit leaves no room to raise";
    struct rlimit low = before;
    low.rlim_cur = 512;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    raise_descriptor_limit();
    struct rlimit raised {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
    EXPECT_EQ(raised.rlim_cur, before.rlim_max);
    auto run = run_process({ "sh", "-c", "ulimit -Sn" });
    ASSERT_FALSE(run.is_error()) << run.error().sentence();
    EXPECT_EQ(run.value().out, "512\n");
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

TEST(Spawn, PassedDescriptorsAndAnErrorFile)
{
    int to[2], from[2];
    ASSERT_EQ(::pipe2(to, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from, O_CLOEXEC), 0);
    char err_path[] = "/tmp/bt-spawn-err-XXXXXX";
    int err_fd = ::mkstemp(err_path);
    ASSERT_GE(err_fd, 0);
    SpawnOptions options;
    options.out = Stdio::Null;
    options.err_to_fd = err_fd;
    // Handed over crosswise, so that a placement must not overwrite the other's source.
    options.pass_fds = { to[0], from[1] };
    options.kill_with_parent_thread = true;
    auto child = spawn_process({ "/bin/sh", "-c", "read x <&3; echo \"got $x\" >&4; echo said >&2; ls /proc/self/fd >&2" }, options);
    ASSERT_FALSE(child.is_error());
    ::close(to[0]);
    ::close(from[1]);
    ASSERT_EQ(::write(to[1], "ping\n", 5), 5);
    ::close(to[1]);
    char buf[64] = {};
    ssize_t n = ::read(from[0], buf, sizeof buf - 1);
    ::close(from[0]);
    int status = 0;
    ::waitpid(child.value().pid, &status, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "got ping\n");
    char said[256] = {};
    ::lseek(err_fd, 0, SEEK_SET);
    ssize_t m = ::read(err_fd, said, sizeof said - 1);
    ::close(err_fd);
    ::unlink(err_path);
    // The child held 0-4 and nothing else of ours (5 is the folder ls itself opened).
    std::string text(said, m > 0 ? static_cast<size_t>(m) : 0);
    EXPECT_EQ(text.substr(0, 5), "said\n");
    EXPECT_EQ(text.substr(5), "0\n1\n2\n3\n4\n5\n");
}

namespace {

bool process_gone(pid_t pid)
{
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Waits until every process of `pids` is gone, at most `limit`.
bool all_gone_within(std::vector<pid_t> const& pids, std::chrono::seconds limit)
{
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        bool gone = true;
        for (pid_t pid : pids)
            gone = gone && process_gone(pid);
        if (gone)
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Reads whole lines from the child's stdout until `count` of them have come, or it closes.
std::vector<pid_t> read_pids(int fd, size_t count)
{
    std::string text;
    std::vector<pid_t> pids;
    char buf[256];
    while (pids.size() < count) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = text.find('\n')) != std::string::npos) {
            pids.push_back(static_cast<pid_t>(std::atoi(text.substr(0, nl).c_str())));
            text.erase(0, nl + 1);
        }
    }
    return pids;
}

// A child that starts one grandchild in its own session with an empty environment, one in
// its own group, prints both process ids and its own, and waits.
std::string const SCATTERING =
    "setsid env -i /bin/sleep 300 & echo $!; "
    "(set -m; /bin/sleep 300 & echo $!); "
    "echo $$; /bin/sleep 300";

}

TEST(Kept, EndingTheKeeperEndsEverythingTheChildStarted)
{
    SpawnOptions options;
    options.keep = true;
    options.new_process_group = true;
    auto child = spawn_process({ "/bin/sh", "-c", SCATTERING }, options);
    ASSERT_FALSE(child.is_error()) << child.error().sentence();
    auto pids = read_pids(child.value().out_fd.get(), 3);
    ASSERT_EQ(pids.size(), 3u);
    end_kept(child.value().pid);
    int status = 0;
    ASSERT_EQ(::waitpid(child.value().pid, &status, 0), child.value().pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // The keeper reaps everything before it ends.
    for (pid_t pid : pids)
        EXPECT_TRUE(process_gone(pid)) << pid;
}

TEST(Kept, TheKeeperEndsAsTheChildDidAndLeavesNothingBehind)
{
    struct Case {
        char const* script;
        int code;   // -1: ended by `signal`
        int signal;
    };
    static Case const cases[] = {
        { "exit 0", 0, 0 },
        { "exit 3", 3, 0 },
        { "kill -TERM $$", -1, SIGTERM },
        // Leftovers holding the output pipe open do not hold the run up.
        { "/bin/sleep 300 & setsid /bin/sleep 300 & exit 5", 5, 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.script);
        SpawnOptions options;
        options.keep = true;
        auto start = std::chrono::steady_clock::now();
        auto run = run_process({ "/bin/sh", "-c", c.script }, options, std::chrono::seconds(60));
        ASSERT_FALSE(run.is_error()) << run.error().sentence();
        EXPECT_FALSE(run.value().timed_out);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        if (c.code >= 0) {
            EXPECT_EQ(run.value().status, c.code);
        } else {
            EXPECT_EQ(run.value().signal, c.signal);
        }
    }
    auto missing = spawn_process({ "/no/such/program" }, SpawnOptions { .keep = true });
    ASSERT_TRUE(missing.is_error());
    EXPECT_EQ(missing.error().sentence(), spawn_process({ "/no/such/program" }).error().sentence());
}

TEST(Kept, EverythingEndsWhenTheProgramDies)
{
    // A stand-in for the program: a shell that starts the keeper as the program would, then
    // becomes a sleep (the same process, so killing it leaves no sleep of its own behind), is
    // killed with SIGKILL, and must take the kept child's whole tree with it.
    std::string keeper = keeper_program().string();
    std::string script = "'" + keeper + "' --keep $$ - /bin/sh -c '" + SCATTERING + "' & exec /bin/sleep 300";
    auto owner = spawn_process({ "/bin/sh", "-c", script });
    ASSERT_FALSE(owner.is_error()) << owner.error().sentence();
    auto pids = read_pids(owner.value().out_fd.get(), 3);
    ASSERT_EQ(pids.size(), 3u);
    ::kill(owner.value().pid, SIGKILL);
    int status = 0;
    ::waitpid(owner.value().pid, &status, 0);
    EXPECT_TRUE(all_gone_within(pids, std::chrono::seconds(5)));
}

TEST(Kept, ChildrenOutliveTheThreadThatAskedForThem)
{
    // Children that die with the program are started by one long-lived thread, so the end of
    // the asking thread ends neither the keeper nor a plain child.
    for (bool keep : { true, false }) {
        SCOPED_TRACE(keep ? "kept" : "dies with the program");
        Result<Child> child = Error("not started");
        std::thread([&] {
            SpawnOptions options;
            options.in = Stdio::Pipe;
            options.keep = keep;
            options.kill_with_parent_thread = !keep;
            child = spawn_process({ "/bin/sh", "-c", "read x; echo alive" }, options);
        }).join();
        ASSERT_FALSE(child.is_error()) << child.error().sentence();
        ASSERT_EQ(::write(child.value().in_fd.get(), "go\n", 3), 3);
        char buf[16] = {};
        ssize_t n = ::read(child.value().out_fd.get(), buf, sizeof buf - 1);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "alive\n");
        int status = 0;
        ::waitpid(child.value().pid, &status, 0);
    }
    // Many threads asking at once are served in turn.
    std::vector<std::thread> threads;
    std::atomic<int> started { 0 };
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            SpawnOptions options;
            options.out = Stdio::Null;
            options.kill_with_parent_thread = true;
            auto child = spawn_process({ "/bin/true" }, options);
            if (!child.is_error()) {
                int status = 0;
                ::waitpid(child.value().pid, &status, 0);
                if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
                    ++started;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(started.load(), 4);
}
