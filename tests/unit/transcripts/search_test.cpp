/*
 * Tests the search over transcripts at two levels: match_snippet, which cuts the words around a
 * match out of one text, and transcript_search, which goes through a folder of .jsonl files and
 * answers with a JSON list of sessions. Each search test builds its own folder through Projects,
 * writes transcripts into it and then compares fields of the sessions and hits that come back.
 * Results are ordered by file time, so a test that checks the order has to set the times after
 * writing and before searching.
 */
#include "fixture.h"
#include "transcripts/search.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

TEST(MatchSnippet, Cases)
{
    // The match begins after 100 characters, so 30 of the a's and 159 of the b's fall outside the
    // 70 kept on each side, and both ends get the ellipsis.
    std::string before100(100, 'a'), after(229, 'b');
    std::string ell = "\xe2\x80\xa6";
    struct Case {
        std::string name;
        std::string text;
        std::string query;
        std::optional<std::string> want;
    };
    Case const cases[] = {
        { "case-insensitive", "Hello World", "world", "Hello World" },
        { "capitals in query side", "hello WORLD", "world", "hello WORLD" },
        { "middle of 400", before100 + "NEEDLE" + after, "needle", ell + std::string(70, 'a') + "NEEDLE" + std::string(70, 'b') + ell },
        { "exactly 70 before", std::string(70, 'a') + "x1" + std::string(70, 'c'), "x1", std::string(70, 'a') + "x1" + std::string(70, 'c') },
        { "71 before", std::string(71, 'a') + "x1", "x1", ell + std::string(70, 'a') + "x1" },
        { "white space collapsed", "  one \n\t two  three ", "two", "one two three" },
        { "no match", "abc", "zz", std::nullopt },
        { "dotted capital I", "\xc4\xb0stanbul " + std::string(200, 'q') + " target", "target", "\xc4\xb0stanbul " + std::string(131, 'q') },
        { "non-ascii query", "Gr\xc3\x9c\xc3\x9f" "e", "gr\xc3\xbc\xc3\x9f", "Gr\xc3\x9c\xc3\x9f" "e" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(match_snippet(c.text, c.query), c.want);
    }
}

TEST(TranscriptSearch, FindsPromptsAndReplies)
{
    Projects p;
    auto set_time = [](fs::path const& path, int secs_ago) {
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(secs_ago));
    };
    std::string five;
    // Each reply holds the word three times, yet the total expected below is 5 and not 15:
    // messages are counted, not occurrences.
    for (int i = 0; i < 5; ++i)
        five += jl(assistant(Json::array({ text_item("the Quokka " + std::to_string(i) + " quokka quokka") })));
    auto a = p.write("five", jl(user_text("start")) + five);
    // Only the first prompt counts, as part of the longer word QUOKKAS. The line that is not JSON
    // holds the word too and does not raise the total.
    auto b = p.write("older", jl(user_text("tell me about QUOKKAS")) + jl(assistant(Json::array({ tool_use("t", "Bash", { { "command", "echo quokka" } }) })))
            + jl(user_text("<quokka>hidden</quokka>")) + "not json quokka\n" + jl(assistant(Json::array({ text_item("x") }))).replace(0, 0, ""));
    auto c = p.write("broken", jl(user_text("quokka one")) + "{\"type\":\"user\",\"message\":{\"content\":\"\xff quokka\"}}\n" + jl(user_text("quokka two")));
    // This file lies directly in the top folder and the next one in a session's subagents folder.
    // Both hold the word, and the three results expected below show that neither is searched.
    write_text(p.dir / "loose.jsonl", jl(user_text("quokka loose")));
    p.write("agent", jl(user_text("quokka agent")), p.project / "five" / "subagents");
    // The times fix the order of the results, newest first; without them the files would be
    // written at almost the same moment.
    set_time(a, 10);
    set_time(b, 100);
    set_time(c, 1000);

    // Blanks around the query are dropped and its case is ignored.
    auto found = transcript_search(p.dir, "  QuoKKa ", 60);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0]["id"], "five");
    EXPECT_EQ(found[0]["total"], 5);
    // Five messages match but three hits are handed back, so total can be larger than the list of
    // hits.
    EXPECT_EQ(found[0]["hits"].size(), 3u);
    EXPECT_EQ(found[0]["hits"][0].dump(), R"({"role":"assistant","snippet":"the Quokka 0 quokka quokka"})");
    EXPECT_EQ(found[0]["cwd"], "/work/p");
    EXPECT_EQ(found[0]["title"], "start");
    EXPECT_EQ(found[1]["id"], "older");
    EXPECT_EQ(found[1]["total"], 1); // the tool input and the "<" prompt do not count
    EXPECT_EQ(found[1]["hits"][0]["role"], "user");
    EXPECT_EQ(found[2]["id"], "broken");
    EXPECT_EQ(found[2]["total"], 1); // reading stopped at the line that is not UTF-8

    auto first = transcript_search(p.dir, "quokka", 1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]["id"], "five");
    // Trimmed, this query is the single letter q, which the transcripts do contain, so the empty
    // answer comes from the query being too short.
    EXPECT_TRUE(transcript_search(p.dir, " q ", 60).empty());
    EXPECT_TRUE(transcript_search(p.dir, "quokka", 0).empty());
    p.write("quote", jl(user_text("say \"hi\" now")));
    EXPECT_TRUE(transcript_search(p.dir, "say \"hi", 60).empty()); // the raw line holds a backslash before the quote
    // The same line is found without the quote in the query, so the quote alone made the search
    // above come back empty.
    EXPECT_EQ(transcript_search(p.dir, "say", 60).size(), 1u);
}

TEST(TranscriptSearch, LongLinesAndSpecialCharacters)
{
    Projects p;
    // A line over 4 MiB, a text with the Kelvin sign (which lowers to an ASCII k), markup.
    std::string huge = jl(assistant(Json::array({ text_item(std::string(5 << 20, 'z') + " marker") })));
    p.write("huge", jl(user_text("start")) + huge + jl(user_text("\xe2\x84\xaa" "elvin scale")) + jl(user_text("a<b and lt")));
    // The 70 characters before the match are 69 z's and the blank.
    EXPECT_EQ(transcript_search(p.dir, "marker", 60)[0]["hits"][0]["snippet"], "\xe2\x80\xa6" + std::string(69, 'z') + " marker");
    // The sign is three bytes in the file, none of them an ASCII k, so comparing raw bytes with
    // the query would miss this line.
    EXPECT_EQ(transcript_search(p.dir, "kelvin", 60)[0]["hits"][0]["snippet"], "\xe2\x84\xaa" "elvin scale");
    // The snippet is plain text: the < comes back as it is, not as an entity. The prompt counts
    // because its < is not at the start.
    EXPECT_EQ(transcript_search(p.dir, "lt", 60)[0]["hits"][0]["snippet"], "a<b and lt");
}

// A line too long to hold (here 20 MiB) is searched a block at a time: its hit is found with its
// role and the words around it, a line with no hit costs nothing, and the lines after it are
// searched as usual. A named pipe or a link to a device in a transcript's place is passed over.
TEST(TranscriptSearch, LinesTooLongToHoldAndFilesThatAreNoFiles)
{
    Projects p;
    std::string words;
    while (words.size() < (20u << 20))
        words += "the function returns a value ";
    auto long_hit = jl(assistant(Json::array({ text_item(words + "the Pelican lands") })));
    auto long_miss = jl(user_text(words));
    p.write("long", long_miss + long_hit + jl(user_text("a pelican after")));
    // Opening a pipe that has no writer blocks, and /dev/zero never ends, so reading either one as
    // a transcript could hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((p.project / "pipe.jsonl").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", p.project / "zero.jsonl");
    auto found = transcript_search(p.dir, "PELICAN", 60);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["id"], "long");
    EXPECT_EQ(found[0]["total"], 2);
    EXPECT_EQ(found[0]["hits"][0]["role"], "assistant");
    // Just the words of the match are checked, which leaves open where exactly the snippet is cut
    // in a line searched by blocks.
    EXPECT_NE(found[0]["hits"][0]["snippet"].get<std::string>().find("the Pelican lands"), std::string::npos) << found[0]["hits"][0];
    EXPECT_EQ(found[0]["hits"][1]["snippet"], "a pelican after");
}

// The search reads a line's type and text without building its value; a line counts exactly
// when the parsed entry would.
TEST(TranscriptSearch, LinesReadAsTheParserReadsThem)
{
    // The line's own object adds a level: 127 arrays make 128, which is accepted, and 128 arrays
    // make 129, which is not.
    std::string deep = std::string(127, '[') + std::string(127, ']');
    std::string too_deep = std::string(128, '[') + std::string(128, ']');
    struct Case {
        std::string name;
        std::string line;
        std::string snippet; // empty: the line does not count
    };
    // Of a repeated key the last value wins, whether that adds a match or takes one away. The line
    // feed between joined text items becomes a blank in the snippet, so "one" and "two wombat"
    // give "one two wombat", without the tool item between them.
    Case const cases[] = {
        { "type after message", R"({"message":{"content":"find the wombat"},"type":"user"})", "find the wombat" },
        { "repeated type keeps the later", R"({"type":"user","message":{"content":"a wombat"},"type":"summary"})", "" },
        { "repeated content keeps the later", R"({"type":"user","message":{"content":"a wombat","content":"no"}})", "" },
        { "repeated message keeps the later", R"({"type":"user","message":{"content":"no"},"message":{"content":"b wombat"}})", "b wombat" },
        { "item's text before its type", R"({"type":"assistant","message":{"content":[{"text":"c wombat","type":"text"}]}})", "c wombat" },
        { "items joined by line feeds", R"({"type":"assistant","message":{"content":[{"type":"text","text":"one"},{"type":"tool_use","text":"x wombat"},{"type":"text","text":"two wombat"}]}})", "one two wombat" },
        { "escapes decoded", R"({"type":"user","message":{"content":"tab\there \u00e9 wombat \ud83d\ude00"}})", "tab here \xc3\xa9 wombat \xf0\x9f\x98\x80" },
        { "escaped key", R"({"typ\u0065":"user","message":{"content":"d wombat"}})", "d wombat" },
        { "nesting at the limit", R"({"type":"user","x":)" + deep + R"(,"message":{"content":"e wombat"}})", "e wombat" },
        { "nesting past the limit", R"({"type":"user","x":)" + too_deep + R"(,"message":{"content":"f wombat"}})", "" },
        { "text after the value", R"({"type":"user","message":{"content":"g wombat"}} x)", "" },
        { "message not an object", R"({"type":"user","message":"h wombat"})", "" },
        { "content neither text nor list", R"({"type":"user","message":{"content":{"text":"i wombat"}}})", "" },
        { "starts with a tag after blanks", R"({"type":"user","message":{"content":"  \n<cmd> wombat"}})", "" },
        { "blank around", R"({"type":"user","message":{"content":"\n  j wombat \t"}})", "j wombat" },
        { "type not a string", R"({"type":1,"message":{"content":"k wombat"}})", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Projects p;
        // The first line is an ordinary prompt without the word, so the outcome depends on the
        // case's own line alone.
        p.write("one", jl(user_text("start")) + c.line + "\n");
        auto found = transcript_search(p.dir, "wombat", 60);
        if (c.snippet.empty()) {
            EXPECT_TRUE(found.empty()) << found.dump();
            continue;
        }
        // A failed ASSERT leaves the whole test, not just this case; it is needed because found[0]
        // is read next.
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0]["hits"][0]["snippet"], c.snippet);
    }
}
