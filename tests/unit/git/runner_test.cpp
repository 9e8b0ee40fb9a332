#include "git/gitops.h"
#include "git_fixture.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

TEST(GitRunner, AnswersAndFailures)
{
    TestRepo repo;
    TempDir outside;

    // Output is passed on untrimmed; errors come trimmed, as git wrote them.
    auto top = git_run(repo.dir, { "rev-parse", "--show-toplevel" });
    ASSERT_FALSE(top.is_error());
    EXPECT_EQ(top.value(), fs::canonical(repo.dir).string() + "\n");

    {
        // git's own words are compared: in the tester's language they would be translated.
        ScopedEnv english("LC_ALL", "C");
        auto not_repo = git_run(outside.path(), { "rev-parse", "--show-toplevel" });
        ASSERT_TRUE(not_repo.is_error());
        EXPECT_TRUE(not_repo.error().sentence().starts_with("fatal: not a git repository")) << not_repo.error().sentence();
    }

    auto quiet = git_run(repo.dir, { "check-ignore", "-q", ".claude/worktrees" });
    ASSERT_TRUE(quiet.is_error());
    EXPECT_EQ(quiet.error().sentence(), "git check-ignore -q .claude/worktrees failed (exit status: 1)");

    // git_output keeps the raw bytes and reports a non-zero exit as no failure.
    write_text(repo / "bad.txt", std::string("caf\xe9\n"));
    auto missing = git_output(repo.dir, { "cat-file", "-e", "HEAD:nope" });
    ASSERT_FALSE(missing.is_error());
    EXPECT_NE(missing.value().code, 0);

    // Invalid UTF-8 in output becomes U+FFFD in the text runners, stays raw in git_output.
    git(repo.dir, { "add", "bad.txt" });
    auto blob = git_run(repo.dir, { "cat-file", "-p", ":bad.txt" });
    ASSERT_FALSE(blob.is_error());
    EXPECT_EQ(blob.value(), "caf\xef\xbf\xbd\n");
    auto blob_raw = git_output(repo.dir, { "cat-file", "-p", ":bad.txt" });
    EXPECT_EQ(blob_raw.value().out, "caf\xe9\n");
    // Under a cap the rest of the output is counted, not held.
    auto capped = git_output(repo.dir, { "cat-file", "-p", ":bad.txt" }, { .keep = 2 });
    ASSERT_FALSE(capped.is_error());
    EXPECT_EQ(capped.value().out, "ca");
    EXPECT_EQ(capped.value().out_size, 5u);

    // The environment reaches git; a later pair of the same name wins.
    auto env = git_run(repo.dir, { "var", "GIT_AUTHOR_IDENT" }, { .env = { { "GIT_AUTHOR_NAME", "First" }, { "GIT_AUTHOR_NAME", "Second" }, { "GIT_AUTHOR_EMAIL", "s@x" } } });
    ASSERT_FALSE(env.is_error());
    EXPECT_TRUE(env.value().starts_with("Second <s@x>")) << env.value();

    // Input reaches git on stdin; the failure rules: stderr even when empty, or stderr, then stdout.
    auto hashed = git_run(repo.dir, { "hash-object", "--stdin" }, { .input = std::string("one\n"), .failure = GitFailure::ErrorOrOutput });
    ASSERT_FALSE(hashed.is_error());
    EXPECT_EQ(hashed.value(), git(repo.dir, { "rev-parse", "HEAD:a.txt" }));
    auto stdin_fail = git_run(repo.dir, { "check-ignore", "--stdin", "-q" }, { .input = std::string("a.txt\n"), .failure = GitFailure::ErrorOnly });
    ASSERT_TRUE(stdin_fail.is_error());
    EXPECT_EQ(stdin_fail.error().sentence(), "");
    auto input_fail = git_run(repo.dir, { "check-ignore", "-q", "a.txt" }, { .failure = GitFailure::ErrorOrOutput });
    ASSERT_TRUE(input_fail.is_error());
    EXPECT_EQ(input_fail.error().sentence(), "git check-ignore -q a.txt failed (exit 1)");

    auto timed = git_run(repo.dir, { "write-tree" }, { .env = { { "GIT_INDEX_FILE", (outside / "idx").string() } }, .time_limit_s = GIT_TIMED_LIMIT_S });
    ASSERT_FALSE(timed.is_error());
    EXPECT_EQ(timed.value(), "4b825dc642cb6eb9a060e54bf8d69288fbee4904\n");
}

TEST(GitRunner, NoGitOnPath)
{
    TempDir empty;
    ScopedEnv path("PATH", empty.path().c_str());
    for (auto r : { git_run(empty.path(), { "status" }), git_run(empty.path(), { "status" }, { .input = std::string("x"), .failure = GitFailure::ErrorOnly }),
             git_run(empty.path(), { "status" }, { .env = { { "A", "b" } }, .time_limit_s = GIT_TIMED_LIMIT_S }) }) {
        ASSERT_TRUE(r.is_error());
        EXPECT_TRUE(r.error().sentence().starts_with("git not found: ")) << r.error().sentence();
    }
    EXPECT_TRUE(git_output(empty.path(), { "status" }).is_error());
}

TEST(GitRunner, CheckRev)
{
    struct Case {
        char const* text;
        bool ok;
    };
    static Case const cases[] = {
        { "main", true }, { "HEAD~2", true }, { "a1b2c3", true }, { "origin/feature-x", true },
        { "", false }, { "-n", false }, { "--all", false }, { "main branch", false }, { "main\n", false },
        { "main\xc2\xa0x", false }, { "a\tb", false }, { "x\xe3\x80\x80", false }, { "a\x7f", false },
        { "a\xc2\x85", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = git_check_rev(c.text);
        EXPECT_EQ(!r.is_error(), c.ok);
        if (r.is_error()) {
            EXPECT_EQ(r.error().sentence(), "that is not a commit or branch");
        }
    }
}

TEST(GitRunner, RepoRoot)
{
    TestRepo repo;
    TempDir outside;
    fs::create_directories(repo / "sub/deeper");
    EXPECT_EQ(repo_root(repo / "sub/deeper"), fs::canonical(repo.dir));
    EXPECT_EQ(repo_root(repo / "a.txt"), std::nullopt);
    EXPECT_EQ(repo_root(repo / "missing"), std::nullopt);
    EXPECT_EQ(repo_root(outside.path()), std::nullopt);
}

TEST(GitText, HideCredentials)
{
    struct Case {
        char const* in;
        char const* out;
    };
    static Case const cases[] = {
        { "fatal: Authentication failed for 'https://bob:s3cret@example.com/r.git/'",
            "fatal: Authentication failed for 'https://example.com/r.git/'" },
        { "remote: https://tok@host.example/x and ssh://me:pw@h:22/y", "remote: https://host.example/x and ssh://h:22/y" },
        { "To /tmp/origin.git\n   abc..def  main -> main", "To /tmp/origin.git\n   abc..def  main -> main" },
        { "mail me@example.com about https://example.com/a@b", "mail me@example.com about https://example.com/a@b" },
        { "https://u:p@h", "https://h" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(hide_credentials(c.in), c.out);
    }
}

TEST(GitText, TrimAndSplit)
{
    EXPECT_EQ(trim_text("\xc2\xa0 x y\r\n\xe3\x80\x80"), "x y");
    EXPECT_EQ(trim_end_text("  @@ -1 +1 @@\r \t"), "  @@ -1 +1 @@");
    EXPECT_EQ(split_white(" a\xe2\x80\x83" "b  c "), (std::vector<std::string> { "a", "b", "c" }));
    EXPECT_EQ(split_lines("a\r\nb\n\nc"), (std::vector<std::string_view> { "a", "b", "", "c" }));
    EXPECT_EQ(split_lines("a\n"), (std::vector<std::string_view> { "a" }));
    EXPECT_EQ(first_line("one\r\ntwo"), "one");
    EXPECT_EQ(pathspec_args({ "add", "-A" }, { "-x*.txt" }),
        (std::vector<std::string> { "--literal-pathspecs", "add", "-A", "--", "-x*.txt" }));
}
