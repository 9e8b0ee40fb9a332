// The layout file: strict reading with defaults on any fault, putting the tabs and widths
// right, the saved form, and the claim rule between windows.

#include "rig.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Adds the braces around bare members and checks nothing, so a case can hold broken values on
// purpose. Several entries are joined with commas by the case itself.
std::string one(std::string const& body)
{
    return "{" + body + "}";
}

std::string file_of(std::string const& list)
{
    return "{\"screens\":[" + list + "]}";
}

}

TEST(ScreensLayout, ReadingRules)
{
    // tab2, width2, on2 and has_place2 are expected of pair[0], which is screen2; tab3 and width3
    // are expected of pair[1]. The on and place of the second entry are not looked at.
    struct Case {
        char const* name;
        std::string text;
        char const* tab2;
        char const* tab3;
        uint32_t width2;
        uint32_t width3;
        bool on2;
        bool has_place2;
    };
    // One fault costs the whole file, not just the faulty value: "place without w" also says on is
    // true, yet on is expected to be false like the rest of the defaults.
    auto const defaults = [](char const* name, std::string text) { return Case { name, std::move(text), "git", "docs", 300, 300, false, false }; };
    // The numeric faults sit just past an edge: 4294967296 is one above the largest uint32_t,
    // 2147483648 one above the largest int32_t. A width that fits its type but not the allowed
    // range is moved instead of refused: 1000 becomes 620 and 100 becomes 220. When both entries
    // name one tab, the first keeps it: git twice gives git and docs, docs twice gives docs and
    // git.
    Case const cases[] = {
        defaults("empty file", ""),
        defaults("not json", "{screens"),
        defaults("root a list", "[]"),
        defaults("screens not a list", "{\"screens\":{}}"),
        defaults("element not an object", file_of("1")),
        defaults("place without w", file_of(one("\"on\":true,\"place\":{\"x\":1,\"y\":2,\"h\":3}"))),
        defaults("width fractional", file_of(one("\"width\":300.5"))),
        defaults("width negative", file_of(one("\"width\":-1"))),
        defaults("width beyond 32 bits", file_of(one("\"width\":4294967296"))),
        defaults("x beyond 32 bits", file_of(one("\"place\":{\"x\":2147483648,\"y\":0,\"w\":1,\"h\":1}"))),
        defaults("on as text", file_of(one("\"on\":\"yes\""))),
        defaults("max as number", file_of(one("\"place\":{\"x\":0,\"y\":0,\"w\":1,\"h\":1,\"max\":1}"))),
        defaults("not utf-8", file_of(one("\"tab\":\"\xff\""))),
        defaults("missing screens key", "{\"other\":1}"),
        { "byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF" + file_of(one("\"on\":true,\"tab\":\"jobs\"")), "jobs", "docs", 300, 300, true, false },
        { "three entries keep two", file_of(one("\"tab\":\"usage\"") + "," + one("\"tab\":\"search\"") + "," + one("\"tab\":\"jobs\"")), "usage", "search", 300, 300, false, false },
        { "one entry is screen2", file_of(one("\"tab\":\"jobs\",\"width\":400")), "jobs", "docs", 400, 300, false, false },
        { "widths clamped", file_of(one("\"width\":1000") + "," + one("\"width\":100")), "git", "docs", 620, 220, false, false },
        { "both git", file_of(one("\"tab\":\"git\"") + "," + one("\"tab\":\"git\"")), "git", "docs", 300, 300, false, false },
        { "both docs", file_of(one("\"tab\":\"docs\"") + "," + one("\"tab\":\"docs\"")), "docs", "git", 300, 300, false, false },
        { "unmovable and empty tabs", file_of(one("\"on\":true,\"tab\":\"phone\"") + "," + one("\"tab\":\"\"")), "git", "docs", 300, 300, true, false },
        { "unknown keys, place with null", file_of(one("\"zz\":1,\"place\":null,\"tab\":\"activity\"")), "activity", "docs", 300, 300, false, false },
        { "place read, max defaults", file_of(one("\"place\":{\"x\":-5,\"y\":7,\"w\":800,\"h\":600,\"q\":1}")), "git", "docs", 300, 300, false, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Rig takes an empty string to mean no layout file at all, so the empty case is written as
        // a single space to have a file to read.
        Rig rig(c.text.empty() ? std::string(" ") : c.text);
        // Declared after the rig, so each pass lets go of the mutex before the rig gives up the
        // state that owns it.
        std::lock_guard lock(rig.screens->layout);
        auto const& pair = rig.screens->screens;
        EXPECT_EQ(pair[0].tab, c.tab2);
        EXPECT_EQ(pair[1].tab, c.tab3);
        EXPECT_EQ(pair[0].width, c.width2);
        EXPECT_EQ(pair[1].width, c.width3);
        EXPECT_EQ(pair[0].on, c.on2);
        EXPECT_EQ(pair[0].place.has_value(), c.has_place2);
    }
}

TEST(ScreensLayout, ReadingSetsABadFileAsideAndSavesTheDocumentForm)
{
    // The file is well-formed JSON with a wrong shape. Loading happens inside the Rig constructor,
    // so the file has already been moved when the next line looks for it.
    Rig rig("{\"screens\": 5}");
    // The damaged file is kept under a name of its own, so the next save cannot replace it.
    EXPECT_FALSE(fs::exists(rig.dir / "screens.json"));
    std::vector<std::string> aside;
    for (auto const& e : fs::directory_iterator(rig.dir.path()))
        if (e.path().filename().string().starts_with("screens.json.unreadable-"))
            aside.push_back(read_text(e.path()));
    // Comparing the whole list checks two things at once: exactly one copy was set aside, and its
    // text is unchanged.
    EXPECT_EQ(aside, (std::vector<std::string> { "{\"screens\": 5}" }));
    {
        // The block ends the lock before the test locks the same mutex again further down on this
        // thread.
        std::lock_guard lock(rig.screens->layout);
        rig.screens->screens[0].place = Place { -10, 20, 800, 600, true };
        rig.screens->keep();
    }
    // The comparison is by the byte, so it fixes the order of the keys, the two-space indent, null
    // for an absent place and the lack of a final line break.
    EXPECT_EQ(read_text(rig.dir / "screens.json"),
        "{\n  \"screens\": [\n    {\n      \"on\": false,\n      \"tab\": \"git\",\n      \"width\": 300,\n"
        "      \"collapsed\": false,\n      \"place\": {\n        \"x\": -10,\n        \"y\": 20,\n        \"w\": 800,\n"
        "        \"h\": 600,\n        \"max\": true\n      }\n    },\n    {\n      \"on\": false,\n      \"tab\": \"docs\",\n"
        "      \"width\": 300,\n      \"collapsed\": false,\n      \"place\": null\n    }\n  ]\n}");
    // What is written reads back the same.
    auto again = screens_parse(read_text(rig.dir / "screens.json"));
    ASSERT_FALSE(again.is_error());
    std::lock_guard lock(rig.screens->layout);
    // Compares both entries whole, so the negative x and the max flag of the place have to survive
    // the round trip too.
    EXPECT_EQ(again.value(), rig.screens->screens);
}

TEST(ScreensLayout, FailedSaveKeepsTheOldFileAndLogs)
{
    // No layout file is given, which leaves the name screens.json free for the folder made next.
    Rig rig;
    // A folder in the file's place makes the rename fail after the temporary file is written.
    fs::create_directories(rig.dir / "screens.json" / "inside");
    {
        std::lock_guard lock(rig.screens->layout);
        rig.screens->keep();
    }
    EXPECT_TRUE(fs::is_directory(rig.dir / "screens.json"));
    // The temporary file of the failed save is not left behind.
    for (auto const& e : fs::directory_iterator(rig.dir.path()))
        EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
    // The text is matched only up to the opening parenthesis, because the reason that follows
    // comes from the failure itself.
    EXPECT_NE(rig.log().find("WARN  screens: could not keep the screens ("), std::string::npos) << rig.log();
    // A failed attempt still counts for the place interval.
    EXPECT_FALSE(rig.screens->place_save_due());
}

TEST(ScreensLayout, ClaimRule)
{
    struct Step {
        char const* label;
        char const* panel;
        char const* refused_by; // "" when the claim succeeds
    };
    // One sequence: each step sees the windows the earlier steps left.
    Step const steps[] = {
        { "main", "phone", "" },        // main may show anything
        { "main", "git", "" },          // replaces main's previous panel
        { "screen2", "git", "" },       // a screen takes a panel away from main
        { "main", "git", "screen2" },   // main never takes one back
        { "screen3", "git", "screen2" },// nor does the other screen
        { "screen3", "phone", "main" }, // unmovable panels stay in main
        { "screen3", "nonsense", "main" },
        { "other", "jobs", "main" },    // unknown labels
        { "screen3", "jobs", "" },
        { "screen3", "usage", "" },     // jobs is free again
        { "main", "jobs", "" },
        { "screen2", "git", "" },       // claiming what one holds already
    };
    Rig rig;
    std::lock_guard lock(rig.screens->layout);
    for (auto const& s : steps) {
        SCOPED_TRACE(std::string(s.label) + " " + s.panel);
        // A claim that succeeds returns no value, which value_or turns into the "" of the table; a
        // refusal returns the label of the window to blame.
        auto refused = rig.screens->claim(s.label, s.panel);
        EXPECT_EQ(refused.value_or(""), s.refused_by);
    }
    // Each window shows one panel at a time, so a later claim replaces the earlier one and three
    // entries remain after twelve steps.
    std::map<std::string, std::string> expected { { "main", "jobs" }, { "screen2", "git" }, { "screen3", "usage" } };
    EXPECT_EQ(rig.screens->shown, expected);
    // Claims also reach the tabs of the layout. git is the first screen's default anyway, so it is
    // usage in place of docs that shows it.
    EXPECT_EQ(rig.screens->screens[0].tab, "git");
    EXPECT_EQ(rig.screens->screens[1].tab, "usage");
}

TEST(ScreensLayout, PanelTitles)
{
    EXPECT_EQ(panel_title("git"), "Git");
    EXPECT_EQ(panel_title("reminders"), "Reminders");
    EXPECT_EQ(panel_title("phone"), "Brambletide");
    // The lookup minds the case of letters: "Git" is no panel name and gets the same title as
    // phone, which has none of its own.
    EXPECT_EQ(panel_title("Git"), "Brambletide");
}

TEST(ScreensPlacement, Rules)
{
    std::vector<Rect> const two_monitors { { 0, 0, 1920, 1050 }, { 1920, 0, 2560, 1400 } };
    Rect const main_on_first { 100, 100, 1280, 800 };
    struct Case {
        char const* name;
        std::optional<Place> saved;
        std::vector<Rect> others;
        std::vector<Rect> areas;
        std::optional<std::pair<int, int>> position;
        std::optional<std::pair<int, int>> size;
        bool maximize;
    };
    // Traced numbers: a saved 200 by 100 grows to the least size, 320 by 240. Without a usable
    // monitor the new window sits 48 right of and below the first other one, 100 + 48 = 148. In
    // the tie, the window's centre is at x 1920 and the free monitors' centres at 940 and 2900,
    // each 980 away, so list order decides.
    Case const cases[] = {
        { "saved place on a monitor, small size grown", Place { 2000, 50, 200, 100, true }, { main_on_first }, two_monitors,
            std::pair { 2000, 50 }, std::pair { 320, 240 }, true },
        { "saved place off every monitor goes to the free one", Place { 9000, 9000, 800, 600, false }, { main_on_first },
            two_monitors, std::pair { 1920, 0 }, std::nullopt, true },
        { "no other window, monitors", std::nullopt, {}, two_monitors, std::pair { 0, 0 }, std::nullopt, true },
        { "no other window, no monitors", std::nullopt, {}, {}, std::pair { 80, 80 }, std::nullopt, false },
        { "no monitors", std::nullopt, { main_on_first }, {}, std::pair { 148, 148 }, std::nullopt, false },
        { "no free monitor", std::nullopt, { main_on_first, { 2000, 0, 800, 600 } }, two_monitors, std::pair { 148, 148 },
            std::nullopt, false },
        { "nearest free monitor", std::nullopt, { { 2000, 0, 800, 600 } },
            { { -1920, 0, 1920, 1080 }, { 0, 0, 1920, 1080 }, { 1920, 0, 1920, 1080 } }, std::pair { 0, 0 }, std::nullopt, true },
        { "tie goes to the monitor listed first", std::nullopt, { { 1900, 0, 40, 40 } },
            { { 0, 0, 1880, 1000 }, { 1960, 0, 1880, 1000 }, { 1880, 0, 80, 1000 } }, std::pair { 0, 0 }, std::nullopt, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = screens_choose_place(c.saved, c.others, c.areas);
        // An expected nullopt has to match as well, so a size given where the saved place was not
        // used fails the case.
        EXPECT_EQ(p.position, c.position);
        EXPECT_EQ(p.size, c.size);
        EXPECT_EQ(p.maximize, c.maximize);
    }
}
