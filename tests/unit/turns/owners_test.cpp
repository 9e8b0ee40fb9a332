/*
 * Checks how changed files and commits are traced back to the session that made them. work_owners
 * weighs the saved turns against the recorded edits and names the latest for each path.
 * commit_origin looks for a turn that was running around the commit, uses the transcripts to
 * choose between several, and falls back on a transcript alone when no turn fits. The helpers
 * turn() and save() put records into a rig's store, and OriginRig adds a real repository with a
 * fresh commit and a projects folder for transcripts.
 */
#include "turns_fixture.h"

#include "claude/inventory.h"
#include "git/gitops.h"
#include "turns/owners.h"

#include <fmt/format.h>
#include <gmock/gmock.h>

namespace fs = std::filesystem;
using ::testing::ElementsAre;

namespace {

// The id is the start time as text, so two turns with the same start have the same id. The before
// and after values are made up and name no real tree, so these turns suit only code that does not
// open them. A turn without an end gets no after value, as an open turn has none yet.
Turn turn(std::string session, std::string repo, uint64_t started, std::optional<uint64_t> ended, std::vector<std::string> files,
    std::string kind = "turn")
{
    Turn t;
    t.id = std::to_string(started);
    t.session = session;
    t.repo = repo;
    t.kind = kind;
    t.label = "label " + t.id;
    t.started_ms = started;
    t.ended_ms = ended;
    t.before = "b";
    if (ended)
        t.after = "a";
    for (auto& f : files)
        t.files.push_back(TurnFile { "M", f });
    return t;
}

// The list is taken by value because turns_save may shorten the list it is given, and callers here
// pass it as a braced list.
void save(TurnsRig& rig, std::string const& key, std::vector<Turn> list)
{
    turns_save(*rig.turns, key, list);
}

// One line for each owner: path, session, turn id and time, with "-" for the turn when the owner
// is known from an edit alone.
std::vector<std::string> owners_text(std::vector<FileOwner> const& owners)
{
    std::vector<std::string> out;
    for (auto const& o : owners)
        out.push_back(fmt::format("{} {} {} {}", o.path, o.session, o.turn.empty() ? "-" : o.turn, o.ms));
    return out;
}

}

TEST(WorkOwners, TheLaterTurnOrTheNewerEditWins)
{
    TurnsRig rig;
    TempDir repo;
    TempDir links;
    fs::create_directory_symlink(repo.path(), links / "repo-link");
    auto r = repo.path().string();
    // The second turn is a revert and owns nothing, so c.txt is missing from both answers below.
    save(rig, "s1", { turn("s1", r, 1000, 2000, { "a.txt", "b.txt" }), turn("s1", r + "/", 3000, 4000, { "c.txt" }, "revert") });
    // The turn in /other/repo is the latest to name b.txt but belongs to another folder, so it
    // does not count.
    save(rig, "s2", { turn("s2", r, 1500, 2500, { "a.txt" }), turn("s2", "/other/repo", 9000, 9500, { "b.txt" }),
                        turn("s2", r, 5000, std::nullopt, { "d.txt" }) });
    rig.edits->record(slash_path(r + "/b.txt"), "s3", 1999);  // after the turn began
    rig.edits->record(slash_path(r + "/d.txt"), "s3", 4000);  // before the open turn began
    rig.edits->record(slash_path(r + "/e.txt"), "s4", 7000);  // known only from the edits

    // The paths are asked in reverse order with a.txt twice; the answer is sorted and names each
    // path once.
    auto owners = work_owners(*rig.turns, *rig.edits, (links / "repo-link").string(),
        { "e.txt", "d.txt", "c.txt", "b.txt", "a.txt", "a.txt" });
    // Asked through the link, the edits are looked up by the asked text, so only the turns match.
    EXPECT_THAT(owners_text(owners), ElementsAre("a.txt s2 1500 2500", "b.txt s1 1000 2000", "d.txt s2 5000 5000"));

    owners = work_owners(*rig.turns, *rig.edits, r, { "e.txt", "d.txt", "c.txt", "b.txt", "a.txt", "a.txt" });
    // For a.txt the turn that ended at 2500 beats the one that ended at 2000. For b.txt the edit
    // at 1999 beats the turn that ran from 1000 to 2000, since an edit is compared with the start
    // of the turn. For d.txt the edit at 4000 loses to the open turn, which reports its start,
    // 5000, as its time.
    EXPECT_THAT(owners_text(owners),
        ElementsAre("a.txt s2 1500 2500", "b.txt s3 - 1999", "d.txt s2 5000 5000", "e.txt s4 - 7000"));
    EXPECT_TRUE(work_owners(*rig.turns, *rig.edits, r, {}).empty());
}

TEST(CommitOrigin, GitCommitCommands)
{
    struct Case {
        char const* command;
        bool commit;
    };
    // What counts is the subcommand of a git call, not the word "commit" somewhere in the text.
    // Options that take a value (-C sub, -c user.name=x) are stepped over, a path, upper case or
    // ".exe" does not matter, and git may follow an operator without a space.
    Case const cases[] = {
        { "cd app && git -C sub commit -m x", true },
        { "git add -A", false },
        { "git log --grep commit", false },
        { "/usr/bin/git commit -q", true },
        { "&&git -c user.name=x commit", true },
        { "GIT.EXE commit", true },
        { "git status; git commit -am y", true },
        { "echo commit git", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(command_runs_git_commit(c.command), c.commit);
    }
}

namespace {

struct OriginRig : TurnsRig {
    TestRepo repo;
    TempDir home;
    std::string hash;
    // Git gives the commit time in whole seconds, so this ends in 000 and the true moment may lie
    // up to 999 ms later.
    uint64_t commit_ms { 0 };

    OriginRig()
    {
        write_text(repo / "b.txt", "b\n");
        git(repo.dir, { "add", "." });
        // Committed now (the fixture's git fixes an old date), so that transcripts made by
        // the test are not too young for it.
        EXPECT_FALSE(git_run(repo.dir, { "commit", "-q", "-m", "two" }).is_error());
        // The output is the full hash, a space and the seconds since 1970, cut apart at that
        // space.
        auto out = trim(git(repo.dir, { "show", "-s", "--format=%H %ct", "HEAD" }));
        hash = out.substr(0, out.find(' '));
        commit_ms = std::stoull(out.substr(out.find(' ') + 1)) * 1000;
    }
    fs::path projects() const { return home / "projects"; }
    fs::path transcript(std::string const& session, std::string const& text)
    {
        // The folder name is derived from the repository's path, which is how a transcript is
        // matched to its repository. Writing the same session again replaces its text, and the
        // test below relies on that.
        auto p = projects() / claude_project_key(repo.dir) / (session + ".jsonl");
        write_text(p, text);
        auto t = fs::file_time_type::clock::now();
        fs::last_write_time(p, t);
        return p;
    }
    // Folds the answer into one line so that cases can compare plain text: "none", an error, or
    // session, turn and how it was found. The turn reads "null" when only a transcript gave the
    // answer.
    std::string origin()
    {
        auto o = commit_origin(*turns, projects(), repo.s(), hash);
        if (o.is_error())
            return "error: " + o.error().sentence();
        if (!o.value())
            return "none";
        return fmt::format("{} {} {}", o.value()->session, o.value()->turn.value_or("null"), o.value()->how);
    }
};

}

TEST(CommitOrigin, FromTheTurnsThenFromTheTranscripts)
{
    struct Case {
        char const* name;
        std::vector<std::pair<int64_t, std::optional<int64_t>>> turns; // start and end, relative to the commit
        std::string want;
    };
    // A turn fits when it had begun by the commit's second and had ended no more than two seconds
    // before it: an end at -2000 ms is accepted and one at -3000 ms is not.
    Case const cases[] = {
        { "open turn", { { -5000, std::nullopt } }, "s0 {0} turn" },
        { "ended 2 s before", { { -9000, -2000 } }, "s0 {0} turn" },
        { "ended 3 s before", { { -9000, -3000 } }, "none" },
        { "started in the next second", { { 1000, std::nullopt } }, "none" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        OriginRig rig;
        std::string first_id;
        for (size_t i = 0; i < c.turns.size(); ++i) {
            auto [start, end] = c.turns[i];
            auto t = turn("s" + std::to_string(i), rig.repo.s(), rig.commit_ms + start,
                end ? std::optional<uint64_t>(rig.commit_ms + *end) : std::nullopt, { "b.txt" });
            if (i == 0)
                first_id = t.id;
            save(rig, t.session, { t });
        }
        // The turn's id depends on the commit time, so the expected text carries {0} and is filled
        // in here. fmt::runtime is needed because the format string is not known at compile time.
        EXPECT_EQ(rig.origin(), fmt::format(fmt::runtime(c.want), first_id));
    }

    OriginRig rig;
    EXPECT_EQ(rig.origin(), "none");
    auto a = turn("sa", rig.repo.s(), rig.commit_ms - 5000, std::nullopt, { "b.txt" });
    auto b = turn("sb", rig.repo.s(), rig.commit_ms - 4000, std::nullopt, { "b.txt" });
    save(rig, "sa", { a });
    save(rig, "sb", { b });
    // Two turns: the newest first without a transcript to tell them apart.
    EXPECT_EQ(rig.origin(), fmt::format("sb {} turn", b.id));
    // Six digits of the hash are too few to count as a mention of the commit, so the newest turn
    // still wins. With seven, the shortest form git prints by default, session sa wins although
    // its turn began earlier.
    rig.transcript("sa", fmt::format("{{\"x\":\"[main {}] Fix parser\"}}\n", rig.hash.substr(0, 6)));
    EXPECT_EQ(rig.origin(), fmt::format("sb {} turn", b.id));
    rig.transcript("sa", fmt::format("{{\"x\":\"[main {}] Fix parser\"}}\n", rig.hash.substr(0, 7)));
    EXPECT_EQ(rig.origin(), fmt::format("sa {} turn", a.id));
    // A revision starting with a dash would be read by git as an option, so it is refused with a
    // sentence of its own.
    EXPECT_EQ(commit_origin(*rig.turns, rig.projects(), rig.repo.s(), "-x").error().sentence(), "that is not a commit or branch");
}

TEST(CommitOrigin, ATranscriptAloneByTheTimeOfItsGitCommit)
{
    OriginRig rig;
    // Writes a moment relative to the commit as UTC text with milliseconds: an offset of -500
    // gives the second before the commit's, ending in ".500Z".
    auto at = [&](int64_t offset) {
        auto ms = static_cast<int64_t>(rig.commit_ms) + offset;
        auto secs = static_cast<time_t>(ms / 1000);
        std::tm tm {};
        gmtime_r(&secs, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
        return fmt::format("{}.{:03}Z", buf, ms % 1000);
    };
    // The command starts half a second before the commit's second and its result comes 200 ms
    // after it, so the commit falls between the two. The id toolu_1 ties the two lines together.
    // Doubled braces are fmt's way of writing a single one.
    auto use = fmt::format(R"({{"type":"assistant","timestamp":"{}","message":{{"content":[{{"type":"tool_use","id":"toolu_1","name":"Bash","input":{{"command":"cd app && git -C sub commit -m x"}}}}]}}}})", at(-500));
    auto result = fmt::format(R"({{"type":"user","timestamp":"{}","message":{{"content":[{{"type":"tool_result","tool_use_id":"toolu_1"}}]}}}})", at(200));
    rig.transcript("sess-t", use + "\n" + result + "\n");
    EXPECT_EQ(rig.origin(), "sess-t null transcript");

    OriginRig other;
    // The same shape and times, but the command only searches the log for the word "commit", so
    // the transcript gives no origin.
    auto log_only = fmt::format(R"({{"type":"assistant","timestamp":"{}","message":{{"content":[{{"type":"tool_use","id":"toolu_1","name":"Bash","input":{{"command":"git log --grep commit"}}}}]}}}})", at(-500));
    other.transcript("sess-u", log_only + "\n" + result + "\n");
    EXPECT_EQ(other.origin(), "none");
}
