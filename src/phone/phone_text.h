#pragma once

// Small text rules of phone access: code points, Unicode white space, and the cleaning of
// names and notices, counted in characters rather than bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The text's code points; a byte that starts no valid sequence reads as U+FFFD.
std::vector<uint32_t> code_points(std::string_view text);
std::string from_code_points(std::vector<uint32_t> const& points);
bool is_unicode_space(uint32_t cp);
// White space (in the Unicode sense) removed at both ends.
std::string trim_space(std::string_view text);
bool is_control(uint32_t cp);
// Every control character dropped, then the first `n` characters kept.
std::string notify_text_clean(std::string_view text, size_t n);
// ASCII letters compared without case; other bytes as they are.
bool equal_ascii_nocase(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view text);
