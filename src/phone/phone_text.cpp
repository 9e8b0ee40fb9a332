#include "phone/phone_text.h"

#include "base/utf8.h"

std::vector<uint32_t> code_points(std::string_view text)
{
    std::vector<uint32_t> out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t len = utf8_len_at(text, i);
        if (len == 0) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        auto c = static_cast<unsigned char>(text[i]);
        uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; k < len; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back(cp);
        i += len;
    }
    return out;
}

std::string from_code_points(std::vector<uint32_t> const& points)
{
    std::string out;
    for (auto cp : points)
        utf8_append(out, cp);
    return out;
}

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

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool equal_ascii_nocase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}
