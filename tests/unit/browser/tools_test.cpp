/*
 * Checks the browser tools from the outside: the tool list and its schemas, the helpers that turn
 * arguments into page actions, the texts built from console lines and dialogs, and the two steps
 * that put a screenshot on disk. Most tests walk a table of inputs and compare whole strings, so a
 * changed key order, separator or wording fails them. The screenshot tests work on a real tree
 * under /tmp: screenshot_path judges a requested name, and shot_write is tried on paths that
 * changed after such a check. The fixtures share no state between tests.
 */
#include "browser/browsermcp.h"
#include "browser/page.h"
#include "browser/tools.h"
#include "base/text.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Both screenshot_path and shot_write must give exactly this text, whatever the reason for the
// refusal, so the tables below can tell a refusal from a path by string comparison alone.
constexpr char const* SHOT_REFUSAL = "A screenshot is saved inside this session's folder only, as a .png file. Leave save_to out to get the picture back.";

// Owns a fresh directory for one test and removes the whole tree when the test function returns.
// Links inside the tree are removed as links; what they point to is not followed.
struct TempDir {
    fs::path path;
    TempDir()
    {
        // mkdtemp overwrites the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/bt-tools-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir()
    {
        // The error_code overload reports a failure here instead of throwing, since an exception
        // leaving a destructor would end the test program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Returns the bytes unchanged. A file that cannot be opened gives an empty string, so comparing
// with non-empty text also proves that the file is there.
std::string read_file(fs::path const& p)
{
    std::ifstream f(p, std::ios::binary);
    return { std::istreambuf_iterator<char>(f), {} };
}

}

TEST(ToolCatalogue, OrderAndSchemas)
{
    auto tools = browser_tool_list();
    std::vector<std::string> names;
    for (auto const& t : tools)
        names.push_back(t["name"].get<std::string>());
    // The order matters beyond this check: the lines below pick tools by position, so 3 is
    // browser_type, 5 browser_screenshot, 10 browser_close and 12 model_ask. A tool inserted in
    // the middle shifts those indexes.
    EXPECT_EQ(names, (std::vector<std::string> { "browser_open", "browser_read", "browser_click", "browser_type", "browser_key",
                         "browser_screenshot", "browser_eval", "browser_console", "browser_size", "browser_wait", "browser_close",
                         "model_list", "model_ask", "worker_start", "worker_result", "worker_stop" }));
    auto const& type = tools[3]["inputSchema"];
    // Comparing the dumped text also pins the key order, which is not alphabetical here, so the
    // schema must be built in a Json type that keeps insertion order. Only text is required,
    // because ref and selector are alternatives.
    EXPECT_EQ(type.dump(), R"J({"type":"object","required":["text"],"properties":{"ref":{"type":["integer","string"],"description":"The element's number from browser_read"},"selector":{"type":"string","description":"A CSS selector, instead of ref"},"text":{"type":"string"},"clear":{"type":"boolean","description":"Replace what is in the field (default true)"},"enter":{"type":"boolean","description":"Press Enter after typing"},"secret":{"type":"boolean","description":"Do not repeat the text in the answer (a test password)"}}})J");
    // A tool without arguments still carries an object schema with empty properties.
    EXPECT_EQ(tools[10]["inputSchema"].dump(), R"({"type":"object","properties":{}})");
    // Nothing is required for browser_open because action can stand in for url.
    EXPECT_FALSE(tools[0]["inputSchema"].contains("required"));
    EXPECT_EQ(tools[0]["inputSchema"]["properties"]["action"].dump(), R"({"type":"string","enum":["back","forward","reload"],"description":"Instead of url"})");
    // Click and screenshot keep the target's three properties first, then their own.
    std::vector<std::string> shot;
    for (auto const& [k, v] : tools[5]["inputSchema"]["properties"].items())
        shot.push_back(k);
    EXPECT_EQ(shot, (std::vector<std::string> { "ref", "selector", "text", "full_page", "save_to" }));
    EXPECT_EQ(tools[12]["inputSchema"]["properties"]["files"].dump(),
        R"J({"type":"array","items":{"type":"string"},"description":"Paths of files in this session's folder to attach (text, at most 10, 200 KB each)"})J");
    EXPECT_EQ(tools[12]["inputSchema"]["required"].dump(), R"(["question"])");
}

// element_target gives three optional texts in the order ref, selector, text. Strings are trimmed,
// a numeric ref becomes its text, and a value of another type counts as not given.
TEST(ElementTarget, Cases)
{
    struct Case {
        char const* args;
        char const* want; // the three values as a JSON array
    };
    // Traced for ref: " [7] " loses its spaces and then its brackets and gives "7". "[]" loses its
    // brackets and gives an empty text, which is still a given value, while a ref of blanks only
    // gives null. Arguments that are not an object give three nulls.
    static Case const cases[] = {
        { R"({"ref":7})", R"(["7",null,null])" },
        { R"({"ref":"7"})", R"(["7",null,null])" },
        { R"({"ref":" [7] "})", R"(["7",null,null])" },
        { R"({"ref":2.5})", R"(["2.5",null,null])" },
        { R"({"ref":"[]","selector":"#a"})", R"(["","#a",null])" },
        { R"({"ref":"  ","text":" Save "})", R"([null,null,"Save"])" },
        { R"({"ref":true,"selector":"","text":3})", R"([null,null,null])" },
        { R"([1,2])", R"([null,null,null])" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args);
        // The parse result is dereferenced unchecked, so each args text in the table must be valid
        // JSON.
        auto t = element_target(*json_parse(c.args));
        EXPECT_EQ(json_compact(Json::array({ t[0], t[1], t[2] })), c.want);
    }
    // A ref of "[]" still counts as a target although no number is left in it; a ref of false does
    // not, and unknown keys are ignored.
    EXPECT_TRUE(has_element_target(*json_parse(R"({"ref":"[]"})")));
    EXPECT_FALSE(has_element_target(*json_parse(R"({"ref":false,"x":1})")));
}

TEST(KeyPresses, TableAndEvents)
{
    struct Case {
        char const* name;
        char const* down; // null: not a key
        // A null here only means that the key-up event is not compared, unlike a null in down,
        // which means the name must be refused.
        char const* up;
    };
    // Names match without regard to ASCII case but are not trimmed, so " " is the space bar while
    // " Enter" is unknown. Keys that produce text are sent as keyDown with the text twice, the
    // others as rawKeyDown without it, and the keyUp events carry no text.
    static Case const cases[] = {
        { "ENTER", R"({"type":"keyDown","key":"Enter","code":"Enter","windowsVirtualKeyCode":13,"nativeVirtualKeyCode":13,"text":"\r","unmodifiedText":"\r"})",
            R"({"type":"keyUp","key":"Enter","code":"Enter","windowsVirtualKeyCode":13,"nativeVirtualKeyCode":13})" },
        { "return", R"({"type":"keyDown","key":"Enter","code":"Enter","windowsVirtualKeyCode":13,"nativeVirtualKeyCode":13,"text":"\r","unmodifiedText":"\r"})", nullptr },
        { "Tab", R"({"type":"rawKeyDown","key":"Tab","code":"Tab","windowsVirtualKeyCode":9,"nativeVirtualKeyCode":9})",
            R"({"type":"keyUp","key":"Tab","code":"Tab","windowsVirtualKeyCode":9,"nativeVirtualKeyCode":9})" },
        { " ", R"({"type":"keyDown","key":" ","code":"Space","windowsVirtualKeyCode":32,"nativeVirtualKeyCode":32,"text":" ","unmodifiedText":" "})", nullptr },
        { "space", R"({"type":"keyDown","key":" ","code":"Space","windowsVirtualKeyCode":32,"nativeVirtualKeyCode":32,"text":" ","unmodifiedText":" "})", nullptr },
        { "ArrowLeft", R"({"type":"rawKeyDown","key":"ArrowLeft","code":"ArrowLeft","windowsVirtualKeyCode":37,"nativeVirtualKeyCode":37})", nullptr },
        { "esc", R"({"type":"rawKeyDown","key":"Escape","code":"Escape","windowsVirtualKeyCode":27,"nativeVirtualKeyCode":27})", nullptr },
        { " Enter", nullptr, nullptr },
        { "arrow-up", nullptr, nullptr },
        { "ctrl+a", nullptr, nullptr },
        { "F5", nullptr, nullptr },
        { "", nullptr, nullptr },
        { "\xC3\x89nd", nullptr, nullptr }, // a non-ASCII capital is not folded
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto spec = key_spec(c.name);
        // This has to be an ASSERT: a name accepted against a null down would otherwise go on to
        // compare with a null string.
        ASSERT_EQ(spec.has_value(), c.down != nullptr);
        if (!spec)
            continue;
        auto [down, up] = key_events(*spec);
        EXPECT_EQ(json_compact(down), c.down);
        if (c.up) {
            EXPECT_EQ(json_compact(up), c.up);
        }
    }
}

TEST(ScriptCall, ArgumentsAreJsonLiterals)
{
    // The arguments are written as JSON, so the quote inside x"y is escaped and cannot end the
    // literal, and an empty Json becomes null. The function text brings its own parentheses, which
    // make it callable in place.
    EXPECT_EQ(script_call("((a, b) => a)", { Json("x\"y"), Json() }), R"(((a, b) => a)("x\"y",null))");
    EXPECT_EQ(script_call("(() => 1)", {}), "(() => 1)()");
}

TEST(ConsoleTake, NewOnlyThenAll)
{
    BrowserPage page;
    page.console_push("log: a");
    page.console_push("error: b");
    // Taking with false returns what arrived since the last take and marks it read, so the next
    // such take is empty until another line is pushed.
    EXPECT_EQ(page.console_take(false), (std::vector<std::string> { "log: a", "error: b" }));
    EXPECT_TRUE(page.console_take(false).empty());
    page.console_push("warn: c");
    EXPECT_EQ(page.console_take(false), (std::vector<std::string> { "warn: c" }));
    // Taking with true returns lines already read as well: a, b and c.
    EXPECT_EQ(page.console_take(true).size(), 3u);
    EXPECT_EQ(page.unread(), 0u);
}

TEST(ConsoleAnswer, HoldsAtMost40000CharactersOfTheNewestEntries)
{
    // Makes n entries of exactly 600 characters each. The number at the front makes every entry
    // different, so dropping the wrong end of the list would show.
    auto entries_of = [](size_t n, std::string const& filler) {
        std::vector<std::string> out;
        for (size_t i = 0; i < n; ++i) {
            std::string e = "log: " + std::to_string(i) + " ";
            for (int k = 0; k < 600; ++k)
                e += filler;
            out.push_back(cut_chars(e, 600));
        }
        return out;
    };
    auto chars = [](std::string const& t) { return code_points(t).size(); };
    struct Case {
        char const* name;
        std::vector<std::string> entries;
        size_t left_out;
    };
    // Sixty entries of 600 characters with 59 newlines make 36,059 characters, and a 61st would
    // make 36,660. That is already too much here, since the limit stays under the 40,000 of the
    // message to leave room for a dialog note. The two-byte filler needs nearly twice the bytes
    // yet must keep the same 60 entries.
    std::vector<Case> cases = {
        { "few", { "log: a", "error: b" }, 0 },
        { "the ring full of long entries", entries_of(300, "x"), 300 - 60 },
        { "characters, not bytes", entries_of(300, "\xc3\xa9"), 300 - 60 },
        { "one too many", entries_of(61, "x"), 1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = console_answer(c.entries);
        EXPECT_LE(chars(text), CONSOLE_ANSWER_CHARS);
        std::string want;
        if (c.left_out)
            want = fmt::format("({} older entr{} left out: this answer holds at most 40,000 characters.)\n", c.left_out, c.left_out == 1 ? "y" : "ies");
        // The oldest entries go and the rest keep their order. The first one kept gets no newline
        // before it, because the line about left-out entries already ends with one.
        for (size_t i = c.left_out; i < c.entries.size(); ++i)
            want += (i == c.left_out ? "" : "\n") + c.entries[i];
        EXPECT_EQ(text, want);
    }
}

TEST(DialogNote, TextsThenACount)
{
    struct Case {
        PageDialogs dialogs;
        char const* note;
    };
    // Holds ten dialogs, not twelve. The row using it reports 4012 in total, so the note names ten
    // and ends with 4012 - 10 = 4002 more.
    std::vector<PageDialog> twelve;
    for (int i = 1; i <= 10; ++i)
        twelve.push_back({ "alert", "n" + std::to_string(i) });
    // The note starts with a newline so that it can follow another answer, and no dialogs give no
    // note at all. A newline inside a dialog's text becomes a space, which keeps one line per
    // dialog, and a dialog without text gets no colon.
    Case const cases[] = {
        { {}, "" },
        { { { { "confirm", "Sure?\nReally?" } }, 1 },
            "\nThe page opened 1 dialog, each answered at once (leaving the page is allowed, every other dialog is dismissed):\n- confirm: Sure? Really?" },
        { { { { "beforeunload", "" }, { "prompt", "Name" } }, 2 },
            "\nThe page opened 2 dialogs, each answered at once (leaving the page is allowed, every other dialog is dismissed):\n- beforeunload\n- prompt: Name" },
        { { twelve, 4012 },
            "\nThe page opened 4012 dialogs, each answered at once (leaving the page is allowed, every other dialog is dismissed):\n- alert: n1\n- alert: n2"
            "\n- alert: n3\n- alert: n4\n- alert: n5\n- alert: n6\n- alert: n7\n- alert: n8\n- alert: n9\n- alert: n10\n- and 4002 more" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.note);
        EXPECT_EQ(dialog_note(c.dialogs), c.note);
    }
    // The longest note leaves the console answer room enough.
    std::vector<PageDialog> longest(DIALOGS_NAMED, PageDialog { "beforeunload", std::string(DIALOG_TEXT_CHARS, 'w') });
    // Builds the worst case: the full number of named dialogs, each with the longest kind and a
    // text of full length, and a total of 20 digits.
    EXPECT_LE(code_points(dialog_note({ longest, UINT64_MAX })).size(), DIALOG_NOTE_CHARS);
}

TEST(ScreenshotPath, InsideTheFolderOnly)
{
    TempDir t;
    auto work = t.path / "work";
    fs::create_directories(work / "sub");
    fs::create_directories(t.path / "outside");
    fs::create_symlink(t.path / "outside", work / "out");
    // The target x.png is never created, so this link dangles. A check that follows links would
    // find nothing there and take the name for free.
    fs::create_symlink(t.path / "outside" / "x.png", work / "link.png");
    fs::create_directories(work / "dir.png");
    struct Case {
        std::string save_to;
        std::string want; // the path, or the refusal
    };
    // Accepted paths come back resolved, so the expected ones need the canonical root; they would
    // differ if the temporary directory were itself reached through a link.
    std::string const root = fs::canonical(work).string();
    // The extension matches in either case, and an absolute path is fine when it lies inside the
    // folder. "sub/../a.png" is refused although it would end up inside. ".png" is a bare name
    // without an extension, and "out/new/y.png" leaves the folder through the link.
    Case const cases[] = {
        { "shot.png", root + "/shot.png" },
        { "docs/shot.PNG", root + "/docs/shot.PNG" },
        { root + "/sub/a.png", root + "/sub/a.png" },
        { "../x.png", SHOT_REFUSAL },
        { "sub/../a.png", SHOT_REFUSAL },
        { (t.path / "outside" / "y.png").string(), SHOT_REFUSAL },
        { "out/new/y.png", SHOT_REFUSAL },
        { "a.jpg", SHOT_REFUSAL },
        { ".png", SHOT_REFUSAL },
        { "dir.png", SHOT_REFUSAL },
        { "link.png", SHOT_REFUSAL },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.save_to);
        auto r = screenshot_path(c.save_to, work.string());
        EXPECT_EQ(r.path ? r.path->string() : r.refusal, c.want);
    }
    // Without a session folder there is no place to save, so even a plain name is refused.
    EXPECT_EQ(screenshot_path("a.png", std::nullopt).refusal, SHOT_REFUSAL);
    // A refused save_to makes no folder.
    EXPECT_FALSE(fs::exists(t.path / "outside" / "new"));
    // The setup did not make docs: accepting "docs/shot.PNG" created the missing parent folder.
    EXPECT_TRUE(fs::is_directory(work / "docs"));
}

// shot_write returns nothing on success and the refusal text otherwise. It has to check the place
// again by itself, because the tree can change between screenshot_path and the write.
TEST(ShotWrite, NeverFollowsALinkNorWritesThroughAHardLink)
{
    TempDir t;
    // Only the parent is made canonical, because work does not exist yet and canonical fails on a
    // missing path.
    auto work = fs::canonical(t.path) / "work";
    fs::create_directories(work);
    auto outside = t.path / "secret.txt";
    {
        // The unnamed stream is closed at the end of this statement, so the text is on disk before
        // the links are made.
        std::ofstream(outside) << "keep";
    }
    // A link planted at the path after the check: refused, the target untouched.
    fs::create_symlink(outside, work / "a.png");
    EXPECT_EQ(shot_write(work / "a.png", "PNG", work), std::optional<std::string>(SHOT_REFUSAL));
    EXPECT_EQ(read_file(outside), "keep");
    // A hard link at the path: the new picture replaces the name, the other name keeps its text.
    fs::create_hard_link(outside, work / "b.png");
    // Both names share one inode, so writing into the existing file would change secret.txt too.
    // The name has to be pointed at a new file instead.
    EXPECT_EQ(shot_write(work / "b.png", "PNG", work), std::nullopt);
    EXPECT_EQ(read_file(work / "b.png"), "PNG");
    EXPECT_EQ(read_file(outside), "keep");
    // The folder swapped for a link that leads out: refused, nothing written outside.
    fs::create_directories(t.path / "elsewhere");
    fs::create_directories(work / "pics");
    fs::remove(work / "pics");
    fs::create_symlink(t.path / "elsewhere", work / "pics");
    EXPECT_EQ(shot_write(work / "pics" / "c.png", "PNG", work), std::optional<std::string>(SHOT_REFUSAL));
    // An empty folder shows that not even a temporary file was put there before the refusal.
    EXPECT_TRUE(fs::is_empty(t.path / "elsewhere"));
    // No temporary file is left behind.
    for (auto const& e : fs::directory_iterator(work))
        EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}
