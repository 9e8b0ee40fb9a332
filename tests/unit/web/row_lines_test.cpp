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

// A row line as the page reads it back.
Json unpacked(Json const& line)
{
    if (!line.is_array())
        return line;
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
    rows.push_back(Json("a row of text"));

    struct Case {
        char const* name;
        Json answer;
        size_t lines;
    };
    Case const cases[] = {
        { "rows of every shape with hard text", diff_of(rows), rows.size() + 1 },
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
            for (size_t i = 1; i < values.size(); ++i)
                back["rows"].push_back(unpacked(values[i]));
        }
        EXPECT_EQ(json_compact(back), json_compact(c.answer));
    }
    auto text = row_lines(diff_of(rows));
    EXPECT_NE(text.find("\n[\"same\",7,8,\"bad \xef\xbf\xbd\xef\xbf\xbd bytes\"]\n"), std::string::npos)
        << "an unchanged line's text goes once, invalid UTF-8 replaced";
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
