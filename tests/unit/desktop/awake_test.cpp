// Keeping the computer awake, with a stand-in systemd-inhibit on PATH that records its
// arguments and runs the command it was given.

#include "base/applog.h"
#include "shell/awake.h"
#include "test_env.h"

#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Members are destroyed in reverse order after the destructor's body. The inhibitor is therefore
// released and the log closed while the folder, PATH and INHIBIT_RECORD are still in place.
struct AwakeRig {
    TempDir dir;
    ScopedEnv path { "PATH", (test_source_dir().string() + "/tests/stubs:" + std::getenv("PATH")).c_str() };
    ScopedEnv record { "INHIBIT_RECORD", (dir / "inhibit").c_str() };

    AwakeRig() { (void)log_open(dir / "logs" / "brambletide.log"); }
    ~AwakeRig()
    {
        (void)awake_set(false);
        log_close_for_tests();
    }

    // Gives just the log lines that contain "phone: ", in the order written, so other logging does
    // not disturb the comparisons.
    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        std::istringstream in(read_text(dir / "logs" / "brambletide.log"));
        for (std::string line; std::getline(in, line);) {
            // The text is cut after the second space, which drops the two leading fields and
            // leaves the level, as in "INFO  phone: ...". The expected constants below start at
            // that same point.
            if (line.find("phone: ") != std::string::npos)
                out.push_back(line.substr(line.find(' ', line.find(' ') + 1) + 1));
        }
        return out;
    }

    // The stand-in writes its id as it starts, which on a busy machine may come a moment
    // after the inhibitor counts as held. `other_than`: a previous inhibitor's id to wait past.
    pid_t inhibitor_pid(pid_t other_than = 0) const
    {
        // At most 500 rounds of 10 ms, about five seconds, before the wait is reported as a
        // failure.
        for (int i = 0; i < 500; ++i) {
            auto text = read_text(dir / "inhibit.pid");
            // The final line feed shows that the id was written whole. Without this check a read
            // in mid-write could take "12" for "1234".
            if (!text.empty() && text.back() == '\n') {
                auto pid = static_cast<pid_t>(std::stol(text));
                if (pid != other_than)
                    return pid;
            }
            std::this_thread::sleep_for(10ms);
        }
        // A fatal ASSERT needs a function that returns void, so the failure is added by hand here.
        ADD_FAILURE() << "the stand-in wrote no process id";
        return -1;
    }

    std::vector<std::string> arguments() const
    {
        std::vector<std::string> out;
        std::istringstream in(read_text(dir / "inhibit"));
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
};

// Signal 0 delivers nothing and only asks whether the process exists. A zombie still exists, so
// ESRCH shows that the process has ended and has also been reaped.
bool process_gone(pid_t pid)
{
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

std::string const KEPT = "INFO  phone: this computer is kept awake while Phone access is on";
std::string const FREE = "INFO  phone: this computer is free to sleep again";
std::string const COULD_NOT = "WARN  phone: this computer could not be kept awake";

}

TEST(Awake, HeldWhileWantedAndReleasedWhenNot)
{
    AwakeRig rig;
    awake_sync(Gateway::Stopped, true); // no gateway, nothing held: nothing happens
    EXPECT_FALSE(awake_held());
    EXPECT_TRUE(rig.lines().empty());

    awake_sync(Gateway::Running, true);
    ASSERT_TRUE(awake_held());
    auto pid = rig.inhibitor_pid();
    // With --pid, tail ends by itself once the test process is gone, so the lock cannot outlive
    // the program that asked for it. Following /dev/null keeps tail running without output.
    EXPECT_EQ(rig.arguments(), (std::vector<std::string> { "--what=sleep:idle", "--who=Brambletide", "--why=Phone access is on",
                                   "--mode=block", "tail", "--pid=" + std::to_string(::getpid()), "-f", "/dev/null" }));
    // The inhibitor leads a process group of its own, so a signal to that group does not reach the
    // test process.
    EXPECT_EQ(::getpgid(pid), pid);

    awake_sync(Gateway::Running, true); // already held: no second inhibitor, no line
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rig.inhibitor_pid(), pid);

    awake_sync(Gateway::Running, false);
    EXPECT_FALSE(awake_held());
    // There is no waiting loop here: the process must already be reaped when awake_sync returns.
    EXPECT_TRUE(process_gone(pid)); // ended and reaped

    awake_sync(Gateway::Running, true);
    ASSERT_TRUE(awake_held());
    // The record may still hold the first inhibitor's id at this moment, so that id is passed as
    // the one to wait past.
    auto second = rig.inhibitor_pid(pid);
    awake_sync(Gateway::Stopped, true); // a stopped gateway frees it whatever `awake` says
    EXPECT_FALSE(awake_held());
    EXPECT_TRUE(process_gone(second));
    EXPECT_EQ(rig.lines(), (std::vector<std::string> { KEPT, FREE, KEPT, FREE }));
}

TEST(Awake, AnInhibitorThatDiesIsNoticedAndStartedAgain)
{
    AwakeRig rig;
    awake_sync(Gateway::Running, true);
    ASSERT_TRUE(awake_held());
    auto pid = rig.inhibitor_pid();
    ::kill(pid, SIGKILL);
    // Waits up to a second without calling awake_sync, so the death has to show through awake_held
    // alone.
    for (int i = 0; i < 100 && awake_held(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(awake_held());
    EXPECT_TRUE(process_gone(pid));
    awake_sync(Gateway::Running, true);
    ASSERT_TRUE(awake_held());
    EXPECT_NE(rig.inhibitor_pid(pid), pid);
    // Two KEPT lines with no FREE between them: the unexpected death writes no "phone: " line, and
    // the new start is logged like the first.
    EXPECT_EQ(rig.lines(), (std::vector<std::string> { KEPT, KEPT }));
}

TEST(Awake, RefusedOrMissingInhibitor)
{
    struct Case {
        char const* name;
        bool missing;
    };
    Case const cases[] = { { "lock refused", false }, { "program missing", true } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        AwakeRig rig;
        ScopedEnv refuse("INHIBIT_REFUSE", "1");
        // PATH is replaced in the missing case alone. Being declared after the rig, the
        // replacement is undone before the rig restores the PATH it found.
        std::optional<ScopedEnv> no_path;
        if (c.missing)
            no_path.emplace("PATH", rig.dir.path().c_str());
        awake_sync(Gateway::Running, true);
        // The second call shows that a failure is not remembered: each call tries again and logs
        // its own warning, hence two COULD_NOT lines.
        awake_sync(Gateway::Running, true);
        EXPECT_FALSE(awake_held());
        EXPECT_EQ(rig.lines(), (std::vector<std::string> { COULD_NOT, COULD_NOT }));
        // The refused inhibitor was reaped by the check: no zombie is left.
        if (!c.missing) {
            EXPECT_TRUE(process_gone(rig.inhibitor_pid()));
        }
    }
}
