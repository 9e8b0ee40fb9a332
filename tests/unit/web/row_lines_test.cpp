#include "web/row_lines.h"

#include "base/text.h"

#include <gtest/gtest.h>

namespace {

Json side(int no, std::string text)
{
    return Json { { "no", no }, { "text", std::move(text) } };
}

Json row(char const* kind, Json left, Json right)
{
    return Json { { "kind", kind }, { "left", std::move(left) }, { "right", std::move(right) } };
}

Json diff_of(Json rows, Json note = nullptr)
{
    return Json { { "old_path", "a.txt" }, { "new_path", "a.txt" }, { "base", "abc1234" }, { "binary", false },
        { "rows", std::move(rows) }, { "note", std::move(note) } };
}

// A row line as the page reads it back; `last` holds the numbers of the last row with each side.
Json unpacked(Json const& line, std::pair<int64_t, int64_t>& last)
{
    if (line.is_string()) {
        last.first += 1;
        last.second += 1;
        auto text = line.get<std::string>();
        return Json { { "kind", "same" }, { "left", side(static_cast<int>(last.first), text) },
            { "right", side(static_cast<int>(last.second), text) } };
    }
    if (!line.is_array())
        return line;
    if (!line[1].is_null())
        last.first = line[1].get<int64_t>();
    if (!line[2].is_null())
        last.second = line[2].get<int64_t>();
    Json left = line[1].is_null() ? Json(nullptr) : Json { { "no", line[1] }, { "text", line[3] } };
    Json right = line[2].is_null() ? Json(nullptr) : Json { { "no", line[2] }, { "text", line.size() > 4 ? line[4] : line[3] } };
    return Json { { "kind", line[0] }, { "left", std::move(left) }, { "right", std::move(right) } };
}

}

// Each line is one whole JSON value, and the head with its rows read back is the answer the
// message bridge gives (the same compact JSON, invalid UTF-8 replaced the same way).
TEST(RowLines, EachRowOnItsOwnLineAndTheWholeAnswerComesBack)
{
    Json rows = Json::array();
    std::string const texts[] = { "say \"hi\"", "a\nb", "c\r\nd", "tab\there", "back\\slash", "line\u2028sep\u2029para",
        "bad \xff\xfe bytes", "", "[\"same\",1,1]" };
    int no = 0;
    for (auto const& t : texts) {
        ++no;
        rows.push_back(row("same", side(no, t), side(no + 1, t)));
        rows.push_back(row("change", side(no, t), side(no + 1, t + "!")));
    }
    rows.push_back(row("del", side(40, "gone"), nullptr));
    rows.push_back(row("add", nullptr, side(41, "new")));
    rows.push_back(row("add", nullptr, side(42, "")));
    rows.push_back(row("gap", nullptr, nullptr));
    rows.push_back(row("change", side(43, "same text"), side(44, "same text")));
    // Rows of another shape go as they are.
    rows.push_back(Json { { "kind", "same" }, { "left", side(1, "x") }, { "right", side(1, "x") }, { "extra", 1 } });
    rows.push_back(Json { { "left", nullptr }, { "kind", "gap" }, { "right", nullptr } });
    rows.push_back(row("same", Json { { "no", "1" }, { "text", "x" } }, nullptr));

    // Unchanged runs around a deletion, a gap and an insertion.
    Json const runs = Json::array({ row("same", side(1, "a"), side(1, "a")), row("same", side(2, "b"), side(2, "b")),
        row("del", side(3, "gone"), nullptr), row("same", side(4, "c"), side(3, "c")), row("gap", nullptr, nullptr),
        row("same", side(10, "d"), side(9, "d")), row("same", side(11, ""), side(10, "")), row("add", nullptr, side(11, "x")),
        row("same", side(12, "e"), side(12, "e")) });

    struct Case {
        char const* name;
        Json answer;
        size_t lines;
    };
    Case const cases[] = {
        { "rows of every shape with hard text", diff_of(rows), rows.size() + 1 },
        { "unchanged runs", diff_of(runs), runs.size() + 1 },
        { "a diff with a note and no rows", diff_of(Json::array(), "diff too large to show"), 1 },
        { "rows that are not an array", Json { { "rows", "x\ny" }, { "n", 1 } }, 1 },
        { "no rows at all", Json { { "k", 1 } }, 1 },
        { "not an object", Json(nullptr), 1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = row_lines(c.answer);
        auto lines = split_lines(text);
        ASSERT_EQ(lines.size(), c.lines);
        std::vector<Json> values;
        for (auto const& line : lines) {
            auto value = json_parse(line);
            ASSERT_TRUE(value.has_value()) << line;
            values.push_back(*value);
        }
        Json back = values.front();
        if (c.lines > 1) {
            EXPECT_EQ(back["rows"], Json::array()) << "the head's rows stay empty";
            std::pair<int64_t, int64_t> last { 0, 0 };
            for (size_t i = 1; i < values.size(); ++i)
                back["rows"].push_back(unpacked(values[i], last));
        }
        EXPECT_EQ(json_compact(back), json_compact(c.answer));
    }
    auto text = row_lines(diff_of(rows));
    EXPECT_NE(text.find("\n[\"same\",1,2,\"say \\\"hi\\\"\"]\n"), std::string::npos)
        << "an unchanged line's text goes once";
    EXPECT_NE(text.find("\n\"bad \xef\xbf\xbd\xef\xbf\xbd bytes\"\n"), std::string::npos)
        << "an unchanged line right after the last numbers goes as its text alone, invalid UTF-8 replaced";
    EXPECT_NE(row_lines(diff_of(runs)).find("\n\"a\"\n\"b\"\n[\"del\",3,null,\"gone\"]\n\"c\"\n[\"gap\",null,null]\n"
                                           "[\"same\",10,9,\"d\"]\n\"\"\n[\"add\",null,11,\"x\"]\n\"e\""),
        std::string::npos);
    EXPECT_EQ(text.rfind("{\"old_path\":\"a.txt\",\"new_path\":\"a.txt\",\"base\":\"abc1234\",\"binary\":false,\"rows\":[],\"note\":null}\n", 0), 0u)
        << "the head keeps its members' order";
}

// A long text goes in pieces cut between whole characters (each line is valid JSON the page
// can read by itself), and the pieces joined are the text; the other members stay.
TEST(RowLines, ALongTextGoesInPiecesThatJoinBackToIt)
{
    // Two-, three- and four-byte characters against every cut position of a small piece.
    std::string html = "<p>";
    for (int i = 0; i < 200; ++i)
        html += "é€𝄞 &quot;x\n";
    html += "</p>";
    for (size_t piece : { 4u, 5u, 7u, 64u, 100000u }) {
        SCOPED_TRACE(piece);
        Json answer { { "html", html }, { "size", 12 }, { "truncated", false } };
        auto text = row_lines(text_pieces(answer, "html", piece));
        auto lines = split_lines(text);
        ASSERT_GE(lines.size(), 2u);
        auto head = json_parse(lines[0]);
        ASSERT_TRUE(head.has_value());
        EXPECT_EQ((*head)["html"], "");
        EXPECT_EQ((*head)["pieces"], "html");
        EXPECT_EQ((*head)["size"], 12);
        std::string joined;
        for (size_t i = 1; i < lines.size(); ++i) {
            auto value = json_parse(lines[i]);
            ASSERT_TRUE(value.has_value() && value->is_string()) << lines[i];
            EXPECT_LE(value->get<std::string>().size(), std::max<size_t>(piece, 4));
            joined += value->get<std::string>();
        }
        EXPECT_EQ(joined, html);
    }
    Json none { { "k", 1 } };
    EXPECT_EQ(text_pieces(none, "html", 8), none) << "an answer without the text stays as it is";
}

// A long list goes as "[]" and then its items, one a line, as they are; read back in order, they
// are the list, also an empty one and items with line feeds in them.
TEST(RowLines, AListGoesAnItemALine)
{
    Json const lists[] = { Json { "src/a.js", "b/c d.txt", "new\nline.md", "\xff.bin", "[\"x\"]" }, Json::array() };
    for (auto const& list : lists) {
        auto text = row_lines(list);
        auto lines = split_lines(text);
        ASSERT_EQ(lines.size(), list.size() + 1);
        EXPECT_EQ(lines.front(), "[]");
        Json back = Json::array();
        for (size_t i = 1; i < lines.size(); ++i) {
            auto value = json_parse(lines[i]);
            ASSERT_TRUE(value.has_value()) << lines[i];
            back.push_back(*value);
        }
        EXPECT_EQ(json_compact(back), json_compact(list));
    }
}
