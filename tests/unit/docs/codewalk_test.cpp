/*
 * Checks how a folder's files are listed, marked with their git state and searched. The parsers
 * for git's status and grep output are tried on hand-written bytes, including NULs and cut
 * records. The listing, the places and the search run on temporary folders, some plain and some
 * made into git repositories, because the two kinds take different routes that must agree.
 * Listings are kept for a while between calls, so several tests depend on the order in which files
 * are written and calls are made. Others put a script named git first on PATH to see what the
 * search passes to it or how it copes when git hangs.
 */
#include "docs/codewalk.h"
#include "test_env.h"

#include <gtest/gtest.h>
#include <set>

namespace fs = std::filesystem;

namespace {

void sh(std::string const& cmd)
{
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Packs each entry into one string: a folder gets "/" and its file count, and a state, if there is
// one, follows a colon. "sub/3:M" is a folder of three files with changes, "top.txt" an unchanged
// file.
std::vector<std::string> names(Json const& listing)
{
    std::vector<std::string> out;
    for (auto const& e : listing["entries"])
        out.push_back(e["name"].get<std::string>() + (e["dir"].get<bool>() ? "/" + std::to_string(e["files"].get<int>()) : "")
            + (e["state"].get<std::string>().empty() ? "" : ":" + e["state"].get<std::string>()));
    return out;
}

} // namespace

TEST(CodeStatus, LettersAndRecords)
{
    struct Case {
        char x, y, want;
    };
    // The two status columns become one letter. Conflicts give C and untracked files A, while a
    // type change and git's own copy letter both come out as M.
    Case const cases[] = { { 'U', 'U', 'C' }, { 'A', 'A', 'C' }, { 'D', 'D', 'C' }, { '?', '?', 'A' }, { 'A', ' ', 'A' },
        { 'R', ' ', 'R' }, { ' ', 'D', 'D' }, { 'M', ' ', 'M' }, { ' ', 'T', 'M' }, { 'C', ' ', 'M' } };
    for (auto const& c : cases) {
        SCOPED_TRACE((std::string { c.x, c.y }));
        EXPECT_EQ(status_letter(c.x, c.y), c.want);
    }
    // The length is given because the text holds NULs. It ends after "MM", so the last record is
    // cut short and must be ignored. A rename is followed by its old path as a separate field,
    // which must not be read as a record. top.txt lies outside the "sub/" prefix, and the folder
    // "sub/n/" loses its final slash.
    std::string z = std::string("R  sub/new.txt\0sub/old.txt\0?? sub/n/\0 M top.txt\0MM\0", 50);
    auto m = status_map_parse(z, "sub/");
    EXPECT_EQ(m, (std::map<std::string, char> { { "new.txt", 'R' }, { "n", 'A' } }));
}

TEST(CodeWalk, PlainFolder)
{
    TempDir t;
    auto root = t / "plain";
    // Node_Modules and .VENV are left out whatever their letter case, but other folders that start
    // with a dot are kept.
    for (auto const* f : { "A.txt", "b.txt", "src/x.rs", "src/y/z.rs", "Node_Modules/skip.js", ".VENV/skip.py", "node_modules.txt",
             ".config/kept.toml" })
        write_text(root / f, "x");
    // Only folders are left out by name; a plain file called node_modules stays in the listing.
    write_text(root / "node_modules", "a file of that name");
    // The link to a folder is not followed, so the files in src are listed once and nothing
    // appears under link/.
    fs::create_symlink(root / "src", root / "link");
    auto w = code_walk(root.string(), true);
    ASSERT_FALSE(w.is_error());
    EXPECT_FALSE(w.value().git);
    EXPECT_EQ(w.value().files, (std::vector<std::string> { ".config/kept.toml", "A.txt", "b.txt", "node_modules", "node_modules.txt", "src/x.rs", "src/y/z.rs" }));
    // Folders come before files, and a folder's number counts the files at every depth below it:
    // src holds x.rs and y/z.rs.
    auto top = code_dir(root.string(), "/", false).value();
    EXPECT_EQ(names(top), (std::vector<std::string> { ".config/1", "src/2", "A.txt", "b.txt", "node_modules", "node_modules.txt" }));
    // Counts files and not entries: 1 in .config, 2 in src and 4 at the top.
    EXPECT_EQ(top["total"], 7);
    auto src = code_dir(root.string(), "/src/", false).value();
    EXPECT_EQ(names(src), (std::vector<std::string> { "y/1", "x.rs" }));
    // Paths stay relative to the root, without the slashes that surrounded the folder in the
    // request.
    EXPECT_EQ(src["entries"][0]["path"], "src/y");
    // A folder outside the root gives an empty listing rather than an error.
    EXPECT_TRUE(code_dir(root.string(), "../etc", false).value()["entries"].empty());

    // Within the cache's life a new file is not seen; fresh sees it.
    write_text(root / "later.txt", "x");
    // Passing false accepts the listing made earlier, which has seven files; the call below passes
    // true and counts the eighth.
    EXPECT_EQ(code_walk(root.string(), false).value().files.size(), 7u);
    EXPECT_EQ(code_walk((t / "plain" / "src" / "..").string(), true).value().files.size(), 8u);
    fs::remove_all(root);
    EXPECT_EQ(code_walk(root.string(), true).error().sentence(), "the folder is gone");
    // A deleted folder is reported even when a kept listing would be accepted.
    EXPECT_EQ(code_dir(root.string(), "", false).error().sentence(), "the folder is gone");
}

TEST(CodeWalk, GitLettersAndPlaces)
{
    TempDir t;
    auto repo = t / "ws" / "beta";
    write_text(repo / "sub" / "kept.txt", "1\n");
    write_text(repo / "sub" / "gone.txt", "1\n");
    write_text(repo / "top.txt", "1\n");
    sh("cd '" + repo.string() + "' && git init -q && git add . && git -c user.name=A -c user.email=a@x commit -qm c");
    write_text(repo / "sub" / "kept.txt", "2\n");
    fs::remove(repo / "sub" / "gone.txt");
    // Written after the commit and not added, so this file is untracked.
    write_text(repo / "sub" / "deep" / "new.txt", "n\n");
    write_text(repo / "ignored.log", "x");
    write_text(repo / ".gitignore", "*.log\n");
    auto sub = code_dir((repo / "sub").string(), "", true).value();
    EXPECT_TRUE(sub["git"]);
    // A folder shows M when anything below it changed, even if that is only a new file. The
    // deleted file is still listed, with D.
    EXPECT_EQ(names(sub), (std::vector<std::string> { "deep/1:M", "gone.txt:D", "kept.txt:M" }));
    auto top = code_dir(repo.string(), "", true).value();
    // The count of 3 for sub includes the deleted gone.txt. ignored.log is missing because
    // .gitignore excludes it.
    EXPECT_EQ(names(top), (std::vector<std::string> { "sub/3:M", ".gitignore:A", "top.txt" }));

    auto alpha = t / "ws" / "Alpha";
    fs::create_directories(alpha);
    sh("git -C '" + alpha.string() + "' init -q");
    auto places = code_places((t / "ws").string());
    // Two repositories below the folder, and last an entry that is not a repository.
    ASSERT_EQ(places.size(), 3u);
    EXPECT_EQ(places[0]["name"], "Alpha");
    EXPECT_EQ(places[1]["name"], "beta");
    EXPECT_EQ(places[2]["git"], false);
    // From inside a repository the answer is a single place, the repository's top folder.
    auto inside = code_places((repo / "sub").string());
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_EQ(inside[0]["path"], fs::canonical(repo).string());
    EXPECT_EQ(inside[0]["git"], true);
    // Even a folder that does not exist gives one place, so the list is not empty.
    EXPECT_EQ(code_places((t / "none").string()).size(), 1u);
    EXPECT_EQ(place_name("/"), "/");
    EXPECT_EQ(place_name("/a/b/"), "b");
}

TEST(CodeGrep, SearchesAndCaps)
{
    TempDir t;
    auto plain = t / "plain";
    // The line numbers used below are: 1 "Heron a.b", 2 "heron x", 3 "herons" with a CR, 4 a line
    // of 401 letters and 5 one of 400.
    write_text(plain / "a.txt", "Heron a.b\nheron x\nherons\r\n" + std::string(401, 'h') + "\n" + std::string(400, 'h') + "\n");
    write_text(plain / "node_modules" / "n.txt", "heron");
    write_text(plain / "deep" / "target" / "t.txt", "heron");
    write_text(plain / "bin.dat", std::string("heron\0\0", 7));
    // 11 files of 150 matches make 1650, well over the cap of 1000, though no single file reaches
    // it.
    for (int f = 0; f < 11; ++f) {
        std::string many;
        for (int i = 0; i < 150; ++i)
            many += "zz\n";
        write_text(plain / "many" / ("m" + std::to_string(f) + ".txt"), many);
    }
    auto paths = [](Json const& r) {
        std::vector<std::string> out;
        for (auto const& h : r["hits"])
            out.push_back(h["path"].get<std::string>() + ":" + std::to_string(h["line"].get<int>()));
        return out;
    };
    auto root = plain.string();
    struct Case {
        std::string name;
        CodeGrep q;
        std::vector<std::string> want;
    };
    // The three flags after the text turn on pattern search, exact letter case and whole words, in
    // that order. A blank search text gives no hits and no error.
    Case const cases[] = {
        { "blank", { " \t ", false, false, false }, {} },
        { "literal dots", { "a.b", false, false, false }, { "a.txt:1" } },
        { "any case", { "HERON", false, false, false }, { "a.txt:1", "a.txt:2", "a.txt:3" } },
        { "case kept", { "Heron", false, true, false }, { "a.txt:1" } },
        { "whole word", { "heron", false, false, true }, { "a.txt:1", "a.txt:2" } },
        { "pattern", { "^h+$", true, false, false }, { "a.txt:4", "a.txt:5" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = code_grep(root, c.q);
        ASSERT_FALSE(r.is_error()) << r.error().sentence();
        EXPECT_EQ(paths(r.value()), c.want);
    }
    // The line of 401 letters is cut to 400 and gets an ellipsis; the one of exactly 400 is left
    // as it is.
    auto cut = code_grep(root, { "^h+$", true, false, false }).value();
    EXPECT_EQ(cut["hits"][0]["text"], std::string(400, 'h') + "\xE2\x80\xA6");
    EXPECT_EQ(cut["hits"][1]["text"], std::string(400, 'h'));
    // The CR before the line feed is not part of the hit's text.
    EXPECT_EQ(code_grep(root, { "herons", false, false, false }).value()["hits"][0]["text"], "herons");
    auto many = code_grep(root, { "zz", false, false, false }).value();
    EXPECT_EQ(many["hits"].size(), 1000u);
    EXPECT_TRUE(many["more"]);
    auto bad = code_grep(root, { "a(", true, false, false });
    ASSERT_TRUE(bad.is_error());
    // The message about the unclosed group has to be a single line.
    EXPECT_EQ(bad.error().sentence().find('\n'), std::string::npos);
    EXPECT_EQ(code_grep((t / "gone").string(), { "x", false, false, false }).error().sentence(), "the folder is gone");

    // A line feed in a file name stays in the path, in a plain folder and in a work tree.
    write_text(plain / "odd" / "new\nline.txt", "osprey\n");
    EXPECT_EQ(paths(code_grep(root, { "osprey", false, false, false }).value()), (std::vector<std::string> { "odd/new\nline.txt:1" }));

    // In a work tree: untracked files count, ignored ones do not, vendor is searched.
    auto repo = t / "repo";
    write_text(repo / "vendor" / "v.txt", "kite");
    write_text(repo / "new.txt", "kite");
    write_text(repo / "skip.log", "kite");
    write_text(repo / ".gitignore", "*.log\n");
    sh("git -C '" + repo.string() + "' init -q && git -C '" + repo.string() + "' add vendor .gitignore");
    EXPECT_EQ(paths(code_grep(repo.string(), { "kite", false, false, false }).value()), (std::vector<std::string> { "new.txt:1", "vendor/v.txt:1" }));
    write_text(repo / "odd" / "new\nline.txt", "osprey\n");
    EXPECT_EQ(paths(code_grep(repo.string(), { "osprey", false, false, false }).value()), (std::vector<std::string> { "odd/new\nline.txt:1" }));
}

TEST(CodeGrep, ReadsHitsByTheirSeparators)
{
    using namespace std::string_literals;
    struct Case {
        std::string name, out, want; // want: path|line|text per hit, joined by ";"
    };
    // The literals are split after \0 because digits that follow would join the octal escape:
    // "\012" is one line feed, not a NUL and "12". The s suffix keeps text beyond the first NUL.
    Case const cases[] = {
        { "plain hits", "a.txt\0" "1\0one\nb/c.txt\0" "12\0two\r\n"s, "a.txt|1|one;b/c.txt|12|two" },
        { "line feed in the path", "odd/new\nline.txt\0" "3\0osprey\n"s, "odd/new\nline.txt|3|osprey" },
        { "a NUL in the text stays text", "x\0" "2\0a\tb\0c\n"s, "x|2|a\tb\0c"s },
        { "no final line feed", "x\0" "5\0last"s, "x|5|last" },
        { "not a number is skipped", "x\0y\0t\nz\0" "1\0u\n"s, "z|1|u" },
        { "cut record", "x\0" "1"s, "" },
        { "empty", "", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got;
        auto parsed = grep_hits_parse(c.out);
        for (auto const& h : parsed["hits"])
            got += (got.empty() ? "" : ";") + h["path"].get<std::string>() + "|" + std::to_string(h["line"].get<int>()) + "|"
                + h["text"].get<std::string>();
        // A record without a number is skipped up to its line feed and reading goes on with the
        // next one; a record that ends before its text gives no hit.
        EXPECT_EQ(got, c.want);
    }
}

// The search picks git's mode or the walk's without listing; it must pick what the listing
// does, whether or not a listing is at hand.
TEST(CodeGrep, ModeFollowsTheListing)
{
    TempDir t;
    write_text(t / "plain" / "a.txt", "x");
    write_text(t / "repo" / "sub" / "b.txt", "x");
    sh("git -C '" + (t / "repo").string() + "' init -q");
    struct Case {
        char const* folder;
        bool git;
    };
    // A path inside .git is not in the work tree, so it counts as plain although a repository
    // surrounds it.
    Case const cases[] = { { "plain", false }, { "repo", true }, { "repo/sub", true }, { "repo/.git", false }, { "repo/.git/refs", false } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.folder);
        auto root = (t / c.folder).string();
        // Asked before this root has been listed, and again after code_walk below, so the answer
        // is checked both with and without a listing at hand.
        auto before = code_walk_is_git(root);
        ASSERT_FALSE(before.is_error());
        EXPECT_EQ(before.value(), c.git);
        auto walk = code_walk(root, true);
        ASSERT_FALSE(walk.is_error());
        EXPECT_EQ(walk.value().git, c.git);
        EXPECT_EQ(code_walk_is_git(root).value(), c.git);
    }
    EXPECT_EQ(code_walk_is_git((t / "gone").string()).error().sentence(), "the folder is gone");
}

TEST(CodeGrep, EndsASearchThatRunsTooLong)
{
    TempDir t;
    write_text(t / "f" / "a.txt", "x");
    // A git that lists nothing (so the folder is walked) and then never ends its grep.
    write_text(t / "bin" / "git", "#!/bin/sh\ncase \"$*\" in *grep*) exec /bin/sleep 60;; esac\nexit 128\n");
    // The script needs the execute permission, or the lookup on PATH would not run it.
    fs::permissions(t / "bin" / "git", fs::perms::owner_all);
    // PATH holds only this folder so that the real git is not found; the script calls sleep by its
    // full path for that reason.
    ScopedEnv path("PATH", (t / "bin").string().c_str());
    // The last argument is the time limit, set far below the script's 60-second sleep so that the
    // limit ends the search.
    auto r = code_grep((t / "f").string(), { "x", false, false, false }, 1);
    ASSERT_TRUE(r.is_error());
    EXPECT_EQ(r.error().sentence(), CODE_GREP_TOO_LONG);
}

// git folds case by the character type it inherits: without a UTF-8 one, only ASCII.
TEST(CodeGrep, FoldsUnicodeCaseWhateverTheInheritedLocale)
{
    TempDir t;
    // Three words start with the upper-case, title-case and lower-case forms of one letter (U+01C4
    // to U+01C6); two hold the small and the capital sharp s. The literals are split because a hex
    // escape would take a following E or e as another digit.
    write_text(t / "repo" / "names.txt", "\xC7\x84" "EMAL\n\xC7\x85" "emal\n\xC7\x86" "emal\nStra\xC3\x9F" "e\nSTRA\xE1\xBA\x9E" "E\n");
    sh("git -C '" + (t / "repo").string() + "' init -q");
    struct Case { char const* lc_all; char const* lc_ctype; char const* lang; };
    // LC_ALL outranks LC_CTYPE, which outranks LANG. In the third case POSIX therefore wins over
    // the UTF-8 LANG, and folding must work all the same.
    Case const cases[] = { { nullptr, nullptr, nullptr }, { "C", nullptr, nullptr }, { nullptr, "POSIX", "C.UTF-8" }, { nullptr, nullptr, "C.UTF-8" } };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.lc_all ? c.lc_all : "-") + " " + (c.lc_ctype ? c.lc_ctype : "-") + " " + (c.lang ? c.lang : "-"));
        ScopedEnv all("LC_ALL", c.lc_all), ctype("LC_CTYPE", c.lc_ctype), lang("LANG", c.lang);
        auto dz = code_grep((t / "repo").string(), { "\xC7\x86" "emal", false, false, false });
        ASSERT_FALSE(dz.is_error()) << dz.error().sentence();
        EXPECT_EQ(dz.value()["hits"].size(), 3u);
        auto strasse = code_grep((t / "repo").string(), { "stra\xC3\x9F" "e", false, false, false });
        ASSERT_FALSE(strasse.is_error());
        EXPECT_EQ(strasse.value()["hits"].size(), 2u);
    }
}

// git grep reads a file whole before it sees that it is binary; large binary files are left out
// beforehand (judged by their first block, as -I judges them), so git never reads them.
TEST(CodeGrep, LargeBinaryFilesAreNeverHandedToGit)
{
    TempDir t;
    auto repo = t / "repo";
    std::string const big_binary = std::string(100, '\0') + std::string(2u << 20, 'x') + "\nkestrel\n";
    // The first NUL comes after more than 9000 bytes, beyond the first 8000 that git examines, so
    // this file counts as text and its match must be found. 2u << 20 is 2097152 bytes, or 2 MiB.
    std::string const late_nul = std::string(9000, 'y') + "\nkestrel\n" + std::string(2u << 20, '\0');
    std::string const big_text = std::string(2u << 20, 'z') + "\nkestrel\n";
    write_text(repo / "blob.bin", big_binary);
    write_text(repo / "deep" / "late.dat", late_nul);
    write_text(repo / "big.txt", big_text);
    write_text(repo / "small.bin", std::string("\0kestrel\n", 9));
    write_text(repo / "a.txt", "kestrel\n");
    sh("git -C '" + repo.string() + "' init -q");
    // A git that notes its arguments (outside the searched folders), then runs the real one.
    TempDir tools;
    auto log = tools / "args.txt";
    // The script writes one argument per line and runs the real git by its full path, since
    // looking it up on PATH would find the script again.
    write_text(tools / "bin" / "git", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + log.string() + "'\nexec /usr/bin/git \"$@\"\n");
    fs::permissions(tools / "bin" / "git", fs::perms::owner_all);
    ScopedEnv path("PATH", ((tools / "bin").string() + ":/usr/bin:/bin").c_str());
    // Searches once from the repository itself and once from the folder above it, which is not a
    // repository.
    for (fs::path const& root : { repo, t.path() }) {
        SCOPED_TRACE(root.string());
        // Starts each round with an empty record, so the checks do not see arguments from the
        // round before.
        fs::remove(log);
        auto r = code_grep(root.string(), { "kestrel", false, false, false });
        ASSERT_FALSE(r.is_error()) << r.error().sentence();
        // Only file names are compared, because the paths differ between the two roots by the
        // "repo/" prefix.
        std::set<std::string> hits;
        for (auto const& h : r.value()["hits"])
            hits.insert(fs::path(h["path"].get<std::string>()).filename().string());
        // What -I finds, as before: text files and the one whose first block has no NUL.
        EXPECT_EQ(hits, (std::set<std::string> { "a.txt", "big.txt", "late.dat" }));
        auto args = read_text(log);
        auto prefix = root == repo ? std::string() : std::string("repo/");
        // The line feed after the name makes sure the argument ends there. "literal" stops git
        // from reading special characters in a file name as a pattern.
        EXPECT_NE(args.find(":(exclude,literal)" + prefix + "blob.bin\n"), std::string::npos) << args;
        EXPECT_EQ(args.find("big.txt"), std::string::npos);
        EXPECT_EQ(args.find("late.dat"), std::string::npos);
        EXPECT_EQ(args.find("small.bin"), std::string::npos) << "small files are git's to judge";
    }
}

// The walk for large binary files is used again for the searches that follow soon after: one
// that appears meanwhile is read by git, and still never gives a hit.
TEST(CodeGrep, ALargeBinaryFileThatAppearsBetweenSearchesGivesNoHit)
{
    TempDir t;
    auto repo = t / "repo";
    write_text(repo / "a.txt", "kestrel\n");
    sh("git -C '" + repo.string() + "' init -q");
    auto names = [&] {
        auto r = code_grep(repo.string(), { "kestrel", false, false, false });
        // The lambda returns a value, which rules out a fatal ASSERT, so the error case is tested
        // again before the value is used.
        EXPECT_FALSE(r.is_error());
        std::set<std::string> hits;
        if (!r.is_error())
            for (auto const& h : r.value()["hits"])
                hits.insert(h["path"].get<std::string>());
        return hits;
    };
    // The first search makes the walk that the second one will use again, at a time when blob.bin
    // does not exist.
    EXPECT_EQ(names(), (std::set<std::string> { "a.txt" }));
    write_text(repo / "blob.bin", std::string(100, '\0') + std::string(2u << 20, 'x') + "\nkestrel\n");
    write_text(repo / "b.txt", "kestrel\n");
    // b.txt shows that the second search does see new files, so blob.bin is missing because it is
    // binary and not because the results are old.
    EXPECT_EQ(names(), (std::set<std::string> { "a.txt", "b.txt" }));
}
