/*
 * Exercises merge-conflict handling from parsing to resolution: splitting merged text into blocks,
 * choosing a marker length, guarding paths, reading a conflicted file, and settling it with given
 * lines or with one side. Tests that need a conflict build a ConflictRepo, whose constructor ends
 * in a real merge that stops, so the index holds unmerged entries before the call under test runs.
 * Outcomes are then checked in the returned value or error sentence, in the working tree, and in
 * the index through stages(). Parsed blocks are flattened by render() so that they can be compared
 * as short strings.
 */
#include "git/conflicts.h"
#include "git_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

// Runs of 24 match the length the parser reads when no size is given. Git's usual seven-character
// markers are shorter and so count as text.
std::string const LT(24, '<'), BAR(24, '|'), EQ(24, '='), GT(24, '>');

// The blocks in a short form: T[a,b] for text, C[ours|base|theirs] for a conflict.
std::string render(std::vector<ConflictBlock> const& blocks)
{
    // An empty list and a list holding one empty line both join to an empty string, so a rendered
    // block cannot tell them apart.
    auto join = [](std::vector<std::string> const& lines) {
        std::string s;
        for (size_t i = 0; i < lines.size(); ++i)
            s += (i ? "," : "") + lines[i];
        return s;
    };
    std::string out;
    for (auto const& b : blocks)
        out += b.conflict ? "C[" + join(b.ours) + "|" + join(b.base) + "|" + join(b.theirs) + "]"
                          : "T[" + join(b.lines) + "]";
    return out;
}

// Runs git where failure is expected (a merge that stops on a conflict).
void git_may_fail(fs::path const& dir, std::vector<std::string> args)
{
    // The identity and settings are passed on the command line so that the merge does not depend
    // on the tester's configuration. With core.autocrlf off, CRLF contents reach the index
    // unchanged.
    std::vector<std::string> argv { "git", "-c", "user.name=Test Person", "-c", "user.email=test@example.com",
        "-c", "commit.gpgsign=false", "-c", "core.autocrlf=false" };
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions options;
    options.cwd = dir;
    // Both streams are piped so that the expected conflict messages stay out of the test output.
    options.out = Stdio::Pipe;
    options.err = Stdio::Pipe;
    options.env["GIT_CONFIG_NOSYSTEM"] = "1";
    (void)run_process(argv, options, std::nullopt, std::string());
}

// A repository where main and side both changed files; `setup_side` and `setup_main` make the
// changes (and commit them), then side is merged into main and left in conflict.
struct ConflictRepo : TestRepo {
    template<typename Side, typename Main>
    ConflictRepo(std::string const& base_text, Side setup_side, Main setup_main)
    {
        write_text(dir / "f.txt", base_text);
        git(dir, { "add", "f.txt" });
        git(dir, { "commit", "-q", "-m", "base" });
        git(dir, { "checkout", "-q", "-b", "side" });
        // The callback just edits the working tree. The add -A after it stages new, changed and
        // deleted files alike, and the constructor makes the commit, so a callback must leave some
        // change behind.
        setup_side(dir);
        git(dir, { "add", "-A" });
        git(dir, { "commit", "-q", "-m", "side" });
        git(dir, { "checkout", "-q", "main" });
        setup_main(dir);
        git(dir, { "add", "-A" });
        git(dir, { "commit", "-q", "-m", "main" });
        // A merge that stops on a conflict exits with a failure status. HEAD is on main here,
        // which makes main "ours" and side "theirs" in every test.
        git_may_fail(dir, { "merge", "-q", "side" });
    }
};

// The order of the arguments is base, theirs, ours, following the order in which the two branches
// are committed. The lambdas may capture by reference because they run inside the constructor.
ConflictRepo both_modified(std::string const& base, std::string const& theirs, std::string const& ours)
{
    return ConflictRepo(
        base, [&](fs::path const& d) { write_text(d / "f.txt", theirs); },
        [&](fs::path const& d) { write_text(d / "f.txt", ours); });
}

// Each output line holds mode, object id, stage, a tab and the path. Stage 0 is a settled entry,
// stages 1, 2 and 3 are base, ours and theirs, and a path absent from the index gives an empty
// string. Tests therefore search for " 0\tf.txt" or " 2\tf.txt".
std::string stages(fs::path const& dir, std::string const& path)
{
    return git(dir, { "ls-files", "-s", "--", path });
}

// Every call's merge folder lives in a private temporary folder, checked empty afterwards.
struct PrivateTmp {
    // This must be declared before env, whose initializer uses its path. Destruction runs in
    // reverse, so the variable is dealt with before the folder goes.
    TempDir tmp;
    ScopedEnv env { "TMPDIR", tmp.path().c_str() };
    // No merge folder left behind (the test's own repositories live here too).
    bool empty() const
    {
        for (auto const& e : fs::directory_iterator(tmp.path()))
            if (e.path().filename().string().starts_with("bt-merge-"))
                return false;
        return true;
    }
};

}

TEST(GitConflictParse, Blocks)
{
    // A marker counts only where it is expected. In "unexpected markers are lines", the closing
    // marker before any conflict is text, the second opening marker becomes a line of ours, and
    // the base marker after the separator becomes a line of theirs. If the text ends inside a
    // conflict, the markers and lines gathered so far all go back to being text.
    struct Case {
        std::string name, merged, blocks;
    } cases[] = {
        { "clean", "a\nb\n", "T[a,b]" },
        { "between text", "a\n" + LT + " ours\nx\n" + BAR + " base\nb\n" + EQ + "\ny\n" + GT + " theirs\nz\n",
            "T[a]C[x|b|y]T[z]" },
        { "first line, no base section", LT + "\nx\n" + EQ + "\ny\n" + GT + "\nz", "C[x||y]T[z]" },
        { "two conflicts, empty sides", LT + " o\n" + EQ + "\n" + GT + " t\nm\n" + LT + " o\nq\n" + BAR + "\n" + EQ + "\n" + GT + " t\n",
            "C[||]T[m]C[q||]" },
        { "short markers are text", "<<<<<<< x\n=======\n>>>>>>> y\n", "T[<<<<<<< x,=======,>>>>>>> y]" },
        { "unexpected markers are lines", GT + " t\n" + LT + " o\n" + LT + "\n" + EQ + "\n" + BAR + "\n" + GT + "\n",
            "T[" + GT + " t]C[" + LT + "||" + BAR + "]" },
        { "base marker inside base", LT + "\n" + BAR + "\n" + BAR + " again\n" + EQ + "\n" + GT + "\n", "C[|" + BAR + " again|]" },
        { "separator must stand alone", LT + "\n" + EQ + " x\n" + EQ + "\n" + GT + "\n", "C[" + EQ + " x||]" },
        { "marker needs a blank after it", LT + "x\n", "T[" + LT + "x]" },
        { "open conflict keeps every line", "a\n" + LT + " o\nx\n" + EQ + "\ny\n", "T[a," + LT + " o,x," + EQ + ",y]" },
        { "empty", "", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A final line end adds no empty line: "z" gives the same block with or without it, and
        // empty input gives no blocks at all.
        EXPECT_EQ(render(parse_conflict_blocks(c.merged)), c.blocks);
    }
}

TEST(GitConflictParse, MarkerSize)
{
    struct Case {
        std::string name;
        std::vector<std::string> versions;
        // The size is one more than the longest run of a marker character at the start of a line
        // in any version, and at least 24. A run of 30 bars gives 31. The mixed line starts with
        // just four "<", so its later run of ">" is ignored and the answer stays 24.
        size_t size;
    } cases[] = {
        { "no marker characters", { "a\nb\n", "", "c" }, 24 },
        { "git's own short markers", { "<<<<<<< x\n=======\n", ">>>>>>> y\n", "" }, 24 },
        { "a line of exactly 24", { "a\n" + LT + "\n", "", "" }, 25 },
        { "the longest run in any version", { "", std::string(30, '|') + " x\n", std::string(27, '=') }, 31 },
        { "a run inside a line does not count", { "x" + std::string(50, '>') + "\n", "", "" }, 24 },
        { "mixed characters count separately", { "<<<<>>>>" + std::string(26, '>') + "\n", "", "" }, 24 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(conflict_marker_size({ c.versions[0], c.versions[1], c.versions[2] }), c.size);
    }
    // Markers of the chosen length are read; a line of 24 is then text.
    std::string const lt25(25, '<'), eq25(25, '='), gt25(25, '>');
    // The parser must be given the same size that was chosen for the merge. With 25, the first
    // line of 24 is kept as text before the conflict.
    EXPECT_EQ(render(parse_conflict_blocks(LT + "\n" + lt25 + "\nx\n" + eq25 + "\ny\n" + gt25 + "\n", 25)),
        "T[" + LT + "]C[x||y]");
}

TEST(GitConflictGuard, Paths)
{
    TestRepo r;
    TempDir outside;
    fs::create_directories(r / "sub");
    fs::create_symlink(outside.path(), r / "out");
    fs::create_symlink(r.dir.string() + "2", r / "sibling"); // a folder whose name merely begins like the repository's
    fs::create_directories(r.dir.string() + "2");
    fs::create_symlink(r / "nowhere", r / "dangling");
    // A link that stays inside the repository is accepted, so the guard judges where a link leads
    // and not that it is a link.
    fs::create_symlink(r / "sub", r / "in");

    // Accepted paths need not exist. A dot part is refused at the start of a path but allowed
    // further in, and a link leading outside is refused both by itself and as a parent folder.
    struct Case {
        std::string path, error;
    } cases[] = {
        { "a.txt", "" }, { "dir/new.txt", "" }, { "sub//x/./y/", "" }, { "in/x", "" },
        { "", PATH_OUTSIDE_REPO }, { "../x", PATH_OUTSIDE_REPO }, { "/etc/passwd", PATH_OUTSIDE_REPO },
        { "./a", PATH_OUTSIDE_REPO }, { "sub/../../x", PATH_OUTSIDE_REPO }, { "//", PATH_OUTSIDE_REPO },
        { "out/x", PATH_OUTSIDE_REPO }, { "out", PATH_OUTSIDE_REPO }, { "sibling/x", PATH_OUTSIDE_REPO },
        { "dangling/x", PATH_OUTSIDE_REPO },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto got = repo_path_guard(r.dir, c.path);
        EXPECT_EQ(got.is_error() ? got.error().sentence() : "", c.error);
        if (!got.is_error()) {
            // The value is the path as given, joined to the repository: in/x is not rewritten to
            // sub/x.
            EXPECT_EQ(got.value(), r.dir / c.path);
        }
    }
    // A missing repository is reported as such, even though the path itself would be accepted.
    EXPECT_EQ(repo_path_guard(r.tmp / "deleted", "a.txt").error().sentence(), REPO_GONE);
}

TEST(GitConflictRead, Kinds)
{
    PrivateTmp tmp;
    // The added line end makes this text one byte longer than the limit.
    auto big = std::string(CONFLICT_TEXT_LIMIT, 'x') + "\n";
    struct Case {
        std::string name;
        // Each repository is built by a function when its turn comes, so that it is made after
        // TMPDIR was redirected and is gone before the next case.
        std::function<ConflictRepo()> make;
        std::string kind, blocks;
        std::string file = "f.txt";
    } cases[] = {
        { "same line changed", [] { return both_modified("a\nb\nc\n", "a\nB2\nc\n", "a\nB1\nc\n"); }, "text", "T[a]C[B1|b|B2]T[c]" },
        { "two conflicts", [] { return both_modified("1\n2\n3\n4\n5\n", "1\nT\n3\n4\nT\n", "1\nO\n3\n4\nO\n"); },
            "text", "T[1]C[O|2|T]T[3,4]C[O|5|T]" },
        { "first line", [] { return both_modified("a\nb\n", "T\nb\n", "O\nb\n"); }, "text", "C[O|a|T]T[b]" },
        { "CRLF and own short markers", [] { return both_modified("<<<<<<< x\r\nb\r\n", "<<<<<<< x\r\nT\r\n", "<<<<<<< x\r\nO\r\n"); },
            "text", "T[<<<<<<< x]C[O|b|T]" },
        { "own line of git's default marker length", [] { return both_modified(LT + "\nb\n", LT + "\nT\n", LT + "\nO\n"); },
            "text", "T[" + LT + "]C[O|b|T]" },
        { "own longer runs inside the conflict", [] {
             // The longest run at a line start is the 40 ">" characters, so the merge needs
             // markers of 41. With the usual 24, these lines could be mistaken for markers.
             return both_modified("a\nb\n", "a\n" + std::string(40, '>') + " x\n", "a\n" + std::string(30, '=') + "\n");
         },
            "text", "T[a]C[" + std::string(30, '=') + "|b|" + std::string(40, '>') + " x]" },
        { "add/add has no base", [] {
             // n.txt is added by both branches and is absent from the base commit, so the base
             // part of the block is empty. f.txt stays unchanged and merges without trouble.
             return ConflictRepo(
                 "x\n", [](fs::path const& d) { write_text(d / "n.txt", "T\n"); },
                 [](fs::path const& d) { write_text(d / "n.txt", "O\n"); });
         },
            "text", "C[O||T]", "n.txt" },
        { "deleted by us", [] {
             // The deletion happens on main, so the index has a base and a theirs entry for the
             // file but no ours. The next case is the mirror image.
             return ConflictRepo(
                 "a\n", [](fs::path const& d) { write_text(d / "f.txt", "T\n"); },
                 [](fs::path const& d) { fs::remove(d / "f.txt"); });
         },
            "deleted-by-us", "" },
        { "deleted by them", [] {
             return ConflictRepo(
                 "a\n", [](fs::path const& d) { fs::remove(d / "f.txt"); },
                 [](fs::path const& d) { write_text(d / "f.txt", "O\n"); });
         },
            "deleted-by-them", "" },
        { "NUL in the base only", [] { return both_modified("a\0b\n"s, "T\n", "O\n"); }, "binary", "" },
        { "NUL in ours", [] { return both_modified("a\n", "T\n", "O\0\n"s); }, "binary", "" },
        { "one side over the limit", [&] { return both_modified("a\n", "T\n", big); }, "binary", "" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto repo = c.make();
        auto const& file = c.file;
        auto view = conflict_read(repo.dir, file);
        ASSERT_FALSE(view.is_error()) << view.error().sentence();
        EXPECT_EQ(view.value().path, file);
        // A NUL byte in any one version, even the base alone, makes the whole file "binary", and
        // so does one version over the limit. Such a view carries no blocks, just like the two
        // deleted kinds.
        EXPECT_EQ(view.value().kind, c.kind);
        EXPECT_EQ(render(view.value().blocks), c.blocks);
        // The count is taken again from the blocks, each flag adding 0 or 1, so the reported
        // number must agree with what the view holds.
        uint32_t conflicts = 0;
        for (auto const& b : view.value().blocks)
            conflicts += b.conflict;
        EXPECT_EQ(view.value().conflicts, conflicts);
        EXPECT_TRUE(tmp.empty());
    }
}

TEST(GitConflictRead, ResolvedOrNeverConflicted)
{
    PrivateTmp tmp;
    auto repo = both_modified("a\n", "T\n", "O\n");
    // a.txt is tracked but was not part of the conflict. Staging f.txt below replaces its unmerged
    // entries with a settled one, and both situations give the same answer.
    EXPECT_EQ(conflict_read(repo.dir, "a.txt").error().sentence(), CONFLICT_GONE);
    git(repo.dir, { "add", "f.txt" });
    EXPECT_EQ(conflict_read(repo.dir, "f.txt").error().sentence(), CONFLICT_GONE);
    EXPECT_TRUE(tmp.empty());

    // The fields of a block are given in the order conflict flag, lines, ours, base, theirs. In
    // the JSON a text block shows just its lines, and a conflict without a base shows an empty
    // list instead of leaving the key out.
    auto json = conflict_view_value(ConflictView { "p", "text", { { false, { "x" }, {}, {}, {} }, { true, {}, { "o" }, {}, { "t" } } }, 1 });
    EXPECT_EQ(json.dump(), R"({"path":"p","kind":"text","blocks":[{"type":"text","lines":["x"]},)"
                           R"({"type":"conflict","ours":["o"],"base":[],"theirs":["t"]}],"conflicts":1})");
}

TEST(GitConflictRead, MergeFolderFailureIsReported)
{
    // The repository and the folder must exist before TMPDIR is changed, since they need a working
    // temporary folder themselves.
    auto repo = both_modified("a\n", "T\n", "O\n");
    TempDir tmp;
    write_text(tmp / "file", "x");
    ScopedEnv env("TMPDIR", (tmp / "file").c_str()); // a file where the temporary folder should be
    auto view = conflict_read(repo.dir, "f.txt");
    ASSERT_TRUE(view.is_error());
    EXPECT_FALSE(view.error().sentence().empty());
}

TEST(GitConflictRead, StageFilesArePrivate)
{
    TempDir tmp;
    ASSERT_FALSE(write_stage_file(tmp.path(), "ours", "abc").is_error());
    // Writing the same name again replaces the whole content: "d" must not leave "bc" from the
    // longer first text behind.
    ASSERT_FALSE(write_stage_file(tmp.path(), "ours", "d").is_error());
    EXPECT_EQ(read_text(tmp / "ours"), "d");
    struct stat st;
    ASSERT_EQ(::stat((tmp / "ours").c_str(), &st), 0);
    // Group and others get no access, since the file holds a copy of the repository's content.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A planted link is never followed: the file takes the link's place.
    fs::create_symlink(tmp / "target", tmp / "base");
    ASSERT_FALSE(write_stage_file(tmp.path(), "base", "secret").is_error());
    // Had the write gone through the link, it would have created the target.
    EXPECT_FALSE(fs::exists(tmp / "target"));
    EXPECT_FALSE(fs::is_symlink(tmp / "base"));
    EXPECT_EQ(read_text(tmp / "base"), "secret");
}

TEST(GitConflictResolve, LineEndsAndStaging)
{
    // The line ends come from our version: CRLF there gives CRLF after each line, and a missing
    // final line end stays missing, so "1" and "2" become "1\n2". No lines give an empty file,
    // while one empty line gives a single line end.
    struct Case {
        std::string name, ours;
        std::vector<std::string> lines;
        std::string content;
    } cases[] = {
        { "CRLF file", "a\r\nO\r\n", { "1", "2", "3" }, "1\r\n2\r\n3\r\n" },
        { "no final line end", "a\nO", { "1", "2" }, "1\n2" },
        { "empty lines make an empty file", "a\nO\n", {}, "" },
        { "one empty line", "O\n", { "" }, "\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Base and theirs end their lines with LF in every case, so a CRLF in the result can come
        // only from ours.
        auto repo = both_modified("a\nb\n", "a\nT\n", c.ours);
        auto done = conflict_resolve(repo.dir, "f.txt", c.lines);
        ASSERT_FALSE(done.is_error()) << done.error().sentence();
        EXPECT_EQ(read_text(repo / "f.txt"), c.content);
        auto st = stages(repo.dir, "f.txt");
        EXPECT_NE(st.find(" 0\tf.txt"), std::string::npos) << st;
        // The index must hold the same bytes as the working file, not merely an entry at stage 0.
        EXPECT_EQ(git(repo.dir, { "show", ":f.txt" }), c.content);
    }
}

TEST(GitConflictResolve, DeletedByUsAndNewFolderAndOutside)
{
    // No ours version: the resolved file ends with a line end; its folder is created first.
    auto repo = ConflictRepo(
        "a\n", [](fs::path const& d) { write_text(d / "new/deep/f.txt", "T\n"); write_text(d / "f.txt", "T\n"); },
        [](fs::path const& d) { write_text(d / "new/deep/f.txt", "O\n"); fs::remove(d / "f.txt"); });
    ASSERT_FALSE(conflict_resolve(repo.dir, "f.txt", { "x" }).is_error());
    EXPECT_EQ(read_text(repo / "f.txt"), "x\n");
    // Removing the whole tree forces the call to create both folder levels before it writes the
    // file.
    fs::remove_all(repo / "new");
    ASSERT_FALSE(conflict_resolve(repo.dir, "new/deep/f.txt", { "y" }).is_error());
    EXPECT_EQ(read_text(repo / "new/deep/f.txt"), "y\n");

    EXPECT_EQ(conflict_resolve(repo.dir, "../outside.txt", { "z" }).error().sentence(), PATH_OUTSIDE_REPO);
    // The repository lies directly in repo.tmp, so this is where "../outside.txt" would have
    // landed.
    EXPECT_FALSE(fs::exists(repo.tmp / "outside.txt"));
}

// Only a path git holds as unmerged is written or removed; everything else is the person's work,
// git's own files, or not a file at all.
TEST(GitConflictResolve, WritesOnlyAConflictedRegularFile)
{
    auto repo = both_modified("a\nb\n", "a\nT\n", "a\nO\n");
    write_text(repo / "notes.txt", "uncommitted work\n");
    ::mkfifo((repo / "pipe").c_str(), 0600);
    auto config_before = read_text(repo / ".git" / "config");
    struct Case { std::string path; std::string sentence; };
    // Untracked, unchanged, missing and pipe paths all get the same answer because none is
    // unmerged. A .git part is refused at any depth and in any letter case, with its own sentence.
    Case const cases[] = {
        { "notes.txt", CONFLICT_GONE },
        { "a.txt", CONFLICT_GONE },
        { "sub/new.txt", CONFLICT_GONE },
        { "pipe", CONFLICT_GONE },
        { ".git/config", GIT_OWN_FILE_SENTENCE },
        { "sub/.git/config", GIT_OWN_FILE_SENTENCE },
        { ".GIT/config", GIT_OWN_FILE_SENTENCE },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = conflict_resolve(repo.dir, c.path, { "x" });
        ASSERT_TRUE(r.is_error());
        EXPECT_EQ(r.error().sentence(), c.sentence);
        // Taking a side with no version there would remove the file.
        for (auto side : { "ours", "theirs" }) {
            auto taken = conflict_take(repo.dir, c.path, side);
            ASSERT_TRUE(taken.is_error()) << side;
            EXPECT_EQ(taken.error().sentence(), c.sentence) << side;
        }
    }
    EXPECT_EQ(read_text(repo / "notes.txt"), "uncommitted work\n");
    EXPECT_EQ(read_text(repo / "a.txt"), "one\n");
    // The folder of a refused path must not be created either, so the refusal has to come before
    // any folder is made.
    EXPECT_FALSE(fs::exists(repo / "sub"));
    EXPECT_EQ(read_text(repo / ".git" / "config"), config_before);
    EXPECT_EQ(git(repo.dir, { "ls-files", "--", "notes.txt", "sub", "pipe" }), "") << "nothing was staged";
    EXPECT_NE(stages(repo.dir, "f.txt").find(" 2\tf.txt"), std::string::npos) << "the conflict is still there";

    // A conflicted path that is no regular file (here a named pipe in its place) is left to git.
    fs::remove(repo / "f.txt");
    ::mkfifo((repo / "f.txt").c_str(), 0600);
    // The type has to be checked before opening: a plain open for writing on a pipe with no reader
    // would wait without end.
    EXPECT_EQ(conflict_resolve(repo.dir, "f.txt", { "x" }).error().sentence(), NOT_REGULAR_CONFLICT_SENTENCE);
    fs::remove(repo / "f.txt");
    // The link points inside the repository, so it is the regular-file rule that refuses it. The
    // check on notes.txt below shows that the write did not go through the link.
    fs::create_symlink("notes.txt", repo / "f.txt");
    EXPECT_EQ(conflict_resolve(repo.dir, "f.txt", { "x" }).error().sentence(), NOT_REGULAR_CONFLICT_SENTENCE);
    EXPECT_EQ(read_text(repo / "notes.txt"), "uncommitted work\n");

    // An executable stays one.
    fs::remove(repo / "f.txt");
    write_text(repo / "f.txt", "merged\n");
    // The mode is set to 0700 and must be exactly that after the new content is written, so the
    // file's own permissions are kept rather than those of a newly made one.
    fs::permissions(repo / "f.txt", fs::perms::owner_all);
    ASSERT_FALSE(conflict_resolve(repo.dir, "f.txt", { "x" }).is_error());
    EXPECT_EQ(read_text(repo / "f.txt"), "x\n");
    EXPECT_EQ(fs::status(repo / "f.txt").permissions() & fs::perms::all, fs::perms::owner_all);

    // A folder that is not a repository gets nothing written.
    TempDir plain;
    EXPECT_EQ(conflict_resolve(plain.path(), "f.txt", { "x" }).error().sentence(), NOT_A_REPO_SENTENCE);
    EXPECT_EQ(conflict_take(plain.path(), "f.txt", "theirs").error().sentence(), NOT_A_REPO_SENTENCE);
    EXPECT_FALSE(fs::exists(plain / "f.txt"));
}

TEST(GitConflictTake, Sides)
{
    struct Case {
        std::string name;
        std::function<ConflictRepo()> make;
        std::string side;
        std::optional<std::string> file; // none: gone from the working tree
        std::string staged;              // the index's form of the file after the call; "" when gone
        // When set, the test deletes the file before the call, to show that taking the side
        // without a version still succeeds when there is nothing left to remove.
        bool removed_by_hand = false;
    } cases[] = {
        { "ours of a text conflict", [] { return both_modified("a\n", "T\n", "O\n"); }, "ours", "O\n", "O\n" },
        { "theirs of a text conflict", [] { return both_modified("a\n", "T\n", "O\n"); }, "theirs", "T\n", "T\n" },
        { "theirs of deleted-by-them", [] {
             // The side branch deleted the file, so taking "theirs" means removing it from both
             // the working tree and the index.
             return ConflictRepo(
                 "a\n", [](fs::path const& d) { fs::remove(d / "f.txt"); },
                 [](fs::path const& d) { write_text(d / "f.txt", "O\n"); });
         },
            "theirs", std::nullopt, "" },
        { "ours of deleted-by-us, file removed by hand", [] {
             return ConflictRepo(
                 "a\n", [](fs::path const& d) { write_text(d / "f.txt", "T\n"); },
                 [](fs::path const& d) { fs::remove(d / "f.txt"); });
         },
            "ours", std::nullopt, "", true },
        { "theirs of deleted-by-us", [] {
             // Our side has no version here, so the content must come from the index entry for
             // theirs.
             return ConflictRepo(
                 "a\n", [](fs::path const& d) { write_text(d / "f.txt", "T\n"); },
                 [](fs::path const& d) { fs::remove(d / "f.txt"); });
         },
            "theirs", "T\n", "T\n" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto repo = c.make();
        if (c.removed_by_hand)
            fs::remove(repo / "f.txt");
        auto done = conflict_take(repo.dir, "f.txt", c.side);
        ASSERT_FALSE(done.is_error()) << done.error().sentence();
        EXPECT_EQ(fs::exists(repo / "f.txt"), c.file.has_value());
        if (c.file) {
            EXPECT_EQ(read_text(repo / "f.txt"), *c.file);
        }
        auto st = stages(repo.dir, "f.txt");
        if (c.staged.empty()) {
            // No entry at any stage may remain: a leftover one would keep the conflict open or the
            // file tracked.
            EXPECT_EQ(st, "");
        } else {
            EXPECT_NE(st.find(" 0\tf.txt"), std::string::npos) << st;
            EXPECT_EQ(git(repo.dir, { "show", ":f.txt" }), c.staged);
        }
    }
}

TEST(GitConflictTake, Refusals)
{
    auto repo = both_modified("a\n", "T\n", "O\n");
    // The side is checked before the path, as "Ours" with "../x" reports the side. Side names must
    // match exactly in case and spacing, and the sentence repeats what was given, which is why "
    // ours" leaves two spaces in it.
    struct Case {
        std::string side, file, error;
    } cases[] = {
        { "Ours", "../x", "unknown side Ours" }, { "mine", "f.txt", "unknown side mine" },
        { " ours", "f.txt", "unknown side  ours" }, { "ours", "../x", PATH_OUTSIDE_REPO },
        { "theirs", "/etc/passwd", PATH_OUTSIDE_REPO },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.side + " " + c.file);
        EXPECT_EQ(conflict_take(repo.dir, c.file, c.side).error().sentence(), c.error);
    }
    // Nothing changed: still in conflict.
    EXPECT_NE(stages(repo.dir, "f.txt").find(" 2\tf.txt"), std::string::npos);
}
