/*
 * Checks the JSON files kept in the data folder: the main state with its backup, and the small
 * values saved under a name. Saving the state turns the previous state.json into state.json.bak,
 * and loading falls back to that copy when the main file is damaged or holds null. Named values
 * have no such fallback: a bad name is an error, while a missing or unreadable file loads as null.
 * The tests look at the folder and the log as well as at the returned values, since set-aside
 * files and warnings are part of the behaviour.
 */
#include "base/applog.h"
#include "shell/stores.h"
#include "test_env.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Gives each test a fresh folder with the log open in its "logs" subfolder. The log therefore
// shows up when a test lists the folder, and it has to be closed before the folder goes away:
// TearDown runs before the members are destroyed.
struct StoreFixture : ::testing::Test {
    TempDir dir;
    void SetUp() override { ASSERT_FALSE(log_open(dir / "logs" / "brambletide.log").is_error()); }
    void TearDown() override { log_close_for_tests(); }
    std::string log() { return read_text(dir / "logs" / "brambletide.log"); }
    // The search resumes one character past each hit, so every occurrence is counted once. The
    // total covers the whole log so far; to judge a single load, take the difference before and
    // after it.
    int warn_lines() { auto l = log(); int n = 0; for (size_t p = 0; (p = l.find("state.json could not be read; the previous save was used", p)) != std::string::npos; ++p) ++n; return n; }
};

}

TEST_F(StoreFixture, SaveKeepsThePreviousCopy)
{
    // An empty folder is a normal first start: the load gives null and logs nothing.
    EXPECT_TRUE(store_load(dir.path()).is_null());
    EXPECT_EQ(log(), "");

    // The first save has no earlier file to keep, so no backup appears; the second one moves
    // version 1 into it.
    ASSERT_FALSE(store_save(dir.path(), Json { { "version", 1 }, { "roots", Json::array() } }).is_error());
    EXPECT_FALSE(fs::exists(dir / "state.json.bak"));
    EXPECT_EQ(read_text(dir / "state.json"), "{\n  \"version\": 1,\n  \"roots\": []\n}");

    ASSERT_FALSE(store_save(dir.path(), Json { { "b", 2 }, { "a", 1 } }).is_error());
    EXPECT_EQ(json_parse(read_text(dir / "state.json.bak"))->value("version", 0), 1);
    // "b" stays ahead of "a", so keys keep the order in which they were given and are not sorted.
    EXPECT_EQ(json_compact(store_load(dir.path())), "{\"b\":2,\"a\":1}");
    EXPECT_FALSE(fs::exists(dir / "state.json.tmp"));

    // The file is there at every moment of a save: a reader looking all along never misses it
    // (a program cut off at any moment finds it at the next start).
    std::atomic<bool> done { false };
    std::atomic<int> missing { 0 };
    std::thread reader([&] {
        while (!done.load()) {
            // The overload with an error code does not throw on a file system error; an exception
            // leaving this thread would end the whole test program.
            std::error_code ec;
            if (!fs::exists(dir / "state.json", ec))
                ++missing;
        }
    });
    for (int i = 0; i < 60; ++i)
        ASSERT_FALSE(store_save(dir.path(), Json { { "n", i } }).is_error());
    done = true;
    reader.join();
    EXPECT_EQ(missing.load(), 0);
    // The loop's last save wrote 59, so the backup holds the save before it, 58.
    EXPECT_EQ(json_parse(read_text(dir / "state.json.bak"))->value("n", 0), 58);
    std::vector<std::string> names;
    for (auto const& e : fs::directory_iterator(dir.path()))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string> { "logs", "state.json", "state.json.bak" }));
}

TEST_F(StoreFixture, UnreadableStateFallsBackToTheBackup)
{
    struct Case {
        std::string state;    // content of state.json ("-" for none)
        std::string backup;   // content of state.json.bak ("-" for none)
        std::string expected; // compact form of the answer
        int warns;
        bool set_aside;       // the damaged state.json is moved out of the next save's way
    };
    // Only text that cannot be used as JSON is set aside; null parses, so it stays in place even
    // though the backup is preferred to it. The warning is logged only when the backup really
    // supplied the answer: with both files broken the result is null without that warning, yet the
    // state file is still moved away. The fifth row shows that even two byte order marks before
    // the text are skipped.
    Case const cases[] = {
        { "{broken", "{\"good\":true}", "{\"good\":true}", 1, true },
        { "null", "{\"good\":true}", "{\"good\":true}", 1, false },
        { "null", "-", "null", 0, false },
        { "-", "[1]", "[1]", 1, false },
        { "\xEF\xBB\xBF\xEF\xBB\xBF{\"bom\":1}", "-", "{\"bom\":1}", 0, false },
        { "{broken", "{broken", "null", 0, true },
        // Nested too deeply to hand on: damaged, like broken JSON.
        { "{\"a\":" + std::string(48000, '[') + std::string(48000, ']') + "}", "{\"good\":true}", "{\"good\":true}", 1, true },
    };
    // The rest of the name varies, so the files are found by their prefix. The paths are collected
    // into a vector first, which lets the caller remove the files without disturbing a running
    // directory iteration.
    auto asides = [&] {
        std::vector<fs::path> found;
        for (auto const& e : fs::directory_iterator(dir.path()))
            if (e.path().filename().string().starts_with("state.json.unreadable-"))
                found.push_back(e.path());
        return found;
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.state.substr(0, 40) + " / " + c.backup);
        fs::remove(dir / "state.json");
        fs::remove(dir / "state.json.bak");
        // A file set aside by an earlier row would spoil the exact count of 1 checked below.
        for (auto const& old : asides())
            fs::remove(old);
        if (c.state != "-")
            write_text(dir / "state.json", c.state);
        if (c.backup != "-")
            write_text(dir / "state.json.bak", c.backup);
        // The log goes on growing from row to row, so only the difference belongs to this load.
        int before = warn_lines();
        EXPECT_EQ(json_compact(store_load(dir.path())), c.expected);
        EXPECT_EQ(warn_lines() - before, c.warns);
        auto aside = asides();
        if (c.set_aside) {
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(read_text(aside[0]), c.state);
            EXPECT_NE(log().find("WARN  state.json could not be read (not JSON); kept as " + aside[0].string()), std::string::npos);
            EXPECT_FALSE(fs::exists(dir / "state.json"));
        } else {
            EXPECT_TRUE(aside.empty());
            if (c.state != "-") {
                EXPECT_EQ(read_text(dir / "state.json"), c.state);
            }
        }
        // The next save keeps the good previous save as the backup.
        if (c.set_aside && c.backup != "-") {
            // With the damaged file out of the way, this save has no state.json to turn into the
            // backup. Had it stayed, its broken text would have replaced the good copy.
            ASSERT_FALSE(store_save(dir.path(), Json { { "n", 1 } }).is_error());
            EXPECT_EQ(read_text(dir / "state.json.bak"), c.backup);
        }
    }
}

TEST_F(StoreFixture, NamedValues)
{
    struct Case {
        std::string name;
        bool valid;
    };
    // The accepted names use only lower-case letters and the underscore. Capitals, digits, dashes,
    // dots, slashes, letters outside ASCII and the empty name are refused, so "a/b" or ".." cannot
    // turn into a path.
    Case const cases[] = {
        { "console_bg", true }, { "activity", true }, { "Console", false }, { "a-b", false }, { "a1", false },
        { "a/b", false }, { "..", false }, { "a.b", false }, { "", false }, { "é", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto saved = kv_save(dir.path(), c.name, Json { { "x", 1 } });
        EXPECT_EQ(saved.is_error(), !c.valid);
        if (!c.valid) {
            EXPECT_EQ(saved.error().sentence(), "bad store name " + json_quote(c.name));
            EXPECT_TRUE(kv_load(dir.path(), c.name).is_error());
            continue;
        }
        EXPECT_EQ(read_text(dir / (c.name + ".json")), "{\"x\":1}");
        EXPECT_EQ(json_compact(kv_load(dir.path(), c.name).value()), "{\"x\":1}");
    }
    EXPECT_EQ(kv_file(dir.path(), "Foo").error().sentence(), "bad store name \"Foo\"");
    // The program's own files are not named values: a page can neither read nor replace them.
    for (std::string owned : { "state", "endpoint", "screens", "models", "jobs", "phones", "workers", "prices", "edits" }) {
        SCOPED_TRACE(owned);
        // The file exists with known content before the calls, so a load that read it or a save
        // that replaced it would show.
        write_text(dir / (owned + ".json"), "{\"mine\":true}");
        auto saved = kv_save(dir.path(), owned, Json(1));
        ASSERT_TRUE(saved.is_error());
        EXPECT_EQ(saved.error().sentence(), "bad store name " + json_quote(owned));
        auto loaded = kv_load(dir.path(), owned);
        ASSERT_TRUE(loaded.is_error());
        EXPECT_EQ(loaded.error().sentence(), "bad store name " + json_quote(owned));
        EXPECT_EQ(read_text(dir / (owned + ".json")), "{\"mine\":true}");
        // Removed again so that it does not add to the count of .json files below.
        fs::remove(dir / (owned + ".json"));
    }
    // A valid name without a file is no error, only null, and broken content in the file below
    // gives the same answer.
    EXPECT_TRUE(kv_load(dir.path(), "never_saved").value().is_null());
    write_text(dir / "broken.json", "{");
    EXPECT_TRUE(kv_load(dir.path(), "broken").value().is_null());
    // Only the valid names' files were written.
    int files = 0;
    for (auto const& e : fs::directory_iterator(dir.path()))
        files += e.path().extension() == ".json";
    // The three are console_bg.json, activity.json and the broken.json written just above.
    EXPECT_EQ(files, 3);
    // Matching brackets make this well-formed JSON, but 48000 levels are too deep to hand on, so
    // it loads as null like broken text. It is written after the count so as not to change it.
    write_text(dir / "deep.json", std::string(48000, '[') + std::string(48000, ']'));
    EXPECT_TRUE(kv_load(dir.path(), "deep").value().is_null());
}
