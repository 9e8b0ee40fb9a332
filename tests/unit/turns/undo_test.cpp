/*
 * Runs snapshot, undo, restore and diff of recorded turns on real git repositories. A finished
 * turn is built in a fixed order: turn_begin records the folder as it is, the test changes files,
 * then a second snapshot and the list of changed files are put into the record by hand and saved.
 * Undo compares the folder with these snapshots file by file, puts back what is still as the turn
 * left it and gives a reason for what it skips. A revert may add its own record to the same store,
 * which later reverts take into account.
 */
#include "turns_fixture.h"

#include "git/snapshot.h"
#include "turns/begin.h"
#include "turns/undo.h"

#include <cstdlib>
#include <gmock/gmock.h>

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// The snapshot's temporary indexes go to TMPDIR; the test gives it a folder of its own, since
// other test programs running at the same time make and remove theirs in the shared one.
struct PrivateTmpdir {
    fs::path dir;
    std::string old;
    // Tells a variable that was not set from one set to empty text, so that the destructor can
    // bring back either state.
    bool had;
    explicit PrivateTmpdir(fs::path where)
        : dir(std::move(where))
    {
        char const* tmp = std::getenv("TMPDIR");
        had = tmp != nullptr;
        // Copied into a string before setenv runs, because the pointer from getenv may no longer
        // be valid after it.
        old = had ? tmp : "";
        fs::create_directories(dir);
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    ~PrivateTmpdir()
    {
        if (had)
            ::setenv("TMPDIR", old.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
};

// Counts the entries with the index prefix in the folder TMPDIR names, or in /tmp when it is unset
// or empty. Taken before and after a snapshot, the two counts show whether a temporary index was
// left behind.
size_t temp_indexes()
{
    char const* tmp = std::getenv("TMPDIR");
    fs::path dir = (tmp && *tmp) ? tmp : "/tmp";
    size_t n = 0;
    for (auto const& e : fs::directory_iterator(dir))
        n += e.path().filename().string().starts_with("bt-index-");
    return n;
}

// The person's view of the repository: status with the index, the stash and the refs.
std::string person_view(TestRepo const& repo)
{
    // Version 2 of the porcelain status prints object ids for changed tracked entries, so an index
    // entry pointed at another blob shows up even where the status letters stay the same.
    return git(repo.dir, { "status", "--porcelain=v2", "--branch" }) + git(repo.dir, { "stash", "list" })
        + git(repo.dir, { "for-each-ref" }) + git(repo.dir, { "diff", "--cached", "--name-status" });
}

std::vector<std::string> tree_files(TestRepo const& repo, std::string const& tree)
{
    auto out = git(repo.dir, { "ls-tree", "-r", "--name-only", tree });
    std::vector<std::string> names;
    for (auto line : split_lines(out))
        names.emplace_back(line);
    return names;
}

// A repository with a turn recorded by hand: a.txt created, b.txt modified, c.txt deleted.
struct UndoRig : TurnsRig {
    TestRepo repo;
    std::string id;

    UndoRig()
    {
        write_text(repo / "b.txt", "b before\n");
        write_text(repo / "c.txt", "c before\n");
        git(repo.dir, { "add", "." });
        git(repo.dir, { "commit", "-q", "-m", "two more" });
        // Has to come after the commit and before the edits, as it records the state an undo goes
        // back to. A constructor cannot hold the ASSERT macros, which return from the function,
        // hence EXPECT.
        EXPECT_TRUE(turn_begin(*turns, *history, "sess", repo.s(), "make changes", Lazy::No, {}));
        // This file comes and goes within the turn, so neither snapshot holds it and it is not
        // among the turn's files. What remains is new.txt created, b.txt changed and c.txt
        // deleted.
        write_text(repo / "a.txt.new", "");
        fs::remove(repo / "a.txt.new");
        write_text(repo / "new.txt", "created\n");
        write_text(repo / "b.txt", "b after\n");
        fs::remove(repo / "c.txt");
        close_turn();
        id = turns_load(*turns, "sess").back().id;
    }

    // Finishes the last turn by hand. The second snapshot must be set before tree_changes reads
    // it, and the reference changes the loaded list alone, so nothing reaches the store until
    // turns_save. A record left as turn_begin wrote it is refused by undo as still running.
    void close_turn()
    {
        auto list = turns_load(*turns, "sess");
        auto& t = list.back();
        t.after = git_snapshot_tree(repo.dir).value();
        t.files = tree_changes(repo.dir, t.before, *t.after).value();
        t.ended_ms = now_ms();
        turns_save(*turns, "sess", list);
    }
};

}

TEST(Snapshot, HoldsTheWorkingTreeAndLeavesThePersonsStateAlone)
{
    TestRepo repo;
    write_text(repo / "tracked.txt", "t\n");
    write_text(repo / "gone.txt", "g\n");
    git(repo.dir, { "add", "." });
    git(repo.dir, { "commit", "-q", "-m", "more" });
    write_text(repo / "staged.txt", "s\n");
    git(repo.dir, { "add", "staged.txt" });
    write_text(repo / "untracked.txt", "u\n");
    write_text(repo / "tracked.txt", "changed\n");
    fs::remove(repo / "gone.txt");
    write_text(repo / ".claude/worktrees/try1/x.txt", "in a try\n");
    auto before = person_view(repo);
    // Placed beside the repository and not inside it, where the folder itself could turn up in the
    // status or the snapshot.
    PrivateTmpdir tmp(repo.dir.parent_path() / (repo.dir.filename().string() + "-tmp"));
    auto indexes = temp_indexes();

    auto tree = git_snapshot_tree(repo.dir);
    ASSERT_FALSE(tree.is_error()) << tree.error().sentence();
    // The deleted gone.txt is missing although the index still has it, untracked.txt is there
    // although it was never added, and the file under .claude/worktrees is left out.
    EXPECT_THAT(tree_files(repo, tree.value()), ElementsAre("a.txt", "staged.txt", "tracked.txt", "untracked.txt"));
    EXPECT_EQ(git(repo.dir, { "cat-file", "-p", tree.value() + ":tracked.txt" }), "changed\n");
    EXPECT_EQ(person_view(repo), before);
    EXPECT_EQ(temp_indexes(), indexes);
    // A tree's id follows from its content, so a second snapshot of an unchanged folder gives the
    // same id.
    EXPECT_EQ(git_snapshot_tree(repo.dir).value(), tree.value());

    // With the worktrees folder ignored by the repository's own rules the same holds.
    write_text(repo / ".gitignore", ".claude/worktrees\n");
    auto ignored = git_snapshot_tree(repo.dir);
    EXPECT_THAT(tree_files(repo, ignored.value()), ElementsAre(".gitignore", "a.txt", "staged.txt", "tracked.txt", "untracked.txt"));
}

TEST(Snapshot, FreshRepositoryWithoutIndexAndNoRepositoryAtAll)
{
    // This repository has no index yet. The snapshot has to work without one and must not create
    // it as a side effect.
    TestRepo fresh(false);
    write_text(fresh / "x.txt", "x\n");
    auto tree = git_snapshot_tree(fresh.dir);
    ASSERT_FALSE(tree.is_error());
    EXPECT_THAT(tree_files(fresh, tree.value()), ElementsAre("x.txt"));
    EXPECT_FALSE(file_exists(fresh / ".git/index"));

    TempDir plain;
    EXPECT_TRUE(git_snapshot_tree(plain.path()).is_error());
}

TEST(TurnUndo, PutsBackOnlyWhatIsStillAsTheTurnLeftIt)
{
    struct Case {
        char const* name;
        // Runs on the finished turn, before the undo, and plays the part of a person changing
        // files in between.
        std::function<void(UndoRig&)> meddle;
        std::vector<std::string> reverted;
        std::vector<std::pair<std::string, std::string>> skipped;
        char const* label; // the revert record's, or null when none is written
    };
    // A file is put back if it still has the turn's result, skipped as changed again if it has
    // some third content, and skipped as before if it already has the old state. When the person
    // has put everything back there is nothing to do and no record is written. The last case also
    // covers the singular, 1 file.
    Case const cases[] = {
        { "untouched", [](UndoRig&) {}, { "b.txt", "c.txt", "new.txt" }, {}, "Reverted 3 files from: make changes" },
        { "b edited again", [](UndoRig& r) { write_text(r.repo / "b.txt", "by hand\n"); },
            { "c.txt", "new.txt" }, { { "b.txt", SKIP_CHANGED_AGAIN } }, "Reverted 2 files from: make changes" },
        { "all put back by hand",
            [](UndoRig& r) {
                write_text(r.repo / "b.txt", "b before\n");
                write_text(r.repo / "c.txt", "c before\n");
                fs::remove(r.repo / "new.txt");
            },
            {}, { { "b.txt", SKIP_AS_BEFORE }, { "c.txt", SKIP_AS_BEFORE }, { "new.txt", SKIP_AS_BEFORE } }, nullptr },
        { "one left to do",
            [](UndoRig& r) {
                write_text(r.repo / "b.txt", "b before\n");
                write_text(r.repo / "c.txt", "c before\n");
            },
            { "new.txt" }, { { "b.txt", SKIP_AS_BEFORE }, { "c.txt", SKIP_AS_BEFORE } }, "Reverted 1 file from: make changes" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        UndoRig rig;
        c.meddle(rig);
        // Undo may write to the working folder but not to the index, so the staged changes are
        // compared from before to after.
        auto staged_before = git(rig.repo.dir, { "diff", "--cached", "--name-status" });
        auto outcome = turn_undo(*rig.turns, "sess", rig.id, std::nullopt);
        ASSERT_FALSE(outcome.is_error()) << outcome.error().sentence();
        EXPECT_EQ(outcome.value().reverted, c.reverted);
        EXPECT_EQ(outcome.value().skipped, c.skipped);
        EXPECT_EQ(git(rig.repo.dir, { "diff", "--cached", "--name-status" }), staged_before);
        auto list = turns_load(*rig.turns, "sess");
        if (!c.label) {
            EXPECT_EQ(list.size(), 1u);
            continue;
        }
        // Stops the test here when the revert record is missing, since the lines below read
        // list[1].
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[1].kind, "revert");
        EXPECT_EQ(list[1].label, c.label);
        EXPECT_EQ(list[1].reverts, rig.id);
        // The revert's own record lists what it put back, not the files of the turn it reverts:
        // with b.txt edited again that is 2 and not 3.
        EXPECT_EQ(list[1].files.size(), c.reverted.size());
        if (std::find(c.reverted.begin(), c.reverted.end(), "new.txt") != c.reverted.end()) {
            EXPECT_FALSE(file_exists(rig.repo / "new.txt"));
        }
        if (std::find(c.reverted.begin(), c.reverted.end(), "c.txt") != c.reverted.end()) {
            EXPECT_EQ(read_text(rig.repo / "c.txt"), "c before\n");
        }
    }
}

TEST(TurnUndo, UndoOfTheRevertBringsTheTurnBack)
{
    UndoRig rig;
    ASSERT_FALSE(turn_undo(*rig.turns, "sess", rig.id, std::nullopt).is_error());
    // A revert is stored as a turn with an id of its own, so the same call can undo it. Its result
    // was the old state, and undoing it brings back the turn's edits, including the deletion of
    // c.txt.
    auto revert = turns_load(*rig.turns, "sess").back().id;
    auto again = turn_undo(*rig.turns, "sess", revert, std::nullopt);
    ASSERT_FALSE(again.is_error());
    EXPECT_EQ(read_text(rig.repo / "b.txt"), "b after\n");
    EXPECT_EQ(read_text(rig.repo / "new.txt"), "created\n");
    EXPECT_FALSE(file_exists(rig.repo / "c.txt"));
}

TEST(TurnUndo, ChosenPathsRefusalsAndExpiredSnapshots)
{
    UndoRig rig;
    // A chosen path that the turn does not know neither fails the call nor counts as reverted, and
    // new.txt, which was not chosen, stays.
    auto chosen = turn_undo(*rig.turns, "sess", rig.id, std::vector<std::string> { "b.txt", "not-in-turn.txt" });
    ASSERT_FALSE(chosen.is_error());
    EXPECT_EQ(chosen.value().reverted, std::vector<std::string> { "b.txt" });
    EXPECT_EQ(read_text(rig.repo / "new.txt"), "created\n");

    EXPECT_EQ(turn_undo(*rig.turns, "sess", "123", std::nullopt).error().sentence(), TURN_GONE_SENTENCE);
    // Begun and left without an end, so this turn counts as running and both undo and diff refuse
    // it.
    EXPECT_TRUE(turn_begin(*rig.turns, *rig.history, "sess", rig.repo.s(), "still running", Lazy::No, {}));
    auto open_id = turns_load(*rig.turns, "sess").back().id;
    EXPECT_EQ(turn_undo(*rig.turns, "sess", open_id, std::nullopt).error().sentence(), TURN_RUNNING_SENTENCE);
    EXPECT_EQ(turn_diff(*rig.turns, "sess", open_id, "b.txt", false).error().sentence(), TURN_RUNNING_SENTENCE);

    auto list = turns_load(*rig.turns, "sess");
    // Forty hex digits that name no object in this repository, as if git had dropped the turn's
    // snapshot. The front record is the finished turn the rig made, and the open turn after it
    // does not change the answer given for it.
    list.front().after = "0123456789012345678901234567890123456789";
    turns_save(*rig.turns, "sess", list);
    EXPECT_EQ(turn_undo(*rig.turns, "sess", rig.id, std::nullopt).error().sentence(), SNAPSHOT_EXPIRED_SENTENCE);
}

TEST(TurnUndo, AnUntouchedSymbolicLinkIsNotReportedChanged)
{
    TurnsRig rig;
    TestRepo repo;
    write_text(repo / "target.txt", "target\n");
    git(repo.dir, { "add", "." });
    git(repo.dir, { "commit", "-q", "-m", "target" });
    ASSERT_TRUE(turn_begin(*rig.turns, *rig.history, "sess", repo.s(), "link", Lazy::No, {}));
    // Git stores a link as the path it points to. The check must compare that path, since
    // following the link would read the text of target.txt and take the link for changed.
    fs::create_symlink("target.txt", repo / "link");
    write_text(repo / "a.txt", "changed\n");
    auto list = turns_load(*rig.turns, "sess");
    list.back().after = git_snapshot_tree(repo.dir).value();
    list.back().files = tree_changes(repo.dir, list.back().before, *list.back().after).value();
    list.back().ended_ms = now_ms();
    turns_save(*rig.turns, "sess", list);

    auto outcome = turn_undo(*rig.turns, "sess", list.back().id, std::nullopt);
    ASSERT_FALSE(outcome.is_error());
    EXPECT_THAT(outcome.value().reverted, ElementsAre("a.txt", "link"));
    EXPECT_TRUE(outcome.value().skipped.empty());
    // The link is removed and not its target. The file_exists helper does not follow links, so a
    // link left behind would count as present.
    EXPECT_FALSE(file_exists(repo / "link"));
    EXPECT_TRUE(file_exists(repo / "target.txt"));
}

TEST(TurnRestore, PutsTheWholeFolderBackToBeforeTheTurn)
{
    UndoRig rig;
    // Written after the turn was closed, so it is not among the turn's files. Undo would not touch
    // it, but a restore compares the whole folder with the snapshot from before the turn and
    // removes it, which makes 4 files and not 3.
    write_text(rig.repo / "later.txt", "from a later prompt\n");
    auto outcome = turn_restore_before(*rig.turns, "sess", rig.id);
    ASSERT_FALSE(outcome.is_error());
    EXPECT_THAT(outcome.value().reverted, ElementsAre("b.txt", "c.txt", "later.txt", "new.txt"));
    EXPECT_FALSE(file_exists(rig.repo / "later.txt"));
    EXPECT_EQ(read_text(rig.repo / "b.txt"), "b before\n");
    auto list = turns_load(*rig.turns, "sess");
    EXPECT_EQ(list.back().label, "Restored 4 files to before: make changes");

    // Already as before: nothing written, nothing recorded.
    auto again = turn_restore_before(*rig.turns, "sess", rig.id);
    ASSERT_FALSE(again.is_error());
    EXPECT_TRUE(again.value().reverted.empty());
    EXPECT_EQ(turns_load(*rig.turns, "sess").size(), list.size());
}

TEST(TurnDiff, ShowsTheChangeSideBySide)
{
    UndoRig rig;
    auto view = turn_diff(*rig.turns, "sess", rig.id, "b.txt", false);
    ASSERT_FALSE(view.is_error()) << view.error().sentence();
    EXPECT_EQ(view.value().base, "before");
    bool seen = false;
    // A row may lack one side, so each side is tested before its text is read. Both texts must
    // stand in the same row, which shows that the old line is paired with the new one.
    for (auto const& row : view.value().rows)
        seen |= row.left && row.left->text == "b before" && row.right && row.right->text == "b after";
    EXPECT_TRUE(seen);
}

TEST(TurnUndo, FilesTheSnapshotDoesNotCoverAreNamedNotTakenForUndone)
{
    TurnsRig rig;
    TestRepo repo;
    write_text(repo / ".gitignore", ".env\n*.secret\nout/\n*.log\n");
    write_text(repo / ".vorn" / ".gitignore", ".lock\n");
    git(repo.dir, { "add", "." });
    git(repo.dir, { "commit", "-q", "-m", "ignore .env" });
    // Git ignores this file, so no snapshot holds its old text and an undo has nothing to put
    // back.
    write_text(repo / ".env", "KEY=before\n");
    // An ignored file from long before the turn is not the turn's.
    write_text(repo / "old.secret", "from last week\n");
    // Moves the file's time an hour back, well outside the turn. Written just now, it could be
    // taken for something the turn wrote.
    fs::last_write_time(repo / "old.secret", fs::last_write_time(repo / "old.secret") - std::chrono::hours(1));
    TempDir elsewhere;
    ASSERT_TRUE(turn_begin(*rig.turns, *rig.history, "sess", repo.s(), "write things", Lazy::No, {}));
    // Writes a file and records the edit as the edit tool would, with path, session and time. The
    // path goes through the display form with forward slashes, the spelling used as key in the
    // edit store.
    auto edited = [&](fs::path const& file, std::string const& text, std::string const& session) {
        write_text(file, text);
        rig.edits->record(slash_path(display_form(file.string())), session, now_ms());
    };
    edited(repo / ".env", "KEY=turn\n", "sess");
    edited(repo / "a.txt", "changed by the turn\n", "sess");
    edited(repo / "b.secret", "another session's\n", "another session");
    // Also recorded for this session, but it lies outside the repository and is not in the
    // expected list below.
    edited(elsewhere / "notes.txt", "outside the repository\n", "sess");
    // What a command of the turn wrote where git ignores it (no edit tool saw it).
    fs::create_directories(repo / "out");
    write_text(repo / "out" / "build.log", "built\n");
    // What this program wrote there meanwhile (a vorn project's running app, its lock) is not.
    write_text(repo / ".vorn" / "app.log", "app started\n");
    write_text(repo / ".vorn" / ".lock", "");
    auto list = turns_load(*rig.turns, "sess");
    auto& t = list.back();
    t.after = git_snapshot_tree(repo.dir).value();
    t.files = tree_changes(repo.dir, t.before, *t.after).value();
    // Set after the writes above, so that their file times fall between the start and the end of
    // the turn.
    t.ended_ms = now_ms();
    turns_save(*rig.turns, "sess", list);
    auto id = t.id;

    // The ignored files the turn's time wrote: the edit tool's first, then the rest (another
    // session's write among them: it too is left as it is).
    std::vector<std::pair<std::string, std::string>> const uncovered {
        { ".env", SKIP_NOT_COVERED }, { "b.secret", SKIP_NOT_COVERED_COMMAND }, { "out/build.log", SKIP_NOT_COVERED_COMMAND } };
    // A revert of chosen files names them too.
    auto chosen = turn_undo(*rig.turns, "sess", id, std::vector<std::string> { "not-in-turn.txt" }, rig.edits.get());
    ASSERT_FALSE(chosen.is_error());
    EXPECT_TRUE(chosen.value().reverted.empty());
    EXPECT_EQ(chosen.value().skipped, uncovered);

    auto outcome = turn_undo(*rig.turns, "sess", id, std::nullopt, rig.edits.get());
    ASSERT_FALSE(outcome.is_error()) << outcome.error().sentence();
    EXPECT_EQ(outcome.value().reverted, (std::vector<std::string> { "a.txt" }));
    EXPECT_EQ(outcome.value().skipped, uncovered);
    EXPECT_EQ(read_text(repo / ".env"), "KEY=turn\n");
    EXPECT_EQ(read_text(repo / "out" / "build.log"), "built\n");
    // In JSON a skipped file is an array of path and reason, not an object.
    EXPECT_EQ(revert_outcome_value(outcome.value())["skipped"][0], Json::parse(R"([".env", ")" + std::string(SKIP_NOT_COVERED) + R"("])"));

    // Putting everything back as it was before the turn leaves the ignored file too, and says so.
    edited(repo / "a.txt", "changed by the turn again\n", "sess");
    auto restored = turn_restore_before(*rig.turns, "sess", id, rig.edits.get());
    ASSERT_FALSE(restored.is_error()) << restored.error().sentence();
    EXPECT_EQ(restored.value().reverted, (std::vector<std::string> { "a.txt" }));
    // Here only the file the session's edit tool recorded is named, with a reason of its own. The
    // other ignored files from the undo's list are absent.
    EXPECT_EQ(restored.value().skipped, (std::vector<std::pair<std::string, std::string>> { { ".env", SKIP_NOT_COVERED_SINCE } }));
    EXPECT_EQ(read_text(repo / ".env"), "KEY=turn\n");
}

namespace {

// Three prompts in a row: the first edits b.txt and makes one.txt, the second edits b.txt
// again and makes two.txt, the third edits b.txt once more, deletes two.txt and edits c.txt.
struct ThreePrompts : TurnsRig {
    TestRepo repo;
    std::vector<std::string> ids;

    ThreePrompts()
    {
        write_text(repo / "b.txt", "b0\n");
        write_text(repo / "c.txt", "c0\n");
        git(repo.dir, { "add", "." });
        git(repo.dir, { "commit", "-q", "-m", "two more" });
        prompt("one", [&] { write_text(repo / "b.txt", "b1\n"); write_text(repo / "one.txt", "1\n"); });
        prompt("two", [&] { write_text(repo / "b.txt", "b2\n"); write_text(repo / "two.txt", "2\n"); });
        prompt("three", [&] { write_text(repo / "b.txt", "b3\n"); fs::remove(repo / "two.txt"); write_text(repo / "c.txt", "c3\n"); });
    }

    // Records one whole turn around the given work: begin, run it, then close the record by hand
    // and keep its id. The ids stay in the order of the prompts, which revert relies on.
    void prompt(char const* label, std::function<void()> const& work)
    {
        EXPECT_TRUE(turn_begin(*turns, *history, "sess", repo.s(), label, Lazy::No, {}));
        work();
        auto list = turns_load(*turns, "sess");
        auto& t = list.back();
        t.after = git_snapshot_tree(repo.dir).value();
        t.files = tree_changes(repo.dir, t.before, *t.after).value();
        t.ended_ms = now_ms();
        turns_save(*turns, "sess", list);
        ids.push_back(t.id);
    }

    // Takes the prompt's number counted from one, so 1 reads ids[0]. A failed undo is reported and
    // gives an empty outcome, because the ASSERT macros cannot be used in a function that returns
    // a value.
    RevertOutcome revert(size_t prompt, std::optional<std::vector<std::string>> paths = std::nullopt)
    {
        auto outcome = turn_undo(*turns, "sess", ids.at(prompt - 1), paths);
        EXPECT_FALSE(outcome.is_error()) << outcome.error().sentence();
        return outcome.is_error() ? RevertOutcome {} : outcome.release_value();
    }

    // Puts the four files into one line, with a dash for a missing one. Every entry ends with a
    // blank, so the expected texts end with one too.
    std::string files() const
    {
        std::string out;
        for (auto name : { "b.txt", "c.txt", "one.txt", "two.txt" })
            out += std::string(name) + "=" + (file_exists(repo / name) ? trim_text(read_text(repo / name)) : "-") + " ";
        return out;
    }
};

}

TEST(TurnUndo, PromptsRevertedInAnyOrderLeaveEveryFileAsBefore)
{
    std::string const before = "b.txt=b0 c.txt=c0 one.txt=- two.txt=- ";
    // All six orders of the three prompts. In 132, the first revert leaves b.txt at b3, the third
    // takes it to b2 and brings two.txt back, and the second takes b.txt past b1 to b0, because
    // prompt one is already reverted, and removes two.txt.
    for (auto order : { "123", "132", "213", "231", "312", "321" }) {
        SCOPED_TRACE(order);
        ThreePrompts rig;
        for (auto const* p = order; *p; ++p)
            rig.revert(static_cast<size_t>(*p - '0'));
        EXPECT_EQ(rig.files(), before);
        // Empty output means that tracked files equal the last commit, nothing is staged and no
        // untracked file is left.
        EXPECT_EQ(git(rig.repo.dir, { "status", "--porcelain" }), "");
    }

    // Second, first, third: each step says what it left alone, and the third does not bring
    // back the file the second prompt made.
    ThreePrompts rig;
    // The second prompt left b2 but the file holds b3, so b.txt stays. The file two.txt did not
    // exist before that prompt and the third has deleted it, so it is already as before.
    auto second = rig.revert(2);
    EXPECT_EQ(second.reverted, std::vector<std::string> {});
    EXPECT_EQ(second.skipped, (std::vector<std::pair<std::string, std::string>> { { "b.txt", SKIP_CHANGED_AGAIN }, { "two.txt", SKIP_AS_BEFORE } }));
    // Nothing went back, but the revert is recorded: a later prompt is what stood in its way.
    auto list = turns_load(*rig.turns, "sess");
    // Three prompts and one revert. The record also keeps the paths left alone, so that a later
    // revert can know that this prompt's edits are meant to go.
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list.back().label, "Reverted 0 files from: two");
    EXPECT_EQ(list.back().left_alone, (std::vector<std::string> { "b.txt", "two.txt" }));
    auto first = rig.revert(1);
    EXPECT_EQ(first.reverted, std::vector<std::string> { "one.txt" });
    EXPECT_EQ(first.skipped, (std::vector<std::pair<std::string, std::string>> { { "b.txt", SKIP_CHANGED_AGAIN } }));
    // b.txt still holds b3, so it can go back now. The state before prompt three is b2, but
    // prompts two and one are reverted, so it goes on through b1 to b0. Restoring two.txt would
    // bring back a file whose maker is reverted.
    auto third = rig.revert(3);
    EXPECT_EQ(third.reverted, (std::vector<std::string> { "b.txt", "c.txt" }));
    EXPECT_EQ(third.skipped, (std::vector<std::pair<std::string, std::string>> { { "two.txt", SKIP_MADE_BY_REVERTED } }));
    EXPECT_EQ(rig.files(), before);

    // Only one file of the first prompt reverted: its edit of b.txt is the person's to keep.
    ThreePrompts chosen;
    // b.txt was not chosen here, so prompt one's edit of it does not count as reverted. The later
    // reverts take the file from b3 to b2 and then to b1, and stop there.
    chosen.revert(1, std::vector<std::string> { "one.txt" });
    chosen.revert(3);
    chosen.revert(2);
    EXPECT_EQ(chosen.files(), "b.txt=b1 c.txt=c0 one.txt=- two.txt=- ");

    // An edit the person made after the third prompt still stops its revert.
    ThreePrompts edited;
    write_text(edited.repo / "b.txt", "by hand\n");
    // The text by hand is not the b3 that prompt three left, and no revert accounts for it, so
    // b.txt stays while the prompt's other files may go back.
    auto by_hand = edited.revert(3);
    EXPECT_EQ(by_hand.skipped, (std::vector<std::pair<std::string, std::string>> { { "b.txt", SKIP_CHANGED_AGAIN } }));
    EXPECT_EQ(read_text(edited.repo / "b.txt"), "by hand\n");
}
