/*
 * Checks how the PATH of the user's login shell is fetched and merged into the one the app was
 * started with. The tests go from the pure merge, through running a shell and cutting out its
 * answer, to the full import that changes the process environment and returns a note. Small
 * scripts play the shell, so each odd output, delay or failure can be produced at will.
 */
#include "shell/shellenv.h"
#include "test_env.h"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// A stand-in login shell: a script that ignores "-ilc <command>" and runs `body`.
fs::path fake_shell(TempDir const& dir, std::string const& name, std::string const& body)
{
    // The name ends up in the script's path, which the error sentences begin with. Without the
    // execute permission set below, the script could not be started by that path.
    auto path = dir / name;
    write_text(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

}

TEST(MergePath, Cases)
{
    struct Case {
        char const* imported;
        char const* inherited;
        char const* merged;
        size_t added;
    };
    // Imported entries come first in their own order, then the inherited ones not seen yet;
    // repeats and empty entries are dropped. The count covers merged entries that the inherited
    // path lacks: in the first row only /home/p/.local/bin is new, which gives 1, and in the
    // fourth /a counts once although it is imported twice.
    static Case const cases[] = {
        { "/home/p/.local/bin:/usr/bin", "/usr/bin:/bin", "/home/p/.local/bin:/usr/bin:/bin", 1 },
        { "/usr/bin:/bin", "/usr/bin:/bin", "/usr/bin:/bin", 0 },
        { "/usr/bin", "/usr/bin::/usr/bin", "/usr/bin", 0 },
        { "/a:/b:/a", "", "/a:/b", 2 },
        { "/bin:/usr/bin", "/usr/bin:/bin", "/bin:/usr/bin", 0 }, // only the order changed
        { "/a/", "/a", "/a/:/a", 1 },                             // no normalisation of "/"
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.imported);
        auto m = merge_path(c.imported, c.inherited);
        EXPECT_EQ(m.path, c.merged);
        EXPECT_EQ(m.added, c.added);
    }
}

TEST(LoginShellPath, WhatTheShellPrints)
{
    TempDir dir;
    struct Case {
        char const* name;
        std::string body;
        std::string expected; // the value, or the reason after the shell's path
        bool is_reason;
    };
    // The answer is what stands between the first two __BT_PATH__ markers, so a greeting before
    // them and a third marker after them do no harm. White space around the value is trimmed, but
    // a line feed inside it, a missing slash or a byte that is not UTF-8 makes it no answer. The
    // exit status does not count: "failing" ends with 7 and its value is still taken.
    Case const cases[] = {
        { "plain", "printf '%s%s%s' __BT_PATH__ /usr/bin:/bin __BT_PATH__", "/usr/bin:/bin", false },
        { "chatty", "echo hello; printf '%s%s%s' __BT_PATH__ ' /usr/bin:/bin\n' __BT_PATH__; echo __BT_PATH__ more", "/usr/bin:/bin", false },
        { "failing", "printf '%s%s%s' __BT_PATH__ /opt/bin __BT_PATH__; exit 7", "/opt/bin", false },
        { "runs-the-command", "shift; eval \"$1\"", "", false }, // filled below from PATH
        { "one-marker", "printf '__BT_PATH__/usr/bin'", " gave none", true },
        { "no-slash", "printf '%s%s%s' __BT_PATH__ usrbin __BT_PATH__", " gave none", true },
        { "line-feed", "printf '%s%s%s' __BT_PATH__ '/a\n/b' __BT_PATH__", " gave none", true },
        { "empty", "printf '%s%s' __BT_PATH__ __BT_PATH__", " gave none", true },
        { "not-utf8", "printf '__BT_PATH__/a\\377__BT_PATH__'", " gave none", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto shell = fake_shell(dir, c.name, c.body);
        auto r = login_shell_path(shell.string());
        if (c.is_reason) {
            ASSERT_TRUE(r.is_error());
            EXPECT_EQ(r.error().sentence(), shell.string() + c.expected);
        } else if (std::string(c.name) == "runs-the-command") {
            // The command text itself is what a real shell runs: it prints this PATH.
            ASSERT_FALSE(r.is_error()) << r.error().sentence();
            // The script's shift drops "-ilc", which leaves the command as $1 for eval. The script
            // inherits this process's environment, so the PATH it prints must equal the one read
            // here.
            EXPECT_EQ(r.value(), std::getenv("PATH"));
        } else {
            ASSERT_FALSE(r.is_error()) << r.error().sentence();
            EXPECT_EQ(r.value(), c.expected);
        }
    }
}

TEST(LoginShellPath, NeverHangsTheStart)
{
    TempDir dir;
    // A shell that never ends is killed once the limit has passed.
    auto silent = fake_shell(dir, "silent", "exec sleep 60");
    // The 5 second bound lies well above the 600 ms limit, to allow for a slow machine, and well
    // below the 60 second sleep, so waiting for the shell to end would fail the test.
    auto t0 = steady_clock::now();
    auto r = login_shell_path(silent.string(), milliseconds(600));
    ASSERT_TRUE(r.is_error());
    EXPECT_EQ(r.error().sentence(), silent.string() + " did not answer in time");
    EXPECT_LT(steady_clock::now() - t0, seconds(5));

    // A profile whose background process keeps the pipe open: the shell's answer is still
    // taken, within the limit.
    auto background = fake_shell(dir, "background", "sleep 60 & printf '%s%s%s' __BT_PATH__ /bg/bin __BT_PATH__; exit 0");
    // The background sleep inherits the script's output, so end of file does not come when the
    // shell exits; waiting for it without a limit would take the full 60 seconds.
    t0 = steady_clock::now();
    auto b = login_shell_path(background.string(), milliseconds(1500));
    ASSERT_FALSE(b.is_error()) << b.error().sentence();
    EXPECT_EQ(b.value(), "/bg/bin");
    EXPECT_LT(steady_clock::now() - t0, seconds(5));

    // A chatty profile that writes more than a pipe holds before it ends.
    auto chatty = fake_shell(dir, "flood", "head -c 200000 /dev/zero | tr '\\0' x; printf '%s%s%s' __BT_PATH__ /f/bin __BT_PATH__");
    // The 200000 bytes come before the first marker. If the output were not drained while the
    // shell runs, the shell would block on the full pipe and never reach its printf.
    auto f = login_shell_path(chatty.string(), milliseconds(5000));
    ASSERT_FALSE(f.is_error()) << f.error().sentence();
    EXPECT_EQ(f.value(), "/f/bin");

    // A shell that cannot be started gives the system's own error text, which keeps this case
    // apart from a timeout and from an answer without a usable value.
    auto missing = login_shell_path((dir / "nope").string());
    ASSERT_TRUE(missing.is_error());
    EXPECT_EQ(missing.error().sentence(), (dir / "nope").string() + " did not start (No such file or directory)");
}

TEST(ImportLoginPath, NotesAndPath)
{
    // One terminal among standard input and output is enough to skip, so the checks below run only
    // where both are redirected.
    if (isatty(0) || isatty(1))
        GTEST_SKIP() << "started from a terminal: the import does not run";
    TempDir dir;
    auto shell = fake_shell(dir, "login", "printf '%s%s%s' __BT_PATH__ /home/p/.local/bin:/usr/bin __BT_PATH__");
    {
        // While this variable is set, the import returns no note and leaves PATH alone, although
        // the shell offers a folder that the inherited PATH lacks.
        ScopedEnv keep("BRAMBLETIDE_KEEP_PATH", "");
        ScopedEnv s("SHELL", shell.c_str());
        ScopedEnv p("PATH", "/usr/bin:/bin");
        EXPECT_FALSE(import_login_path().has_value());
        EXPECT_STREQ(std::getenv("PATH"), "/usr/bin:/bin");
    }
    {
        ScopedEnv keep("BRAMBLETIDE_KEEP_PATH", nullptr);
        ScopedEnv s("SHELL", shell.c_str());
        ScopedEnv p("PATH", "/usr/bin:/bin");
        auto note = import_login_path();
        ASSERT_TRUE(note.has_value());
        // Only /home/p/.local/bin is new to "/usr/bin:/bin", hence 1 folder; /bin, which the shell
        // did not name, is kept at the end.
        EXPECT_EQ(*note, "PATH: took 1 folder(s) from " + shell.string() + " that the app was started without");
        EXPECT_STREQ(std::getenv("PATH"), "/home/p/.local/bin:/usr/bin:/bin");
    }
    {
        // SHELL naming a folder: /bin/sh is run as a login shell, and its profile's PATH is
        // what comes back.
        ScopedEnv keep("BRAMBLETIDE_KEEP_PATH", nullptr);
        ScopedEnv s("SHELL", dir.path().c_str());
        // A login sh reads $HOME/.profile, so HOME has to point at the folder that holds the
        // profile written below.
        ScopedEnv h("HOME", dir.path().c_str());
        write_text(dir / ".profile", "PATH=/from/sh/profile:$PATH; export PATH\n");
        ScopedEnv p("PATH", "/usr/bin:/bin");
        auto note = import_login_path();
        ASSERT_TRUE(note.has_value());
        // The number of folders is left open because a login sh also reads the system's
        // /etc/profile, which may add folders of its own.
        EXPECT_TRUE(note->starts_with("PATH: took ")) << *note;
        EXPECT_NE(note->find(" from /bin/sh that the app was started without"), std::string::npos) << *note;
        EXPECT_NE(std::string(std::getenv("PATH")).find("/from/sh/profile"), std::string::npos);
    }
}
