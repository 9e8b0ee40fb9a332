#pragma once

// Real git in temporary repositories with a fixed identity and configuration.

#include "base/process.h"
#include "test_env.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

// Runs git with the test identity; fails the test when git fails.
inline std::string git(std::filesystem::path const& dir, std::vector<std::string> args, std::string const& input = {})
{
    std::vector<std::string> argv { "git", "-c", "user.name=Test Person", "-c", "user.email=test@example.com",
        "-c", "commit.gpgsign=false", "-c", "init.defaultBranch=main", "-c", "core.autocrlf=false" };
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions options;
    options.cwd = dir;
    options.err = Stdio::Pipe;
    options.env["GIT_CONFIG_NOSYSTEM"] = "1";
    options.env["GIT_AUTHOR_DATE"] = "1700000000 +0000";
    options.env["GIT_COMMITTER_DATE"] = "1700000000 +0000";
    auto ran = run_process(argv, options, std::nullopt, input);
    EXPECT_FALSE(ran.is_error());
    if (ran.is_error())
        return {};
    EXPECT_EQ(ran.value().status, 0) << ran.value().err;
    return ran.value().out;
}

// A repository with one commit of a.txt, identity configured in the repository itself, so
// the program's own git calls commit as the same person.
struct TestRepo {
    TempDir tmp;
    std::filesystem::path dir;

    explicit TestRepo(bool first_commit = true)
        : dir(tmp.path() / "repo")
    {
        std::filesystem::create_directories(dir);
        git(dir, { "init", "-q" });
        git(dir, { "config", "user.name", "Test Person" });
        git(dir, { "config", "user.email", "test@example.com" });
        git(dir, { "config", "commit.gpgsign", "false" });
        git(dir, { "config", "core.autocrlf", "false" });
        if (first_commit) {
            write_text(dir / "a.txt", "one\n");
            git(dir, { "add", "a.txt" });
            git(dir, { "commit", "-q", "-m", "first" });
        }
    }
    std::filesystem::path operator/(std::string const& name) const { return dir / name; }
    std::string s() const { return dir.string(); }

    // A bare repository beside this one, added as "origin".
    std::filesystem::path add_origin()
    {
        auto bare = tmp.path() / "origin.git";
        git(tmp.path(), { "init", "-q", "--bare", bare.string() });
        git(dir, { "remote", "add", "origin", bare.string() });
        return bare;
    }
};
