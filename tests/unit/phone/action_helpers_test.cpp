/*
 * Runs the helpers that vet paths, ids, folders, board answers and session lists, clean text and
 * list places, mostly through tables of input and expected result. Refused input is expected to
 * come back as false, an error or an empty result. The tests on folders, repositories and places
 * build real directories in a temporary one of their own, with symlinks where the target matters.
 * The repository test also reads a search counter before and after its calls, so only the
 * difference counts.
 */
#include "../git/git_fixture.h"

#include "docs/docs.h"
#include "phone/action_helpers.h"

#include <gmock/gmock.h>

namespace fs = std::filesystem;

TEST(PhoneActionHelpers, RepoRelativePaths)
{
    struct Case {
        std::string path;
        bool ok;
    };
    // A backslash separates parts just as a slash does, so "sub\\.git" is refused like
    // "sub/.GIT/config". Only a whole part named .git counts, in any case: .gitignore and a.git
    // pass. The length limit lies at 1000, and "\xc2\x85" is a control character written in two
    // UTF-8 bytes.
    Case const cases[] = {
        { "a.txt", true }, { "src/a.txt", true }, { "src\\a.txt", true }, { std::string(1000, 'a'), true },
        { "", false }, { "/a", false }, { "a//b", false }, { "a/", false }, { "./a", false }, { "a/../b", false },
        { "..", false }, { "c:a", false }, { "a\x01", false }, { "a\xc2\x85", false }, { std::string(1001, 'a'), false },
        { ".git/config", false }, { "sub/.GIT/config", false }, { "sub\\.git", false }, { ".gitignore", true }, { "a.git/b", true },
    };
    for (auto const& c : cases) {
        // Shortened so that a failing 1000-character path does not flood the output.
        SCOPED_TRACE(c.path.substr(0, 20));
        EXPECT_EQ(is_repo_relative_path(c.path), c.ok);
    }
}

TEST(PhoneActionHelpers, TextCleaners)
{
    // Ends are trimmed and controls dropped, but the newline stays, unlike in text_drop_controls
    // below.
    EXPECT_EQ(phone_text_clean("  a\r\nb\tc "), "a\nbc");
    EXPECT_EQ(phone_text_clean(std::string(2500, 'x')).size(), 2000u);
    // The limit counts characters kept, not characters read: the 100 controls in front use up none
    // of the 80.
    EXPECT_EQ(text_drop_controls(std::string(100, '\x01') + std::string(80, 'a'), 80), std::string(80, 'a'));
    EXPECT_EQ(text_drop_controls("a\nb", 80), "ab");
    EXPECT_EQ(text_keep_id_chars("ab:1-2_x y", 60), "ab:1-2xy");

    struct Case {
        std::string text;
        bool session, model, item;
    };
    // The three differ at the edges. Empty text passes as a session or model but not as an item;
    // so does a length of 101. An underscore is for items only, dots and brackets for models only.
    Case const cases[] = {
        { "abc-1", true, true, true }, { "a_b", false, false, true }, { "", true, true, false },
        { "m.1[x]", false, true, false }, { "a b", false, false, false }, { std::string(101, 'a'), true, true, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_session_id(c.text), c.session);
        EXPECT_EQ(is_model_name(c.text), c.model);
        EXPECT_EQ(is_item_id(c.text), c.item);
    }
}

TEST(PhoneActionHelpers, WorkspaceFolders)
{
    TempDir tmp;
    auto root = tmp / "ws";
    fs::create_directories(root / "sub" / "deeper");
    // Begins with the same characters as the root, so comparing bare string prefixes would wrongly
    // let it in.
    fs::create_directories(tmp / "ws-other");
    fs::create_directories(tmp / "away");
    write_text(root / "file.txt", "x");
    // One link leads out of the root and the other stays inside. Only the second is accepted, so
    // the link's target decides and not where the link lies.
    fs::create_directory_symlink(tmp / "away", root / "link");
    fs::create_directory_symlink(root / "sub", root / "inner-link");
    std::vector<std::string> roots { root.string() + "/" };
    struct Case {
        std::string folder;
        bool ok;
    };
    // A ".." part is refused even where it leads back to an existing folder inside the root.
    Case const cases[] = {
        { root.string(), true },
        { (root / "sub").string(), true },
        { (root / "sub" / "deeper").string() + "/", true },
        { (root / "inner-link").string(), true },
        { (tmp / "ws-other").string(), false },
        { (root / "sub" / ".." / "sub").string(), false },
        { (root / "sub" / "a..b").string(), false },
        { (root / "file.txt").string(), false },
        { (root / "missing").string(), false },
        { (root / "link").string(), false },
        { "", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.folder);
        auto r = workspace_folder_check(roots, c.folder);
        // An accepted folder comes back exactly as given, trailing slash included, and every
        // refusal has the same sentence.
        EXPECT_EQ(r.is_error() ? r.error().sentence() : r.value(), c.ok ? c.folder : "That is not a folder of your workspaces.");
    }
    // A root of nothing but slashes admits no folder; otherwise it would open the whole disk.
    EXPECT_TRUE(workspace_folder_check({ "///" }, "/").is_error());
    EXPECT_TRUE(workspace_folder_check({ "///" }, root.string()).is_error());
}

TEST(PhoneActionHelpers, WorkspaceReposAreSearchedOncePerMinute)
{
    TempDir tmp;
    auto root = tmp / "ws";
    fs::create_directories(root / "r1");
    git(root / "r1", { "init", "-q" });
    std::vector<std::string> roots { root.string() };
    auto before = workspace_repo_searches();
    // Here the trailing slash is taken off the result, unlike in workspace_folder_check.
    auto found = workspace_repo_check(roots, (root / "r1").string() + "/");
    ASSERT_FALSE(found.is_error());
    EXPECT_EQ(found.value(), (root / "r1").string());
    EXPECT_TRUE(workspace_repo_check(roots, (root / "r2").string()).is_error());
    // Both checks above, the hit and the miss, are answered from a single search.
    EXPECT_EQ(workspace_repo_searches(), before + 1);
    // Another list of roots cannot use the earlier result, so it costs a second search even within
    // the minute.
    roots.push_back((tmp / "more").string());
    (void)workspace_repo_check(roots, (root / "r1").string());
    EXPECT_EQ(workspace_repo_searches(), before + 2);
}

TEST(PhoneActionHelpers, Places)
{
    TempDir tmp;
    auto outer = tmp / "code";
    auto inner = outer / "work";
    fs::create_directories(inner / "app");
    fs::create_directories(outer / "tool");
    fs::create_directories(tmp / "elsewhere");
    // One root lies inside the other, so app is under both; the innermost claims it, giving "work"
    // and "app" rather than "code" and "work/app".
    std::vector<std::string> roots { outer.string(), inner.string() };
    auto places = phone_places(roots, { outer.string() + "/", (inner / "app").string(), (tmp / "elsewhere").string(), (outer / "tool").string() });
    // Roots come first, with an empty folder, then the repositories in the order given. The outer
    // root, passed again as a repository, is not listed twice, and elsewhere is dropped because no
    // root holds it.
    Json expected = Json::array({
        { { "path", outer.string() }, { "ws", "code" }, { "folder", "" } },
        { { "path", inner.string() }, { "ws", "work" }, { "folder", "" } },
        { { "path", (inner / "app").string() }, { "ws", "work" }, { "folder", "app" } },
        { { "path", (outer / "tool").string() }, { "ws", "code" }, { "folder", "tool" } },
    });
    EXPECT_EQ(places, expected);

    std::vector<std::string> many;
    for (int i = 0; i < 90; ++i) {
        fs::create_directories(outer / ("p" + std::to_string(i)));
        many.push_back((outer / ("p" + std::to_string(i))).string());
    }
    // Two roots and 90 folders make 92 candidates, cut to 80.
    EXPECT_EQ(phone_places(roots, many).size(), 80u);
}

TEST(PhoneActionHelpers, BoardButtonsAndAnswers)
{
    struct Act {
        std::string act;
        bool ok;
    };
    // The word before the colon must match in case, and the number after it must be plain digits
    // without padding.
    Act const acts[] = { { "card:0", true }, { "always:12", true }, { "card:99", true }, { "card:007", false },
        { "card:", false }, { "Card:1", false }, { "deck:1", false }, { "always:1a", false }, { "card", false } };
    for (auto const& a : acts) {
        SCOPED_TRACE(a.act);
        EXPECT_EQ(board_act_valid(split_at_colon(a.act)), a.ok);
    }

    Json many = Json::object();
    for (int i = 0; i < 40; ++i)
        many["k" + std::to_string(100 + i)] = "v";
    // 40 answers go in and 32 come out.
    EXPECT_EQ(board_answers_clean(&many)->size(), 32u);

    Json list = Json::array();
    for (int i = 0; i < 25; ++i)
        list.push_back(" t" + std::to_string(i));
    // The limit of 20 counts entries looked at, not entries kept: twenty numbers use it up, so the
    // text in place 21 is not reached and the list ends up empty.
    Json numbers_then_text = Json::array();
    for (int i = 0; i < 20; ++i)
        numbers_then_text.push_back(i);
    numbers_then_text.push_back("late");
    Json answers = { { "list", list }, { "nums", numbers_then_text }, { "bad.key", "x" }, { std::string(101, 'k'), "x" },
        { "ümlaut", "x" }, { "n", 3 }, { "o", { { "a", 1 } } }, { "t", " a\x02\nb " } };
    auto cleaned = board_answers_clean(&answers);
    ASSERT_TRUE(cleaned);
    EXPECT_EQ((*cleaned)["list"].size(), 20u);
    EXPECT_EQ((*cleaned)["list"][0], "t0");
    EXPECT_EQ((*cleaned)["nums"], Json::array());
    // A number or an object is no usable answer and reads as null.
    EXPECT_EQ((*cleaned)["n"], nullptr);
    EXPECT_EQ((*cleaned)["o"], nullptr);
    EXPECT_EQ((*cleaned)["t"], "a\nb");
    EXPECT_FALSE(cleaned->contains("bad.key"));
    // Of eight entries, the three with bad keys (a dot, 101 characters, a letter outside ASCII)
    // are gone.
    EXPECT_EQ(cleaned->size(), 5u);
    Json not_object = Json::array();
    EXPECT_FALSE(board_answers_clean(&not_object));
    EXPECT_FALSE(board_answers_clean(nullptr));
}

TEST(PhoneActionHelpers, DocSessionsAreAllOrNothing)
{
    struct Case {
        Json value;
        size_t count;
    };
    // An entry is either an object with id and cwd as text, where further keys are ignored, or an
    // array of exactly those two. One bad entry empties the whole list: the second case has a good
    // first session and still gives 0.
    Case const cases[] = {
        { Json::array({ { { "id", "a" }, { "cwd", "/x" }, { "more", 1 } }, Json::array({ "b", "/y" }) }), 2 },
        { Json::array({ { { "id", "a" }, { "cwd", "/x" } }, { { "id", "b" } } }), 0 },
        { Json::array({ Json::array({ "a", "/x", "extra" }) }), 0 },
        { Json::array({ { { "id", 1 }, { "cwd", "/x" } } }), 0 },
        { "text", 0 },
        { Json::array(), 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(doc_sessions_from_json(c.value).size(), c.count);
    }
}
