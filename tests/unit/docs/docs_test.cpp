/*
 * Checks reading, rendering, listing and searching Markdown documents, and turning pictures into
 * data URLs, against real files on disk. Tests that need files build their own tree in a TempDir,
 * call the functions directly and compare results or exact error sentences, so a reworded message
 * fails here too. Listing has two stages: docs_scan turns sessions and hand-added entries into
 * folders, and markdown_walk collects the Markdown files of one folder. docs_list_run goes from
 * the same input to finished roots in one call. The search tests skip the scan and build their
 * DocsFolder values by hand.
 */
#include "docs/docs.h"
#include "docs/docsearch.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

namespace fs = std::filesystem;

namespace {

// Sets access and modification time alike, in whole seconds since 1970. A negative value dates the
// file before 1970, which one read test relies on.
void set_mtime(fs::path const& p, time_t secs)
{
    struct utimbuf times { secs, secs };
    ::utime(p.c_str(), &times);
}

// Returns void because ASSERT_EQ can only be used in a void function. A failure leaves this helper
// alone: the calling test records it and carries on. The folder is put in single quotes for the
// shell, so its path must not hold one, while args reach the shell as they stand.
void git(fs::path const& dir, std::string const& args)
{
    auto cmd = "git -C '" + dir.string() + "' " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Keeps the order of r.files, so comparing the result checks the sorting as well as the set of
// files.
std::vector<std::string> paths_of(DocsRoot const& r)
{
    std::vector<std::string> out;
    for (auto const& f : r.files)
        out.push_back(f.path);
    return out;
}

} // namespace

TEST(MarkdownFileRead, LimitsAndText)
{
    TempDir t;
    std::string exact(DOC_READ_LIMIT, 'a');
    write_text(t / "exact.md", exact);
    write_text(t / "over.md", exact + "b");
    // The two-byte é straddles the limit: its first byte is the last one read and its second falls
    // outside. The half left over must come back as U+FFFD, the bytes EF BF BD, not as broken
    // UTF-8.
    write_text(t / "cut.md", std::string(DOC_READ_LIMIT - 1, 'a') + "\xc3\xa9");
    // Two byte order marks in a row: one is dropped and the second stays in the text.
    write_text(t / "bom.md", "\xEF\xBB\xBF\xEF\xBB\xBFhi");
    // The literal is split because a hex escape takes every hex digit that follows, so "\xffb"
    // would be read as one oversized escape.
    write_text(t / "bad.md", "a\xff" "b");
    write_text(t / "README.MD", "caps");
    fs::create_directories(t / "dir.md");
    write_text(t / "old.md", "old");
    // A time before 1970 has no unsigned value in milliseconds, so it is reported as 0 instead of
    // wrapping round to a huge number.
    set_mtime(t / "old.md", -100);
    write_text(t / "pic.md", "x");
    set_mtime(t / "pic.md", 1700000000);

    auto root = t.path().string();
    auto e = markdown_file_read(root, "exact.md");
    ASSERT_FALSE(e.is_error());
    EXPECT_FALSE(e.value().truncated);
    auto o = markdown_file_read(root, "over.md");
    ASSERT_FALSE(o.is_error());
    EXPECT_TRUE(o.value().truncated);
    EXPECT_EQ(o.value().size, DOC_READ_LIMIT + 1);
    EXPECT_EQ(o.value().text.size(), DOC_READ_LIMIT);
    EXPECT_TRUE(markdown_file_read(root, "cut.md").value().text.ends_with("\xEF\xBF\xBD"));
    EXPECT_EQ(markdown_file_read(root, "bom.md").value().text, "\xEF\xBB\xBFhi");
    EXPECT_EQ(markdown_file_read(root, "bad.md").value().text, "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(markdown_file_read(root, "README.MD").value().text, "caps");
    EXPECT_EQ(markdown_file_read(root, "old.md").value().modified_ms, 0u);
    EXPECT_EQ(markdown_file_read(root, "pic.md").value().modified_ms, 1700000000000u);

    struct Case {
        std::string root, path, error;
    };
    // The first row has both a missing root and a wrong extension, and the extension is what gets
    // reported, so the name is judged before the disk matters. The last row has a Markdown name
    // but is a folder, and the system's own error text comes through.
    Case const errors[] = {
        { "/no/such/root", "notes.txt", "not a Markdown file" },
        { root, "nope.md", "the file is gone" },
        { root, "../x.md", "that path is not inside the folder" },
        { root, "dir.md", "Is a directory (os error 21)" },
    };
    for (auto const& c : errors) {
        SCOPED_TRACE(c.path);
        auto r = markdown_file_read(c.root, c.path);
        ASSERT_TRUE(r.is_error());
        EXPECT_EQ(r.error().sentence(), c.error);
    }
    auto missing = docs_render_file(root, "gone.md");
    ASSERT_TRUE(missing.is_error());
    EXPECT_EQ(missing.error().sentence(), "the file is gone");
    auto rendered = docs_render_file(root, "README.MD");
    ASSERT_FALSE(rendered.is_error());
    // Comparing the dumped text pins the key order too. The time is taken from the result itself
    // because the file was only just written; size 4 is the length of "caps".
    EXPECT_EQ(docs_render_json(rendered.value()).dump(), R"({"html":"<p>caps</p>\n","size":4,"modified_ms":)"
            + std::to_string(rendered.value().modified_ms) + R"(,"truncated":false})");
}

TEST(DocsImageData, KindsAndLimits)
{
    TempDir t;
    write_text(t / "a.PNG", "\x89PNG");
    write_text(t / "b.jpeg", "j");
    // Nothing but an extension, and no content: it still counts as a PNG and gives a data URL with
    // an empty payload.
    write_text(t / ".png", "");
    // The only dot is in the folder's name, which must not be taken for the file's extension.
    write_text(t / "old.pics" / "logo", "x");
    write_text(t / "c.tiff", "t");
    write_text(t / "exact.png", std::string(PICTURE_LIMIT, 'p'));
    write_text(t / "over.png", std::string(PICTURE_LIMIT + 1, 'p'));
    // 11000000 bytes are about 10.49 times 1048576, so the message says 10 MB. Counting in
    // millions would give 11.
    write_text(t / "big.png", std::string(11000000, 'p'));
    auto root = t.path().string();
    struct Case {
        std::string path, want;
    };
    // The type comes from the extension in either case, not from the content: "j" is no real JPEG.
    // The four bytes 89 50 4E 47 encode to iVBORw==, with two padding signs because one byte is
    // left over after the first three.
    Case const cases[] = {
        { "a.PNG", "data:image/png;base64,iVBORw==" },
        { "b.jpeg", "data:image/jpeg;base64,ag==" },
        { ".png", "data:image/png;base64," },
        { "old.pics/logo", "not a picture" },
        { "c.tiff", "not a picture" },
        { "over.png", "the picture is too large to show here (6 MB)" },
        { "big.png", "the picture is too large to show here (10 MB)" },
        { "../a.png", "that path is not inside the folder" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = docs_image_data(root, c.path);
        EXPECT_EQ(r.is_error() ? r.error().sentence() : r.value(), c.want);
    }
    auto exact = docs_image_data(root, "exact.png");
    ASSERT_FALSE(exact.is_error());
    // Base64 turns 3 bytes into 4 characters. The formula leaves no room for padding, so it holds
    // only while PICTURE_LIMIT is a multiple of 3.
    EXPECT_EQ(exact.value().size(), std::string("data:image/png;base64,").size() + PICTURE_LIMIT / 3 * 4);
}

TEST(IsMarkdownPath, Cases)
{
    struct Case {
        std::string path;
        bool want;
    };
    // Only the last extension of the last path part counts, in any case: "notes.md.bak" ends in
    // bak, "md" has no dot, and in "old.md/logo" the dot belongs to the folder.
    Case const cases[] = { { "README.MD", true }, { ".notes.md", true }, { "guide.markdown", true }, { "a.mkd", true },
        { "a.MDown", true }, { "notes.md.bak", false }, { "md", false }, { "a.", false }, { "old.md/logo", false } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_markdown_path(c.path), c.want);
    }
}

TEST(DocsList, GatheringAndWalking)
{
    TempDir t;
    auto repo = t / "repo";
    fs::create_directories(repo);
    git(repo, "init -q");
    write_text(repo / "B.md", "b");
    write_text(repo / "a.md", "a");
    write_text(repo / "docs" / "x.md", "x");
    // Folder names to skip are matched without regard to case, hence the odd capitals here and in
    // Build.
    write_text(repo / "Node_Modules" / "skip.md", "");
    write_text(repo / "Build" / "skip.md", "");
    write_text(repo / ".cache" / "skip.md", "");
    // A leading dot alone does not rule a folder out: .GitHub and .claude are walked, while .cache
    // is skipped, and so is worktrees inside .claude.
    write_text(repo / ".GitHub" / "in.md", "");
    write_text(repo / ".claude" / "notes.md", "");
    write_text(repo / ".claude" / "worktrees" / "t1" / "skip.md", "");
    // Here .git is a file, as in a linked worktree or a submodule. That is enough to make the
    // folder a repository of its own, which the walk of the outer one leaves out.
    write_text(repo / "nested" / ".git", "gitdir: x");
    write_text(repo / "nested" / "skip.md", "");
    // The name venv1 is not what gives this folder away; the pyvenv.cfg inside marks it as a
    // virtual environment.
    write_text(repo / "venv1" / "pyvenv.cfg", "");
    write_text(repo / "venv1" / "skip.md", "");
    write_text(repo / "notes.md.bak", "");
    // The link points to a.md, which is listed already; link.md itself must not show up.
    fs::create_symlink(repo / "a.md", repo / "link.md");
    auto plain = t / "plain";
    write_text(plain / "top.md", "");
    write_text(plain / "sub" / "deep.md", "");
    auto added = t / "added";
    write_text(added / "nested" / ".git", "x");
    write_text(added / "nested" / "in.md", "");
    // Has no pyvenv.cfg, so it is skipped by its name, even within a folder added by hand.
    write_text(added / "venv" / "skip.md", "");
    write_text(t / "loose" / "One.md", "1");
    write_text(t / "loose" / "one.md", "2");
    write_text(t / "loose" / "x.txt", "");

    // The first two sessions lie in the same repository, one of them in a subfolder, and must end
    // up under a single root.
    std::vector<DocSession> sessions = { { "s1", (repo / "docs").string() }, { "s2", repo.string() },
        { "s3", plain.string() }, { "s4", (t / "gone").string() } };
    // Covers spaces round a path, a relative path, a trailing slash on a folder that a session
    // already has, two files in one folder, a file that is not Markdown, and a path that does not
    // exist.
    std::vector<std::string> entries = { " " + added.string() + " ", "relative/path", plain.string() + "/",
        (t / "loose" / "One.md").string(), (t / "loose" / "one.md").string(), (t / "loose" / "x.txt").string(),
        (t / "nothing").string() };
    // A session's own folder outside a repository lists only what lies directly in it.
    auto alone = docs_list_run({ { "s3", plain.string() } }, {}, {});
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(paths_of(alone[0]), (std::vector<std::string> { "top.md" }));

    auto roots = docs_list_run(sessions, entries, {});
    ASSERT_EQ(roots.size(), 5u);

    auto const& r = roots[0];
    EXPECT_EQ(r.root, fs::canonical(repo).string());
    EXPECT_TRUE(r.is_repo);
    EXPECT_EQ(r.sessions, (std::vector<std::string> { "s1", "s2" }));
    // Sorted without regard to case: plain byte order would put .GitHub before .claude and B.md
    // before a.md.
    EXPECT_EQ(paths_of(r), (std::vector<std::string> { ".claude/notes.md", ".GitHub/in.md", "a.md", "B.md", "docs/x.md" }));

    auto const& p = roots[1];
    EXPECT_EQ(p.root, plain.string());
    EXPECT_FALSE(p.is_repo);
    // Added by hand as well, so its subfolders are walked too.
    EXPECT_EQ(paths_of(p), (std::vector<std::string> { "sub/deep.md", "top.md" }));
    EXPECT_EQ(p.sessions, (std::vector<std::string> { "s3" }));
    // The root is stored without the slash, but the entry is kept exactly as it was given. The
    // same goes for the spaces round the next root's entry.
    EXPECT_EQ(p.added, (std::vector<std::string> { plain.string() + "/" }));

    auto const& a = roots[2];
    EXPECT_EQ(a.root, added.string());
    EXPECT_EQ(a.added, (std::vector<std::string> { " " + added.string() + " " }));
    EXPECT_EQ(paths_of(a), (std::vector<std::string> { "nested/in.md" })) << "an added folder walks nested repositories";

    auto const& n = roots[3];
    // A path that is not there stays in the list, marked as missing and without files, instead of
    // vanishing.
    EXPECT_TRUE(n.missing);
    EXPECT_TRUE(n.files.empty());

    auto const& l = roots[4];
    EXPECT_EQ(l.root, (t / "loose").string());
    EXPECT_FALSE(l.missing);
    EXPECT_FALSE(l.truncated);
    // File names differ in case only: both stay listed.
    EXPECT_EQ(paths_of(l), (std::vector<std::string> { "One.md", "one.md" }));

    auto json = docs_list_json(roots);
    std::vector<std::string> keys;
    for (auto const& [k, v] : json[0].items())
        keys.push_back(k);
    // Pins the order of the keys as well as their names, so moving a field in the JSON breaks this
    // check.
    EXPECT_EQ(keys, (std::vector<std::string> { "root", "name", "is_repo", "files", "truncated", "sessions", "added", "missing" }));
    EXPECT_EQ(json[0]["name"], "repo");
}

TEST(DocsList, AddedFilesAndLimits)
{
    TempDir t;
    auto outer = t / "outer";
    write_text(outer / "inner" / "doc.md", "");
    // 500 files more than the 2000 that a walk keeps, so the cut must show in both the count and
    // the truncated flag.
    for (int i = 0; i < 2500; ++i)
        write_text(outer / "many" / ("f" + std::to_string(i) + ".md"), "");
    std::vector<std::string> entries = { outer.string(), (outer / "inner").string(), (outer / "inner" / "doc.md").string() };
    auto folders = docs_scan({}, entries, {});
    ASSERT_EQ(folders.size(), 2u);
    // doc.md lies below both outer and inner. It is stored relative to the folder that takes it,
    // hence no "inner/" in front.
    EXPECT_EQ(folders[1].added_files, (std::vector<std::string> { "doc.md" })) << "the innermost folder takes the file";
    auto root = markdown_walk(folders[0]);
    EXPECT_TRUE(root.truncated);
    EXPECT_EQ(root.files.size(), 2000u);

    // A 61st entry is ignored even when it is the only valid one.
    std::vector<std::string> sixty(60, "not absolute");
    sixty.push_back(outer.string());
    EXPECT_TRUE(docs_scan({}, sixty, {}).empty());
    EXPECT_TRUE(docs_list_run({}, {}, {}).empty());
    ASSERT_NE(docs_root_find(folders, (outer / "inner").string()), nullptr);
    EXPECT_EQ(docs_root_find(folders, "/nowhere"), nullptr);
}

TEST(DocSessionJson, Shapes)
{
    struct Case {
        Json value;
        bool ok;
    };
    // A session may be an object, where unknown keys are ignored, or an array of id and cwd in
    // that order. Both values are required in either form.
    Case const cases[] = {
        { Json { { "id", "a" }, { "cwd", "/x" }, { "more", 1 } }, true },
        { Json::array({ "a", "/x" }), true },
        { Json::array({ "a" }), false },
        { Json { { "id", "a" } }, false },
        { Json("text"), false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value.dump());
        bool ok = true;
        try {
            (void)c.value.get<DocSession>();
        } catch (std::exception const& e) {
            ok = false;
            // The message must name the type, so that whoever sees it can tell which value was
            // malformed.
            EXPECT_NE(std::string(e.what()).find("struct DocSession"), std::string::npos);
        }
        EXPECT_EQ(ok, c.ok);
    }
}

TEST(DocsSearch, MatchesOrderAndLimits)
{
    TempDir t;
    auto d = t / "d";
    std::string five;
    for (int i = 0; i < 5; ++i)
        five += "line with Needle " + std::to_string(i) + "\n";
    write_text(d / "a.md", "x needle\nneedle y\n");
    write_text(d / "b.md", "NEEDLE one\r\nno\r\nneedle two\r\n");
    write_text(d / "c.md", five);
    write_text(d / "d.md", "needle\n" + std::string(400, 'z') + " needle " + std::string(300, 'q') + "\n");
    // The match begins 1048576 bytes into the file, beyond what the search looks at. The file
    // yields no hit yet still counts among the six searched.
    write_text(d / "e.md", std::string(1048576, 'x') + "needle\n");
    write_text(d / "f.md", "ÄÖÜ Straße\n");
    // The fields are filled by position, so a change to their order in DocsFolder changes what
    // these values mean.
    std::vector<DocsFolder> folders = { { d.string(), {}, {}, {}, false, true } };

    // The query is trimmed and matched without regard to case. Files with more matches come first,
    // and equal counts go by path: c.md has 5, then a.md, b.md and d.md have 2 each.
    auto r = docs_search_run(folders, "  NEEDLE ", 60);
    ASSERT_EQ(r.files.size(), 4u);
    EXPECT_EQ(r.files[0].path, "c.md");
    // The total counts all five matching lines, while only three of them are kept as hits.
    EXPECT_EQ(r.files[0].total, 5u);
    EXPECT_EQ(r.files[0].hits.size(), 3u);
    EXPECT_EQ(r.files[1].path, "a.md");
    EXPECT_EQ(r.files[2].path, "b.md");
    EXPECT_EQ(r.files[2].hits[1].line, 3u);
    EXPECT_EQ(r.files[2].hits[1].text, "needle two");
    EXPECT_EQ(r.files[3].path, "d.md");
    // The second line of d.md is 400 + 8 + 300 = 708 bytes long and is cut to 240.
    EXPECT_EQ(r.files[3].hits[1].text.size(), 240u);
    EXPECT_EQ(r.searched, 6u);
    EXPECT_FALSE(r.truncated);

    EXPECT_EQ(docs_search_run(folders, "ÄöÜ STRAẞE", 60).files.size(), 1u) << "letters outside ASCII match in either case";
    auto one = docs_search_run(folders, "needle", 1);
    EXPECT_EQ(one.files.size(), 1u);
    EXPECT_TRUE(one.truncated);
    // One letter is left after trimming, which is too short: no file is even opened for the count.
    auto shortq = docs_search_run(folders, " n ", 60);
    EXPECT_TRUE(shortq.files.empty());
    EXPECT_EQ(shortq.searched, 0u);
    // Without a value the limit is 60; a given one is held between 1 and 200.
    EXPECT_EQ(docs_search_limit(std::nullopt), 60u);
    EXPECT_EQ(docs_search_limit(0), 1u);
    EXPECT_EQ(docs_search_limit(1000), 200u);

    auto json = docs_search_json(r);
    EXPECT_EQ(json["files"][0].begin().key(), "root");
    EXPECT_EQ(json["files"][0]["hits"][0].begin().key(), "line");
}

TEST(DocsSearch, FullCaseFoldingWithTheSnippetFromTheLineItself)
{
    struct Case {
        char const* name;
        std::string line, query, snippet; // snippet "" when the line must not match
    };
    auto sharp = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += "ß";
        return s;
    };
    // Folding can change the length of a line: ß becomes "ss" and the ligature ﬁ becomes "fi".
    // "Maß" folds to "mass", so "as" ends in the middle of the ß, and the snippet must still show
    // the whole letter. In the window row the match sits at 161 in the folded line but at 81 in
    // the real one. The snippet keeps 70 characters before it, 69 ß and the space, so 11 ß give
    // way to the ellipsis. The last row shows that Greek letters do not match Latin lookalikes.
    Case const cases[] = {
        { "final sigma", "Ο ΣΊΣΥΦΟΣ κυλά", "σίσυφος", "Ο ΣΊΣΥΦΟΣ κυλά" },
        { "final sigma in the text", "ο σίσυφος κυλά", "ΣΊΣΥΦΟΣ", "ο σίσυφος κυλά" },
        { "sharp s against double s", "Die Straße ist lang", "STRASSE", "Die Straße ist lang" },
        { "double s against sharp s", "DIE STRASSE", "straße", "DIE STRASSE" },
        { "half of an expansion", "Maß", "as", "Maß" },
        { "ligature", "ein ﬁle hier", "FILE", "ein ﬁle hier" },
        { "window after a longer fold", sharp(80) + " needle", "NEEDLE",
            "\xe2\x80\xa6" + sharp(69) + " needle" },
        { "no match", "sisyphus", "σίσυφος", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        write_text(t / "d" / "a.md", "first line\n" + c.line + "\n");
        std::vector<DocsFolder> folders = { { (t / "d").string(), {}, {}, {}, false, true } };
        auto r = docs_search_run(folders, c.query, 60);
        if (c.snippet.empty()) {
            EXPECT_TRUE(r.files.empty());
            continue;
        }
        ASSERT_EQ(r.files.size(), 1u);
        ASSERT_EQ(r.files[0].hits.size(), 1u);
        EXPECT_EQ(r.files[0].hits[0].line, 2u);
        EXPECT_EQ(r.files[0].hits[0].text, c.line);
        EXPECT_EQ(r.files[0].hits[0].snippet, c.snippet);
    }
}

// A named pipe with a document's or a picture's name: every reader refuses it at once instead
// of waiting for a writer that never comes, and the search passes it over.
TEST(DocsReaders, NamedPipesAreNeverWaitedOn)
{
    TempDir t;
    write_text(t / "a.md", "a needle\n");
    // Both pipes carry accepted extensions, so the readers get past the check of the name and have
    // to notice what kind of file it is.
    ASSERT_EQ(::mkfifo((t / "pipe.md").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((t / "pic.png").c_str(), 0600), 0);
    auto root = t.path().string();
    // Generic because the three readers return results with different value types. "read" stands
    // for a success, which no row expects.
    auto error_of = [](auto const& r) { return r.is_error() ? r.error().sentence() : std::string("read"); };
    struct Case {
        char const* reader;
        std::string error;
    };
    // The readers run while this table is being built, so one that waited for a writer would hang
    // here, before the loop starts.
    Case const cases[] = {
        { "source", error_of(markdown_file_read(root, "pipe.md")) },
        { "render", error_of(docs_render_file(root, "pipe.md")) },
        { "picture", error_of(docs_image_data(root, "pic.png")) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.reader);
        EXPECT_EQ(c.error, "that is not a regular file (a pipe, socket or device is not read)");
    }
    std::vector<DocsFolder> folders = { { root, {}, {}, {}, false, true } };
    auto found = docs_search_run(folders, "needle", 60);
    ASSERT_EQ(found.files.size(), 1u);
    EXPECT_EQ(found.files[0].path, "a.md");
    EXPECT_EQ(found.searched, 1u) << "the pipe is not counted as searched";
}
