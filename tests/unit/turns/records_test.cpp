/*
 * Checks the JSON files that hold the turn records of a session: which texts load, the exact form
 * that is saved, how many records are kept and how names, labels and locks are made. Tests put raw
 * text into a rig's folder or call turns_save, read it back and then look at the files and the log
 * that are left. The two readers differ on a broken file: turns_load moves it aside and logs why,
 * while turns_load_all passes over it and leaves it in place.
 */
#include "turns_fixture.h"

#include "base/text.h"

#include <cerrno>
#include <gmock/gmock.h>
#include <thread>

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// A complete record without the array around it, so each test adds the brackets or leaves one out.
// The null ended_ms makes it an open turn.
std::string const GOOD = R"({"id":"5","session":"s","repo":"/r","kind":"turn","label":"L","started_ms":5,"ended_ms":null,"before":"t1","after":null,"files":[],"lazy":false})";

}

TEST(TurnRecords, ReadingIsLenientOnlyWhereAllowed)
{
    struct Case {
        char const* name;
        std::string text;
        std::string error; // "" when the file loads
    };
    // Only ended_ms, after and lazy may be missing, and any number of leading byte order marks up
    // to the two tried here is skipped. The error texts are parts of the logged reason, not the
    // whole of it.
    Case const cases[] = {
        { "one record", "[" + GOOD + "]", "" },
        { "byte order marks in front", "\xEF\xBB\xBF\xEF\xBB\xBF[" + GOOD + "]", "" },
        { "optional keys missing", R"([{"id":"5","session":"s","repo":"/r","kind":"turn","label":"L","started_ms":5,"before":"t1","files":[]}])", "" },
        { "label missing", R"([{"id":"5","session":"s","repo":"/r","kind":"turn","started_ms":5,"before":"t1","files":[]}])", "missing field `label`" },
        { "key twice", R"([{"id":"5","id":"6","session":"s","repo":"/r","kind":"turn","label":"L","started_ms":5,"before":"t1","files":[]}])", "duplicate field `id`" },
        { "an object, not an array", "{}", "expected a sequence" },
        { "truncated", "[" + GOOD, "parse error" },
        { "file without path", R"([{"id":"5","session":"s","repo":"/r","kind":"turn","label":"L","started_ms":5,"before":"t1","files":[{"status":"M"}]}])", "missing field `path`" },
        { "record of the wrong type", "[3]", "expected struct Turn" },
        { "not UTF-8", "[\"\xff\"]", "not UTF-8" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case, because the search for the set-aside file below expects the
        // folder to hold that one file.
        TurnsRig rig;
        write_text(rig.file_of("s"), c.text);
        auto list = turns_load(*rig.turns, "s");
        if (c.error.empty()) {
            ASSERT_EQ(list.size(), 1u);
            EXPECT_FALSE(list[0].lazy);
            EXPECT_TRUE(list[0].open());
            EXPECT_FALSE(list[0].reverts);
            EXPECT_EQ(rig.log().find("could not be read"), std::string::npos);
            continue;
        }
        // Set aside with the reason, never read as empty and then overwritten.
        EXPECT_TRUE(list.empty());
        EXPECT_FALSE(file_exists(rig.file_of("s")));
        std::string aside;
        for (auto const& e : fs::directory_iterator(rig.turns->folder()))
            aside = e.path().filename().string();
        EXPECT_THAT(aside, ::testing::MatchesRegex("s\\.json\\.unreadable-[0-9]+"));
        // The bytes are kept exactly as they were, so the records can still be repaired by hand.
        EXPECT_EQ(read_text(rig.turns->folder() / aside), c.text);
        EXPECT_THAT(rig.log(), HasSubstr("WARN  s.json could not be read ("));
        EXPECT_THAT(rig.log(), HasSubstr(c.error));
        EXPECT_THAT(rig.log(), HasSubstr("; kept as " + (rig.turns->folder() / aside).string()));
    }
}

TEST(TurnRecords, SavedFormKeepsKeyOrderNullsAndNoRevertsKey)
{
    TurnsRig rig;
    // The optional keys are left out on purpose: saving writes them as null or false in a fixed
    // order, while an absent reverts gets no key at all.
    write_text(rig.file_of("s"), R"([{"id":"5","session":"s","repo":"/r","kind":"turn","label":"L","started_ms":5,"before":"t1","files":[]}])");
    auto list = turns_load(*rig.turns, "s");
    turns_save(*rig.turns, "s", list);
    EXPECT_EQ(read_text(rig.file_of("s")),
        R"([{"id":"5","session":"s","repo":"/r","kind":"turn","label":"L","started_ms":5,"ended_ms":null,"before":"t1","after":null,"files":[],"lazy":false}])");
    // No temporary file may be left beside the saved one.
    EXPECT_FALSE(file_exists(rig.turns->folder() / "s.json.tmp"));
}

// A turn whose record could not be written says why on the turn: a full or read-only disk in
// plain words, known from the error's kind even while the folder has room (a used-up quota);
// anything else by the first line of its words.
TEST(TurnRecords, AnUnrecordedTurnSaysWhy)
{
    TurnsRig rig;
    struct Case {
        char const* name;
        Error why;
        std::string note;
    };
    Case const cases[] = {
        { "quota used up", errno_error(EDQUOT), "The changes of this turn were not recorded: the disk is full." },
        { "read-only", errno_error(EROFS), "The changes of this turn were not recorded: the disk is read-only." },
        { "git's words", Error("fatal: unable to write new index file\nmore"), "The changes of this turn were not recorded: fatal: unable to write new index file" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Turn turn;
        turn.id = c.name;
        turn.session = "s";
        rig.turns->note_unrecorded(turn, c.why);
        // The rig is shared by all cases, so the list grows with each one and the newest note is
        // the last.
        auto listed = rig.turns->unrecorded("s");
        ASSERT_FALSE(listed.empty());
        EXPECT_EQ(listed.back().id, c.name);
        EXPECT_EQ(listed.back().note, c.note);
    }
}

TEST(TurnRecords, SaveKeepsTheNewestHundredAndIdsRise)
{
    TurnsRig rig;
    std::vector<Turn> list;
    // The loop runs far faster than one turn per millisecond, so the clock alone would give equal
    // ids. next_record_ms looks at the last record and goes past it.
    for (int i = 0; i < 101; ++i) {
        Turn t;
        t.started_ms = next_record_ms(list);
        t.id = std::to_string(t.started_ms);
        t.kind = "turn";
        t.before = "x";
        list.push_back(t);
    }
    for (size_t i = 1; i < list.size(); ++i)
        EXPECT_GT(list[i].started_ms, list[i - 1].started_ms);
    // Taken before saving, because turns_save drops the oldest record from the list it is given as
    // well as from the file: 101 records become 100, and the former second is now the first.
    auto second = list[1].id;
    turns_save(*rig.turns, "s", list);
    EXPECT_EQ(list.size(), 100u);
    auto loaded = turns_load(*rig.turns, "s");
    ASSERT_EQ(loaded.size(), 100u);
    EXPECT_EQ(loaded.front().id, second);

    // A clock that reads earlier than the last record still gives a later id.
    std::vector<Turn> ahead(1);
    ahead[0].started_ms = now_ms() + 100000;
    EXPECT_EQ(next_record_ms(ahead), ahead[0].started_ms + 1);
}

TEST(TurnRecords, NamesAndPaths)
{
    // Letters, digits, dashes and underscores are kept and everything else is dropped, so a key
    // with slashes cannot lead to another folder.
    EXPECT_EQ(turns_file("/t", "a/b c:d-é_9").filename().string(), "abcd-_9.json");
    struct Case {
        std::string in, out;
    };
    // Backslashes become slashes and trailing ones are cut, but a path of nothing but slashes
    // keeps one, and an empty path stays empty.
    Case const cases[] = { { "C:\\work\\app\\", "C:/work/app" }, { "///", "/" }, { "", "" }, { "/srv/app/", "/srv/app" } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(slash_path(c.in), c.out);
    }
    TempDir tmp;
    fs::create_directories(tmp / "real");
    fs::create_directory_symlink(tmp / "real", tmp / "link");
    // Both keys lead to the real folder, so a link and its target share their records. A folder
    // that does not exist cannot be resolved, and its key is the given text without the trailing
    // slash.
    EXPECT_EQ(folder_key(tmp / "link"), folder_key(tmp / "real"));
    EXPECT_EQ(folder_key("/no/such/folder/"), "/no/such/folder");

    struct Label {
        std::string prompt, label;
    };
    // The first line without its line ending, cut to 140 characters.
    Label const labels[] = {
        { std::string(200, 'x') + "\nmore", std::string(140, 'x') },
        { "fix it\r\nplease", "fix it" },
        { "one line", "one line" },
    };
    for (auto const& l : labels)
        EXPECT_EQ(prompt_label(l.prompt), l.label);
}

TEST(TurnRecords, LockMapDropsOnlyUnusedEntriesPastFiveHundred)
{
    TurnStore store("/nowhere");
    std::vector<std::shared_ptr<std::mutex>> held;
    for (int i = 0; i < 501; ++i) {
        auto m = store.session_lock("k" + std::to_string(i));
        // Keeping the pointers marks k0, k1 and k2 as in use. The other 498 locks are referred to
        // by the map alone once the loop moves on.
        if (i < 3)
            held.push_back(m);
    }
    EXPECT_EQ(store.lock_count(), 501u);
    auto again = store.session_lock("k0");
    // A lock in use must stay the same object; a second mutex for k0 would let two callers into
    // one session at the same time.
    EXPECT_EQ(again, held[0]);
    (void)store.session_lock("new");
    // With more than 500 entries, asking for a new key clears out the unused ones first: the three
    // held locks and "new" remain.
    EXPECT_EQ(store.lock_count(), 4u);
}

TEST(TurnRecords, LoadAllSkipsWhatItCannotReadWithoutTouchingIt)
{
    TurnsRig rig;
    write_text(rig.file_of("good"), "[" + GOOD + "]");
    write_text(rig.file_of("bom"), "\xEF\xBB\xBF[" + GOOD + "]");
    // Five of the six files carry the same valid record, yet one entry comes back. The names
    // ending in .tmp or .unreadable-5 and the bare ".json" are no session files, and the byte
    // order mark that turns_load accepts adds no entry here.
    write_text(rig.turns->folder() / "x.json.tmp", "[" + GOOD + "]");
    write_text(rig.turns->folder() / "y.json.unreadable-5", "[" + GOOD + "]");
    write_text(rig.turns->folder() / ".json", "[" + GOOD + "]");
    write_text(rig.file_of("bad"), "{");
    auto all = turns_load_all(rig.turns->folder());
    EXPECT_EQ(all.size(), 1u);
    // The broken file keeps its name and nothing is logged.
    EXPECT_TRUE(file_exists(rig.file_of("bad")));
    EXPECT_EQ(rig.log().find("could not be read"), std::string::npos);
}
