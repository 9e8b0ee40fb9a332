#include "base/process.h"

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
