/*
 * Checks the functions that read source files for display and annotate them from git. The two
 * parsers, for blame output and for diff hunk headers, are fed hand-written text, so odd input can
 * be tried without a repository. The rest runs against real files and against repositories that
 * the tests build with git commands in a temporary folder. These tests cover how a folder and a
 * relative path are turned into a repository and a path inside it, and how files are refused, cut
 * or classed as binary. Each test builds its own files and shares only the small constants and the
 * shell helper.
 */
#include "docs/code.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// Returns void because ASSERT_EQ needs that. A failed command is reported with its text and ends
// this helper, while the calling test goes on.
void sh(std::string const& cmd)
{
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Commit ids of full length, 40 characters. Git blame uses the all-zero id for lines that are not
// committed yet.
std::string const A = std::string(40, 'a');
std::string const B = std::string(40, 'b');
std::string const Z = std::string(40, '0');

} // namespace

TEST(BlameParse, Runs)
{
    auto porcelain = A + " 1 1 2\nauthor Ann\nauthor-time 1700000000\nsummary first\nfilename f\n\tl1\n"
        + A + " 2 2\n\tl2\n"
        + B + " 1 3 1\nauthor Bob\nauthor-time -5\nsummary second\n\tl3\n"
        + A + " 3 4\n\tl4\n"
        + Z + " 5 5 1\nauthor Not Committed Yet\nauthor-time nope\nsummary Version of f\n\tl5\r\n"
        + B + " 9 x\n\tbad number\n"
        + "\tthe same line number again\n";
    auto runs = blame_runs_parse(porcelain);
    ASSERT_EQ(runs.size(), 6u);
    EXPECT_EQ(runs[0].from, 1u);
    EXPECT_EQ(runs[0].to, 2u);
    EXPECT_EQ(runs[0].author, "Ann");
    // Git gives seconds and the run holds milliseconds: 1700000000 * 1000.
    EXPECT_EQ(runs[0].time_ms, 1700000000000u);
    EXPECT_EQ(runs[0].short_hash, "aaaaaaaa");
    EXPECT_EQ(runs[1].short_hash, "bbbbbbbb");
    // The time is unsigned, so the author-time of -5 becomes 0 instead of wrapping round to a huge
    // value.
    EXPECT_EQ(runs[1].time_ms, 0u);
    EXPECT_EQ(runs[2].from, 4u);
    EXPECT_TRUE(runs[3].uncommitted);
    EXPECT_EQ(runs[3].short_hash, "00000000");
    EXPECT_EQ(runs[4].from, 0u) << "an unreadable line number counts as 0";
    // "abc" is too short for a commit id, so the text line after it belongs to no commit and gives
    // no run.
    EXPECT_TRUE(blame_runs_parse("abc 1 1\n\tx\n").empty());
    EXPECT_TRUE(blame_runs_parse("").empty());
}

TEST(CodeGit, LocationAndBlame)
{
    TempDir t;
    auto repo = t / "r";
    write_text(repo / "src" / "a" / "b.rs", "one\ntwo\nthree\n");
    write_text(repo / "src" / "new.rs", "n\n");
    write_text(t / "plain" / "x.rs", "x");
    // The identity is set with -c for this one commit, so the test does not depend on the
    // machine's git settings. Only b.rs is added; new.rs stays untracked for the check further
    // down.
    sh("cd '" + repo.string() + "' && git init -q && git add src/a/b.rs && git -c user.name=Ann -c user.email=a@x commit -qm first");
    write_text(repo / "src" / "a" / "b.rs", "one\nTWO\nthree\n");
    // Git reports the top folder with symbolic links resolved, so the expected path has to be
    // resolved too in case the temporary folder lies behind a link.
    auto top = fs::canonical(repo).string();
    auto src = (repo / "src").string();

    auto loc = code_git(src, "a/b.rs");
    ASSERT_TRUE(loc);
    EXPECT_EQ(loc->repo, top);
    EXPECT_EQ(loc->path, "src/a/b.rs");
    // The place of the folder in the repository is put before the path as given, and the doubled
    // slash is not tidied.
    EXPECT_EQ(code_git(src, "a//b.rs")->path, "src/a//b.rs");
    EXPECT_EQ(code_git(repo.string(), "src/a/b.rs")->path, "src/a/b.rs");
    // Refused although it would lead back to a file in the repository: a ".." step is not resolved
    // first.
    EXPECT_FALSE(code_git(src, "../src/a/b.rs"));
    EXPECT_FALSE(code_git((t / "plain").string(), "x.rs"));

    auto runs = code_annotate(src, "a/b.rs");
    ASSERT_FALSE(runs.is_error()) << runs.error().sentence();
    ASSERT_EQ(runs.value().size(), 3u);
    EXPECT_EQ(runs.value()[0].author, "Ann");
    EXPECT_EQ(runs.value()[0].summary, "first");
    EXPECT_TRUE(runs.value()[1].uncommitted);
    EXPECT_EQ(runs.value()[1].from, 2u);
    EXPECT_EQ(code_annotate((t / "plain").string(), "x.rs").error().sentence(), "this file is not in a git repository");
    EXPECT_EQ(code_annotate(src, "../x").error().sentence(), "this file is not in a git repository");
    auto untracked = code_annotate(src, "new.rs");
    ASSERT_TRUE(untracked.is_error());
    // For an untracked file the error carries git's own message, unlike the fixed sentence used
    // when there is no repository.
    EXPECT_NE(untracked.error().sentence().find("no such path"), std::string::npos) << untracked.error().sentence();
    // Json keeps keys in the order they were added, so the first key here is the first one
    // written.
    auto keys = blame_runs_json(runs.value())[0];
    EXPECT_EQ(keys.begin().key(), "from");
}

TEST(CodeRead, TextPicturesAndRefusals)
{
    TempDir t;
    auto root = t.path().string();
    std::string exact(CODE_READ_LIMIT, 'a');
    write_text(t / "exact.txt", exact);
    // One byte over the limit, with the two-byte letter across the cut: its first byte falls
    // inside and its second outside. The half letter must come back as U+FFFD, the bytes EF BF BD
    // checked below.
    write_text(t / "over.txt", std::string(CODE_READ_LIMIT - 1, 'a') + "\xc3\xa9");
    // Two byte order marks: one is removed as a mark, the other is kept as content.
    write_text(t / "bom.txt", "\xEF\xBB\xBF\xEF\xBB\xBFx");
    // The NUL is at offset 7999, the last of the first 8000 bytes, so the file is binary. In the
    // next file it is at offset 8000, just past them, and the file is text of 8001 bytes.
    write_text(t / "zero7999.bin", std::string(7999, 'a') + std::string(1, '\0'));
    write_text(t / "zero8000.txt", std::string(8000, 'a') + std::string(1, '\0'));
    write_text(t / "text.PNG", "not really a picture");
    write_text(t / "png", "x");
    // A picture above the size limit is still reported as binary but carries no image data.
    write_text(t / "big.svg", std::string(CODE_READ_LIMIT + 1, '<'));
    write_text(t / "empty.txt", "");
    fs::create_directories(t / "dir");
    ASSERT_EQ(::mkfifo((t / "pipe.txt").c_str(), 0600), 0);

    auto exact_r = code_read(root, "exact.txt").value();
    EXPECT_FALSE(exact_r.truncated);
    EXPECT_EQ(exact_r.text.size(), CODE_READ_LIMIT);
    auto over = code_read(root, "over.txt").value();
    EXPECT_TRUE(over.truncated);
    EXPECT_EQ(over.size, CODE_READ_LIMIT + 1);
    EXPECT_TRUE(over.text.ends_with("\xEF\xBF\xBD"));
    EXPECT_EQ(code_read(root, "bom.txt").value().text, "\xEF\xBB\xBFx");
    EXPECT_TRUE(code_read(root, "zero7999.bin").value().binary);
    auto z = code_read(root, "zero8000.txt").value();
    EXPECT_FALSE(z.binary);
    EXPECT_EQ(z.text.size(), 8001u);
    // The type comes from the name, in either letter case, and not from the content, which is
    // plain text here.
    auto pic = code_read(root, "text.PNG").value();
    EXPECT_TRUE(pic.binary);
    EXPECT_EQ(pic.image->rfind("data:image/png;base64,", 0), 0u);
    // A file named just "png", without a dot, is taken for a picture as well.
    EXPECT_TRUE(code_read(root, "png").value().image.has_value());
    auto big = code_read(root, "big.svg").value();
    EXPECT_TRUE(big.binary);
    EXPECT_FALSE(big.image);
    auto empty = code_read(root, "empty.txt").value();
    EXPECT_EQ(code_file_json(empty).dump(), R"({"path":"empty.txt","text":"","size":0,"modified_ms":)" + std::to_string(empty.modified_ms)
            + R"(,"truncated":false,"binary":false,"image":null})");
    EXPECT_EQ(code_read(root, "dir").error().sentence(), "that is a folder");
    // A named pipe is refused at once rather than opened for a read that waits for a writer.
    EXPECT_EQ(code_read(root, "pipe.txt").error().sentence(), "that is not a regular file (a pipe, socket or device is not read)");
    EXPECT_EQ(code_read(root, "../x").error().sentence(), "that path is not inside the folder");
    EXPECT_EQ(code_read(root, "gone.txt").error().sentence(), "the file is gone");
    // code_stat accepts a folder, whereas code_read refuses one.
    auto st = code_stat(root, "dir");
    ASSERT_FALSE(st.is_error());
    EXPECT_EQ(code_stat(root, "exact.txt").value().second, CODE_READ_LIMIT);
    EXPECT_EQ(code_stat(root, "gone.txt").error().sentence(), "the file is gone");
}

TEST(CodeChanges, HunkRanges)
{
    struct Case {
        std::string header;
        uint32_t from, to;
        char kind;
    };
    Case const cases[] = {
        { "@@ -10,3 +10,5 @@", 10, 14, 'M' },
        { "@@ -0,0 +1,3 @@", 1, 3, 'A' },
        { "@@ -7 +7 @@ int f()", 7, 7, 'M' },
        { "@@ -5,2 +4,0 @@", 4, 4, 'D' },
        { "@@ -1,2 +0,0 @@", 1, 1, 'D' },
        { "@@ -3,0 +4,2 @@", 4, 5, 'A' },
        { "@@ -x,y +z @@", 0, 0, 'A' }, // unreadable numbers count as 0
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.header);
        auto r = hunk_ranges(c.header + "\n");
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].from, c.from);
        EXPECT_EQ(r[0].to, c.to);
        EXPECT_EQ(r[0].kind, c.kind);
    }
    // None of these is a full hunk header: the first has no new side, the second is a file line,
    // and the third has no ranges.
    EXPECT_TRUE(hunk_ranges("@@ -1\n+++ b/x\n@@\n").empty());
}

TEST(CodeChanges, AgainstHead)
{
    TempDir t;
    auto repo = t / "r";
    // Git would read the star in this name as a wildcard, so the name has to be passed on
    // literally.
    write_text(repo / "sub" / "a*b.txt", "1\n2\n3\n");
    write_text(repo / "sub" / "new.txt", "n\n");
    sh("cd '" + repo.string() + "' && git init -q && git add 'sub/a*b.txt' && git -c user.name=A -c user.email=a@x commit -qm c");
    write_text(repo / "sub" / "a*b.txt", "1\nTWO\n3\n4\n");
    auto sub = (repo / "sub").string();
    auto c = code_changes(sub, "a*b.txt").value();
    EXPECT_TRUE(c.tracked);
    EXPECT_EQ(code_changes_json(c).dump(), R"({"changes":[{"from":2,"to":2,"kind":"M"},{"from":4,"to":4,"kind":"A"}],"tracked":true})");
    auto n = code_changes(sub, "new.txt").value();
    EXPECT_FALSE(n.tracked);
    // A path that leads out of the folder gives an untracked answer here, not an error.
    EXPECT_FALSE(code_changes((t / "r").string(), "../x").value().tracked);
    // Staged in a repository without any commit: tracked, no ranges.
    auto fresh = t / "fresh";
    write_text(fresh / "f.txt", "x\n");
    sh("cd '" + fresh.string() + "' && git init -q && git add f.txt");
    auto f = code_changes(fresh.string(), "f.txt").value();
    EXPECT_TRUE(f.tracked);
    EXPECT_TRUE(f.changes.empty());
}
