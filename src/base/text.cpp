/*
 * Cuts, trims, searches, splits and parses text held as plain bytes. Functions that must respect
 * UTF-8 step through utf8_decode_at, which takes at least one byte even from a broken sequence, so
 * those loops end on any input. Nothing is remembered between calls except one cached processor
 * check in text_holds. The line and field splitters hand out views into the caller's text, which
 * must outlive them; the others return values of their own.
 */
#include "base/text.h"

#include <cerrno>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

std::string display_form(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        auto step = utf8_decode_at(bytes, i);
        // A broken sequence becomes the three bytes of U+FFFD, even when it was a single byte, so
        // the output can outgrow the reserve above and reallocate.
        if (step.valid)
            out.append(bytes.substr(i, step.len));
        else
            out += "\xEF\xBF\xBD";
        i += step.len;
    }
    return out;
}

std::string cut_chars(std::string_view text, size_t count)
{
    size_t i = 0;
    // Counts decoding steps, not bytes. A broken sequence counts as one character and is copied as
    // it is; a text with fewer than `count` characters comes back whole.
    for (size_t n = 0; i < text.size() && n < count; ++n)
        i += utf8_decode_at(text, i).len;
    return std::string(text.substr(0, i));
}

std::string cut_bytes(std::string_view text, size_t max_bytes)
{
    if (text.size() <= max_bytes)
        return std::string(text);
    // text[end] is the first byte left out, and it exists because the text is longer than
    // max_bytes. While it is a continuation byte the cut would split a character, so the cut moves
    // back: the three bytes E2 82 AC cut at 2 go back to 0 and give an empty string.
    size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return std::string(text.substr(0, end));
}

std::string short_id(std::string_view id)
{
    return cut_chars(id, 8);
}

std::string counted(uint64_t n, std::string_view one, std::string_view many)
{
    // Only exactly 1 takes the singular; 0 gives the plural, as in "0 minutes".
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to)
{
    std::string out;
    // An empty `from` would be found at `pos` again and again without `pos` moving on, and the
    // loop below would never end.
    if (from.empty())
        return std::string(text);
    size_t pos = 0;
    while (true) {
        size_t hit = text.find(from, pos);
        if (hit == std::string_view::npos)
            break;
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        // The search goes on after the match in the source, so inserted text is not searched again
        // and overlapping matches are taken from the left: "aa" to "b" turns "aaa" into "ba".
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

#if defined(__x86_64__)
namespace {

// text_holds's loop 32 places at a time: `p` and `q` are the needle's two bytes compared
// first. From `i` while a whole block fits before `last`; `i` ends where the blocks end.
[[gnu::target("avx2")]] bool holds_wide(char const* base, size_t& i, size_t last, std::string_view needle, size_t p, size_t q)
{
    __m256i const first = _mm256_set1_epi8(needle[p]);
    __m256i const end = _mm256_set1_epi8(needle[q]);
    // There are last + 1 places where a match can start, and a block needs 32 of them. The loads
    // stay inside the text because q is below the needle's length: the highest byte read is at i +
    // 31 + q, at most last + needle.size() - 1.
    for (; i + 32 <= last + 1; i += 32) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(base + i + p));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(base + i + q));
        // Bit k is set when both chosen bytes fit a match starting at i + k. These are only
        // candidates; memcmp decides.
        auto mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, end))));
        while (mask) {
            unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
            if (std::memcmp(base + i + bit, needle.data(), needle.size()) == 0)
                return true;
            // Clears the lowest set bit, which moves on to the next candidate in the block.
            mask &= mask - 1;
        }
    }
    return false;
}

}
#endif

bool text_holds(std::string_view text, std::string_view needle)
{
    size_t m = needle.size();
    if (m == 0)
        return true;
    if (text.size() < m)
        return false;
    // The shorter text has already returned, so this subtraction cannot wrap.
    size_t last = text.size() - m; // the last place a match can start
    char const* base = text.data();
    size_t i = 0;
#if defined(__SSE2__)
    // The first and the last byte, but the second and the last but one of a quoted needle
    // long enough: marks are often quoted, and quotes are everywhere in the lines they are
    // looked for in.
    size_t p = m >= 4 && needle[0] == '"' ? 1 : 0, q = m >= 4 && needle[m - 1] == '"' ? m - 2 : m - 1;
#if defined(__x86_64__)
    // Asked once per process. holds_wide is built with AVX2 instructions and must not be called on
    // a processor without them.
    static bool const wide = __builtin_cpu_supports("avx2");
    // holds_wide moves `i` on by reference, so after a miss the loop below takes up only the
    // starts it left over.
    if (wide && holds_wide(base, i, last, needle, p, q))
        return true;
#endif
    __m128i const first = _mm_set1_epi8(needle[p]);
    __m128i const end = _mm_set1_epi8(needle[q]);
    for (; i + 16 <= last + 1; i += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<__m128i const*>(base + i + p));
        __m128i b = _mm_loadu_si128(reinterpret_cast<__m128i const*>(base + i + q));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, end))));
        while (mask) {
            unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
            if (std::memcmp(base + i + bit, needle.data(), m) == 0)
                return true;
            mask &= mask - 1;
        }
    }
#endif
    // Tests the starts too few to fill a block, or all of them where SSE2 is not built in. Here
    // `i` may already be past `last`.
    for (; i <= last; ++i)
        if (base[i] == needle[0] && std::memcmp(base + i, needle.data(), m) == 0)
            return true;
    return false;
}

std::string trim(std::string_view text)
{
    // Six ASCII blanks only; a no-break space or other Unicode space stays, which is what
    // unicode_trim is for.
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

std::string errno_text(int err)
{
    char buf[256];
    // GNU strerror_r returns the message pointer, which may or may not be buf.
    char const* msg = strerror_r(err, buf, sizeof buf);
    // The copy must be made here, since msg may point into buf, which ends with this function.
    return std::string(msg);
}

Error errno_error(int err)
{
    // A used-up quota (EDQUOT) counts as a full disk, so callers handle both the same way.
    auto kind = err == ENOSPC || err == EDQUOT ? ErrorKind::DiskFull : err == EROFS ? ErrorKind::ReadOnly : ErrorKind::Other;
    return Error(errno_text(err), kind);
}

std::string session_file_stem(std::string_view id, Underscore underscore, size_t max_chars)
{
    std::string stem;
    for (char c : id) {
        // The limit counts kept characters, not those read: with max_chars 3, "a/b.cd" gives
        // "abc".
        if (stem.size() >= max_chars)
            break;
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
            || (c == '_' && underscore == Underscore::Keep);
        if (keep)
            stem.push_back(c);
    }
    return stem;
}

bool session_id_is_file_safe(std::string_view id)
{
    // Uses the stem's defaults, so "_" is allowed and length is not limited. "ab.c" fails because
    // its stem is "abc".
    return !id.empty() && session_file_stem(id) == id;
}

void for_each_line(std::string_view text, std::function<void(std::string_view)> const& visit)
{
    size_t start = 0;
    // Stops when `start` reaches the end, so "a\n" visits one line, "\n" visits one empty line and
    // an empty text visits none.
    while (start < text.size()) {
        auto end = text.find('\n', start);
        auto stop = end == std::string_view::npos ? text.size() : end;
        auto line = text.substr(start, stop - start);
        // One carriage return is dropped, also from a last line that has no line feed.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        visit(line);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
}

std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> out;
    for_each_line(text, [&](std::string_view line) { out.push_back(line); });
    return out;
}

std::vector<std::string_view> split_on(std::string_view text, char sep, size_t max_fields)
{
    std::vector<std::string_view> pieces;
    // Keeps one field free for the rest: "a:b:c" with a limit of 2 gives "a" and "b:c". A limit of
    // 0 still gives one piece, the whole text.
    while (pieces.size() + 1 < max_fields) {
        auto at = text.find(sep);
        if (at == std::string_view::npos)
            break;
        pieces.push_back(text.substr(0, at));
        text.remove_prefix(at + 1);
    }
    pieces.push_back(text);
    return pieces;
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool ascii_iequal(std::string_view a, std::string_view b)
{
    // Changing the case of ASCII letters never changes the byte count, so texts of different
    // lengths cannot be equal.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

std::vector<uint32_t> code_points(std::string_view text)
{
    std::vector<uint32_t> out;
    // Each step takes at least one byte, so there are never more code points than bytes and the
    // vector does not grow again.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        auto step = utf8_decode_at(text, i);
        out.push_back(step.cp);
        i += step.len;
    }
    return out;
}

namespace {

// The scalar value of the sequence at `i` and its length; a broken sequence is U+FFFD.
uint32_t code_point_at(std::string_view text, size_t i, size_t& len)
{
    auto step = utf8_decode_at(text, i);
    len = step.len;
    return step.cp;
}

}

bool is_unicode_space(uint32_t cp)
{
    // U+200B, just past the 0x200A range, is not on the list, so unicode_trim keeps it.
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680
        || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F
        || cp == 0x3000;
}

std::string unicode_trim(std::string_view text)
{
    size_t b = 0;
    while (b < text.size()) {
        size_t len = 0;
        if (!is_unicode_space(code_point_at(text, b, len)))
            break;
        b += len;
    }
    size_t e = text.size();
    while (e > b) {
        // Steps back over at most three continuation bytes to find where the last character
        // starts. U+3000 is E3 80 80, so `start` goes from e - 1 to e - 3.
        size_t start = e - 1;
        while (start > b && e - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        size_t len = 0;
        auto cp = code_point_at(text, start, len);
        // The decoded character must end exactly at `e`; if it does not, the tail is a broken
        // piece and trimming stops there.
        if (start + len != e || !is_unicode_space(cp))
            break;
        e = start;
    }
    return std::string(text.substr(b, e - b));
}

std::string from_code_points(std::vector<uint32_t> const& points)
{
    std::string out;
    for (auto cp : points)
        utf8_append(out, cp);
    return out;
}

std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t max)
{
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        // A sign or blank anywhere gives none; leading zeros are accepted, so "007" reads as 7.
        if (c < '0' || c > '9')
            return std::nullopt;
        auto digit = static_cast<uint64_t>(c - '0');
        if (value > (max - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<uint64_t> plus_decimal(std::string_view text, uint64_t max)
{
    // Takes off one sign only: "+5" is 5, while "+" and "++5" give none.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    return parse_decimal(text, max);
}
