#pragma once

#include "base/text.h"

// Small text rules of phone access: code points, Unicode white space, and the cleaning of
// names and notices, counted in characters rather than bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

bool is_control(uint32_t cp);
// Every control character dropped, then the first `n` characters kept.
std::string notify_text_clean(std::string_view text, size_t n);
// ASCII letters compared without case; other bytes as they are.
bool equal_ascii_nocase(std::string_view a, std::string_view b);
