#include "phone/phone_text.h"
#include "base/text.h"

#include "base/utf8.h"



bool is_unicode_space(uint32_t cp)
{
    switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string trim_space(std::string_view text)
{
    auto points = code_points(text);
    size_t b = 0, e = points.size();
    while (b < e && is_unicode_space(points[b]))
        ++b;
    while (e > b && is_unicode_space(points[e - 1]))
        --e;
    return from_code_points(std::vector<uint32_t>(points.begin() + static_cast<long>(b), points.begin() + static_cast<long>(e)));
}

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
