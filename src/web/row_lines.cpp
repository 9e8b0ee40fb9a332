#include "web/row_lines.h"

#include <optional>

namespace {

// The number and text of a side {"no", "text"}; both null for any other value.
struct SideParts {
    Json const* no { nullptr };
    Json const* text { nullptr };
};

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

// A diff row as its array (see the header); nullopt when it is not one.
std::optional<Json> packed_row(Json const& row)
{
    if (!row.is_object() || row.size() != 3)
        return std::nullopt;
    auto it = row.begin();
    if (it.key() != "kind" || !it.value().is_string())
        return std::nullopt;
    Json const& kind = it.value();
    ++it;
    if (it.key() != "left")
        return std::nullopt;
    Json const& left = it.value();
    ++it;
    if (it.key() != "right")
        return std::nullopt;
    Json const& right = it.value();
    auto l = left.is_null() ? SideParts {} : side_parts(left);
    auto r = right.is_null() ? SideParts {} : side_parts(right);
    if ((!left.is_null() && !l.no) || (!right.is_null() && !r.no))
        return std::nullopt;
    Json out = Json::array({ kind, l.no ? *l.no : Json(nullptr), r.no ? *r.no : Json(nullptr) });
    if (l.text)
        out.push_back(*l.text);
    if (r.text && (!l.text || *l.text != *r.text))
        out.push_back(*r.text);
    return out;
}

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
    // The line numbers of the last row that had each side: an unchanged line right after them
    // goes as its text alone.
    Json last_left = 0;
    Json last_right = 0;
    for (auto const& row : *rows) {
        out += '\n';
        auto packed = packed_row(row);
        if (!packed) {
            out += json_compact(row);
            continue;
        }
        auto& p = *packed;
        bool follows = p[0] == "same" && p.size() == 4 && p[1].is_number_integer() && p[2].is_number_integer()
            && last_left.is_number_integer() && last_right.is_number_integer()
            && p[1].get<int64_t>() == last_left.get<int64_t>() + 1 && p[2].get<int64_t>() == last_right.get<int64_t>() + 1;
        if (!p[1].is_null())
            last_left = p[1];
        if (!p[2].is_null())
            last_right = p[2];
        out += json_compact(follows ? Json::array({ p[3] }) : p);
    }
    return out;
}
