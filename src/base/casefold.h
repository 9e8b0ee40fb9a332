#pragma once

// Unicode full case folding, for matching text without regard to case: "ΣΊΣΥΦΟΣ", "σίσυφος"
// and "σίσυφοσ" fold alike, "ß" folds to "ss". Folding can change a text's length, so a match
// in the folded text is mapped back to the characters it came from through `origin`.
// Thread: any; no state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Appends the folded form of one code point (one to three code points).
void case_fold_append(std::vector<uint32_t>& out, uint32_t cp);

// The folded text as UTF-8 (broken sequences decoded as U+FFFD first).
std::string case_fold_text(std::string_view text);

struct FoldedText {
    std::vector<uint32_t> chars;  // the text's own code points
    std::vector<uint32_t> folded; // the folded code points
    std::vector<size_t> origin;   // for each folded code point, the index in `chars` it came from
};
FoldedText case_fold_with_origins(std::string_view text);

// The first match of `folded_query` (already folded) in the text, as [first, last) indexes of
// the text's own code points, or none.
struct FoldMatch {
    size_t first { 0 };
    size_t last { 0 };
};
std::optional<FoldMatch> case_fold_find(FoldedText const& text, std::vector<uint32_t> const& folded_query);
