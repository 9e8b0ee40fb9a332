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
