/*
 * Folds text through a table that maps one code point to as many as three. case_fold_append does
 * the folding for both the UTF-8 output and the searchable form, which also records where each
 * folded code point came from. case_fold_find searches that form and translates the hit back to
 * the original characters.
 */
#include "base/casefold.h"

#include "base/text.h"
#include "base/utf8.h"

#include <algorithm>
#include <iterator>

namespace {

struct FoldRow {
    uint32_t cp;
    // Unused places hold 0 and are skipped when appending.
    uint32_t to[3];
};

// The rows must be in ascending order of cp, because the lookup is a binary search.
constexpr FoldRow FOLDS[] = {
#include "base/casefold_table.inc"
};

}

void case_fold_append(std::vector<uint32_t>& out, uint32_t cp)
{
    if (cp < 0x80) {
        out.push_back(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
        return;
    }
    auto row = std::lower_bound(std::begin(FOLDS), std::end(FOLDS), cp, [](FoldRow const& r, uint32_t c) { return r.cp < c; });
    // lower_bound gives the next larger row when cp has none; such a code point folds to itself.
    if (row == std::end(FOLDS) || row->cp != cp) {
        out.push_back(cp);
        return;
    }
    for (auto to : row->to)
        if (to != 0)
            out.push_back(to);
}

std::string case_fold_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::vector<uint32_t> folded;
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) { // the bulk of most documents: no decoding, no table
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            ++i;
            continue;
        }
        auto step = utf8_decode_at(text, i);
        folded.clear();
        case_fold_append(folded, step.cp);
        for (auto cp : folded)
            utf8_append(out, cp);
        i += step.len;
    }
    return out;
}

FoldedText case_fold_with_origins(std::string_view text)
{
    FoldedText out;
    out.chars = code_points(text);
    out.folded.reserve(out.chars.size());
    out.origin.reserve(out.chars.size());
    for (size_t k = 0; k < out.chars.size(); ++k) {
        case_fold_append(out.folded, out.chars[k]);
        // Only the newly added places get k: "aß" folds to a, s, s with origins 0, 1, 1.
        out.origin.resize(out.folded.size(), k);
    }
    return out;
}

std::optional<FoldMatch> case_fold_find(FoldedText const& text, std::vector<uint32_t> const& folded_query)
{
    // An empty query would make the size() - 1 below wrap around.
    if (folded_query.empty())
        return std::nullopt;
    auto at = std::search(text.folded.begin(), text.folded.end(), folded_query.begin(), folded_query.end());
    if (at == text.folded.end())
        return std::nullopt;
    auto j = static_cast<size_t>(at - text.folded.begin());
    // A match covering part of a character's folding takes in the whole character: "s" in "aß"
    // gives [1, 2), as "ss" does.
    return FoldMatch { text.origin[j], text.origin[j + folded_query.size() - 1] + 1 };
}
