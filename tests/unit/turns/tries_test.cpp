/*
 * Checks, on real git repositories, how parallel attempts kept as worktrees are measured,
 * described to a judge, taken into the main folder and removed. The rig commits three files and
 * adds tries as linked worktrees, which share one object store with the main folder, so a tree
 * written in a try can be read from there. The summary tests set the totals beside git's own
 * count, while the parsing and prompt tests run on plain values without a repository. The apply
 * tests also read the turn store and the log that the base rig sets up.
 */
#include "turns_fixture.h"

#include "git/snapshot.h"
#include "turns/tries.h"

#include <gmock/gmock.h>

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// A repository with a.txt, b.txt and c.txt committed and tries as worktrees of it.
struct TriesRig : TurnsRig {
    TestRepo repo;

    TriesRig()
    {
        write_text(repo / "b.txt", "b one\nb two\n");
        write_text(repo / "c.txt", "c one\n");
        git(repo.dir, { "add", "." });
        git(repo.dir, { "commit", "-q", "-m", "three files" });
    }

    // Adds a worktree on a new branch of the same name, starting at the HEAD the main folder has
    // at the time of the call. Commits made in the main folder afterwards are therefore not in the
    // try.
    fs::path add_try(std::string const& name)
    {
        auto path = repo.dir / ".claude" / "worktrees" / name;
        git(repo.dir, { "worktree", "add", "-q", "-b", name, path.string() });
        return path;
    }

    std::string head(fs::path const& folder) const { return trim_text(git(folder, { "rev-parse", "HEAD" })); }
};

// The line totals of `git diff --numstat base tree`, summed as a person would.
std::pair<uint32_t, uint32_t> git_numstat_sums(fs::path const& folder, std::string const& base, std::string const& tree)
{
    uint32_t added = 0, deleted = 0;
    auto out = git(folder, { "diff", "--numstat", base, tree });
    for (auto line : split_lines(out)) {
        auto f = split_on(line, '\t', 3);
        // Git prints a dash in place of both counts for a binary file. Such a file adds nothing to
        // the sums, and std::stoul would throw on the dash.
        if (f[0] != "-")
            added += static_cast<uint32_t>(std::stoul(std::string(f[0])));
        if (f[1] != "-")
            deleted += static_cast<uint32_t>(std::stoul(std::string(f[1])));
    }
    return { added, deleted };
}

}

TEST(TrySummaries, MeasureEachTryFromItsForkPoint)
{
    TriesRig rig;
    auto one = rig.add_try("try-1");
    auto two = rig.add_try("try-2");
    auto idle = rig.add_try("try-3");
    // Try 1 commits one change and leaves more uncommitted, among them a binary file.
    write_text(one / "b.txt", "b one\nB TWO\nb three\n");
    // This commit moves the try's HEAD past the fork, so b.txt is reported only if the summary
    // measures from the fork point and not from the try's HEAD.
    git(one, { "commit", "-q", "-am", "try one" });
    write_text(one / "new.txt", "n1\nn2\n");
    // The length is given because the text starts with a zero byte, where a plain C string would
    // end: three control bytes and six letters make nine. The zero byte is also what makes git
    // treat the file as binary.
    write_text(one / "blob.bin", std::string("\0\1\2binary", 9));
    fs::remove(one / "c.txt");
    // Try 2 changes a.txt only, uncommitted, in the same moment its index was written: same
    // size, same time, which git's cached file data alone would take as unchanged.
    write_text(two / "a.txt", "ONE\n");
    // A linked worktree keeps its index under .git/worktrees of the main repository, so the time
    // to copy is found there and not in the try.
    fs::last_write_time(two / "a.txt", fs::last_write_time(rig.repo.dir / ".git" / "worktrees" / "try-2" / "index"));
    // The main line moves on after the tries began: not part of any try.
    write_text(rig.repo / "later.txt", "later\n");
    git(rig.repo.dir, { "add", "later.txt" });
    git(rig.repo.dir, { "commit", "-q", "-m", "later" });
    auto fork = trim_text(git(one, { "merge-base", "HEAD", rig.head(rig.repo.dir) }));

    write_text(rig.repo.tmp / "plain-file", "x");
    // Two of the five refs lead to no folder, one path being missing and one a plain file. They
    // sit between good ones to show that a failure keeps its place in the list and does not stop
    // the tries after it.
    auto list = try_summaries(rig.repo.dir, {
        { "s1", one.string() },
        { "s-gone", (rig.repo.dir / ".claude" / "worktrees" / "gone").string() },
        { "s2", two.string() },
        { "s-file", (rig.repo.tmp / "plain-file").string() },
        { "s3", idle.string() },
    });
    ASSERT_EQ(list.size(), 5u);

    auto const& s1 = list[0];
    EXPECT_EQ(s1.error, std::nullopt);
    EXPECT_EQ((std::pair { s1.session, s1.branch }), (std::pair<std::string, std::string> { "s1", "try-1" }));
    EXPECT_EQ(s1.base, fork);
    EXPECT_THAT(paths_of(s1.files), ElementsAre("M b.txt", "A blob.bin", "D c.txt", "A new.txt"));
    EXPECT_EQ((std::pair { s1.added, s1.deleted }), git_numstat_sums(one, s1.base, s1.tree));
    // By file: b.txt gives 2 added and 1 deleted, new.txt 2 added, c.txt 1 deleted and blob.bin
    // nothing, which makes 4 and 2.
    EXPECT_EQ((std::pair { s1.added, s1.deleted }), (std::pair<uint32_t, uint32_t> { 4, 2 }));

    for (size_t i : { 1u, 3u }) {
        SCOPED_TRACE(list[i].session);
        EXPECT_EQ(list[i].error, std::optional<std::string>(TRY_FOLDER_GONE));
        EXPECT_EQ(list[i].branch + list[i].base + list[i].tree, "");
        EXPECT_TRUE(list[i].files.empty());
        EXPECT_EQ(list[i].added + list[i].deleted, 0u);
    }
    EXPECT_THAT(paths_of(list[2].files), ElementsAre("M a.txt"));
    EXPECT_EQ((std::pair { list[2].added, list[2].deleted }), (std::pair<uint32_t, uint32_t> { 1, 1 }));

    auto const& s3 = list[4];
    EXPECT_EQ(s3.error, std::nullopt);
    EXPECT_TRUE(s3.files.empty());
    EXPECT_EQ(s3.added + s3.deleted, 0u);
    EXPECT_EQ(s3.base, fork);

    // The JSON form keeps the record's order and a null error.
    auto value = try_summary_value(s3);
    std::vector<std::string> keys;
    for (auto it = value.begin(); it != value.end(); ++it)
        keys.push_back(it.key());
    EXPECT_THAT(keys, ElementsAre("session", "path", "branch", "base", "tree", "files", "added", "deleted", "error"));
    EXPECT_TRUE(value["error"].is_null());
    EXPECT_TRUE(try_summaries(rig.repo.dir, {}).empty());
}

TEST(TrySummaries, AMainFolderWithoutHeadFailsEachTryAtTheMergeBase)
{
    TriesRig rig;
    auto one = rig.add_try("try-1");
    // A folder without a repository has no HEAD to find a merge base with. The branch is still
    // filled in, while the base stays empty.
    TempDir nowhere;
    auto list = try_summaries(nowhere.path(), { { "s1", one.string() } });
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].branch, "try-1");
    EXPECT_EQ(list[0].base, "");
    ASSERT_TRUE(list[0].error.has_value());
    EXPECT_FALSE(list[0].error->empty());
}

TEST(TrySummaries, NumstatFieldsThatAreNoCountReadAsZero)
{
    struct Case {
        std::string_view text;
        uint32_t added, deleted;
    };
    // The first case sums 3, 0 and 2 to 5, since a plus sign before digits is accepted. An empty
    // field, a lone sign and 1x read as zero without spoiling the other count on the line, so the
    // 2 after 1x remains. 4294967296 is one past the 32-bit limit and reads as zero, whereas a sum
    // stops at the limit: 4294967295 and 1 stay 4294967295.
    static Case const cases[] = {
        { "3\t1\ta.txt\n-\t-\tbin.dat\n+2\t0\tb.txt\n", 5, 1 },
        { "\t\tempty\n+\t-\tlone\n1x\t2\tbad\n", 0, 2 },
        { "4294967296\t7\thuge\n", 0, 7 },
        { "5\r\nno-tab\n", 5, 0 },
        { "4294967295\t0\tx\n1\t0\ty\n", 4294967295u, 0 },
        { "", 0, 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(numstat_totals(c.text), (std::pair { c.added, c.deleted }));
    }
}

TEST(TryRefs, ReadFromObjectsOrPairs)
{
    struct Case {
        char const* json;
        std::string want; // "session|path" or the reason
    };
    // Both shapes give the same ref and an unknown field is ignored. An array of one item is
    // refused for its shape, not for a missing path as the object is.
    static Case const cases[] = {
        { R"({"session":"s","path":"/p","extra":1})", "s|/p" },
        { R"(["s","/p"])", "s|/p" },
        { R"({"session":"s"})", "missing field `path`" },
        { R"({"session":1,"path":"/p"})", "`session` of a try must be text" },
        { R"(["s"])", "a try is an object {session, path} or an array [session, path]" },
        { R"("s")", "a try is an object {session, path} or an array [session, path]" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        // Parsing without exceptions gives a discarded value on bad text, so a slip in the table
        // shows up here and is not mistaken for a refusal by try_ref_from_value.
        auto value = Json::parse(c.json, nullptr, false);
        ASSERT_FALSE(value.is_discarded());
        auto ref = try_ref_from_value(value);
        EXPECT_EQ(ref.is_error() ? ref.error().sentence() : ref.value().session + "|" + ref.value().path, c.want);
    }
}

TEST(JudgePrompt, ListsOnlyTheTriesWithAWorktreeUnderTheirOwnNumbers)
{
    // These hashes have twenty characters to show the cut to twelve in the Diff command. Those of
    // the next try are shorter than twelve and stay whole.
    TrySummary two { "s2", "/r/.claude/worktrees/t-2", "t-2", "0123456789abcdef0123", "fedcba9876543210fedc",
        { { "M", "a.txt" }, { "A", "bin.dat" } }, 3, 1, std::nullopt };
    TrySummary three { "s3", "/r/.claude/worktrees/t-3", "t-3", "abc", "def", {}, 0, 0, std::nullopt };
    // The numbers travel with the summaries: 2 and 3 are printed although these are the first and
    // second entries. The blank space around the task has to be trimmed.
    auto text = judge_prompt("  \nMake the tests pass\n\n", { { 2, two }, { 3, three } });
    EXPECT_EQ(text,
        "Several attempts at the same task were made in parallel, each in its own git worktree of this repository. "
        "Compare them and recommend which one to keep.\n\n"
        "The task given to every attempt:\nMake the tests pass\n\n"
        "The attempts (inspect each with the command shown; read files in its folder for context):\n"
        "- Try 2: folder /r/.claude/worktrees/t-2; 2 file(s) changed, +3 -1. Diff: `git diff --no-ext-diff --no-textconv "
        "0123456789ab fedcba987654`\n"
        "- Try 3: folder /r/.claude/worktrees/t-3; 0 file(s) changed, +0 -0. Diff: `git diff --no-ext-diff --no-textconv abc def`\n"
        "\nJudge each attempt on: does it actually do the task, correctness, completeness, simplicity, and risk. Show a short "
        "comparison table, then your recommendation with the reasons, and anything worth taking from the other attempts. If "
        "none is acceptable, say so and say what is missing.\n\n"
        "STATUS ok with the summary 'Recommend try N: <reason>' (or 'No try is acceptable: <reason>').");
}

TEST(JudgePrompt, JobNameIsTheTasksFirstLineCutTo48Characters)
{
    struct Case {
        std::string task;
        std::string name;
    };
    // With 47 letters in front, the first accented letter is character 48 but ends at byte 49. It
    // is kept whole and the second one dropped, which a limit counted in bytes would get wrong.
    std::string long_line;
    for (int i = 0; i < 47; ++i)
        long_line += "a";
    Case const cases[] = {
        { "Fix the parser\nwith care", "Compare tries: Fix the parser" },
        { "Fix it\r\nmore", "Compare tries: Fix it" },
        { "\nwhole task below", "Compare tries: untitled" },
        { "", "Compare tries: untitled" },
        { long_line + "\xC3\xA9\xC3\xA9 tail", "Compare tries: " + long_line + "\xC3\xA9" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.task);
        EXPECT_EQ(judge_job_name(c.task), c.name);
    }
}

TEST(TryApply, TakesUnchangedFilesSkipsTheRestAndRecordsARevertTurn)
{
    TriesRig rig;
    auto one = rig.add_try("try-1");
    auto base = rig.head(rig.repo.dir);
    write_text(one / "new.txt", "from the try\n");     // added by the try
    fs::remove(one / "c.txt");                        // deleted by the try
    write_text(one / "b.txt", "b from the try\n");    // also changed in the main folder
    write_text(one / "a.txt", "a from the try\n");    // already the same in the main folder
    // None of the try's work is committed, so its HEAD still equals base. Only a snapshot of the
    // folder carries the changes.
    auto tree = git_snapshot_tree(one).value();
    write_text(rig.repo / "b.txt", "b changed in main\n");
    write_text(rig.repo / "a.txt", "a from the try\n");
    // The listing gives the mode and blob of every index entry. Together with HEAD it would reveal
    // anything the apply had staged or committed.
    auto index_before = git(rig.repo.dir, { "ls-files", "-s" }) + git(rig.repo.dir, { "rev-parse", "HEAD" });

    auto outcome = try_apply(*rig.turns, "sess-try-1", rig.repo.s(), base, tree, "Took try 1 into the main folder");
    ASSERT_FALSE(outcome.is_error()) << outcome.error().sentence();
    EXPECT_THAT(outcome.value().reverted, ElementsAre("c.txt", "new.txt"));
    // In the main folder a.txt and b.txt both differ from base, and the reason depends on whether
    // the content there equals the try's. The other two paths are still as in base there, so they
    // are taken.
    EXPECT_THAT(outcome.value().skipped, ElementsAre(std::pair<std::string, std::string> { "a.txt", TRY_SKIP_SAME },
                                             std::pair<std::string, std::string> { "b.txt", TRY_SKIP_CHANGED }));
    EXPECT_EQ(read_text(rig.repo / "new.txt"), "from the try\n");
    EXPECT_FALSE(file_exists(rig.repo / "c.txt"));
    EXPECT_EQ(read_text(rig.repo / "b.txt"), "b changed in main\n");
    EXPECT_EQ(git(rig.repo.dir, { "ls-files", "-s" }) + git(rig.repo.dir, { "rev-parse", "HEAD" }), index_before);

    auto list = turns_load(*rig.turns, "sess-try-1");
    ASSERT_EQ(list.size(), 1u);
    auto const& t = list[0];
    EXPECT_EQ((std::tuple { t.kind, t.label, t.repo, t.session, t.lazy, t.reverts.has_value() }),
        (std::tuple<std::string, std::string, std::string, std::string, bool, bool> {
            "revert", "Took try 1 into the main folder", rig.repo.s(), "sess-try-1", false, false }));
    EXPECT_EQ(t.id, std::to_string(t.started_ms));
    EXPECT_EQ(t.ended_ms, t.started_ms);
    EXPECT_THAT(paths_of(t.files), ElementsAre("D c.txt", "A new.txt"));
    // The log shortens the session key sess-try-1 to its first eight characters.
    EXPECT_THAT(rig.log(), HasSubstr("tries sess-try applied: 2 file(s), 2 left alone"));

    // Taken again: every path is now the same as the try, nothing is written or recorded.
    auto again = try_apply(*rig.turns, "sess-try-1", rig.repo.s(), base, tree, "Took try 1 into the main folder");
    ASSERT_FALSE(again.is_error());
    EXPECT_TRUE(again.value().reverted.empty());
    EXPECT_EQ(again.value().skipped.size(), 4u);
    // b.txt keeps its first reason, as its text in the main folder still matches neither base nor
    // the try. The two files taken before now count as the same, like a.txt.
    for (auto const& [path, reason] : again.value().skipped) {
        SCOPED_TRACE(path);
        EXPECT_EQ(reason, path == "b.txt" ? TRY_SKIP_CHANGED : TRY_SKIP_SAME);
    }
    EXPECT_EQ(turns_load(*rig.turns, "sess-try-1").size(), 1u);
    EXPECT_THAT(rig.log(), HasSubstr("applied: 0 file(s), 4 left alone"));
}

TEST(TryApply, RefusesRevisionsThatAreNoCommitOrBranch)
{
    TriesRig rig;
    auto base = rig.head(rig.repo.dir);
    // The bad revision is sometimes the base and sometimes the tree, so both arguments are
    // covered. Text that starts with dashes would reach git as an option and not as a revision.
    for (auto const& [b, t] : std::vector<std::pair<std::string, std::string>> {
             { "", base }, { base, "--output=/tmp/x" }, { "a b", base } }) {
        SCOPED_TRACE(b + "|" + t);
        auto r = try_apply(*rig.turns, "s", rig.repo.s(), b, t, "label");
        ASSERT_TRUE(r.is_error());
        EXPECT_EQ(r.error().sentence(), "that is not a commit or branch");
    }
    EXPECT_TRUE(turns_load(*rig.turns, "s").empty());
}

TEST(TryRemove, OnlyAFolderDirectlyInTheWorktreesPlaceIsRemoved)
{
    TriesRig rig;
    auto one = rig.add_try("try-1");
    auto deep = one / "sub";
    fs::create_directories(deep);
    TempDir elsewhere;
    auto outside = elsewhere.path() / "wt";
    git(rig.repo.dir, { "worktree", "add", "-q", "-b", "outside", outside.string() });
    // A link in the worktrees place that points outside it.
    fs::create_symlink(outside, rig.repo.dir / ".claude" / "worktrees" / "link");

    // In order: a folder below a try, the main folder itself, a missing folder, a relative path, a
    // relative main folder, a link leading out of the place, a worktree elsewhere and an empty
    // path.
    std::vector<std::pair<std::string, std::string>> refused = {
        { rig.repo.s(), deep.string() },
        { rig.repo.s(), rig.repo.s() },
        { rig.repo.s(), (rig.repo.dir / ".claude" / "worktrees" / "gone").string() },
        { rig.repo.s(), ".claude/worktrees/try-1" },
        { "repo", one.string() },
        { rig.repo.s(), (rig.repo.dir / ".claude" / "worktrees" / "link").string() },
        { rig.repo.s(), outside.string() },
        { rig.repo.s(), "" },
    };
    for (auto const& [main, path] : refused) {
        SCOPED_TRACE(path);
        // Force is on, to show that it overrides uncommitted work but not the rule about the
        // place.
        auto r = try_remove(main, path, true);
        ASSERT_TRUE(r.is_error());
        EXPECT_EQ(r.error().sentence(), "only worktrees under .claude/worktrees of this repository can be removed here");
    }
    EXPECT_TRUE(fs::is_directory(one));
    EXPECT_TRUE(fs::is_directory(outside));
    EXPECT_THAT(rig.log(), ::testing::Not(HasSubstr("tries worktree removed")));
}

TEST(TryRemove, UncommittedWorkNeedsForceAndTheBranchStays)
{
    TriesRig rig;
    auto one = rig.add_try("try-1");
    write_text(one / "a.txt", "uncommitted\n");

    // The trailing slash still names the try: the refusal speaks of --force and not of the place.
    auto refused = try_remove(rig.repo.s(), one.string() + "/", false);
    ASSERT_TRUE(refused.is_error());
    EXPECT_THAT(refused.error().sentence(), HasSubstr("--force"));
    EXPECT_TRUE(fs::is_directory(one));

    // Git does not remove a locked worktree on a single --force, so the forced call has to get
    // past the lock as well as the uncommitted file. The extra dot in its path must be resolved
    // before the place is checked.
    git(rig.repo.dir, { "worktree", "lock", one.string() });
    auto removed = try_remove(rig.repo.s(), (rig.repo.dir / ".claude" / "worktrees" / "." / "try-1").string(), true);
    ASSERT_FALSE(removed.is_error()) << removed.error().sentence();
    EXPECT_FALSE(file_exists(one));
    EXPECT_THAT(git(rig.repo.dir, { "branch", "--list", "try-1" }), HasSubstr("try-1"));
    EXPECT_THAT(rig.log(), HasSubstr("tries worktree removed"));
}
