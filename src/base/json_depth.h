#pragma once

// How deeply JSON text nests, found without parsing it. Nothing legitimate nests deeper than a
// few dozen levels, while copying or writing a parsed value recurses once per level, so text
// from outside is measured before it is parsed and refused when it goes deeper than the limit.
// Header-only, so the lean hook command can use it too.

#include <cstddef>
#include <string_view>

inline constexpr size_t JSON_DEPTH_LIMIT = 256;

// True when no array or object in `text` lies more than `limit` levels deep. Brackets inside
// strings do not count. Text that is not JSON may pass; the parser refuses it afterwards.
inline bool json_depth_within(std::string_view text, size_t limit = JSON_DEPTH_LIMIT) noexcept
{
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}
