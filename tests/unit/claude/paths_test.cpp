// Where Claude Code's files and program are, looked up afresh on every call.

#include "claude/paths.h"
#include "test_env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

void make_program(fs::path const& path, unsigned mode = 0755)
{
    write_text(path, "#!/bin/sh\n");
    ::chmod(path.c_str(), mode);
}

}

TEST(ClaudePaths, HomeFolderPlaces)
{
    TempDir tmp;
    {
        ScopedEnv home("HOME", tmp.path().c_str());
        EXPECT_EQ(claude_projects_dir(), tmp / ".claude/projects");
        EXPECT_EQ(claude_settings_path(), tmp / ".claude/settings.json");
        EXPECT_EQ(claude_user_file(), tmp / ".claude.json");
    }
    ScopedEnv empty("HOME", "");
    EXPECT_FALSE(claude_projects_dir().is_relative()); // the account's home folder
}

TEST(ClaudePaths, ProgramOnPathThenFallback)
{
    TempDir tmp;
    ScopedEnv home("HOME", tmp.path().c_str());
    auto first = tmp / "bin1";
    auto second = tmp / "bin2";
    fs::create_directories(first);
    make_program(second / "claude");
    auto path_value = first.string() + ":" + second.string();
    ScopedEnv path("PATH", path_value.c_str());
    EXPECT_EQ(claude_cli_path(), second / "claude");

    // A file that is not executable, or a folder, on PATH does not count.
    make_program(first / "claude", 0644);
    EXPECT_EQ(claude_cli_path(), second / "claude");

    // PATH goes first even when the fallback exists; the fallback need not be executable.
    make_program(tmp / ".local/bin/claude", 0644);
    EXPECT_EQ(claude_cli_path(), second / "claude");
    fs::remove(second / "claude");
    EXPECT_EQ(claude_cli_path(), tmp / ".local/bin/claude");
    fs::remove(tmp / ".local/bin/claude");
    EXPECT_EQ(claude_cli_path(), std::nullopt);

    // A relative PATH entry is taken from the current folder.
    make_program(tmp / "rel/claude");
    auto old = fs::current_path();
    fs::current_path(tmp.path());
    ScopedEnv relative("PATH", "rel");
    EXPECT_EQ(claude_cli_path(), fs::path("rel/claude"));
    fs::current_path(old);
}
