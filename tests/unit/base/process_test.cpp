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
