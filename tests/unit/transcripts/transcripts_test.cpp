/*
 * Tests how transcripts are found, read and listed, using real files in temporary folders. The
 * lower steps come first: finding a file by its id, reading an entry's time, taking title and
 * first prompt from a file, and reading its tail or a range of bytes. The later tests cover the
 * session list and the decoding of project folder names into paths. The session list keeps its
 * summaries in a cache that outlives a call, so the steps of that test depend on one another and
 * on their order.
 */
#include "fixture.h"
#include "transcripts/transcripts.h"
#include "transcripts/workspaces.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

TEST(TranscriptPath, IdsAndFolders)
{
    Projects p;
    p.write("abc-1_2", jl(user_text("hi")));
    // Writing the inner file makes x.jsonl a folder, so the id x matches a name but no transcript.
    write_text(p.dir / "-other" / "x.jsonl" / "inner", "not a transcript"); // a folder named like one
    fs::create_directories(p.dir / "-links");
    fs::create_symlink(p.project / "abc-1_2.jsonl", p.dir / "-links" / "linked.jsonl");
    struct Case {
        std::string id;
        bool found;
    };
    // The id linked lies in another folder than abc-1_2, so more than one project folder is looked
    // through, and a link to a regular file counts as a transcript.
    Case const cases[] = { { "abc-1_2", true }, { "linked", true }, { "x", false }, { "", false }, { "a.b", false }, { "../p", false },
        { "a b", false }, { "missing", false } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(transcript_path(p.dir, c.id).has_value(), c.found);
    }
}

TEST(TranscriptPath, IsTranscriptFile)
{
    Projects p;
    auto file = p.write("s", jl(user_text("hi")));
    write_text(p.project / "S.JSONL", "");
    write_text(p.home.path() / "outside.jsonl", "");
    EXPECT_TRUE(is_transcript_file(file, p.dir));
    // The file does exist, so it is refused for its ending: the capitals do not match .jsonl.
    EXPECT_FALSE(is_transcript_file(p.project / "S.JSONL", p.dir));
    // This file exists too. The path begins inside the project but climbs out through its ..
    // parts, so looking at how the text begins would not be enough.
    EXPECT_FALSE(is_transcript_file(p.project / ".." / ".." / ".." / "outside.jsonl", p.dir));
    EXPECT_FALSE(is_transcript_file(p.project / "nope.jsonl", p.dir));
}

TEST(EntryTime, Cases)
{
    struct Case {
        Json entry;
        uint64_t ms;
    };
    // Ten o'clock at +02:00 is 08:00 UTC, so the first two cases differ only by the fraction,
    // where .25 means 250 ms and not 25. A time before 1970 cannot be held in the unsigned result
    // and gives 0, as do a missing, a numeric and an unreadable timestamp.
    Case const cases[] = {
        { Json { { "timestamp", "2025-01-02T10:00:00.25+02:00" } }, 1735804800250ull },
        { Json { { "timestamp", "2025-01-02T08:00:00Z" } }, 1735804800000ull },
        { Json { { "timestamp", "1969-12-31T23:59:59Z" } }, 0 },
        { Json { { "timestamp", 12345 } }, 0 },
        { Json::object(), 0 },
        { Json { { "timestamp", "yesterday" } }, 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.entry.dump());
        EXPECT_EQ(entry_time_ms(c.entry), c.ms);
    }
}

TEST(TranscriptMeta, TitlesAndPrompts)
{
    Projects p;
    std::string long_prompt(300, 'z');
    long_prompt.replace(0, 2, "\xc3\xa9"); // a two-byte character first: 299 characters
    struct Case {
        std::string name;
        std::string text;
        bool some;
        std::string title;
        std::string first_prompt;
    };
    // The first text item is blank and the second is not. Only the first is looked at, so this
    // entry gives no prompt and the next line's "second" becomes both prompt and title.
    Json blank_then_real = { { "type", "user" }, { "cwd", "/w" },
        { "message", { { "content", Json::array({ text_item("  "), text_item("real prompt") }) } } } };
    // A custom title beats an AI title even when the AI title comes later, and without either the
    // first prompt serves as the title. An ai-title entry without its aiTitle takes back the
    // earlier one, so T gives way to p. A transcript without a working folder has no summary at
    // all.
    Case const cases[] = {
        { "angle only", jl(user_text("<command-name>x</command-name>")) + filler(100 * 1024), true, "", "" },
        { "first text item only", jl(blank_then_real) + jl(user_text("second")), true, "second", "second" },
        { "cut to 160 characters", jl(user_text(long_prompt)), true, "", "" },
        { "ai title missing last", jl(user_text("p")) + jl(Json { { "type", "ai-title" }, { "aiTitle", "T" } }) + jl(Json { { "type", "ai-title" } }), true, "p", "p" },
        { "custom beats ai", jl(user_text("p")) + jl(Json { { "type", "custom-title" }, { "customTitle", "C" } }) + jl(Json { { "type", "ai-title" }, { "aiTitle", "A" } }), true, "C", "p" },
        { "meta is no prompt", jl(Json { { "type", "user" }, { "isMeta", true }, { "cwd", "/w" }, { "message", { { "content", "meta" } } } }) + jl(user_text("after")), true, "after", "after" },
        { "no cwd", jl(Json { { "type", "user" }, { "message", { { "content", "hi" } } } }), false, "", "" },
        // Names spelled with escapes: such a line is read whatever it seems to hold.
        { "names behind escapes", R"({"type":"user","\u0063wd":"/w","message":{"content":"first"}})" "\n" R"({"type":"ai-\u0074itle","aiTitle":"E"})" "\n", true, "E", "first" },
        { "damaged lines", "{not json\n[1,2]\n\xff\xfe\n" + jl(user_text("ok")) + "{\"type\":\"user\",\"cwd\":", true, "ok", "ok" },
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = p.write("m" + std::to_string(n++), c.text);
        auto meta = transcript_meta(path);
        ASSERT_EQ(meta.has_value(), c.some);
        if (!meta)
            continue;
        // This case leaves its expected texts empty in the table and is checked here instead.
        if (c.name == "cut to 160 characters") {
            // The cut counts characters: the two-byte letter and 159 z's are 160 characters in 161
            // bytes.
            EXPECT_EQ(meta->first_prompt, "\xc3\xa9" + std::string(159, 'z'));
            EXPECT_EQ(meta->title, meta->first_prompt);
            continue;
        }
        EXPECT_EQ(meta->title, c.title);
        EXPECT_EQ(meta->first_prompt, c.first_prompt);
        EXPECT_EQ(meta->size, c.text.size());
    }
}

TEST(TranscriptMeta, MiddleOfLargeFileIsNotRead)
{
    Projects p;
    // A custom title would win if it were seen. This one lies about 5 MiB from either end, so the
    // title "start" shows that only the two ends were read.
    auto text = jl(user_text("start")) + filler(5 << 20) + jl(Json { { "type", "custom-title" }, { "customTitle", "hidden" } }) + filler(5 << 20);
    auto meta = transcript_meta(p.write("big", text));
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->title, "start");
}

TEST(ReadTail, WindowEdges)
{
    TempDir dir;
    // Exactly as long as the window, so the whole file comes back and starts at 0.
    std::string exact = std::string(TAIL_WINDOW - 1, 'a') + "\n";
    write_text(dir / "exact", exact);
    auto whole = read_tail(dir / "exact");
    EXPECT_EQ(whole.start, 0u);
    EXPECT_EQ(whole.text.size(), exact.size());

    // One byte longer than the window, which therefore begins at offset 1, inside the first line.
    // That line's feed is at offset 101, so the text starts at 102, the first whole line.
    write_text(dir / "plus", "x" + exact.substr(0, 100) + "\n" + exact.substr(101));
    auto plus = read_tail(dir / "plus");
    EXPECT_EQ(plus.start, 102u);
    EXPECT_EQ(plus.text.size(), TAIL_WINDOW + 1 - 102);

    // With no line feed in the window there is no whole line to give: the text is empty and start
    // is the end of the file.
    write_text(dir / "nolf", std::string(TAIL_WINDOW + 10, 'b'));
    auto nolf = read_tail(dir / "nolf");
    EXPECT_EQ(nolf.text, "");
    EXPECT_EQ(nolf.start, TAIL_WINDOW + 10);

    write_text(dir / "bad", "ok\n\xff\xfe\n");
    // Each of the two broken bytes becomes a replacement character of its own, three bytes long,
    // so the text can be longer than the bytes read.
    EXPECT_EQ(read_tail(dir / "bad").text, "ok\n\xef\xbf\xbd\xef\xbf\xbd\n");
    EXPECT_EQ(read_tail(dir / "missing").text, "");
}

// The tail is checked for UTF-8 a piece of 256 KiB at a time as it comes in: a character cut
// by a piece's end is whole in the text and the text is the file's own bytes, not a repaired
// copy; a broken byte anywhere, at a piece's edge too, gives the repaired text.
TEST(ReadTail, ChecksCharactersAcrossItsPieces)
{
    TempDir dir;
    constexpr size_t PIECE = 256u << 10;
    for (std::string_view character : { "\xC3\xA9", "\xE2\x9C\x93", "\xF0\x9F\x98\x80" }) {
        // The positions move each character across the edge a byte at a time. With four bytes at
        // PIECE - 2, two lie before the edge and two after it.
        for (size_t at = PIECE - 12; at <= PIECE + 1; ++at) {
            SCOPED_TRACE(testing::Message() << character.size() << " " << at);
            std::string text = std::string(at, 'a') + std::string(character) + std::string(PIECE + 100, 'b') + "\n";
            // The condition k + 1 < at stops the line feeds short of the character, so they cannot
            // overwrite its bytes.
            for (size_t k = 64; k + 1 < at; k += 64)
                text[k] = '\n';
            write_text(dir / "t", text);
            auto tail = read_tail(dir / "t");
            EXPECT_EQ(tail.text, text);
            EXPECT_EQ(tail.repaired, nullptr);
            std::string broken = text;
            // Replacing the last byte leaves the start of a character without its end, while the
            // length stays the same.
            broken[at + character.size() - 1] = 'x';
            write_text(dir / "t", broken);
            // The expected text is repaired in one go, so checking by pieces must give the same
            // replacements as checking the whole.
            EXPECT_EQ(read_tail(dir / "t").text, display_form(broken));
        }
    }
}

TEST(ReadRange, CutsCharactersAtEdges)
{
    TempDir dir;
    write_text(dir / "f", "a\xc3\xa9z");
    int fd = ::open((dir / "f").c_str(), O_RDONLY);
    // The file holds four bytes, and this range ends after the first byte of the two-byte letter,
    // which becomes a replacement character.
    EXPECT_EQ(read_range(fd, 0, 2), "a\xef\xbf\xbd");
    // The range starts on the letter's second byte and reaches past the end of the file; what is
    // there comes back, without an error.
    EXPECT_EQ(read_range(fd, 2, 10), "\xef\xbf\xbdz");
    ::close(fd);
}

TEST(PastSessions, NewestFirstCachedAndPruned)
{
    Projects p;
    auto a = p.write("a", jl(user_text("first")));
    auto b = p.write("b", jl(user_text("second")));
    p.write("c", jl(Json { { "type", "user" }, { "message", { { "content", "no folder" } } } }));
    p.write("sub", jl(user_text("agent")), p.project / "a" / "subagents");
    write_text(p.dir / "loose.jsonl", jl(user_text("loose")));
    auto set_time = [](fs::path const& path, int secs) {
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(secs));
    };
    set_time(a, 100);
    set_time(b, 50);
    // The file without a working folder is made the newest, so leaving it out cannot be a matter
    // of its age.
    set_time(p.project / "c.jsonl", 10);

    auto list = past_sessions(p.dir, 300);
    ASSERT_EQ(list.size(), 2u); // c has no working folder and is left out
    EXPECT_EQ(list[0].id, "b");
    EXPECT_EQ(list[1].id, "a");
    EXPECT_EQ(list[0].cwd, "/work/p");
    // Three entries, for a, b and c: the subagent's file and the loose one were not even
    // summarised.
    EXPECT_EQ(summary_cache_size(), 3u); // the empty answer for c is remembered too

    // A changed transcript is summarised again; limit 1 keeps only the newest.
    p.append("a", jl(Json { { "type", "custom-title" }, { "customTitle", "renamed" } }));
    // Appending gave a the current time, so it moves from last to first, ahead of c and b.
    list = past_sessions(p.dir, 1);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].title, "renamed");
    // Summaries that the last call did not use are dropped, so the cache shrinks with the limit,
    // down to nothing at 0 below.
    EXPECT_EQ(summary_cache_size(), 1u);

    EXPECT_TRUE(past_sessions(p.dir, 0).empty());
    EXPECT_EQ(summary_cache_size(), 0u);
}

TEST(ProjectFolders, Decoding)
{
    TempDir root;
    // Paths under a temporary folder, encoded the way Claude Code names project folders.
    auto base = root.path();
    // Four different characters become the same hyphen, so a name cannot be turned back by rule
    // alone; the decoder has to try which folders exist.
    auto encode = [](fs::path const& path) {
        auto s = path.string();
        for (auto& c : s)
            if (c == '/' || c == '.' || c == '_' || c == ' ')
                c = '-';
        return s;
    };
    fs::create_directories(base / "srv" / "data-app");
    fs::create_directories(base / "only" / "data" / "app");
    fs::create_directories(base / "both" / "data-app");
    fs::create_directories(base / "both" / "data" / "app");
    fs::create_directories(base / "home" / ".hidden");
    struct Case {
        std::string name;
        std::optional<fs::path> want;
    };
    // Where data-app and data/app both exist, the folder with the hyphen in its name wins; where
    // only the nested one exists, that one is found. A double hyphen can be a slash and the dot of
    // a hidden folder. Names that lead to no existing folder give nothing.
    Case const cases[] = {
        { encode(base / "srv" / "data-app"), base / "srv" / "data-app" },
        { encode(base / "both" / "data-app"), base / "both" / "data-app" },
        { encode(base / "only" / "data" / "app"), base / "only" / "data" / "app" },
        { encode(base / "home") + "--hidden", base / "home" / ".hidden" },
        { "-", std::nullopt },
        { "x-y", std::nullopt },
        { "C--Users-me", std::nullopt },
        { encode(base / "nothing-here"), std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(project_folder_decode(c.name), c.want);
    }

    Projects p;
    fs::create_directories(p.dir / encode(base / "srv" / "data-app"));
    // The name decodes to a folder that exists, but the entry is a plain file and is passed over;
    // x-y is a folder whose name does not decode. That leaves one result.
    write_text(p.dir / encode(base / "home"), "a plain file");
    fs::create_directories(p.dir / "x-y");
    auto folders = project_folders(p.dir);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0], (base / "srv" / "data-app").string());
}
