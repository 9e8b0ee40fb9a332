/*
 * Runs small JSON texts through a forward-only scanner and two parsers, and checks that they agree
 * on what is valid and on what it decodes to. The first two tests hold the scanner and the parsers
 * to the same expected answer, so a disagreement shows which reader departs from it. The third
 * drives the scanner as a caller would: enter an object, then alternate between taking a key and
 * consuming its value, and finish at the end. The last compares the duplicate-refusing parser with
 * the plain one.
 */
#include "base/json.h"
#include "base/json_scan.h"

#include <gtest/gtest.h>

namespace {

// Whether the walk takes the text as one value, as the parser would.
bool walks(std::string_view text)
{
    // Both calls are needed: for {"a":1}} skip_value can take the whole object, and it is finish
    // that must refuse the brace left over.
    JsonScan scan(text);
    return scan.skip_value() && scan.finish();
}

}

// The walk accepts exactly what the parser accepts, on the texts where a hand-written reader
// is most likely to differ; both readers answer every case.
TEST(JsonScan, AcceptsWhatTheParserAccepts)
{
    // The brackets balance in both texts, so nesting depth is the only ground for refusal: exactly
    // JSON_DEPTH_LIMIT arrays pass and one more fails.
    std::string deep_ok(JSON_DEPTH_LIMIT, '[');
    deep_ok += std::string(JSON_DEPTH_LIMIT, ']');
    std::string too_deep(JSON_DEPTH_LIMIT + 1, '[');
    too_deep += std::string(JSON_DEPTH_LIMIT + 1, ']');
    std::string long_ascii = "\"" + std::string(1000, 'x') + "\"";
    struct Case {
        std::string text;
        bool ok;
    };
    // Raw literals hand their backslashes to the reader, while ordinary ones put real tab, newline
    // or malformed UTF-8 bytes inside the string. Number range is lopsided: 1e400 and 400 nines
    // overflow a double and are refused, but -2.5E-400 underflows and is accepted.
    Case const cases[] = {
        { R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})", true },
        { R"( { } )", true },
        { R"([])", true },
        { R"([1,])", false },
        { R"({"a":1,})", false },
        { R"({"a" 1})", false },
        { R"({1:2})", false },
        { R"({"a":1}})", false },
        { R"([1 2])", false },
        { R"("abc)", false },
        { R"(-0.5e+10)", true },
        { R"(01)", false },
        { R"(1.)", false },
        { R"(.5)", false },
        { R"(-)", false },
        { R"(1e)", false },
        { R"(1e400)", false },
        { R"([1e308,-2.5E-400])", true },
        { std::string(400, '9'), false },
        { R"(tru)", false },
        { R"(nul)", false },
        { R"("a\"b\\c\/d\b\f\n\r\t")", true },
        { R"("\x")", false },
        { R"("\u00e9\u20AC")", true },
        { R"("\u00g9")", false },
        { R"("\ud83d\ude00")", true },
        { R"("\ud83d")", false },
        { R"("\ude00")", false },
        { R"("\ud83dx\ude00")", false },
        { "\"tab\there\"", false },
        { "\"nl\nhere\"", false },
        { "\"é✓😀 in a string of more than eight bytes\"", true },
        { "\"bad \xC3\x28 byte\"", false },
        { "\"overlong \xC0\x80\"", false },
        { "\"cut \xE2\x9C\"", false },
        { "\"surrogate \xED\xA0\x80\"", false },
        { long_ascii, true },
        { long_ascii + " x", false },
        { deep_ok, true },
        { too_deep, false },
        { "", false },
        { "   ", false },
    };
    for (auto const& c : cases) {
        // Cut to 60 bytes so that a failure in one of the long generated texts stays readable.
        SCOPED_TRACE(c.text.substr(0, 60));
        EXPECT_EQ(walks(c.text), c.ok);
        EXPECT_EQ(json_parse_bounded(c.text).has_value(), c.ok) << "the parser disagrees with the table";
        EXPECT_EQ(json_parse_unique(c.text).has_value(), c.ok) << "the unique parser disagrees with the table";
    }
}

// A string is passed in blocks of 16 and 32 bytes and the rest byte by byte: a byte that ends
// or breaks it is found wherever it stands against those blocks, in a string that is the
// whole text and in one followed by more.
TEST(JsonScan, FindsWhatEndsAStringAtEveryPlace)
{
    // `decoded` is compared only when `ok` is true, so refused pieces leave it empty.
    struct Piece {
        std::string text;
        bool ok;
        std::string decoded;
    };
    Piece const pieces[] = {
        { "\\\"", true, "\"" },
        { "\\u00e9", true, "\xC3\xA9" },
        { "\xC3\xA9", true, "\xC3\xA9" },
        { "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80" },
        { "\x01", false, "" },
        { "\x7F", true, "\x7F" },
        { "\xC3\x28", false, "" },
        { "\\x", false, "" },
    };
    // Offsets 0 to 79 move the piece across every position of two 32-byte blocks and the 16 bytes
    // after them. With 40 bytes behind it, a full block can still follow the piece; with 0 or 1
    // the closing quote comes at once.
    for (size_t before = 0; before < 80; ++before) {
        for (size_t after : { size_t(0), size_t(1), size_t(40) }) {
            for (auto const& piece : pieces) {
                for (bool more : { false, true }) {
                    std::string text = "\"" + std::string(before, 'a') + piece.text + std::string(after, 'b') + "\"";
                    if (more)
                        text += ",\"" + std::string(40, 'c') + "\"";
                    SCOPED_TRACE(testing::Message() << before << " " << after << " " << piece.text << " " << more);
                    JsonScan scan(text);
                    std::string out;
                    ASSERT_EQ(scan.read_string(out), piece.ok);
                    // With `more` set the text is two strings joined by a comma, which is no
                    // single JSON value, so the parser gets it wrapped as an array.
                    ASSERT_EQ(json_parse_bounded(more ? "[" + text + "]" : text).has_value(), piece.ok) << "the parser disagrees with the table";
                    if (!piece.ok)
                        continue;
                    EXPECT_EQ(out, std::string(before, 'a') + piece.decoded + std::string(after, 'b'));
                    // The filler letters need no escape, so the flag depends on the piece alone;
                    // raw UTF-8 bytes do not count as escaped.
                    EXPECT_EQ(scan.last_string_escaped(), piece.text[0] == '\\');
                    EXPECT_EQ(scan.pos(), before + piece.text.size() + after + 2);
                }
            }
        }
    }
}

TEST(JsonScan, ReadsMembersStringsAndNumbers)
{
    // The first key is spelled with an escape and must arrive as "ab". The "}" inside a string
    // under "skip" must not be taken for the end of that object, and the space after the last
    // brace must not upset finish.
    JsonScan scan(R"({"a\u0062":"x\n\u00e9\ud83d\ude00","n":-12.5e1,"skip":{"k":[1,{"z":"}"}]},"last":"y"} )");
    ASSERT_TRUE(scan.enter_object());
    std::string_view key;
    std::string scratch, text;
    std::vector<std::string> keys;
    double number = 0;
    // Each branch has to consume its value before the next call. The loop also ends when next_key
    // fails, so finish and the key list below are what prove the object was read to its end.
    while (scan.next_key(key, scratch)) {
        // Copied into an owned string, so the list does not depend on the view or on `scratch`
        // once the next key is read.
        keys.emplace_back(key);
        if (key == "ab") {
            ASSERT_TRUE(scan.read_string(text));
            EXPECT_EQ(text, "x\né😀");
        } else if (key == "n") {
            ASSERT_TRUE(scan.read_number(number));
        } else if (key == "skip") {
            EXPECT_EQ(scan.value_text(1), R"({"k":[1,{"z":"}"}]})");
        } else {
            ASSERT_TRUE(scan.read_string(text));
        }
    }
    EXPECT_TRUE(scan.finish());
    EXPECT_EQ(keys, (std::vector<std::string> { "ab", "n", "skip", "last" }));
    // -12.5e1 is -125, which a double holds exactly, so plain equality is enough.
    EXPECT_EQ(number, -125);
    EXPECT_EQ(text, "y");

    // The missing comma goes unnoticed while the value 1 is skipped and surfaces at the next key.
    // There next_key returns false just as at an object's end, and ok() tells the two apart.
    JsonScan broken(R"({"a":1 "b":2})");
    ASSERT_TRUE(broken.enter_object());
    ASSERT_TRUE(broken.next_key(key, scratch));
    ASSERT_TRUE(broken.skip_value(1));
    EXPECT_FALSE(broken.next_key(key, scratch));
    EXPECT_FALSE(broken.ok());
}

// The unique parser refuses a name given twice in one object at any depth and in any size of
// object, keeps the same name in different objects, and otherwise gives what the plain parser
// gives, member order and number types included.
TEST(JsonParseUnique, RefusesNamesTwiceOnly)
{
    // Left open after a trailing comma, with members k0 to k39, so that each case can add one last
    // member and the closing brace: k39 repeats the newest name, k3 an early one, and k40 is new.
    std::string wide = "{";
    for (int i = 0; i < 40; ++i)
        wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    struct Case {
        std::string text;
        bool ok;
    };
    // The last case has its names out of alphabetical order, so sorting would show, and includes
    // 18446744073709551615, the largest unsigned 64-bit value, which a signed one cannot hold.
    Case const cases[] = {
        { R"({"a":1,"a":2})", false },
        { R"({"a":1,"b":{"c":1,"c":1}})", false },
        { R"([{"a":1},{"a":2,"b":[{"x":1,"y":2,"x":3}]}])", false },
        { R"({"a":{"a":{"a":1}},"b":{"a":2}})", true },
        { R"([{"a":1},{"a":2}])", true },
        { R"({"":1,"":2})", false },
        { wide + "\"k39\":0}", false },
        { wide + "\"k3\":0}", false },
        { wide + "\"k40\":0}", true },
        { R"({"z":-1,"b":18446744073709551615,"a":[1.5,"s",null,true,{}],"m":{}})", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        auto unique = json_parse_unique(c.text);
        // Stops the test on a mismatch, because the result is dereferenced below.
        ASSERT_EQ(unique.has_value(), c.ok);
        if (!c.ok)
            continue;
        auto plain = json_parse_bounded(c.text).value();
        // The compact text exposes a change in member order; comparing the values as well covers
        // differences that might print alike.
        EXPECT_EQ(json_compact(*unique), json_compact(plain));
        EXPECT_EQ(*unique, plain);
    }
}
