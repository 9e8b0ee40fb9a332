// Folder queries and the git runner they use, on small trees and repositories made here.

#include "git/gitops.h"
#include "shell/folders.h"
#include "test_env.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// An ASSERT in a void helper returns from the helper alone, so after a failed init the calling
// test still runs on. The folder is made first because git is then run on it.
void git_init(fs::path const& folder)
{
    fs::create_directories(folder);
    ASSERT_FALSE(git_run(folder, { "init", "-q" }).is_error());
}

}

TEST(GitRunner, OutputAndFailures)
{
    TempDir tmp;
    git_init(tmp / "repo");
    auto top = git_run(tmp / "repo", { "rev-parse", "--show-toplevel" });
    ASSERT_FALSE(top.is_error());
    EXPECT_EQ(top.value(), fs::canonical(tmp / "repo").string() + "\n"); // untrimmed

    {
        // git's own words are compared: in the tester's language they would be translated.
        ScopedEnv english("LC_ALL", "C");
        auto bad = git_run(tmp / "repo", { "rev-parse", "--verify", "nope" });
        ASSERT_TRUE(bad.is_error());
        EXPECT_EQ(bad.error().sentence(), "fatal: Needed a single revision");
    }

    auto quiet = git_run(tmp / "repo", { "diff", "--quiet", "--no-index", "/dev/null", (tmp / "x").string() });
    write_text(tmp / "x", "x");
    quiet = git_run(tmp / "repo", { "diff", "--quiet", "--no-index", "/dev/null", (tmp / "x").string() });
    ASSERT_TRUE(quiet.is_error());
    // With --quiet, git reports a difference by exit status 1 and prints nothing, so the sentence
    // is built from the command and its status instead of git's own words.
    EXPECT_EQ(quiet.error().sentence(),
        "git diff --quiet --no-index /dev/null " + (tmp / "x").string() + " failed (exit status: 1)");

    {
        // PATH names a folder that was not created, so the lookup finds no git. The block ends
        // before the next calls, which need the real PATH again.
        ScopedEnv path("PATH", (tmp / "empty").c_str());
        auto missing = git_run(tmp / "repo", { "status" });
        ASSERT_TRUE(missing.is_error());
        EXPECT_EQ(missing.error().sentence(), "git not found: No such file or directory");
    }

    // The fixed options are in force for every call.
    EXPECT_EQ(git_run(tmp / "repo", { "config", "--get", "protocol.ext.allow" }).value(), "never\n");
    // git config --get prints the value in effect, so it shows options handed over by the runner
    // although this repository sets no such key.
    EXPECT_EQ(git_run(tmp / "repo", { "config", "--get", "core.fsmonitor" }).value(), "false\n");
}

TEST(GitRunner, RepoRoot)
{
    TempDir tmp;
    git_init(tmp / "repo");
    fs::create_directories(tmp / "repo/a/b");
    fs::create_directories(tmp / "plain");
    write_text(tmp / "file", "");
    EXPECT_EQ(repo_root(tmp / "repo/a/b"), fs::canonical(tmp / "repo"));
    EXPECT_EQ(repo_root(tmp / "plain"), std::nullopt);
    EXPECT_EQ(repo_root(tmp / "file"), std::nullopt);
    EXPECT_EQ(repo_root(tmp / "missing"), std::nullopt);
    // Inside .git there is no working tree, so a path there has no root even though it lies below
    // the repository.
    EXPECT_EQ(repo_root(tmp / "repo/.git"), std::nullopt);
}

TEST(Folders, ListDirs)
{
    TempDir tmp;
    auto root = tmp / "root";
    for (auto name : { "src", "node_modules", "Dist", "venv", ".git", "alpha", "Beta", "gamma" })
        fs::create_directories(root / name);
    fs::create_directories(tmp / "elsewhere");
    fs::create_directory_symlink(tmp / "elsewhere", root / "linked");
    // Nothing else creates b, so writing this file makes the folder too. A .git that is a file
    // counts as a repository here, even with a gitdir that leads nowhere.
    write_text(root / "b/.git", "gitdir: /x\n");
    fs::create_directories(root / "zeta/.git");
    fs::create_directories(root / "dangling");
    fs::create_symlink(tmp / "nowhere", root / "dangling/.git");
    write_text(root / "file.txt", "");
    fs::create_directories(root / "\xC3\x89t\xC3\xA9");
    // The byte 0xff is not valid UTF-8, and the listing shows it as U+FFFD. The literal is split
    // because b, a and d are hex digits and would be read as part of the escape.
    fs::create_directories(root / "\xff" "bad");

    auto listed = list_dirs(root.string());
    std::vector<std::string> got;
    for (auto const& item : listed)
        got.push_back(item["name"].get<std::string>() + (item["git"].get<bool>() ? "+" : ""));
    // Repositories come first, then the rest, each group sorted without regard to ASCII case, so
    // alpha, Beta, dangling, Dist. Names starting with a non-ASCII byte follow. The link, the
    // plain file, .git, node_modules and venv are left out, and the dangling .git link earns no
    // mark.
    std::vector<std::string> expected = { "b+", "zeta+", "alpha", "Beta", "dangling", "Dist", "gamma", "src",
        "\xC3\x89t\xC3\xA9", "\xEF\xBF\xBD" "bad" };
    EXPECT_EQ(got, expected);
    EXPECT_EQ(json_compact(listed[0]), R"({"name":"b","git":true})");

    for (auto const& path : { (tmp / "missing").string(), (root / "file.txt").string(), std::string() }) {
        SCOPED_TRACE(path);
        EXPECT_EQ(list_dirs(path), Json::array());
    }
}

TEST(Folders, Status)
{
    TempDir tmp;
    // Trust is read from .claude.json under HOME, so HOME must point here for the tester's own
    // file to stay out of the answers.
    ScopedEnv home("HOME", (tmp / "home").c_str());
    git_init(tmp / "repo");
    fs::create_directories(tmp / "repo/sub");
    write_text(tmp / "repo/sub/file.txt", "");
    fs::create_directories(tmp / "plain");
    write_text(tmp / "home/.claude.json",
        R"({"projects":{")" + (tmp / "repo").string() + R"(":{"hasTrustDialogAccepted":true}}})");
    struct Case {
        fs::path path;
        char const* answer;
    };
    // Trust given to the repository covers paths below it, even a missing one, while git is true
    // just for a folder in the working tree: a file and .git itself both answer false.
    Case const cases[] = {
        { tmp / "repo/sub", R"({"is_dir":true,"git":true,"trusted":true})" },
        { tmp / "repo/sub/file.txt", R"({"is_dir":false,"git":false,"trusted":true})" },
        { tmp / "repo/.git", R"({"is_dir":true,"git":false,"trusted":true})" },
        { tmp / "plain", R"({"is_dir":true,"git":false,"trusted":false})" },
        { tmp / "repo/missing", R"({"is_dir":false,"git":false,"trusted":true})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(json_compact(folder_status(c.path.string())), c.answer);
    }
}

TEST(Folders, PathsResolve)
{
    TempDir tmp;
    auto repo = tmp / "repo";
    git_init(repo);
    auto app = repo / "app";
    write_text(app / "src/app.txt", "");
    write_text(app / "src/notes.md", "");
    write_text(repo / "top.txt", "");
    write_text(repo / "both.txt", "");
    write_text(app / "both.txt", "");
    // On POSIX systems a backslash is an ordinary character, so this is one file in app whose name
    // begins with a dot and a backslash.
    write_text(app / ".\\odd.txt", "");
    auto root = fs::canonical(repo).string();
    auto a = app.string();
    // This is 1 + 599 = 600 characters and the next string 601. Both answer null, as neither names
    // an existing file.
    std::string long_ok = "/" + std::string(599, 'x');
    std::string too_long = "/" + std::string(600, 'x');
    std::vector<std::string> candidates = { "./src/app.txt", "  src/notes.md\t", "/etc/hosts", "", "src",
        "top.txt", "both.txt", "././src/app.txt", ".\\src/app.txt", "./.\\odd.txt", "nothing.txt", too_long, long_ok };
    auto answer = paths_resolve(a, candidates);
    // Answers keep the order of the candidates, with null where no file is found; src is null
    // because it is a folder. both.txt exists in both places and the working folder wins, while
    // top.txt is found only at the repository root. The odd name is matched as written before its
    // leading dot and backslash could be dropped.
    Json expected = Json::array({ a + "/src/app.txt", a + "/src/notes.md", "/etc/hosts", nullptr, nullptr,
        root + "/top.txt", a + "/both.txt", a + "/src/app.txt", a + "/src/app.txt", a + "/.\\odd.txt", nullptr, nullptr, nullptr });
    EXPECT_EQ(answer, expected);
    EXPECT_EQ(paths_resolve(a, {}), Json::array());
}

// A path holding a NUL byte names no file, however the part before the NUL reads: every
// query answers as for a path that does not exist.
TEST(Folders, PathsWithNulNameNothing)
{
    TempDir tmp;
    ScopedEnv home("HOME", (tmp / "home").c_str());
    git_init(tmp / "repo");
    write_text(tmp / "home/.claude.json",
        R"({"projects":{")" + (tmp / "repo").string() + R"(":{"hasTrustDialogAccepted":true}}})");
    fs::create_directories(tmp / "repo/sub");
    write_text(tmp / "repo/file.txt", "");
    // The NUL is added as a one-character string because a C string literal would be cut off at
    // it.
    auto nul = [](std::string const& before, std::string const& after) { return before + std::string(1, '\0') + after; };
    auto repo = (tmp / "repo").string();

    EXPECT_EQ(list_dirs(nul(repo, "/x")), Json::array());
    EXPECT_EQ(json_compact(folder_status(nul(repo, "/x"))), R"({"is_dir":false,"git":false,"trusted":false})");
    // Even a NUL at the very end spoils the path. Trust is false as well, unlike for a merely
    // missing path below a trusted folder.
    EXPECT_EQ(json_compact(folder_status(nul(repo + "/sub", ""))), R"({"is_dir":false,"git":false,"trusted":false})");
    auto answer = paths_resolve(repo, { nul("/etc/hosts", "junk"), nul("file.txt", ""), "file.txt" });
    EXPECT_EQ(answer, Json::array({ nullptr, nullptr, fs::canonical(repo).string() + "/file.txt" }));
    // A working folder with a NUL byte resolves no relative candidate; an absolute one still reads.
    EXPECT_EQ(paths_resolve(nul(repo, "x"), { "file.txt", "/etc/hosts" }), Json::array({ nullptr, "/etc/hosts" }));
}
