/*
 * Rewrites large JSON answers as lines that can be read one by one. row_lines writes a head line
 * and then the rows, passing those that have the exact shape of a diff row to DiffRowLines and the
 * rest through as plain JSON. text_pieces prepares an answer for it by turning one long text into
 * rows. DiffRowLines carries line numbers from row to row, so one writer must see an answer's rows
 * in order.
 */
#include "web/row_lines.h"

#include <algorithm>
#include <optional>

namespace {

// The number and text of a side {"no", "text"}; both null for any other value.
struct SideParts {
    Json const* no { nullptr };
    Json const* text { nullptr };
};

// Checks the keys in iteration order, so an object with an extra or renamed member is refused
// rather than losing data. The pointers returned point into `side`.
SideParts side_parts(Json const& side)
{
    if (!side.is_object() || side.size() != 2)
        return {};
    auto it = side.begin();
    if (it.key() != "no" || !it.value().is_number_integer())
        return {};
    Json const* no = &it.value();
    ++it;
    if (it.key() != "text" || !it.value().is_string())
        return {};
    return { no, &it.value() };
}

// Appends a diff row {"kind", "left", "right"} through `writer`; false (and nothing appended)
// when the row is not one.
bool append_diff_row(DiffRowLines& writer, std::string& out, Json const& row)
{
    // Exactly three members, which keeps the two iterator steps below inside the object.
    if (!row.is_object() || row.size() != 3)
        return false;
    auto it = row.begin();
    if (it.key() != "kind" || !it.value().is_string())
        return false;
    Json const& kind = it.value();
    ++it;
    if (it.key() != "left")
        return false;
    Json const& left = it.value();
    ++it;
    if (it.key() != "right")
        return false;
    Json const& right = it.value();
    auto l = left.is_null() ? SideParts {} : side_parts(left);
    auto r = right.is_null() ? SideParts {} : side_parts(right);
    // A side that is not null but gave no number was refused by side_parts; the caller then writes
    // the row whole.
    if ((!left.is_null() && !l.no) || (!right.is_null() && !r.no))
        return false;
    auto as_side = [](SideParts const& p) -> std::optional<DiffRowLines::Side> {
        if (!p.no)
            return std::nullopt;
        return DiffRowLines::Side { p.no->get<int64_t>(), p.text->get_ref<std::string const&>() };
    };
    writer.append(out, kind.get_ref<std::string const&>(), as_side(l), as_side(r));
    return true;
}

}

Json text_pieces(Json answer, std::string const& member, size_t piece)
{
    auto it = answer.is_object() ? answer.find(member) : answer.end();
    if (it == answer.end() || !it->is_string())
        return answer;
    std::string text = it->get<std::string>();
    Json rows = Json::array();
    size_t at = 0;
    while (at < text.size()) {
        // At least 4 bytes, the longest UTF-8 character, so a whole character fits in a piece.
        size_t end = std::min(text.size(), at + std::max<size_t>(piece, 4));
        // Steps back while the cut falls on a continuation byte. With piece 4, "abcé" (5 bytes)
        // has its cut at 4, inside the é, so it moves to 3 and gives "abc" and "é". Stopping at
        // `at + 1` keeps the loop advancing on malformed text.
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80 && end > at + 1)
            --end;
        rows.push_back(text.substr(at, end - at));
        at = end;
    }
    *it = "";
    answer["pieces"] = member;
    answer["rows"] = std::move(rows);
    return answer;
}

std::string row_lines(Json const& answer)
{
    if (answer.is_array()) {
        std::string out = "[]";
        for (auto const& item : answer) {
            out += '\n';
            out += json_compact(item);
        }
        return out;
    }
    auto const rows = answer.is_object() ? answer.find("rows") : answer.end();
    if (rows == answer.end() || !rows->is_array())
        return json_compact(answer);
    // The object's members in their order, its rows left empty; not a copy of the whole answer.
    Json head = Json::object();
    for (auto it = answer.begin(); it != answer.end(); ++it)
        head[it.key()] = it == rows ? Json::array() : it.value();
    std::string out = json_compact(head);
    // One writer for the whole answer, since a row's short form depends on the rows before it.
    // Rows written as plain JSON leave its numbers alone.
    DiffRowLines diff;
    for (auto const& row : *rows) {
        if (append_diff_row(diff, out, row))
            continue;
        out += '\n';
        out += json_compact(row);
    }
    return out;
}

void DiffRowLines::append(std::string& out, std::string_view kind, std::optional<Side> left, std::optional<Side> right)
{
    // The line feed comes before the row, so the output does not end with an empty line.
    out += '\n';
    // An unchanged line one past the last numbers of both sides goes as its text alone.
    bool follows = kind == "same" && left && right && left->text == right->text && left->no == m_left + 1 && right->no == m_right + 1;
    // Updated after `follows` is decided, and for short rows too. From 0/0, "same" 1/1 goes as
    // text; a row with just left 2 makes the numbers 2/1; "same" 3/2 then follows again.
    if (left)
        m_left = left->no;
    if (right)
        m_right = right->no;
    if (follows) {
        out += json_quote(left->text);
        return;
    }
    out += '[';
    out += json_quote(kind);
    out += ',';
    out += left ? std::to_string(left->no) : "null";
    out += ',';
    out += right ? std::to_string(right->no) : "null";
    if (left) {
        out += ',';
        out += json_quote(left->text);
    }
    // Left 4 "a" and right 5 "b" give [kind,4,5,"a","b"]; with equal texts the fifth element is
    // dropped.
    if (right && (!left || left->text != right->text)) {
        out += ',';
        out += json_quote(right->text);
    }
    out += ']';
}
