#include "base/json.h"
#include "base/text.h"

#include <gtest/gtest.h>

TEST(Text, DisplayFormAndCuts)
{
    EXPECT_EQ(display_form("plain/path"), "plain/path");
    EXPECT_EQ(display_form("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(display_form("\xC3"), "\xEF\xBF\xBD"); // a sequence cut short
    EXPECT_EQ(display_form("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"); // surrogate
    EXPECT_TRUE(is_valid_utf8("é✓😀"));
    EXPECT_FALSE(is_valid_utf8("\xC0\x80")); // overlong

    EXPECT_EQ(short_id("0123456789abcdef-0000-0000-0000-000000000000"), "01234567");
    EXPECT_EQ(short_id("abc"), "abc");
    EXPECT_EQ(short_id(""), "");
    EXPECT_EQ(short_id("ééééééééé"), "éééééééé"); // eight two-byte characters, 16 bytes

    EXPECT_EQ(cut_bytes("aé", 2), "a"); // never half a character
    EXPECT_EQ(cut_bytes("aé", 3), "aé");
    EXPECT_EQ(cut_chars("a😀b", 2), "a😀");

    EXPECT_EQ(counted(0, "minute", "minutes"), "0 minutes");
    EXPECT_EQ(counted(1, "minute", "minutes"), "1 minute");
    EXPECT_EQ(counted(2, "reply", "replies"), "2 replies");
}

TEST(Json, ParseAndForms)
{
    EXPECT_FALSE(json_parse("{broken").has_value());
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
        EXPECT_EQ(json_parse_bounded(c.text).has_value(), c.parses);
        EXPECT_EQ(json_parse("\xEF\xBB\xBF" + c.text).has_value(), c.parses);
    }
    EXPECT_TRUE(json_parse_bounded(" {} \n").has_value());
    EXPECT_FALSE(json_parse_bounded("{} x").has_value());
}

TEST(Json, TextMember)
{
    Json v = json_parse(R"({"s":"x","n":1,"z":null})").value();
    EXPECT_EQ(json_text(v, "s"), "x");
    EXPECT_EQ(json_text(v, "n"), "");
    EXPECT_EQ(json_text(v, "z"), "");
    EXPECT_EQ(json_text(v, "absent"), "");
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
    EXPECT_FALSE(session_id_is_file_safe(""));
    EXPECT_FALSE(session_id_is_file_safe("a/b"));
    EXPECT_FALSE(session_id_is_file_safe(".."));
}
