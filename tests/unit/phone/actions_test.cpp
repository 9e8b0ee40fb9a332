/*
 * Runs the phone's actions against a real git repository and a real turn store, and checks the
 * outcome with git and the file system rather than by the answer alone. One large table covers
 * requests that must be refused without a trace; the other tests cover reading, staging and
 * committing, and taking back a turn. Two lists in the gateway decide what is allowed: the
 * workspace roots, set by the rig, and the known sessions, which start out empty. A test that
 * needs a session to be accepted must therefore list it first.
 */
#include "actions_fixture.h"

#include "git/snapshot.h"
#include "phone/action_helpers.h"
#include "phone/action_read.h"
#include "turns/undo.h"

#include <gmock/gmock.h>

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// The person's view of the repository: working tree, index and refs.
std::string repo_view(fs::path const& repo)
{
    // Joins everything a git action could alter into one text, so two calls can be compared with
    // ==. The status covers the branch and untracked files, for-each-ref catches new commits and
    // moved remote branches, and the last part catches a rewritten a.txt.
    return git(repo, { "status", "--porcelain=v2", "--branch" }) + git(repo, { "for-each-ref" })
        + git(repo, { "diff", "--cached", "--name-status" }) + read_text(repo / "a.txt");
}

// Gives harmless names, f0.txt up to f(n-1).txt, so that a refusal of the list can only be due to
// its length.
Json paths_list(size_t n)
{
    Json list = Json::array();
    for (size_t i = 0; i < n; ++i)
        list.push_back("f" + std::to_string(i) + ".txt");
    return list;
}

// A finished turn of session `session` in `folder` that changed a.txt from "one" to "two".
// The new text differs in size too, so git never takes the file for unchanged within the second.
std::string record_turn(TurnStore& store, std::string const& session, fs::path const& folder)
{
    // The snapshots must enclose the write: the first holds "one", the second "one" and "two".
    // Taken on the same side of it, both trees would be equal and there would be nothing to show
    // or take back. The folder must be a fresh repository from init_repo for this to hold.
    auto before = git_snapshot_tree(folder).value();
    write_text(folder / "a.txt", "one\ntwo\n");
    auto after = git_snapshot_tree(folder).value();
    Turn t;
    // The id is fixed, so a test can also write it out, and it repeats the start time in
    // milliseconds. Since it is the same on every call, two recorded turns differ only by session
    // and folder.
    t.id = "1700000000000";
    t.session = session;
    // The folder is stored with the turn, and this is what a revert or restore is later checked
    // against, as those requests carry no path.
    t.repo = folder.string();
    t.kind = "turn";
    t.label = "change a";
    t.started_ms = 1700000000000;
    t.ended_ms = 1700000001000;
    t.before = before;
    t.after = after;
    t.files = { { "M", "a.txt" } };
    std::vector<Turn> list { t };
    // Saves a list holding just this turn for the session; the file on disk keeps the changed text
    // afterwards.
    turns_save(store, session, list);
    return t.id;
}

}

// Malformed or foreign requests get their sentence, and nothing changes: not the repository,
// not the window (no request reaches the page), not the log of changes.
TEST(PhoneActions, RefusalsChangeNothing)
{
    ActionRig rig;
    // A proper repository outside the workspaces, so refusing it is about where it lies and not
    // about what it is.
    auto outside_repo = rig.outside / "other";
    fs::create_directories(outside_repo);
    ActionRig::init_repo(outside_repo);
    // ws/link/other looks like a path under the workspace root but leads outside, so comparing the
    // text of the path alone would let it through.
    fs::create_directory_symlink(rig.outside, rig.ws / "link");
    // Leaves an unstaged change in place, so a "stage" that slipped through would have something
    // to stage and would alter the view taken below.
    write_text(rig.repo / "a.txt", "changed\n");
    // sess-1 is listed so that the cases using it get past the session check and fail for their
    // own reason, such as the unknown turn "nope". The call sets sessions and roots together, so
    // the present roots are read back and passed on.
    phone_sessions_set(*rig.phone->gateway, Json::parse(R"([{"id":"sess-1"}])"), phone_roots(*rig.phone->gateway));
    auto before = repo_view(rig.repo);
    auto before_outside = repo_view(outside_repo);

    auto repo = rig.repo.string();
    struct Case {
        char const* name;
        Json args;
        std::string error;
    };
    // Consists only of a letter that models may contain, so its length of 41 is the reason for the
    // refusal.
    std::string long_model(41, 'm');
    // Each row is wrong in one respect where possible. Names and actions are matched by exact
    // case, so "Repos" and "FETCH" fail. Paths with ".." are refused even when they lead back to a
    // permitted place, as "x/../a.txt" and "repo/../repo" do. One bad entry refuses the whole
    // "paths" list, and a missing list counts like an empty one. In "photo", text that is not
    // base64 and a value that is not text get different sentences.
    Case const cases[] = {
        { "Repos", Json::object(), "That cannot be done from a phone." },
        { "shell", { { "cmd", "rm" } }, "That cannot be done from a phone." },
        // A request the socket answers itself never runs as an action.
        { "say", { { "session", "sess-1" }, { "text", "hi" } }, "That cannot be done from a phone." },
        { "repo", { { "repo", outside_repo.string() } }, "That is not a repository of your workspaces." },
        { "repo", { { "repo", (rig.ws / "link" / "other").string() } }, "That is not a repository of your workspaces." },
        { "repo", { { "repo", 42 } }, "That is not a repository of your workspaces." },
        { "diff", { { "repo", repo }, { "file", "../outside.txt" } }, "That is not a file of this repository." },
        { "diff", { { "repo", repo }, { "file", "/etc/passwd" } }, "That is not a file of this repository." },
        { "diff", { { "repo", repo }, { "file", "c:x" } }, "That is not a file of this repository." },
        { "turn_diff", { { "session", "sess-1" }, { "id", "1" }, { "file", "a//b" } }, "That is not a file of this repository." },
        { "git", { { "repo", repo }, { "action", "reword" } }, "That cannot be done from a phone." },
        { "git", { { "repo", repo }, { "action", "FETCH" } }, "That cannot be done from a phone." },
        { "git", { { "repo", outside_repo.string() }, { "action", "fetch" } }, "That is not a repository of your workspaces." },
        { "stage", { { "repo", repo }, { "paths", Json::array() } }, "That is not a file of this repository." },
        { "stage", { { "repo", repo } }, "That is not a file of this repository." },
        { "stage", { { "repo", repo }, { "paths", paths_list(501) } }, "That is not a file of this repository." },
        { "stage", { { "repo", repo }, { "paths", { "a.txt", "x/../a.txt" } } }, "That is not a file of this repository." },
        { "stage", { { "repo", repo }, { "paths", { "/a.txt" } } }, "That is not a file of this repository." },
        { "stage", { { "repo", outside_repo.string() }, { "paths", { "a.txt" } } }, "That is not a repository of your workspaces." },
        { "commit", { { "repo", repo }, { "message", " \n\t " } }, "Write a commit message first." },
        { "commit", { { "repo", outside_repo.string() }, { "message", "m" } }, "That is not a repository of your workspaces." },
        { "revert", { { "session", "sess_1" }, { "id", "1" } }, "That is not a session." },
        { "revert", { { "session", "sess-2" }, { "id", "1" } }, "That is not a session." },
        { "restore", { { "session", "" }, { "id", "1" } }, "That is not a session." },
        { "revert", { { "session", "sess-1" }, { "id", "nope" } }, "that turn is no longer recorded" },
        { "start", { { "cwd", rig.outside.string() } }, "That is not a folder of your workspaces." },
        { "start", { { "cwd", (rig.ws / "link").string() } }, "That is not a folder of your workspaces." },
        { "start", { { "cwd", (rig.repo / ".." / "repo").string() } }, "That is not a folder of your workspaces." },
        { "start", { { "cwd", repo }, { "mode", "bypassPermissions" } }, "That mode cannot be chosen from a phone." },
        { "start", { { "cwd", repo }, { "model", long_model } }, "That is not a model's name." },
        { "start", { { "cwd", repo }, { "model", "-x" } }, "That is not a model's name." },
        { "start", { { "cwd", repo }, { "model", "a b" } }, "That is not a model's name." },
        { "resume", Json::object(), "That is not a session." },
        { "rename", { { "session", "a_b" } }, "That is not a session." },
        { "end", { { "session", "../x" } }, "That is not a session." },
        { "remind", { { "action", "add" }, { "text", "\x01\x02\r" } }, "Type what to remember." },
        { "remind", { { "action", "done" }, { "id", std::string(101, 'a') } }, "That is not a reminder." },
        { "remind", { { "action", "edit" }, { "id", "r1" } }, "A phone can add a reminder or tick one off." },
        { "remind", Json::array(), "A phone can add a reminder or tick one off." },
        { "vorn", { { "session", "" } }, "That is not a session." },
        { "vorn_do", { { "session", "s" }, { "act", "card:007" } }, "That is not a button of the board." },
        { "vorn_do", { { "session", "s" }, { "act", "Card:1" } }, "That is not a button of the board." },
        { "vorn_new", { { "parent", repo }, { "what", "w" }, { "name", "n" }, { "model", "auto" } }, "Choose one of the workspaces." },
        { "vorn_new", { { "parent", rig.ws.string() } }, "Say in a sentence or two what you want to make." },
        { "vorn_new", { { "parent", rig.ws.string() }, { "what", "w" } }, "Give it a name." },
        { "vorn_new", { { "parent", rig.ws.string() + "/" }, { "what", "w" }, { "name", "n" } }, "That is not one of the models." },
        { "photo", { { "data", "!!!!" } }, "That is not a photo." },
        { "photo", { { "data", 12 } }, "That is not a photo (JPEG, PNG or WebP)." },
    };
    for (auto const& c : cases) {
        // Many rows share an action or a sentence, so the trace carries the arguments too, to tell
        // which row failed.
        SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
        auto r = rig.run(c.name, c.args);
        // The text after << is evaluated only when the assertion fails, that is, when there is a
        // value to dump. ASSERT also keeps the next line from asking a success for its error.
        ASSERT_TRUE(r.is_error()) << r.value().dump();
        EXPECT_EQ(r.error().sentence(), c.error);
    }
    // Compared once after the whole table, so a difference tells that some row had an effect, but
    // not which.
    EXPECT_EQ(repo_view(rig.repo), before);
    EXPECT_EQ(repo_view(outside_repo), before_outside);
    // The rig records requests even with no page set, so an empty list means every row was refused
    // before the window was asked.
    EXPECT_TRUE(rig.requests().empty());
    // The log lines for changes made through the phone contain these words, so their absence shows
    // that no refusal was logged as a change.
    EXPECT_THAT(rig.log(), ::testing::Not(HasSubstr("from a phone")));
    EXPECT_FALSE(fs::exists(rig.tmp / "phone-photos" / "x"));
}

TEST(PhoneActions, ReadRepositories)
{
    ActionRig rig;
    // One modified file, which is the single change expected in the repository's summary.
    write_text(rig.repo / "a.txt", "one\ntwo\n");
    auto repos = rig.run("repos");
    ASSERT_FALSE(repos.is_error());
    ASSERT_EQ(repos.value().size(), 1u);
    EXPECT_EQ(repos.value()[0]["name"], "repo");
    EXPECT_EQ(repos.value()[0]["changes"], 1);
    std::vector<std::string> keys;
    for (auto const& [k, v] : repos.value()[0].items())
        keys.push_back(k);
    // ElementsAre fixes the order as well as the set: a new, missing or moved key fails the test.
    EXPECT_THAT(keys, ::testing::ElementsAre("path", "name", "branch", "detached", "upstream", "ahead", "behind",
                          "changes", "last_commit", "last_change_ms", "has_remote", "error"));

    // The repository is named as the phone sends it, with a trailing slash; the answer works
    // on the text found under the roots.
    auto repo = rig.run("repo", { { "repo", rig.repo.string() + "/" } });
    ASSERT_FALSE(repo.is_error()) << repo.error().sentence();
    EXPECT_EQ(repo.value()["log"].size(), 1u);
    EXPECT_EQ(repo.value()["log"][0]["subject"], "first");
    EXPECT_TRUE(repo.value()["status"].is_object());

    struct Case {
        Json staged;
        bool has_change;
    };
    // Puts two different changes side by side: the index gets "two", and the working tree then
    // gains "three". A staged diff compares the index with the last commit, an unstaged one the
    // working tree with the index, so "three" can appear only in the unstaged one.
    git(rig.repo, { "add", "a.txt" });
    write_text(rig.repo / "a.txt", "one\ntwo\nthree\n");
    // Only the boolean true selects the staged diff; the text "true" and null both give the
    // unstaged one.
    Case const cases[] = { { true, true }, { "true", true }, { nullptr, true } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.staged.dump());
        auto diff = rig.run("diff", { { "repo", rig.repo.string() }, { "file", "a.txt" }, { "staged", c.staged } });
        ASSERT_FALSE(diff.is_error()) << diff.error().sentence();
        auto text = diff.value().dump();
        // Staged shows the second line added; unstaged shows the third.
        EXPECT_THAT(text, HasSubstr(c.staged == Json(true) ? "two" : "three"));
    }
}

TEST(PhoneActions, ReadTurnsSearchAndBounds)
{
    ActionRig rig;
    // A session without recorded turns answers with an empty list, not an error.
    EXPECT_EQ(rig.run("turns", { { "session", "nobody" } }).value(), Json::array());
    // sess-1 is never listed with the gateway in this test: reading turns and their diffs works
    // without that, whereas revert insists on it.
    auto id = record_turn(*rig.turns, "sess-1", rig.repo);
    auto turns = rig.run("turns", { { "session", "sess-1" } });
    ASSERT_EQ(turns.value().size(), 1u);
    EXPECT_EQ(turns.value()[0]["id"], id);
    EXPECT_FALSE(turns.value()[0].contains("reverts"));
    auto diff = rig.run("turn_diff", { { "session", "sess-1" }, { "id", id }, { "file", "a.txt" } });
    ASSERT_FALSE(diff.is_error()) << diff.error().sentence();
    EXPECT_THAT(diff.value().dump(), HasSubstr("two"));

    // Once trimmed, the query is a single letter, and the answer is an empty list rather than a
    // refusal.
    EXPECT_EQ(rig.run("search", { { "query", " a " } }).value(), Json::array());
    EXPECT_EQ(rig.run("search", { { "query", "ab" } }).value(), Json::array()); // no transcripts here

    struct Days {
        Json given;
        uint32_t days;
    };
    // Whole numbers from zero up are held between 1 and 31, so 0 gives 1 and 90 gives 31. Anything
    // else falls back to 7: text, fractions, null, and also -3, which is not raised to 1.
    Days const spans[] = { { 0, 1 }, { 90, 31 }, { 12, 12 }, { "5", 7 }, { -3, 7 }, { 2.5, 7 }, { nullptr, 7 } };
    for (auto const& d : spans) {
        SCOPED_TRACE(d.given.dump());
        EXPECT_EQ(usage_days_of({ { "days", d.given } }), d.days);
    }
    EXPECT_EQ(usage_days_of(Json::object()), 7u);
}

TEST(PhoneActions, StageAndCommit)
{
    ActionRig rig;
    write_text(rig.repo / "b.txt", "b\n");
    auto repo = rig.repo.string();
    // Asks git itself what is in the index, so the checks do not rely on the action's own answer.
    auto staged = [&] { return git(rig.repo, { "diff", "--cached", "--name-only" }); };

    // An entry that is not text is skipped as long as a valid path remains; it does not refuse the
    // list.
    ASSERT_FALSE(rig.run("stage", { { "repo", repo }, { "paths", { "b.txt", 7 } } }).is_error());
    EXPECT_EQ(staged(), "b.txt\n");
    // Only the boolean false takes files out of the index. The text "no" below therefore stages,
    // which is the opposite default from "diff", where anything but true means unstaged.
    ASSERT_FALSE(rig.run("stage", { { "repo", repo }, { "paths", { "b.txt" } }, { "staged", false } }).is_error());
    EXPECT_EQ(staged(), "");
    ASSERT_FALSE(rig.run("stage", { { "repo", repo }, { "paths", { "b.txt" } }, { "staged", "no" } }).is_error());
    EXPECT_EQ(staged(), "b.txt\n");

    // The text "yes" is not the boolean true, and the repository has no remote at this point. The
    // commit still succeeds, and its log line ends right after "phone".
    auto commit = rig.run("commit", { { "repo", repo }, { "message", "add b from the phone" }, { "push", "yes" } });
    ASSERT_FALSE(commit.is_error()) << commit.error().sentence();
    EXPECT_TRUE(commit.value()["said"].is_string());
    EXPECT_EQ(git(rig.repo, { "log", "-1", "--format=%s" }), "add b from the phone\n");
    EXPECT_THAT(rig.log(), HasSubstr("phone: a commit was made from a phone\n"));

    // fetch from a repository next to it, so git has something real to do.
    auto origin = rig.tmp / "origin.git";
    git(rig.tmp.path(), { "init", "-q", "--bare", origin.string() });
    // The new remote is an empty bare repository, so the fetch brings in nothing but still runs to
    // a successful end. It is added only now, which leaves the commit above without a remote.
    git(rig.repo, { "remote", "add", "origin", origin.string() });
    auto fetched = rig.run("git", { { "repo", repo }, { "action", "fetch" } });
    ASSERT_FALSE(fetched.is_error()) << fetched.error().sentence();
    EXPECT_THAT(rig.log(), HasSubstr("phone: git fetch was run from a phone"));
}

TEST(PhoneActions, RevertChecksTheSessionAndItsFolder)
{
    ActionRig rig;
    // Leaves a.txt at "one" and "two", the state that the refused revert must not touch.
    auto id = record_turn(*rig.turns, "sess-1", rig.repo);
    Json args = { { "session", "sess-1" }, { "id", id } };

    // A session the window does not list is refused before any file is touched.
    EXPECT_EQ(error_of(rig.run("revert", args)), "That is not a session.");
    EXPECT_EQ(read_text(rig.repo / "a.txt"), "one\ntwo\n");

    // Listed among the earlier sessions, the turn is taken back.
    phone_past_set(*rig.phone->gateway, Json::parse(R"([{"id":"sess-1","status":"suspended"}])"));
    // The arguments are the same as in the refused call; only the list of earlier sessions has
    // changed, and a suspended session in it is enough.
    auto r = rig.run("revert", args);
    ASSERT_FALSE(r.is_error()) << r.error().sentence();
    EXPECT_EQ(r.value()["reverted"], Json::array({ "a.txt" }));
    EXPECT_EQ(read_text(rig.repo / "a.txt"), "one\n");

    // A turn recorded in a folder that is no workspace any more is left alone.
    auto other = rig.outside / "elsewhere";
    fs::create_directories(other);
    ActionRig::init_repo(other);
    // Stored under another session, so the turn of sess-1 is not overwritten although both have
    // the same id.
    record_turn(*rig.turns, "sess-2", other);
    // sess-2 is listed as open, so the session check passes and the refusal can come only from the
    // folder recorded with the turn.
    phone_sessions_set(*rig.phone->gateway, Json::parse(R"([{"id":"sess-2"}])"), phone_roots(*rig.phone->gateway));
    EXPECT_EQ(error_of(rig.run("restore", { { "session", "sess-2" }, { "id", "1700000000000" } })),
        "That is not a folder of your workspaces.");
    // Still the text record_turn wrote, so the refusal came before any file was changed.
    EXPECT_EQ(read_text(other / "a.txt"), "one\ntwo\n");
}
