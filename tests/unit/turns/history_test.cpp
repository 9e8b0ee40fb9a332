/*
 * Checks the snapshots kept of a working folder in a shadow git repository: its name, what a
 * snapshot takes in, how changes are listed and restored, and when snapshots or whole repositories
 * are pruned. Apart from the naming test, each test builds its own TurnsRig and works through that
 * rig's history store and data folder. take() runs the two halves of a snapshot, history_stage for
 * a tree and then history_commit with a label and a kind, while other tests use history_snapshot,
 * which does both in one call. history_repo_dir gives the same path for the same folder, so tests
 * can write refs, locks and file times straight into the repository before calling the code.
 */
#include "turns_fixture.h"

#include <fmt/format.h>
#include <future>
#include <gmock/gmock.h>

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Only the kind "auto" is staged as automatic; "manual" and "safety" are both staged as
// Automatic::No and differ first in the commit. An empty result means a failure, a stage that gave
// no tree or a commit that made nothing. A failure is also reported here through EXPECT, so
// callers that expect an empty result still fail on a real error.
std::optional<Snapshot> take(HistoryStore& h, std::string const& folder, std::string const& label, std::string const& kind)
{
    auto tree = history_stage(h, folder, kind == "auto" ? Automatic::Yes : Automatic::No);
    EXPECT_FALSE(tree.is_error()) << tree.error().sentence();
    if (tree.is_error() || !tree.value())
        return std::nullopt;
    auto made = history_commit(h, folder, *tree.value(), label, kind);
    EXPECT_FALSE(made.is_error()) << made.error().sentence();
    return made.is_error() ? std::nullopt : made.value();
}

// Counts the regular files at every depth under objects, so an equal count before and after a call
// shows that the call left no new object file behind.
size_t object_count(fs::path const& repo)
{
    size_t n = 0;
    for (auto const& e : fs::recursive_directory_iterator(repo / "objects"))
        n += e.is_regular_file();
    return n;
}

// The error code is dropped, so a time that could not be set shows up only as a failed expectation
// later in the test.
void set_mtime_days_ago(fs::path const& p, int days)
{
    auto t = fs::file_time_type::clock::now() - std::chrono::hours(24 * days);
    std::error_code ec;
    fs::last_write_time(p, t, ec);
}

}

TEST(HistoryNames, ShadowRepositoryNamesAndLabels)
{
    HistoryStore store("/h", {});
    struct Case {
        std::string folder, name;
    };
    // The readable part keeps letters, digits, dashes and underscores of the last path element and
    // drops the rest, so "café-app_2" gives "caf-app_2". Sixteen hex digits taken from the whole
    // path follow. For "/" the readable part is empty and the name starts with the dash. A change
    // to this scheme would make existing repositories unreachable under their folders.
    Case const cases[] = {
        { "/srv/work/my.project!", "myproject-0f53b45f53b0b662.git" },
        { "/srv/work/café-app_2", "caf-app_2-e424c43ae864d4bf.git" },
        { "/", "-af63a24c860189fe.git" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(history_repo_dir(store, c.folder).filename().string(), c.name);
    }
    // A trailing slash is dropped before the name is made, but "/./" is not resolved: it gives
    // other hex digits behind the same readable "app-", and so a separate history.
    EXPECT_EQ(history_repo_dir(store, "/srv/work/app"), history_repo_dir(store, "/srv/work/app/"));
    EXPECT_NE(history_repo_dir(store, "/srv/work/./app"), history_repo_dir(store, "/srv/work/app"));
    EXPECT_EQ(history_repo_dir(store, "/srv/work/./app").filename().string().substr(0, 4), "app-");

    struct Label {
        std::string in, out;
    };
    // A label is the first line, trimmed and cut to 140 characters; when nothing is left it
    // becomes "Snapshot".
    Label const labels[] = {
        { "  fix the tests\r\nsecond line", "fix the tests" },
        { "   ", "Snapshot" },
        { std::string(200, 'y'), std::string(140, 'y') },
    };
    for (auto const& l : labels)
        EXPECT_EQ(snapshot_label(l.in), l.out);

    // Each line holds ref name, commit id and label, parted by the byte 0x1f. The literals are
    // split after \x1f because a hex escape takes in every hex digit that follows, so the "a" of
    // "abc" would become part of it. The second line has no dash and the third no pure number, so
    // both are skipped; the last has an empty kind and no label field and is still kept.
    auto refs = parse_snapshot_refs("refs/snap/001700000000000-auto\x1f" "abc\x1f" "Before: x\n"
                                    "refs/snap/nodash\x1f" "def\x1fno\n"
                                    "refs/snap/12x-auto\x1f" "def\x1fno\n"
                                    "refs/snap/000000000000005-\x1f" "fed\n");
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_EQ(refs[0].time_ms, 1700000000000u);
    EXPECT_EQ(refs[0].kind, "auto");
    EXPECT_EQ(refs[0].label, "Before: x");
    EXPECT_EQ(refs[1].kind, "");
    EXPECT_EQ(refs[1].label, "");
}

TEST(History, SnapshotsOfAPlainFolderNeverTouchItsOwnGit)
{
    TurnsRig rig;
    TempDir work;
    auto folder = work.path().string();
    write_text(work / "keep.txt", "one\n");
    write_text(work / "change.txt", "before\n");
    write_text(work / "remove.txt", "r\n");

    auto first = take(*rig.history, folder, "first", "manual");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, "manual");
    // The snapshot must not turn the user's folder into a git repository; everything goes below
    // the rig's data folder.
    EXPECT_FALSE(file_exists(work / ".git"));
    auto repo = history_repo_dir(*rig.history, folder);
    EXPECT_EQ(repo.parent_path(), rig.data / "history");
    // The repository's name cannot be turned back into a path, so folder.txt records which folder
    // it belongs to.
    EXPECT_EQ(read_text(repo / "folder.txt"), folder);

    // Unchanged: auto and safety make nothing and write no object; manual always makes one.
    auto objects = object_count(repo);
    EXPECT_FALSE(take(*rig.history, folder, "again", "auto"));
    EXPECT_FALSE(take(*rig.history, folder, "again", "safety"));
    EXPECT_EQ(object_count(repo), objects);
    // A lock left by a killed run does not block later snapshots.
    write_text(repo / "index.lock", "");
    auto second = take(*rig.history, folder, "", "manual");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->label, "Snapshot");
    // The time is part of the ref name, so two manual snapshots with the same time would share one
    // ref. The later one must therefore get a strictly greater time.
    EXPECT_EQ(second->time_ms > first->time_ms, true);

    write_text(work / "change.txt", "after\n");
    write_text(work / "added.txt", "a\n");
    fs::remove(work / "remove.txt");
    // The comparison runs from the snapshot to the folder as it is now: a file made since is "A",
    // one deleted since is "D". The paths come back sorted.
    auto changes = history_changes(*rig.history, folder, first->id);
    ASSERT_FALSE(changes.is_error()) << changes.error().sentence();
    std::vector<std::string> seen;
    for (auto const& c : changes.value())
        seen.push_back(c.status + " " + c.path);
    EXPECT_THAT(seen, ElementsAre("A added.txt", "M change.txt", "D remove.txt"));
    auto diff = history_diff(*rig.history, folder, first->id, "change.txt", false);
    ASSERT_FALSE(diff.is_error());
    EXPECT_EQ(diff.value().base, "snapshot");

    // With no path given the whole folder is restored. That includes deleting added.txt, which the
    // snapshot does not have, and it counts as reverted too.
    auto restored = history_restore(*rig.history, folder, first->id, std::nullopt);
    ASSERT_FALSE(restored.is_error()) << restored.error().sentence();
    EXPECT_THAT(restored.value().reverted, ElementsAre("added.txt", "change.txt", "remove.txt"));
    EXPECT_FALSE(file_exists(work / "added.txt"));
    EXPECT_EQ(read_text(work / "change.txt"), "before\n");
    EXPECT_EQ(read_text(work / "remove.txt"), "r\n");
    auto list = history_list(*rig.history, folder);
    // The two manual snapshots plus the safety one taken by the restore itself, which is how the
    // overwritten state can be got back. The list runs from newest to oldest.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].kind, "safety");
    EXPECT_EQ(list[0].label, "Before restoring: first");
    EXPECT_THAT(rig.log(), HasSubstr("INFO  hist  restore: 3 file(s) put back, 0 skipped"));

    // Equal to the snapshot now: nothing to do, no safety snapshot.
    auto nothing = history_restore(*rig.history, folder, first->id, std::nullopt);
    ASSERT_FALSE(nothing.is_error());
    EXPECT_TRUE(nothing.value().reverted.empty());
    EXPECT_EQ(history_list(*rig.history, folder).size(), 3u);

    ASSERT_FALSE(history_delete(*rig.history, folder, first->id).is_error());
    // A snapshot deleted a moment ago and an id that never existed give the same sentence.
    EXPECT_EQ(history_delete(*rig.history, folder, first->id).error().sentence(), SNAPSHOT_GONE_SENTENCE);
    EXPECT_EQ(history_changes(*rig.history, folder, "nope").error().sentence(), SNAPSHOT_GONE_SENTENCE);
    // A folder without any history lists as empty and is not an error.
    EXPECT_TRUE(history_list(*rig.history, (work / "never").string()).empty());
}

TEST(History, AFolderThatIsNotThereGetsNoShadowRepository)
{
    TurnsRig rig;
    TempDir work;
    write_text(work / "plain.txt", "x\n");
    struct Case { char const* what; std::string folder; };
    // Four ways for a path not to name a usable folder. All give the same sentence, for a manual
    // snapshot as well as for an automatic stage.
    Case const cases[] = {
        { "missing", (work / "gone").string() },
        { "relative", "relative/folder" },
        { "a file", (work / "plain.txt").string() },
        { "empty", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto made = history_snapshot(*rig.history, c.folder, "label");
        ASSERT_TRUE(made.is_error());
        EXPECT_EQ(made.error().sentence(), FOLDER_GONE_SENTENCE);
        auto automatic = history_stage(*rig.history, c.folder, Automatic::Yes);
        ASSERT_TRUE(automatic.is_error());
        EXPECT_EQ(automatic.error().sentence(), FOLDER_GONE_SENTENCE);
    }
    // Other files may stand in the history folder, so only names ending in ".git" are refused. The
    // iterator throws if the history folder itself is missing, so that must exist even when no
    // snapshot was made.
    std::vector<std::string> left;
    for (auto const& e : fs::directory_iterator(rig.data / "history"))
        left.push_back(e.path().filename().string());
    EXPECT_THAT(left, ::testing::Each(::testing::Not(::testing::EndsWith(".git"))));
}

TEST(History, AutomaticSnapshotsHonourTheSettingsAndTheRepositoryItself)
{
    TurnsRig rig;
    TestRepo repo;
    // Files under .claude/worktrees are left out of the automatic snapshot, which is why the tree
    // listed below holds a.txt alone.
    write_text(repo / ".claude/worktrees/t/x.txt", "try\n");
    // The staged diff is taken before and after the snapshot. Equal output shows that the
    // repository's own index was not used for staging.
    auto staged = git(repo.dir, { "diff", "--cached" });
    auto snap = take(*rig.history, repo.s(), "Before: p", "auto");
    ASSERT_TRUE(snap);
    auto shadow = history_repo_dir(*rig.history, repo.s());
    auto files = git(repo.dir, { "--git-dir", shadow.string(), "ls-tree", "-r", "--name-only", snap->id });
    EXPECT_EQ(files, "a.txt\n");
    EXPECT_EQ(git(repo.dir, { "diff", "--cached" }), staged);
    EXPECT_EQ(git(repo.dir, { "stash", "list" }), "");

    // Zero days is raised to one, and further down 1000 is lowered to 365, so keep_days stays
    // within 1 to 365.
    ASSERT_FALSE(rig.history->set_config(false, 0).is_error());
    EXPECT_EQ(rig.history->settings().keep_days, 1u);
    // The file is changed first so that the empty result below comes from the setting and not from
    // an unchanged folder. Switched off is no error: the stage succeeds without a tree, and a
    // manual snapshot still works.
    write_text(repo / "a.txt", "changed\n");
    auto off = history_stage(*rig.history, repo.s(), Automatic::Yes);
    ASSERT_FALSE(off.is_error());
    EXPECT_FALSE(off.value());
    EXPECT_TRUE(take(*rig.history, repo.s(), "by hand", "manual"));
    ASSERT_FALSE(rig.history->set_config(true, 1000).is_error());
    EXPECT_EQ(rig.history->settings().keep_days, 365u);
    // Read back from the disk, so the limited value and not the requested 1000 was stored.
    EXPECT_EQ(HistoryStore::read_config(rig.data / "history").keep_days, 365u);
}

TEST(History, CommitPrunesBeyondFourHundredAndOldOnesButKeepsManual)
{
    TurnsRig rig;
    TempDir work;
    auto folder = work.path().string();
    write_text(work / "f.txt", "f\n");
    auto first = take(*rig.history, folder, "manual old", "manual");
    ASSERT_TRUE(first);
    auto shadow = history_repo_dir(*rig.history, folder);
    auto tree = git(work.path(), { "--git-dir", shadow.string(), "rev-parse", first->id + "^{tree}" });
    tree = trim(tree);
    // 405 automatic snapshots written as refs straight away, all young.
    std::string refs;
    auto now = now_ms();
    // Fifteen digits with leading zeros make the names sort by time even as text. The refs lie
    // about 100 seconds back, one millisecond apart, and all point at the one commit that exists.
    for (int i = 0; i < 405; ++i)
        refs += fmt::format("create refs/snap/{:015}-auto {}\n", now - 100000 + static_cast<uint64_t>(i), first->id);
    refs += fmt::format("create refs/snap/{:015}-auto {}\n", now - 40ull * 86400000, first->id);
    // One git process reads all 406 commands from its standard input, which is far quicker than a
    // process for each ref.
    git(work.path(), { "--git-dir", shadow.string(), "update-ref", "--stdin" }, refs);
    // A garbage collection that ran just now: pruning starts no background gc, whose thread
    // would still be running git in this rig's folders (and reading the environment the next
    // tests set) after the test ends.
    write_text(shadow / "brambletide-gc", "");
    write_text(work / "f.txt", "g\n");
    ASSERT_TRUE(take(*rig.history, folder, "new", "auto"));
    // Before pruning there are 408 snapshots: the manual one, 405 young automatic ones, one of 40
    // days and the new one. The newest 400 are the new one, the manual one (taken after the times
    // given to the young ones) and 398 of the young ones, so 1 + 398 = 399 are automatic.
    auto list = history_list(*rig.history, folder);
    size_t autos = 0;
    bool manual = false;
    for (auto const& s : list) {
        autos += s.kind == "auto";
        manual |= s.kind == "manual";
        EXPECT_GT(s.time_ms + 31ull * 86400000, now);
    }
    EXPECT_TRUE(manual);
    EXPECT_EQ(autos, 399u); // the newest 400 of all kinds, the manual one among them
}

TEST(HistoryPrune, OnlyAFolderThatIsPositivelyGoneLosesItsHistory)
{
    TurnsRig rig;
    TempDir places;
    fs::create_directories(places / "alive");
    // A link that points at itself makes any look below it fail with an error other than "not
    // found". Such a folder is not known to be gone, so its history must stay however old it is.
    fs::create_directory_symlink(places / "loop", places / "loop");
    struct Case {
        char const* name;
        std::string folder;
        int days_old;
        bool removed;
    };
    // A history goes only when its folder is missing and the repository is old enough as well;
    // with the rig's settings 31 days is enough and 10 is not.
    Case const cases[] = {
        { "gone and old", (places / "gone").string(), 31, true },
        { "gone but young", (places / "gone2").string(), 10, false },
        { "still there and old", (places / "alive").string(), 400, false },
        { "cannot be examined", (places / "loop" / "x").string(), 400, false },
    };
    std::vector<fs::path> repos;
    for (auto const& c : cases) {
        auto repo = rig.data / "history" / fmt::format("case{}-0000000000000000.git", repos.size());
        fs::create_directories(repo / "refs");
        fs::create_directories(repo / "objects");
        write_text(repo / "folder.txt", c.folder);
        // The times are set after everything has been created, because making an entry in a
        // directory renews that directory's own modification time.
        for (auto const& p : { repo / "refs", repo / "objects", repo / "folder.txt", repo })
            set_mtime_days_ago(p, c.days_old);
        repos.push_back(repo);
    }
    // An old repository without folder.txt names no folder that could be checked, so it is kept.
    // The plain file with a repository's name must be passed over without an error and without
    // being counted.
    fs::create_directories(rig.data / "history" / "nofolder-1.git");
    set_mtime_days_ago(rig.data / "history" / "nofolder-1.git", 400);
    write_text(rig.data / "history" / "file-2.git", "");

    EXPECT_EQ(history_prune_pass(*rig.history, now_ms()), 1u);
    for (size_t i = 0; i < repos.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(!file_exists(repos[i]), cases[i].removed);
    }
    EXPECT_TRUE(file_exists(rig.data / "history" / "nofolder-1.git"));
    EXPECT_THAT(rig.log(), HasSubstr("INFO  hist  removed the history of 1 folder(s) that are gone"));

    // keep_days 45 keeps a 31-day-old history; nothing removed logs nothing.
    auto log_before = rig.log();
    auto repo = rig.data / "history" / "late-0000000000000000.git";
    fs::create_directories(repo / "refs");
    write_text(repo / "folder.txt", (places / "gone3").string());
    for (auto const& p : { repo / "refs", repo / "folder.txt", repo })
        set_mtime_days_ago(p, 31);
    ASSERT_FALSE(rig.history->set_config(true, 45).is_error());
    EXPECT_EQ(history_prune_pass(*rig.history, now_ms()), 0u);
    EXPECT_EQ(rig.log(), log_before);
}

TEST(History, ALongSnapshotOfOneFolderNeverHoldsUpAnother)
{
    TurnsRig rig;
    TempDir big;
    TempDir small;
    write_text(big / "a.txt", "a\n");
    write_text(small / "b.txt", "b\n");
    // The busy folder's repository is held as a long snapshot holds it.
    auto held = rig.history->lock_repo(history_repo_dir(*rig.history, big.path().string()));
    // launch::async forces a real thread. A deferred call would not start until get(), and
    // wait_for would answer "deferred" rather than "ready".
    auto other = std::async(std::launch::async, [&] {
        return history_snapshot(*rig.history, small.path().string(), "other folder");
    });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto made = other.get();
    ASSERT_FALSE(made.is_error()) << made.error().sentence();
    ASSERT_TRUE(made.value());
    // The same folder waits for the holder.
    auto same = std::async(std::launch::async, [&] { return history_snapshot(*rig.history, big.path().string(), "same folder"); });
    // Still waiting after 300 ms while the lock is held: the lock belongs to one repository path,
    // and this folder has the same one.
    EXPECT_EQ(same.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // The lock has to be released before get(), or both sides would wait for each other for ever.
    held.unlock();
    ASSERT_FALSE(same.get().is_error());
}

TEST(History, AManualSnapshotAnswersWhatItAddedToTheHistory)
{
    TurnsRig rig;
    TempDir work;
    std::string noise;
    // The start value is fixed, so each run gets the same bytes. It must not be zero: shifting and
    // xoring zero gives zero again, and 200000 equal bytes would compress to almost nothing.
    uint64_t x = 88172645463325252ull;
    for (int i = 0; i < 200000; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17; // incompressible content
        noise += static_cast<char>(x & 0xff);
    }
    write_text(work / "big.bin", noise);
    auto first = history_snapshot(*rig.history, work.path().string(), "first");
    ASSERT_FALSE(first.is_error()) << first.error().sentence();
    ASSERT_TRUE(first.value());
    // Content that cannot shrink sets the lower bound at its own 200000 bytes; the upper bound of
    // twice that shows it is not counted two times.
    EXPECT_GE(first.value()->size, 200000u);
    EXPECT_LT(first.value()->size, 400000u);
    // Nothing new: only the commit's own few bytes.
    auto second = history_snapshot(*rig.history, work.path().string(), "second");
    ASSERT_FALSE(second.is_error());
    ASSERT_TRUE(second.value());
    EXPECT_LT(second.value()->size, 4096u);
}
