/*
 * Holds the fast scan of a transcript line against the full JSON parse of the same line. The first
 * test sends a table of lines through scan_entry and parse_entry, requires both to accept or both
 * to refuse, and hands accepted pairs to expect_same, which compares them member by member. The
 * small helpers bring the two sides to one form, so that absent, null, empty and wrongly typed
 * members stay distinguishable. The second test checks the conversion of timestamps to
 * milliseconds on its own.
 */
#include "transcripts/entry_scan.h"
#include "transcripts/transcripts.h"

#include <gtest/gtest.h>

namespace {

// A member that is missing or not a string gives nothing, which keeps it apart from an empty
// string.
std::optional<std::string> string_member(Json const& object, char const* key)
{
    auto const* v = member(object, key);
    return v && v->is_string() ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
}

// Turns the scan's view into the type string_member returns, so a comparison covers presence as
// well as text.
std::optional<std::string> opt(std::optional<std::string_view> v)
{
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

// A kept JSON text read back, or the mark of an absent member.
Json kept(std::string_view text)
{
    // Empty text can stand for absence because a member that is present has at least one character
    // of JSON: null is four and an empty string two.
    return text.empty() ? Json("<absent>") : scanned_value(text);
}

// The mark must be spelled as in kept, since two absent members are equal only through it.
Json tree_member(Json const& object, char const* key)
{
    auto const* v = member(object, key);
    return v ? *v : Json("<absent>");
}

// Every member the scan reads, against the same member of the parsed entry.
void expect_same(ScannedEntry const& s, Json const& e)
{
    EXPECT_EQ(std::string(s.type), text_of(e, "type"));
    EXPECT_EQ(s.sidechain, is_true(e, "isSidechain"));
    EXPECT_EQ(s.meta, is_true(e, "isMeta"));
    EXPECT_EQ(s.time_ms, entry_time_ms(e));
    EXPECT_EQ(opt(s.permission_mode), string_member(e, "permissionMode"));
    EXPECT_EQ(std::string(s.content_text), text_of(e, "content"));
    auto const* attachment = member(e, "attachment");
    // Without an attachment the scan is expected to hold an empty prompt.
    EXPECT_EQ(std::string(s.attachment_prompt), attachment ? text_of(*attachment, "prompt") : "");
    EXPECT_EQ(kept(s.tool_use_result), tree_member(e, "toolUseResult"));
    auto const* message = member(e, "message");
    // The flag is for an object: a message that is a string or an array counts as no message.
    EXPECT_EQ(s.message, message && message->is_object());
    auto const* content = message_content(e);
    using Content = ScannedEntry::Content;
    // The parsed side's kind is worked out here from the tree, so the scan's own classification is
    // tested and not reused. A missing content is None, while an object or number is Other.
    auto kind = !content ? Content::None : content->is_string() ? Content::String : content->is_array() ? Content::Array : Content::Other;
    EXPECT_EQ(static_cast<int>(s.content), static_cast<int>(kind));
    if (kind == Content::String) {
        EXPECT_EQ(std::string(s.content_string), content->get<std::string>());
    }
    if (kind != Content::Array) {
        // Matters when message is named twice: five items read from the first must be gone once
        // the second turns out to hold an object. Returning here also keeps the loop below from
        // indexing content that is null or no array.
        EXPECT_TRUE(s.items.empty());
        return;
    }
    // Has to be fatal, because the loop uses the scan's index on the parsed array.
    ASSERT_EQ(s.items.size(), content->size());
    for (size_t i = 0; i < s.items.size(); ++i) {
        SCOPED_TRACE("item " + std::to_string(i));
        auto const& si = s.items[i];
        auto const& item = (*content)[i];
        // Loose strings, numbers, nulls and arrays keep their place among the items, marked as no
        // object, so the positions on both sides still match.
        EXPECT_EQ(si.object, item.is_object());
        EXPECT_EQ(std::string(si.type), text_of(item, "type"));
        EXPECT_EQ(std::string(si.id), text_of(item, "id"));
        EXPECT_EQ(std::string(si.tool_use_id), text_of(item, "tool_use_id"));
        EXPECT_EQ(opt(si.name), string_member(item, "name"));
        EXPECT_EQ(opt(si.text), string_member(item, "text"));
        // String content is offered twice, decoded here and as JSON text in the content member
        // below.
        EXPECT_EQ(opt(si.content_text), string_member(item, "content"));
        EXPECT_EQ(si.is_error, is_true(item, "is_error"));
        EXPECT_EQ(kept(si.content), tree_member(item, "content"));
        EXPECT_EQ(kept(si.input), tree_member(item, "input"));
    }
}

// Builds arrays within arrays: 2 gives [[]]. The levels around it count too. Under "skip" there is
// one, so 1 + 127 = 128 is the deepest that is read. Under "input" there are four, the entry,
// message, content array and item, so 4 + 124 reaches the same limit.
std::string nested(size_t levels)
{
    return std::string(levels, '[') + std::string(levels, ']');
}

}

// The scan of a line reads what the parsed entry holds, and refuses what the parser refuses,
// on the shapes where a scan that skips most of the line could go wrong.
TEST(EntryScan, MatchesTheParsedEntry)
{
    std::string const lines[] = {
        // As Claude Code writes them.
        R"({"type":"user","timestamp":"2025-01-01T00:00:00.250Z","permissionMode":"plan","message":{"role":"user","content":"hello"}})",
        R"({"type":"assistant","timestamp":"2025-01-01T00:00:01Z","message":{"content":[{"type":"text","text":"done"},{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls","nested":{"a":[1,2,{"b":null}]}}}]}})",
        R"({"type":"user","toolUseResult":{"backgroundTaskId":"abc","task":{"id":"7"}},"message":{"content":[{"type":"tool_result","tool_use_id":"t1","is_error":true,"content":[{"type":"image","source":{"data":"xx"}},{"type":"text","text":"t"}]}]}})",
        R"({"type":"queue-operation","content":"<task-notification><status>completed</status></task-notification>"})",
        R"({"type":"attachment","attachment":{"prompt":"p","other":{"x":[true,false,null]}}})",
        // Escapes: in values, in keys, pairs of surrogates, escaped quotes and line breaks.
        R"({"ty\u0070e":"assis\u0074ant","message":{"con\u0074ent":[{"type":"text","text":"a \"quoted\"\nline \ud83d\ude00 \u00e9"}]}})",
        R"({"type":"user","message":{"content":"tab\there \\ back\/slash"},"isMeta":true})",
        // Members missing, of other kinds, named twice (the later one counts).
        R"({"message":{"content":[]}})",
        R"({"type":7,"isSidechain":"true","isMeta":1,"timestamp":17,"permissionMode":null,"message":"text","toolUseResult":"plain"})",
        R"({"type":"user","message":{"content":[{"type":"text","text":"first"}]},"message":{"content":"second"}})",
        R"({"type":"user","type":"assistant","message":{"content":"a","content":[{"type":"text","text":5,"text":"late"}]}})",
        R"({"type":"user","message":{"content":[{"type":"tool_result"},"loose",3,null,[{"type":"text"}]]},"message":{"content":{"type":"text"}}})",
        R"({"type":"user","message":[{"content":"not an object"}],"attachment":"not an object"})",
        R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":{"n":1},"input":"text","id":false}]}})",
        R"({"type":"user","isSidechain":true,"isSidechain":false,"timestamp":"2025-13-01T00:00:00Z"})",
        "  {\"type\" : \"user\" ,\n \"message\" : { \"content\" : [ { \"type\" : \"text\" , \"text\" : \"spaced\" } ] } }  ",
        "{\"type\":\"user\",\"big\":1e308,\"neg\":-0.5e-3}",
        "{}",
        // Refused by the parser, so refused by the scan as well.
        "",
        "[]",
        "\"text\"",
        R"({"type":"user"} trailing)",
        R"({"type":"user",})",
        R"({"type":"user","skip":{"a":1,}})",
        R"({"type":"user","skip":"bad \x escape"})",
        R"({"type":"user","skip":"lone \udc00 surrogate"})",
        R"({"type":"user","skip":1e999})",
        "{\"type\":\"user\",\"skip\":\"raw \x01 control\"}",
        "{\"type\":\"user\",\"skip\":\"bad \xff byte\"}",
        R"({"type":"user","message":{"content":[{"type":"text","text":"cut)",
        // Nesting: 128 levels in all is read, 129 is refused, wherever the deep value sits.
        "{\"skip\":" + nested(127) + "}",
        "{\"skip\":" + nested(128) + "}",
        "{\"message\":{\"content\":[{\"input\":" + nested(124) + "}]}}",
        "{\"message\":{\"content\":[{\"input\":" + nested(125) + "}]}}",
        "{\"toolUseResult\":" + nested(127) + "}",
        "{\"toolUseResult\":" + nested(128) + "}",
    };
    for (auto const& line : lines) {
        SCOPED_TRACE(line.substr(0, 120));
        auto parsed = parse_entry(line);
        auto scanned = scan_entry(line);
        // Fatal as well, since it guarantees that the scan has a value whenever the parse does,
        // and both are dereferenced next.
        ASSERT_EQ(scanned.has_value(), parsed.has_value());
        if (parsed)
            expect_same(*scanned, *parsed);
    }
}

// An offset is subtracted to reach UTC: 23:59:59.999+01:00 is 22:59:59.999Z, and 23:59:59-00:30 on
// the last day of 2100 falls in 2101. A lower-case t and z or a space between date and time are
// accepted.
TEST(EntryScan, TimesAsTheCalendarCounts)
{
    struct Case {
        char const* text;
        // Zero marks texts that give no usable time: month 0, hour 24 and a missing zone as well
        // as moments up to the epoch.
        uint64_t ms;
    } const cases[] = {
        { "2025-01-01T00:00:00Z", 1735689600000 },
        { "2025-01-01T00:00:00.250Z", 1735689600250 },
        { "2024-02-29T23:59:59.999+01:00", 1709247599999 },
        { "2000-03-01t00:00:00z", 951868800000 },
        { "2100-12-31 23:59:59-00:30", 4133982599000 },
        { "2023-02-31T00:00:00Z", 1677801600000 }, // a day past the month's end counts into March
        { "2016-12-31T23:59:60Z", 1483228800000 }, // a leap second is the next minute's start
        { "1970-01-01T00:00:00.001Z", 1 },
        { "1970-01-01T00:00:00Z", 0 }, // not after the epoch
        { "1969-12-31T23:59:59Z", 0 },
        { "2025-00-01T00:00:00Z", 0 },
        { "2025-01-01T24:00:00Z", 0 },
        { "2025-01-01T00:00:00", 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        // Folds a refused text and a plain 0 into one, so the table makes no difference between
        // them.
        EXPECT_EQ(rfc3339_ms(c.text).value_or(0), c.ms);
    }
}
