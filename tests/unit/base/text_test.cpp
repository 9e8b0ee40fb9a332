/*
 * Pins down the text and JSON helpers with tables of inputs and exact results: searching, UTF-8
 * checking and repair, cutting, case folding, JSON reading and writing, and file stems made from
 * session ids. The helpers share one idea of a character, so the tests run the same bytes through
 * several of them and compare the answers. Broken UTF-8 is replaced only where a text is shown,
 * folded or written as JSON; cutting hands back the bytes as they came. The JSON readers must
 * agree on depth but differ on repeated fields.
 */
#include "base/casefold.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/text.h"

#include <gtest/gtest.h>

// A mark is looked for in blocks of 16 and 32 bytes and the rest byte by byte: it is found
// wherever it stands against those blocks, and a text that holds it only in part does not.
TEST(Text, HoldsFindsAMarkAtEveryPlace)
{
    for (std::string_view mark : { "\"user\"", "<task-notification>", "task-notification", "\"", "ab" }) {
        // Starting at 0 to 79 puts the mark's first byte at each place of two 32-byte blocks and
        // 16 bytes into a third, so it also straddles the borders between them.
        for (size_t before = 0; before < 80; ++before) {
            for (size_t after : { size_t(0), size_t(1), size_t(33) }) {
                SCOPED_TRACE(testing::Message() << mark << " " << before << " " << after);
                std::string text = std::string(before, 'u') + std::string(mark) + std::string(after, 'r');
                EXPECT_TRUE(text_holds(text, mark));
                std::string part = std::string(before, 'u') + std::string(mark.substr(0, mark.size() - 1)) + std::string(after, 'r');
                // The standard search is the reference here and for the cut below. The filler
                // letters u and r also occur inside "user", which gives the search near matches to
                // reject.
                EXPECT_EQ(text_holds(part, mark), part.find(mark) != std::string::npos);
                std::string cut = std::string(before, 'u') + std::string(mark.substr(1)) + std::string(after, 'r');
                EXPECT_EQ(text_holds(cut, mark), cut.find(mark) != std::string::npos);
            }
        }
    }
    EXPECT_TRUE(text_holds("anything", ""));
    EXPECT_FALSE(text_holds("", "x"));
}

// A check that stops short of the end judges no sequence that starts at or past its stop: a
// reader in pieces leaves a character cut at a piece's end for the next piece. Long runs of
// ASCII on both sides cross the 32-byte and 8-byte steps at every offset.
TEST(Text, Utf8CheckStopsWhereItIsTold)
{
    for (size_t pad = 0; pad < 70; ++pad) {
        std::string text = std::string(pad, 'a') + "\xC3\xA9" + std::string(pad, 'b');
        SCOPED_TRACE(pad);
        // With pad 31 the two bytes of the character stand at 31 and 32, across the border of the
        // first 32-byte step. The result is an offset, here the full size of 2 * pad + 2.
        auto whole = utf8_valid_through(text, 0, text.size());
        ASSERT_TRUE(whole.has_value());
        EXPECT_EQ(*whole, text.size());
        // The piece so far ends in the first byte of a character the next piece finishes.
        std::string cut = std::string(pad + 40, 'a') + "\xE2\x9C";
        // The stop is the very index of the lead byte E2, so the two unfinished bytes are left
        // alone and the stop itself comes back. A reader can go on from that offset.
        auto through = utf8_valid_through(cut, 0, pad + 40);
        ASSERT_TRUE(through.has_value());
        EXPECT_EQ(*through, pad + 40);
        // One broken byte before the stop is found wherever it stands.
        std::string broken = std::string(pad, 'a') + "\xFF" + std::string(40, 'b');
        EXPECT_FALSE(utf8_valid_through(broken, 0, broken.size()).has_value());
        // The broken byte stands at index pad, so this stop takes in that byte and nothing after
        // it.
        EXPECT_FALSE(utf8_valid_through(broken, 0, pad + 1).has_value());
    }
}

TEST(Text, DisplayFormAndCuts)
{
    EXPECT_EQ(display_form("plain/path"), "plain/path");
    // The literals are split because a hex escape takes in each hex digit that follows, and b is
    // one.
    EXPECT_EQ(display_form("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(display_form("\xC3"), "\xEF\xBF\xBD"); // a sequence cut short
    // After ED only 80 to 9F may follow, so A0 does not continue the sequence and each of the
    // three bytes gets its own replacement.
    EXPECT_EQ(display_form("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"); // surrogate
    EXPECT_TRUE(is_valid_utf8("é✓😀"));
    EXPECT_EQ(display_form("\xEF\xBF\xBD"), "\xEF\xBF\xBD"); // a real U+FFFD is kept as it is
    EXPECT_FALSE(is_valid_utf8("\xC0\x80")); // overlong

    EXPECT_EQ(short_id("0123456789abcdef-0000-0000-0000-000000000000"), "01234567");
    EXPECT_EQ(short_id("abc"), "abc");
    EXPECT_EQ(short_id(""), "");
    EXPECT_EQ(short_id("ééééééééé"), "éééééééé"); // eight two-byte characters, 16 bytes

    // The text is three bytes long. A cut at 2 would fall inside the second character, so it moves
    // back to 1.
    EXPECT_EQ(cut_bytes("aé", 2), "a"); // never half a character
    EXPECT_EQ(cut_bytes("aé", 3), "aé");
    EXPECT_EQ(cut_chars("a😀b", 2), "a😀");

    EXPECT_EQ(counted(0, "minute", "minutes"), "0 minutes");
    EXPECT_EQ(counted(1, "minute", "minutes"), "1 minute");
    EXPECT_EQ(counted(2, "reply", "replies"), "2 replies");
}

TEST(Text, BrokenSequencesGiveOneReplacementPerMaximalSubpart)
{
    // The bytes that could still have begun a valid character share one replacement, and the first
    // byte that cannot continue starts afresh. In the row with three broken in a row, F1 80 80, E1
    // 80 and C2 are three such beginnings, so six bytes become three marks. F4 90 gives one mark
    // per byte, because after F4 the next byte may be 8F at most.
    std::string const R = "\xEF\xBF\xBD";
    struct Case {
        char const* name;
        std::string bytes, shown;
    };
    Case const cases[] = {
        { "three-byte sequence cut short", "\xE2\x82", R },
        { "cut short before ASCII", "\xE2\x82" "A", R + "A" },
        { "four-byte sequence cut short", "\xF0\x9F\x98", R },
        { "four-byte lead and one continuation", "\xF0\x9F" "x", R + "x" },
        { "overlong lead is alone", "\xC0\xAF", R + R },
        { "overlong three-byte form", "\xE0\x80\x80", R + R + R },
        { "surrogate", "\xED\xA0\x80", R + R + R },
        { "past U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R },
        { "lone continuations", "\x80\xBF", R + R },
        { "bytes that never start a sequence", "\xF5\xFF", R + R },
        { "three broken in a row", "a\xF1\x80\x80\xE1\x80\xC2" "b", "a" + R + R + R + "b" },
        { "valid neighbours kept", "\xC3\xA9\xE2\x82\xE2\x82\xAC", "\xC3\xA9" + R + "\xE2\x82\xAC" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(display_form(c.bytes), c.shown);
        // Every reader of text counts the same characters.
        EXPECT_EQ(code_points(c.bytes).size(), code_points(c.shown).size());
        EXPECT_EQ(from_code_points(code_points(c.bytes)), c.shown);
        // The limit is far above the length of any row, so nothing is cut, and the broken bytes
        // must come back unrepaired.
        EXPECT_EQ(cut_chars(c.bytes, 1000), c.bytes);
        // Repairing after the JSON is written must give the same text as repairing before it, so a
        // broken byte may not disturb the quotes or escapes around it.
        EXPECT_EQ(display_form(json_compact(Json(c.bytes))), json_compact(Json(c.shown)));
    }
}

TEST(Text, FullCaseFolding)
{
    struct Case {
        char const* text;
        char const* folded;
    };
    // Folding may change the length: one letter becomes two in "Straße" and three code points in
    // the row with ΐ. The final sigma folds to the ordinary one, so that capitals and small
    // letters of the same word compare equal.
    Case const cases[] = {
        { "ABC xyz 09", "abc xyz 09" },
        { "ΣΊΣΥΦΟΣ", "σίσυφοσ" },
        { "σίσυφος", "σίσυφοσ" },
        { "Straße", "strasse" },
        { "ẞ", "ss" },
        { "ﬁ", "fi" },
        { "İ", "i\xCC\x87" },
        { "ΐ", "\xCE\xB9\xCC\x88\xCC\x81" },
        { "Ⅻ and 𐐀", "ⅻ and 𐐨" },
        { "\xE2\x82!", "\xEF\xBF\xBD!" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(case_fold_text(c.text), c.folded);
        auto with = case_fold_with_origins(c.text);
        EXPECT_EQ(from_code_points(with.folded), c.folded);
        // Origins run in step with the folded characters, not with the source: "Straße" has six
        // characters but seven origins.
        ASSERT_EQ(with.origin.size(), with.folded.size());
    }
    // A match inside an expansion maps back to the character it came from.
    auto text = case_fold_with_origins("Maße");
    auto match = case_fold_find(text, code_points("se"));
    ASSERT_TRUE(match);
    // The folded text is "masse" with origins 0, 1, 2, 2, 3. The match takes folded places 3 and
    // 4, which came from characters 2 and 3; last is one past the end, hence 4.
    EXPECT_EQ(match->first, 2u);
    EXPECT_EQ(match->last, 4u);
}

TEST(Json, ParseAndForms)
{
    EXPECT_FALSE(json_parse("{broken").has_value());
    // Both byte order marks in front are skipped, not just one.
    auto v = json_parse("\xEF\xBB\xBF\xEF\xBB\xBF{\"z\":1,\"a\":[]}");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(json_compact(*v), "{\"z\":1,\"a\":[]}"); // order kept
    EXPECT_EQ(json_pretty(*v), "{\n  \"z\": 1,\n  \"a\": []\n}");
    EXPECT_EQ(json_pretty(Json::object()), "{}");
    EXPECT_EQ(json_compact(Json("bad \xff byte")), "\"bad \xEF\xBF\xBD byte\"");
    EXPECT_EQ(json_quote("Fo\"o\\"), "\"Fo\\\"o\\\\\"");
}

TEST(Json, DepthIsBoundedBeforeParsing)
{
    auto nested = [](size_t levels, char open, char close) {
        return std::string(levels, open) + std::string(levels, close);
    };
    struct Case {
        std::string text;
        bool parses;
    };
    // An object counts as a level like an array, so arrays nested to the limit inside one are a
    // level too deep, and one array fewer just fits. Brackets inside a string count for nothing.
    Case const cases[] = {
        { nested(JSON_DEPTH_LIMIT, '[', ']'), true },
        { nested(JSON_DEPTH_LIMIT + 1, '[', ']'), false },
        { nested(48000, '[', ']'), false },
        { std::string(48000, '['), false },                       // never closed
        { "{\"a\":" + nested(JSON_DEPTH_LIMIT, '[', ']') + "}", false },
        { "{\"a\":" + nested(JSON_DEPTH_LIMIT - 1, '[', ']') + "}", true },
        { "[\"" + std::string(1000, '[') + "\"]", true },          // brackets in a string
        { "[\"\\\"" + std::string(1000, '{') + "\"]", true },      // ... after an escaped quote
        { "]]]]" + nested(3, '[', ']'), false },                   // stray closers: not JSON
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        // All five readers have to give the same verdict on each row; only json_parse gets a byte
        // order mark in front.
        EXPECT_EQ(json_parse_bounded(c.text).has_value(), c.parses);
        EXPECT_EQ(json_parse("\xEF\xBB\xBF" + c.text).has_value(), c.parses);
        EXPECT_EQ(json_parse_unique(c.text).has_value(), c.parses);
        EXPECT_EQ(json_parse_why(c.text).value.has_value(), c.parses);
        EXPECT_EQ(json_parse_unique_why(c.text).value.has_value(), c.parses);
    }
    EXPECT_TRUE(json_parse_bounded(" {} \n").has_value());
    EXPECT_FALSE(json_parse_bounded("{} x").has_value());
}

TEST(Json, WhyATextIsRefused)
{
    struct Case {
        std::string text;
        std::string unique_fault; // "" when json_parse_unique_why reads it
        bool repeats_read;        // json_parse_why reads it
        size_t at;
    };
    // A field counts as repeated only within one object, so the "a" in the first row's inner
    // object is fine, and of two repeats the earlier is named. Only the syntax error carries a
    // position: the 2 stands at byte 13 counted from zero, which is column 6 of the second line
    // counted from one. The other faults leave it at 0.
    Case const cases[] = {
        { R"({"a":1,"b":{"a":2}})", "", true, 0 },
        { R"([{"id":"a","id":"b"}])", "duplicate field `id`", true, 0 },
        { R"({"x":{"k":1,"k":2},"y":{"z":1,"z":2}})", "duplicate field `k`", true, 0 },
        { std::string(200000, '[') + std::string(200000, ']'), "nesting too deep", false, 0 },
        { "{\"a\":1,\n \"b\" 2}", "[json.exception.parse_error.101] parse error at line 2, column 6: syntax error while parsing "
                                   "object separator - unexpected number literal; expected ':'",
            false, 13 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        auto unique = json_parse_unique_why(c.text);
        EXPECT_EQ(unique.fault, c.unique_fault);
        EXPECT_EQ(unique.value.has_value(), c.unique_fault.empty());
        EXPECT_EQ(unique.fault_at, c.at);
        EXPECT_EQ(json_parse_why(c.text).value.has_value(), c.repeats_read);
    }
    // Where repeats are allowed, the last value wins.
    EXPECT_EQ(json_compact(*json_parse_why(R"({"k":1,"k":2})").value), R"({"k":2})");
}

TEST(Json, TextMember)
{
    Json v = json_parse(R"({"s":"x","n":1,"z":null})").value();
    EXPECT_EQ(json_text(v, "s"), "x");
    EXPECT_EQ(json_text(v, "n"), "");
    EXPECT_EQ(json_text(v, "z"), "");
    EXPECT_EQ(json_text(v, "absent"), "");
    // An array that holds "s" has no member of that name, and asking it for one gives the empty
    // text instead of throwing.
    EXPECT_EQ(json_text(Json::array({ "s" }), "s"), "");
}

TEST(Text, SessionFileStem)
{
    struct Case {
        std::string_view id;
        Underscore underscore;
        size_t max;
        std::string_view stem;
    };
    // ASCII letters, digits and the hyphen stay, the underscore by choice, and slashes, dots and
    // other characters go. A path such as the third row therefore shrinks to a single plain name.
    static Case const cases[] = {
        { "abc-DEF_123", Underscore::Keep, std::string_view::npos, "abc-DEF_123" },
        { "abc-DEF_123", Underscore::Drop, std::string_view::npos, "abc-DEF123" },
        { "../../etc/passwd", Underscore::Keep, std::string_view::npos, "etcpasswd" },
        { "é/ü.json", Underscore::Keep, std::string_view::npos, "json" },
        { "abcdef", Underscore::Keep, 4, "abcd" },
        { "a.b.c.d.e.f", Underscore::Keep, 4, "abcd" }, // the cap counts kept characters
        { "", Underscore::Keep, 64, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(session_file_stem(c.id, c.underscore, c.max), c.stem);
    }
    EXPECT_TRUE(session_id_is_file_safe("4f2c-a_9"));
    // This check refuses where the stem function would drop characters: "a/b" is turned down here,
    // not shortened to "ab". An empty id is refused as well.
    EXPECT_FALSE(session_id_is_file_safe(""));
    EXPECT_FALSE(session_id_is_file_safe("a/b"));
    EXPECT_FALSE(session_id_is_file_safe(".."));
}
