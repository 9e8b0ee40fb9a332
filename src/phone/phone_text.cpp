/*
 * Filters and compares short texts; lengths count code points, so a limit never splits a
 * multi-byte character.
 */
#include "phone/phone_text.h"
#include "base/text.h"

#include "base/utf8.h"



bool is_control(uint32_t cp)
{
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

std::string notify_text_clean(std::string_view text, size_t n)
{
    std::vector<uint32_t> kept;
    for (auto cp : code_points(text)) {
        if (is_control(cp))
            continue;
        // Dropped control characters do not count: with `n` 2, "a\tbc" gives "ab".
        if (kept.size() == n)
            break;
        kept.push_back(cp);
    }
    return from_code_points(kept);
}


bool equal_ascii_nocase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}
