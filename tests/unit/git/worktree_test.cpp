/*
 * Runs the functions that read and change git repositories against temporary ones, and checks
 * their answers against what git itself then says about the index, the history and the files.
 * Steps within a test share a repository and build on each other, so moving one can change what a
 * later one sees. Refusals are compared as exact sentences, which makes the wording part of what
 * is tested. The two tests at the end plant filters, textconvs and hooks that leave marker files,
 * so that running one of them becomes visible.
 */
#include "base/display_path.h"
#include "git/actions.h"
#include "git/commit.h"
#include "git/conflicts.h"
#include "git/gitops.h"
#include "git/gitlog.h"
#include "git/history.h"
#include "git/repos.h"
#include "git/snapshot.h"
#include "git_fixture.h"

#include <fstream>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// With -z git ends each name with a NUL and does not quote it, so the expected strings need that
// last byte too. An empty result means nothing is staged.
std::string staged_names(TestRepo const& repo)
{
    return git(repo.dir, { "diff", "--cached", "--name-only", "-z" });
}

}

TEST(WorkStatus, OddNamesAndOperations)
{
    TestRepo repo;
    write_text(repo / "with blank.txt", "x\n");
    write_text(repo / "quote\"d.txt", "x\n");
    write_text(repo / "line\nbreak.txt", "x\n");
    write_text(repo / "caf\xc3\xa9.txt", "x\n");
    write_text(repo / "new/one.txt", "x\n");
    write_text(repo / "new/two.txt", "x\n");
    write_text(repo / "a.txt", "changed\n");
    auto st = read_work_status(repo.s());
    ASSERT_FALSE(st.is_error()) << st.error().sentence();
    EXPECT_EQ(st.value().branch, "main");
    EXPECT_EQ(st.value().upstream, std::nullopt);
    EXPECT_FALSE(st.value().has_remote);
    EXPECT_EQ(st.value().operation, std::nullopt);
    std::set<std::string> paths;
    for (auto const& f : st.value().files)
        paths.insert(f.path + ":" + f.staged + f.unstaged);
    // A side without a change adds nothing to the string, so the edited a.txt reads "a.txt:M" and
    // an untracked file has a single question mark. Names arrive raw, without git's quoting, and
    // the files in new/ are listed one by one, not as the folder.
    EXPECT_EQ(paths, (std::set<std::string> { "a.txt:M", "with blank.txt:?", "quote\"d.txt:?", "line\nbreak.txt:?",
                         "caf\xc3\xa9.txt:?", "new/one.txt:?", "new/two.txt:?" }));

    // Markers are tested in order: a rebase wins over a merge.
    auto gitdir = repo / ".git";
    // The content is no commit id: the presence of the file is enough to count as a merge.
    write_text(gitdir / "MERGE_HEAD", "x\n");
    EXPECT_EQ(git_operation(repo.dir), "merge");
    fs::create_directories(gitdir / "rebase-merge");
    EXPECT_EQ(git_operation(repo.dir), "rebase");

    TempDir outside;
    EXPECT_TRUE(read_work_status(outside.path().string()).is_error());
}

TEST(GitCommands, AFolderThatIsNotThereIsNamedSo)
{
    TestRepo repo;
    write_text(repo / "plain.txt", "x\n");
    struct Case { char const* what; std::string folder; };
    // A plain file and an empty string must give the same sentence as a missing folder, whichever
    // function is asked.
    Case const cases[] = {
        { "missing", (repo.tmp.path() / "gone").string() },
        { "relative", "no/such/relative/folder" },
        { "a file", (repo / "plain.txt").string() },
        { "empty", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<char const*, Result<void>>> answers;
        // The calls return results of different value types; keeping just the error lets them
        // share one list.
        auto as_void = [](auto r) -> Result<void> { if (r.is_error()) return r.release_error(); return {}; };
        answers.emplace_back("git_run", as_void(git_run(c.folder, { "status" })));
        answers.emplace_back("git_output", as_void(git_output(c.folder, { "status" })));
        answers.emplace_back("work_status", as_void(read_work_status(c.folder)));
        answers.emplace_back("git_log", as_void(git_log(c.folder, 5)));
        answers.emplace_back("work_commit", as_void(work_commit(c.folder, "m", false)));
        answers.emplace_back("gv_branches", as_void(gv_branches(c.folder)));
        answers.emplace_back("gv_log", as_void(gv_log(c.folder, LogQuery {})));
        answers.emplace_back("work_diff", as_void(work_diff(c.folder, "a.txt", false, false)));
        answers.emplace_back("conflict_read", as_void(conflict_read(c.folder, "a.txt")));
        answers.emplace_back("conflict_resolve", as_void(conflict_resolve(c.folder, "a.txt", { "x" })));
        answers.emplace_back("git_push", as_void(git_push(c.folder)));
        for (auto& [name, r] : answers) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(r.is_error());
            EXPECT_EQ(r.error().sentence(), FOLDER_GONE_SENTENCE);
        }
    }
}

TEST(WorkStage, LiteralPathsAndUnstage)
{
    TestRepo repo;
    write_text(repo / "-x*.txt", "literal\n");
    // Read as a pattern, "-x*.txt" would match this file as well. That it stays out of the staged
    // names shows the path was taken literally.
    write_text(repo / "-xa.txt", "other\n");
    write_text(repo / "line\nbreak.txt", "nl\n");
    ASSERT_FALSE(work_stage(repo.s(), { "-x*.txt" }, true).is_error());
    // The length of 8 is the seven characters of the name plus its closing NUL.
    EXPECT_EQ(staged_names(repo), std::string("-x*.txt\0", 8));
    ASSERT_FALSE(work_stage(repo.s(), { "line\nbreak.txt" }, true).is_error());
    fs::remove(repo / "a.txt");
    ASSERT_FALSE(work_stage(repo.s(), { "a.txt" }, true).is_error());
    // Staging a file that was removed from disk records its deletion, hence the D. The sizeof
    // minus 1 drops the terminator the compiler adds but keeps the NUL that git writes after the
    // last name.
    EXPECT_EQ(git(repo.dir, { "diff", "--cached", "--name-status", "-z" }),
        std::string("A\0-x*.txt\0D\0a.txt\0A\0line\nbreak.txt\0", sizeof "A\0-x*.txt\0D\0a.txt\0A\0line\nbreak.txt\0" - 1));
    // Unstaging a new file with commits present makes it untracked again.
    ASSERT_FALSE(work_stage(repo.s(), { "-x*.txt", "a.txt" }, false).is_error());
    EXPECT_EQ(staged_names(repo), std::string("line\nbreak.txt\0", 15));
    EXPECT_TRUE(fs::exists(repo / "-x*.txt"));
    EXPECT_FALSE(work_stage(repo.s(), {}, true).is_error());

    auto unknown = work_stage(repo.s(), { "no-such-file" }, true);
    ASSERT_TRUE(unknown.is_error());
    EXPECT_NE(unknown.error().sentence().find("no-such-file"), std::string::npos);

    // Without any commit the path leaves the index by "rm --cached" and stays on disk.
    TestRepo fresh(false);
    write_text(fresh / "n.txt", "n\n");
    ASSERT_FALSE(work_stage(fresh.s(), { "n.txt" }, true).is_error());
    ASSERT_FALSE(work_stage(fresh.s(), { "n.txt" }, false).is_error());
    EXPECT_EQ(git(fresh.dir, { "ls-files" }), "");
    EXPECT_TRUE(fs::exists(fresh / "n.txt"));
}

TEST(WorkDiff, TrackedAndUntracked)
{
    TestRepo repo;
    write_text(repo / "a.txt", "one\ntwo\n");
    // The third argument picks the side: false compares the working file with the index, so the
    // base is "staged"; true compares the index with HEAD. The two rows are the unchanged first
    // line and the added second one.
    auto unstaged = work_diff(repo.s(), "a.txt", false, false);
    ASSERT_FALSE(unstaged.is_error()) << unstaged.error().sentence();
    EXPECT_EQ(unstaged.value().base, "staged");
    ASSERT_EQ(unstaged.value().rows.size(), 2u);
    EXPECT_EQ(unstaged.value().rows[1].kind, "add");

    // The file leaves the index but stays on disk, so the staged side sees a deletion of the one
    // line HEAD holds, whatever the working file contains.
    git(repo.dir, { "rm", "-q", "--cached", "a.txt" });
    auto deleted = work_diff(repo.s(), "a.txt", true, false);
    ASSERT_FALSE(deleted.is_error());
    EXPECT_EQ(deleted.value().base, "HEAD");
    ASSERT_EQ(deleted.value().rows.size(), 1u);
    EXPECT_EQ(deleted.value().rows[0].kind, "del");

    // An untracked file has nothing to compare with: its base is empty and its lines are the
    // right-hand side, numbered from 1. The carriage return of the first line must not show up in
    // the row's text.
    write_text(repo / "u.txt", "l1\r\nl2\nl3\n");
    auto untracked = work_diff(repo.s(), "u.txt", false, false);
    ASSERT_FALSE(untracked.is_error());
    EXPECT_EQ(untracked.value().base, "");
    ASSERT_EQ(untracked.value().rows.size(), 3u);
    EXPECT_EQ(untracked.value().rows[0].right->text, "l1");
    EXPECT_EQ(untracked.value().rows[2].right->no, 3u);

    // The explicit length of 3 keeps the NUL byte, which is what makes this file binary.
    write_text(repo / "bin.dat", std::string("a\0b", 3));
    EXPECT_EQ(work_diff(repo.s(), "bin.dat", false, false).value().note, "binary file");

    struct Case {
        size_t size;
        char const* note;
    };
    // The limit is 3 MiB inclusive: 3145728 bytes are still shown and one more byte is refused.
    // The note rounds down to whole KB, so 3145729 / 1024 gives 3072.
    static Case const sizes[] = { { 3145728, "" }, { 3145729, "file too large to show (3072 KB)" },
        { 50u << 20, "file too large to show (51200 KB)" } };
    for (auto const& c : sizes) {
        SCOPED_TRACE(c.size);
        {
            // The inner block closes the stream, so that all bytes are on disk before the file is
            // read below.
            std::ofstream f(repo / "big.txt", std::ios::binary | std::ios::trunc);
            std::string line(1023, 'x');
            line += '\n';
            // Writes whole lines of 1024 bytes and then the remainder: 3145729 bytes become 3072
            // lines and a single "y" without a line end.
            for (size_t n = 0; n + 1024 <= c.size; n += 1024)
                f << line;
            f << std::string(c.size % 1024, 'y');
        }
        auto view = work_diff(repo.s(), "big.txt", false, false);
        ASSERT_FALSE(view.is_error());
        EXPECT_EQ(view.value().note.value_or(""), c.note);
        EXPECT_EQ(view.value().rows.empty(), *c.note != 0);
    }

    auto gone = work_diff(repo.s(), "missing.txt", false, false);
    ASSERT_TRUE(gone.is_error());
    EXPECT_EQ(gone.error().sentence(), "read missing.txt: the file is gone");
    write_text(repo.tmp / "outside.txt", "secret\n");
    // The link's target exists, so this refusal has to come from where the link leads. "../x" was
    // not created here and still gets the same sentence rather than "the file is gone".
    fs::create_symlink(repo.tmp / "outside.txt", repo / "link");
    auto outside = work_diff(repo.s(), "../x", false, false);
    EXPECT_EQ(outside.error().sentence(), "read ../x: that path is not inside the folder");
    EXPECT_EQ(work_diff(repo.s(), "link", false, false).error().sentence(), "read link: that path is not inside the folder");
}

TEST(WorkHunks, ParseStageAndRefuse)
{
    TestRepo repo;
    std::string text;
    for (int i = 1; i <= 40; ++i)
        text += "line " + std::to_string(i) + "\n";
    write_text(repo / "f.txt", text);
    git(repo.dir, { "add", "f.txt" });
    git(repo.dir, { "commit", "-q", "-m", "f" });
    auto edited = text;
    edited.replace(edited.find("line 3\n"), 7, "LINE 3\n");
    edited.replace(edited.find("line 30\n"), 8, "LINE 30\n");
    write_text(repo / "f.txt", edited);

    auto hunks = work_hunks(repo.s(), "f.txt", false);
    ASSERT_FALSE(hunks.is_error()) << hunks.error().sentence();
    ASSERT_EQ(hunks.value().hunks.size(), 2u);
    auto const& second = hunks.value().hunks[1];
    EXPECT_EQ(second.header, "@@ -27,7 +27,7 @@ line 26");

    // A stale header is refused and nothing is staged.
    for (auto const& [picks, headers] : std::vector<std::pair<std::vector<uint64_t>, std::vector<std::string>>> {
             { { 0 }, {} }, { { 5 }, { second.header } }, { { 1 }, { "@@ -28,7 +28,7 @@" } } }) {
        // The three refusals are a pick without a header, an index beyond the two hunks, and a
        // valid index whose header names another position. The caller's headers are the proof that
        // it picked from the diff as it is now.
        auto r = work_apply_hunks(repo.s(), "f.txt", false, picks, headers);
        ASSERT_TRUE(r.is_error());
        EXPECT_EQ(r.error().sentence(), "the file changed since it was shown - refresh");
    }
    EXPECT_EQ(staged_names(repo), "");
    // With no picks there is nothing to apply, so it succeeds even though the header matches no
    // hunk.
    EXPECT_FALSE(work_apply_hunks(repo.s(), "f.txt", false, {}, { "anything" }).is_error());

    // Stage the second hunk only (header sent with a trailing carriage return).
    ASSERT_FALSE(work_apply_hunks(repo.s(), "f.txt", false, { 1 }, { second.header + "\r " }).is_error());
    auto cached = git(repo.dir, { "diff", "--cached", "-U0" });
    EXPECT_NE(cached.find("+LINE 30"), std::string::npos);
    EXPECT_EQ(cached.find("+LINE 3\n"), std::string::npos);
    auto staged = work_hunks(repo.s(), "f.txt", true).value();
    ASSERT_EQ(staged.hunks.size(), 1u);
    // And unstage it again: the working file stays as it is.
    ASSERT_FALSE(work_apply_hunks(repo.s(), "f.txt", true, { 0 }, { staged.hunks[0].header }).is_error());
    EXPECT_EQ(staged_names(repo), "");
    EXPECT_EQ(read_text(repo / "f.txt"), edited);

    EXPECT_EQ(work_hunks(repo.s(), "a.txt", false).value().note, "nothing here");

    // A diff past the show limit is counted, not held.
    {
        std::ofstream f(repo / "f.txt", std::ios::binary | std::ios::trunc);
        // 50000 lines of 100 bytes each, with a plus sign before every one in the diff, come to
        // more than 5 million bytes.
        std::string line(99, 'z');
        line += '\n';
        for (int i = 0; i < 50000; ++i)
            f << line;
    }
    auto big = work_hunks(repo.s(), "f.txt", false);
    ASSERT_FALSE(big.is_error());
    EXPECT_TRUE(big.value().hunks.empty());
    // The expected size comes from git's own output with these options. Another context width or
    // an added option that alters the text would change the byte count and with it the KB in the
    // note.
    auto expected = git(repo.dir, { "-c", "core.fsmonitor=false", "--literal-pathspecs", "diff", "--no-color", "--no-ext-diff",
        "--no-textconv", "-U3", "--", "f.txt" });
    EXPECT_EQ(big.value().note, "diff too large to show (" + std::to_string(expected.size() / 1024) + " KB)");
}

TEST(WorkCommit, CommitPushAndRefusals)
{
    TestRepo repo;
    // Nothing is staged in either call, yet this one complains about the message: the message is
    // checked before the index.
    EXPECT_EQ(work_commit(repo.s(), " \n\t", false).error().sentence(), "write a commit message first");
    EXPECT_EQ(work_commit(repo.s(), "msg", false).error().sentence(), "nothing is staged - tick the files or hunks to commit");

    write_text(repo / "b.txt", "b\n");
    git(repo.dir, { "add", "b.txt" });
    // Blank lines and blanks around the message are cut off, so "add b" becomes the subject
    // although it is neither on the first line nor at its start.
    auto done = work_commit(repo.s(), "\n\n  add b\n\nbody text\n\n", false);
    ASSERT_FALSE(done.is_error()) << done.error().sentence();
    auto short_hash = git(repo.dir, { "rev-parse", "--short", "HEAD" });
    short_hash.pop_back();
    // When no push was asked for, push_error is null and not an empty string, so a reader can tell
    // this from a push that failed.
    EXPECT_EQ(commit_outcome_value(done.value()).dump(),
        R"({"committed":{"hash":")" + short_hash + R"(","subject":"add b"},"pushed":false,"push_error":null})");
    EXPECT_EQ(commit_outcome_said(done.value()).value(), "Committed " + short_hash + " add b");
    // The second of the two last line ends is added by git log after the message.
    EXPECT_EQ(git(repo.dir, { "log", "-1", "--format=%B" }), "add b\n\nbody text\n\n");

    // A push that fails leaves the commit made: the outcome says so with git's words, not as an error.
    struct Case {
        char const* name;
        std::function<void()> before;
        std::string push_error; // empty: pushed
    };
    // Declared outside the table because the "pushed" case fills it in and the check after the
    // loop reads it.
    std::filesystem::path bare;
    // The cases build on each other and must keep this order: "elsewhere" is still there when
    // origin is added, and nothing returns to a branch after the detaching. The first case does
    // have a remote, but one that is neither an upstream nor called origin, so there is nowhere to
    // push.
    Case const cases[] = {
        { "no upstream and no origin", [&] { git(repo.dir, { "remote", "add", "elsewhere", (repo.tmp / "nowhere").string() }); },
            "no remote to push to" },
        { "pushed", [&] { bare = repo.add_origin(); }, "" },
        { "detached", [&] { git(repo.dir, { "checkout", "-q", "--detach" }); },
            "HEAD is detached - check out a branch before pushing" },
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        auto file = "f" + std::to_string(++n) + ".txt";
        write_text(repo / file, "x\n");
        git(repo.dir, { "add", file });
        auto got = work_commit(repo.s(), "add " + file, true);
        ASSERT_FALSE(got.is_error()) << got.error().sentence();
        auto head = git(repo.dir, { "rev-parse", "--short", "HEAD" });
        head.pop_back();
        EXPECT_EQ(got.value().hash, head);
        EXPECT_EQ(got.value().subject, "add " + file);
        EXPECT_EQ(got.value().pushed, c.push_error.empty());
        EXPECT_EQ(got.value().push_error.value_or(""), c.push_error);
        auto said = commit_outcome_said(got.value());
        if (c.push_error.empty())
            EXPECT_EQ(said.value(), "Committed and pushed " + head + " add " + file);
        else
            EXPECT_EQ(said.error().sentence(), "Committed " + head + ", but the push failed: " + c.push_error);
    }
    // Git answers with the word HEAD when no branch is checked out, so the commit did not attach
    // it to one.
    EXPECT_EQ(git(repo.dir, { "rev-parse", "--abbrev-ref", "HEAD" }), "HEAD\n");
    // The push in the second case carried the commit of the first along with it, while f3.txt
    // stays local because its push was refused.
    EXPECT_EQ(git(bare, { "log", "-1", "--format=%s", "main" }), "add f2.txt\n");
}

TEST(GitAction, FetchPullPushReword)
{
    TestRepo repo;
    auto bare = repo.add_origin();
    git(repo.dir, { "push", "-q", "-u", "origin", "main" });
    EXPECT_EQ(git_action(repo.s(), "fetch", {}, {}).value(), "fetched");
    // Action names are matched with their case.
    EXPECT_EQ(git_action(repo.s(), "Fetch", {}, {}).error().sentence(), "unknown git action Fetch");
    {
        // git's own words are compared: in the tester's language they would be translated.
        ScopedEnv english("LC_ALL", "C");
        auto pull = git_action(repo.s(), "pull", {}, {});
        ASSERT_FALSE(pull.is_error());
        EXPECT_EQ(pull.value(), "Already up to date.\n");
    }

    // Three unpushed commits on top of the pushed one, and uncommitted work that must survive.
    for (auto name : { "x", "y", "z" }) {
        write_text(repo / (std::string(name) + ".txt"), name);
        git(repo.dir, { "add", "." });
        git(repo.dir, { "commit", "-q", "-m", std::string("add ") + name });
    }
    write_text(repo / "x.txt", "dirty");
    write_text(repo / "staged.txt", "s");
    git(repo.dir, { "add", "staged.txt" });
    // Trees, authors and author dates are what rewording must leave alone. Commit hashes are left
    // out on purpose, since a new message gives the commit and its descendants new ones.
    auto trees_before = git(repo.dir, { "log", "--format=%T %an %ad", "-4" });
    // From HEAD downwards the commits are z, y, x and first, so HEAD~2 is "add x".
    auto x_commit = git(repo.dir, { "rev-parse", "HEAD~2" });
    x_commit.pop_back();

    struct Case {
        std::string hash, message, error;
    };
    // A name starting with a dash could pass for an option, and one with a blank is no revision,
    // so both are refused by their form. HEAD~3 is "first", the one commit that was pushed.
    Case const refusals[] = {
        { "-x", "m", "that is not a commit or branch" },
        { "HEAD~1 x", "m", "that is not a commit or branch" },
        { "HEAD", " \n ", "the commit message is empty" },
        { "0123456789abcdef", "m", "that commit no longer exists - refresh" },
        { "HEAD~3", "m", "this commit is already on a remote; rewording it would need a force-push, so it is not allowed here" },
    };
    for (auto const& c : refusals) {
        SCOPED_TRACE(c.hash);
        EXPECT_EQ(git_action(repo.s(), "reword", c.hash, c.message).error().sentence(), c.error);
    }

    // A shortened hash is enough to name the commit, and the message is trimmed before it is
    // stored.
    auto reworded = git_action(repo.s(), "reword", x_commit.substr(0, 8), "  new words for x \n");
    ASSERT_FALSE(reworded.is_error()) << reworded.error().sentence();
    // The answer is the new HEAD, not the new hash of the reworded commit: y and z were rebuilt on
    // top of it.
    auto head_short = git(repo.dir, { "rev-parse", "--short", "HEAD" });
    head_short.pop_back();
    EXPECT_EQ(reworded.value(), head_short);
    EXPECT_EQ(git(repo.dir, { "log", "--format=%T %an %ad", "-4" }), trees_before);
    EXPECT_EQ(git(repo.dir, { "log", "--format=%s", "-4" }), "add z\nadd y\nnew words for x\nfirst\n");
    EXPECT_EQ(git(repo.dir, { "reflog", "-1", "--format=%gs" }), "brambletide: reword commit message\n");
    // Neither the uncommitted edit nor the staged file may be lost or committed by the rewrite.
    EXPECT_EQ(read_text(repo / "x.txt"), "dirty");
    EXPECT_EQ(staged_names(repo), std::string("staged.txt\0", 11));

    // No force is needed: the rebuilt commits still descend from the pushed one, so the remote
    // branch just moves forward.
    auto pushed = git_action(repo.s(), "push", {}, {});
    ASSERT_FALSE(pushed.is_error()) << pushed.error().sentence();
    EXPECT_EQ(git(bare, { "rev-parse", "main" }), git(repo.dir, { "rev-parse", "HEAD" }));
}

TEST(GitAction, RewordRootAndMerge)
{
    TestRepo repo;
    auto reworded = git_reword(repo.dir, "HEAD", "root again");
    ASSERT_FALSE(reworded.is_error()) << reworded.error().sentence();
    // The part after the NUL is the parent list, empty because a reworded root must remain a root.
    // Ten characters, the NUL and the line end make 12.
    EXPECT_EQ(git(repo.dir, { "log", "--format=%s%x00%P" }), std::string("root again\0\n", 12));

    git(repo.dir, { "checkout", "-q", "-b", "side" });
    write_text(repo / "s.txt", "s");
    git(repo.dir, { "add", "." });
    git(repo.dir, { "commit", "-q", "-m", "side" });
    git(repo.dir, { "checkout", "-q", "main" });
    write_text(repo / "m.txt", "m");
    git(repo.dir, { "add", "." });
    git(repo.dir, { "commit", "-q", "-m", "main" });
    git(repo.dir, { "merge", "-q", "--no-ff", "-m", "merge", "side" });
    // HEAD~1 follows the first parent and is the commit "main" just below the merge. The merge
    // commit itself is refused with the same words in the next check.
    EXPECT_EQ(git_reword(repo.dir, "HEAD~1", "x").error().sentence(),
        "there is a merge between this commit and HEAD; edit it with an interactive rebase instead");
    EXPECT_EQ(git_reword(repo.dir, "HEAD", "x").error().sentence(),
        "there is a merge between this commit and HEAD; edit it with an interactive rebase instead");
    // This commit is reached through the merge's second parent; that some sentence comes back is
    // all that is required.
    EXPECT_EQ(git_reword(repo.dir, "side", "x").error().sentence().empty(), false);
}

TEST(GitRepos, FindAndSummarise)
{
    TempDir root;
    // The repositories made here have no commits, so "a" has no last commit in the summary below.
    auto make = [&](std::string const& rel) {
        auto dir = root.path() / rel;
        fs::create_directories(dir);
        git(dir, { "init", "-q" });
        return dir;
    };
    auto top = make("a");
    make("a/inner");                 // inside a repository: never searched
    make("x/y/z");                   // three levels down: found
    make("x/y/z2/deep");             // four levels down: not found
    make("node_modules/m");
    make(".cache/c");
    make("build/b");
    fs::create_directories(root.path() / "broken");
    // A .git file that points nowhere still marks a repository when searching, but git cannot open
    // it. It therefore has to be listed with an error and must not disappear.
    write_text(root.path() / "broken/.git", "gitdir: /nowhere/at/all\n");
    write_text(top / "one.txt", "1");
    write_text(top / "two.txt", "2");

    auto r = root.path().string();
    // The same root is given twice, once with a slash at the end, together with a folder inside
    // it.
    auto found = find_repos({ r, r + "/", (root.path() / "a").string() });
    std::set<std::string> names;
    for (auto const& f : found)
        names.insert(fs::relative(f, root.path()).string());
    EXPECT_EQ(names, (std::set<std::string> { "a", "x/y/z", "broken" }));
    // The set above would hide a repository listed twice, so the length of the list is checked as
    // well.
    EXPECT_EQ(found.size(), 3u);
    EXPECT_EQ(find_repos({ top.string() }), std::vector<fs::path> { top });
    // A root reached through a symbolic link and the same repository by its real path: once,
    // where it was first found.
    TempDir links;
    fs::create_directory_symlink(top, links / "linked-a");
    fs::create_directory_symlink(root.path() / "x", links / "linked-x");
    EXPECT_EQ(find_repos({ (links / "linked-a").string(), top.string() }), std::vector<fs::path> { links / "linked-a" });
    EXPECT_EQ(find_repos({ top.string(), (links / "linked-a").string() }), std::vector<fs::path> { top });
    // Through the link, y/z2/deep is three levels down; x/y/z is not listed again from the root.
    auto both = find_repos({ (links / "linked-x").string(), r });
    // The link gives y/z and y/z2/deep, the plain root adds "a" and "broken".
    EXPECT_EQ(both.size(), 4u);
    // Repositories first found through the link keep the link's spelling, so no path may begin
    // with the real x folder.
    for (auto const& f : both)
        EXPECT_FALSE(f.string().starts_with((root.path() / "x").string())) << f;

    auto list = git_repos({ r });
    ASSERT_EQ(list.size(), 3u);
    for (auto const& s : list) {
        if (s.name == "a") {
            EXPECT_EQ(s.changes, 3u); // the two files and the repository inside, as git lists it
            EXPECT_EQ(s.last_commit, std::nullopt);
            uint64_t newest = 0;
            for (auto name : { "one.txt", "two.txt", "inner" }) {
                struct stat st;
                ASSERT_EQ(::stat((top / name).c_str(), &st), 0);
                // Nanoseconds are cut down to whole milliseconds, not rounded: 1 second and
                // 2999999 nanoseconds give 1002.
                newest = std::max<uint64_t>(newest, st.st_mtim.tv_sec * 1000ull + st.st_mtim.tv_nsec / 1000000);
            }
            EXPECT_EQ(s.last_change_ms, newest);
            EXPECT_EQ(s.branch, "main");
        }
        if (s.name == "broken") {
            ASSERT_TRUE(s.error.has_value());
            EXPECT_EQ(s.branch, "");
            EXPECT_EQ(s.changes, 0u);
        }
    }

    TestRepo repo;
    repo.add_origin();
    git(repo.dir, { "push", "-q", "-u", "origin", "main" });
    write_text(repo / "n.txt", "n");
    git(repo.dir, { "add", "." });
    git(repo.dir, { "commit", "-q", "-m", "second" });
    auto s = repo_summary(repo.dir);
    EXPECT_EQ(s.upstream, "origin/main");
    EXPECT_EQ(s.ahead, 1u);
    EXPECT_TRUE(s.has_remote);
    ASSERT_TRUE(s.last_commit.has_value());
    EXPECT_EQ(s.last_commit->subject, "second");
    EXPECT_FALSE(s.last_commit->pushed);
    // n.txt was written a moment ago, but once it is committed its file time no longer counts, so
    // a fixed time can be expected here.
    EXPECT_EQ(s.last_change_ms, 1700000000000u);
    git(repo.dir, { "checkout", "-q", "--detach" });
    EXPECT_TRUE(repo_summary(repo.dir).detached);
}

TEST(GitRepos, ListingNeverRewritesTheIndex)
{
    // A file whose stat data no longer matches the index (same content, new time) would make a
    // refreshing status rewrite the index; listing only reads.
    TestRepo repo;
    auto index = repo / ".git/index";
    auto before = read_text(index);
    fs::last_write_time(repo / "a.txt", fs::last_write_time(repo / "a.txt") + std::chrono::seconds(30));
    auto list = git_repos({ repo.s() });
    ASSERT_EQ(list.size(), 1u);
    // The changed time makes git compare the content, which is the same, so no change may be
    // reported.
    EXPECT_EQ(list[0].changes, 0u);
    EXPECT_EQ(read_text(index), before);
    auto status = read_work_status(repo.s());
    ASSERT_FALSE(status.is_error());
    EXPECT_EQ(read_text(index), before);
}

// A file name that is not valid UTF-8 reaches the page with U+FFFD in it and comes back so:
// every command finds the real name again and hands git its bytes.
TEST(WorkTree, NamesThatAreNotUtf8)
{
    TestRepo repo;
    std::string const real = "bad\xff\xfename.txt";
    // Each invalid byte turns into one U+FFFD, which is EF BF BD in UTF-8, so two bytes become two
    // replacement characters.
    std::string const shown = "bad\xEF\xBF\xBD\xEF\xBF\xBDname.txt";
    write_text(repo / real, "one\n");
    git(repo.dir, { "add", "--", real });
    git(repo.dir, { "commit", "-q", "-m", "odd name" });
    write_text(repo / real, "one\ntwo\n");

    auto st = read_work_status(repo.s());
    ASSERT_FALSE(st.is_error());
    ASSERT_EQ(st.value().files.size(), 1u);
    EXPECT_EQ(st.value().files[0].path, shown);

    auto diff = work_diff(repo.s(), shown, false, false);
    ASSERT_FALSE(diff.is_error()) << diff.error().sentence();
    ASSERT_EQ(diff.value().rows.size(), 2u);
    EXPECT_EQ(diff.value().rows[1].right->text, "two");
    EXPECT_EQ(diff.value().new_path, shown);

    auto hunks = work_hunks(repo.s(), shown, false);
    ASSERT_FALSE(hunks.is_error()) << hunks.error().sentence();
    EXPECT_EQ(hunks.value().hunks.size(), 1u);

    ASSERT_FALSE(work_stage(repo.s(), { shown }, true).is_error());
    // What reaches the index are the original bytes, although the call was given the shown name.
    EXPECT_EQ(staged_names(repo), real + std::string(1, '\0'));
    ASSERT_FALSE(work_stage(repo.s(), { shown }, false).is_error());
    EXPECT_EQ(staged_names(repo), "");

    // Deleted from disk, the name is found among git's own.
    fs::remove(repo / real);
    ASSERT_FALSE(work_stage(repo.s(), { shown }, true).is_error());
    EXPECT_EQ(git(repo.dir, { "diff", "--cached", "--name-status", "-z" }), "D" + std::string(1, '\0') + real + std::string(1, '\0'));

    // Two names that show alike are never guessed between.
    write_text(repo / "twin\xff.txt", "a\n");
    write_text(repo / "twin\xfe.txt", "b\n");
    // 0xff and 0xfe both show as the same replacement character, so this name fits either file.
    auto twin = work_diff(repo.s(), "twin\xEF\xBF\xBD.txt", false, false);
    ASSERT_TRUE(twin.is_error());
    EXPECT_EQ(twin.error().sentence(), AMBIGUOUS_NAME_SENTENCE);
}

TEST(GvFiles, UnknownHashIsASentence)
{
    TestRepo repo;
    auto head = trim_text(git(repo.dir, { "rev-parse", "HEAD" }));
    auto known = gv_files(repo.dir, head);
    ASSERT_FALSE(known.is_error()) << known.error().sentence();
    EXPECT_NE(known.value().find("a.txt"), std::string::npos);
    // Git accepts a full 40-digit hash as well formed even when no such object exists, so it can
    // fail at another point than a short hash or a name. The caller gets one sentence for all
    // three.
    for (std::string hash : { "0123456789abcdef0123456789abcdef01234567", "deadbeef", "no-such-branch" }) {
        SCOPED_TRACE(hash);
        EXPECT_EQ(gv_files(repo.dir, hash).error().sentence(), NO_SUCH_COMMIT_SENTENCE);
        EXPECT_EQ(gv_diff(repo.dir, hash, "a.txt", std::nullopt, false).error().sentence(), NO_SUCH_COMMIT_SENTENCE);
    }
}

TEST(RepositoryPrograms, ReadingRunsNoneOfTheRepositorysOwnButThePersonsStillRun)
{
    // A folder as it comes out of an archive: its own configuration names a clean filter for
    // its text files, a textconv (in an included file) and hooks. The person's own global
    // configuration names a filter too, as git-lfs does, which the repository names again.
    TestRepo r;
    auto marks = r.tmp.path() / "marks";
    fs::create_directories(marks);
    // Builds the shell text that leaves an empty file named after the program, so that listing the
    // folder tells what ran.
    auto mark = [&](std::string const& name) { return "touch '" + (marks / name).string() + "'; "; };
    auto global = r.tmp.path() / "global.cfg";
    write_text(global, "[filter \"p\"]\n\tclean = " + mark("person") + "cat\n");
    ASSERT_EQ(::setenv("GIT_CONFIG_GLOBAL", global.c_str(), 1), 0);
    // The variable holds for the whole process, so it is removed on every way out of the test,
    // including the early return of a failed ASSERT.
    struct Unset {
        ~Unset() { ::unsetenv("GIT_CONFIG_GLOBAL"); }
    } unset;
    // Upper-casing makes the filter visible in stored content as well: "two" in a blob means it
    // did not run, "TWO" that it did.
    git(r.dir, { "config", "filter.x.clean", mark("clean") + "tr a-z A-Z" });
    git(r.dir, { "config", "filter.x.smudge", mark("smudge") + "cat" });
    // With required set, git treats a filter it cannot apply as an error, so the reads below have
    // to leave it out without failing.
    git(r.dir, { "config", "filter.x.required", "true" });
    // The same filter name as in the global configuration but another mark: "repo-p" stands for
    // the repository's copy, "person" for the person's own.
    git(r.dir, { "config", "filter.p.clean", mark("repo-p") + "cat" });
    write_text(r / ".git/extra.cfg", "[diff \"t\"]\n\ttextconv = " + mark("textconv") + "cat\n");
    git(r.dir, { "config", "include.path", "extra.cfg" });
    for (auto hook : { "pre-commit", "post-index-change", "reference-transaction" }) {
        write_text(r / (std::string(".git/hooks/") + hook), "#!/bin/sh\n" + mark(hook) + "\n");
        ::chmod((r / (std::string(".git/hooks/") + hook)).c_str(), 0755);
    }
    write_text(r / ".gitattributes", "*.txt filter=x\n*.t diff=t\n*.p filter=p\n");
    write_text(r / "b.t", "bee\n");
    write_text(r / "c.p", "sea\n");
    git(r.dir, { "add", "." });
    git(r.dir, { "commit", "-q", "-m", "programs" });
    write_text(r / "a.txt", "two\n");
    write_text(r / "b.t", "bee two\n");
    write_text(r / "c.p", "sea two\n");
    // The plain git commands above are free to run these programs, so their marks are cleared
    // before the functions under test are called.
    fs::remove_all(marks);
    fs::create_directories(marks);
    // Returns the marks left since the last call and clears them, so each check sees just the
    // steps before it.
    auto ran = [&] {
        std::set<std::string> names;
        for (auto const& e : fs::directory_iterator(marks))
            names.insert(e.path().filename().string());
        fs::remove_all(marks);
        fs::create_directories(marks);
        return names;
    };

    auto repos = git_repos({ r.tmp.path().string() });
    ASSERT_EQ(repos.size(), 1u);
    EXPECT_EQ(repos[0].changes, 3u);
    EXPECT_FALSE(read_work_status(r.s()).is_error());
    for (auto file : { "a.txt", "b.t" }) {
        SCOPED_TRACE(file);
        auto diff = work_diff(r.s(), file, false, false);
        ASSERT_FALSE(diff.is_error()) << diff.error().sentence();
    }
    auto head = trim_text(git(r.dir, { "rev-parse", "HEAD" }));
    EXPECT_FALSE(gv_detail(r.dir, head).is_error());
    EXPECT_FALSE(blame_line(r.dir, std::nullopt, "b.t", 1).is_error());
    // The snapshot keeps a.txt as its bytes on disk, not as the repository's filter makes them.
    auto tree = git_snapshot_tree(r.dir);
    ASSERT_FALSE(tree.is_error()) << tree.error().sentence();
    EXPECT_EQ(git(r.dir, { "cat-file", "blob", tree.value() + ":a.txt" }), "two\n");
    auto reading = ran();
    // The person's own filter may run while reading, since c.p uses it; whether it did is not the
    // question at this point.
    reading.erase("person");
    EXPECT_EQ(reading, std::set<std::string>());

    // A filter the repository's configuration names after it was first read is refused too.
    git(r.dir, { "config", "filter.y.clean", mark("late") + "cat" });
    write_text(r / ".gitattributes", "*.txt filter=x\n*.t diff=t\n*.p filter=p\n*.y filter=y\n");
    // The file is new, so writing a tree has to take in its content, which is when git would run
    // the late filter.
    write_text(r / "d.y", "dee\n");
    ASSERT_FALSE(git_snapshot_tree(r.dir).is_error());
    reading = ran();
    reading.erase("person");
    EXPECT_EQ(reading, std::set<std::string>());

    // The person's filter for c.p still runs, in place of the repository's copy of it.
    ASSERT_FALSE(work_diff(r.s(), "c.p", false, false).is_error());
    // Nothing is erased from the set this time: "repo-p" in it would mean that the repository's
    // copy of the filter ran.
    EXPECT_EQ(ran(), std::set<std::string> { "person" });

    // Staging and committing are the person's own: the repository's filter and hooks run.
    ASSERT_FALSE(work_stage(r.s(), { "a.txt" }, true).is_error());
    // ":a.txt" names the staged blob, and its upper case is the work of the repository's clean
    // filter.
    EXPECT_EQ(git(r.dir, { "cat-file", "blob", ":a.txt" }), "TWO\n");
    auto committed = work_commit(r.s(), "staged", false);
    ASSERT_FALSE(committed.is_error()) << committed.error().sentence();
    auto after = ran();
    // Looked up singly and not as a whole set, because the other planted hooks may have left marks
    // too.
    EXPECT_TRUE(after.contains("clean"));
    EXPECT_TRUE(after.contains("pre-commit"));
}

TEST(RepositoryPrograms, ASubmodulesOwnProgramsDoNotRunWhenTheFolderIsRead)
{
    // Git steps into each submodule that is there when it reads the outer repository (status
    // asks each for its own state; a diff set to show submodules' changes diffs inside them),
    // and there the submodule's own configuration applies. One submodule is registered (its
    // repository under .git/modules), one is a repository simply added as a gitlink, and the
    // registered one holds one more, found only added later.
    TestRepo r;
    auto marks = r.tmp.path() / "marks";
    fs::create_directories(marks);
    auto mark = [&](std::string const& name) { return "touch '" + (marks / name).string() + "'; "; };
    auto ran = [&] {
        std::set<std::string> names;
        for (auto const& e : fs::directory_iterator(marks))
            names.insert(e.path().filename().string());
        fs::remove_all(marks);
        fs::create_directories(marks);
        return names;
    };
    // Gives a repository a filter, a textconv and a hook whose marks begin with its name, so a
    // mark tells both which repository and which kind of program ran.
    auto programs = [&](fs::path const& repo, std::string const& name) {
        git(repo, { "config", "filter." + name + ".clean", mark(name + "-clean") + "cat" });
        git(repo, { "config", "diff." + name + ".textconv", mark(name + "-textconv") + "cat" });
        write_text(repo / ".gitattributes", "*.txt filter=" + name + " diff=" + name + "\n");
        // Git is asked for the folder because .git in a registered submodule is a file that points
        // to the real one under .git/modules.
        auto hooks = fs::path(trim_text(git(repo, { "rev-parse", "--absolute-git-dir" }))) / "hooks";
        fs::create_directories(hooks);
        write_text(hooks / "post-index-change", "#!/bin/sh\n" + mark(name + "-hook") + "\n");
        ::chmod((hooks / "post-index-change").c_str(), 0755);
    };
    TestRepo upstream;
    // Git refuses by default to clone a submodule from a local path; the option lifts this for the
    // one command.
    git(r.dir, { "-c", "protocol.file.allow=always", "submodule", "add", "-q", upstream.s(), "sub" });
    TestRepo plain;
    // Moves the whole repository into the outer one. From here on plain.dir no longer exists and
    // the folder is reached through r. Adding it without "submodule add" records a gitlink but no
    // entry in .gitmodules.
    fs::rename(plain.dir, r / "plain");
    git(r.dir, { "add", "plain" });
    // Makes git show a submodule's change as a diff of its files, which takes it inside the
    // submodule where a textconv could apply.
    git(r.dir, { "config", "diff.submodule", "diff" });
    git(r.dir, { "commit", "-q", "-m", "submodules" });
    programs(r / "sub", "s");
    programs(r / "plain", "p");
    write_text(r / "sub/a.txt", "sub changed\n");
    write_text(r / "plain/a.txt", "two\n"); // the same size: git has to read it to know
    (void)ran();

    // Returns the status as text, or an empty string if it failed. It uses EXPECT because the bare
    // return in ASSERT does not compile in a lambda that returns a value.
    auto reads = [&] {
        auto repos = git_repos({ r.tmp.path().string() });
        EXPECT_EQ(repos.size(), 1u);
        auto status = read_work_status(r.s());
        EXPECT_FALSE(status.is_error());
        auto diff = work_diff(r.s(), "sub", false, false);
        EXPECT_FALSE(diff.is_error()) << diff.error().sentence();
        EXPECT_FALSE(git_snapshot_tree(r.dir).is_error());
        return status.is_error() ? std::string() : work_status_value(status.value()).dump();
    };
    auto status = reads();
    // An empty set would also come from never looking into the submodules, so the status text is
    // checked for both of them too.
    EXPECT_EQ(ran(), std::set<std::string>());
    // The submodules' changed content is still seen.
    EXPECT_NE(status.find("\"sub\""), std::string::npos) << status;
    EXPECT_NE(status.find("\"plain\""), std::string::npos) << status;

    // A submodule inside the submodule, added after the first reading, is stepped into too.
    TestRepo deeper;
    // Placed inside "sub" after a first reading was made, so a list of submodules kept from that
    // reading would miss it.
    fs::rename(deeper.dir, r / "sub/deeper");
    git(r / "sub", { "add", "deeper" });
    programs(r / "sub/deeper", "d");
    write_text(r / "sub/deeper/a.txt", "deeper changed\n");
    (void)ran();
    (void)reads();
    EXPECT_EQ(ran(), std::set<std::string>());
}
