#pragma once

// UTF-8 checks, header-only so that the lean executable uses the same rule as the core.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

// One step of decoding at s[i] (i < s.size()): the code point and the bytes it took. A broken
// sequence gives U+FFFD over its maximal subpart, the longest start of a well-formed sequence
// (at least one byte), as the Unicode standard and the WHATWG decoder do: "\xE2\x82" is one
// U+FFFD, "\xC0\xAF" two. Overlong forms, surrogates and code points past U+10FFFF are broken.
struct Utf8Step {
    uint32_t cp { 0 };
    size_t len { 1 };
    bool valid { false };
};

inline Utf8Step utf8_decode_at(std::string_view s, size_t i)
{
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80)
        return { c, 1, true };
    size_t need = 0;
    uint32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF; // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        cp = c & 0x0F;
        if (c == 0xE0)
            lo = 0xA0;
        else if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        cp = c & 0x07;
        if (c == 0xF0)
            lo = 0x90;
        else if (c == 0xF4)
            hi = 0x8F;
    } else {
        return { 0xFFFD, 1, false };
    }
    size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size())
            return { 0xFFFD, k, false };
        auto cc = static_cast<unsigned char>(s[i + k]);
        if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xBF))
            return { 0xFFFD, k, false };
        cp = (cp << 6) | (cc & 0x3F);
    }
    return { cp, need + 1, true };
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
inline size_t utf8_len_at(std::string_view s, size_t i)
{
    auto step = utf8_decode_at(s, i);
    return step.valid ? step.len : 0;
}

#if defined(__x86_64__)
#include <immintrin.h>

// Past the whole 32-byte blocks of ASCII in text[i, stop) (a block that holds any other byte,
// or the last part short of a block, is where it stops).
[[gnu::target("avx2")]] inline size_t utf8_ascii_end_wide(char const* text, size_t i, size_t stop)
{
    for (; i + 32 <= stop; i += 32) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(text + i));
        if (_mm256_movemask_epi8(v) != 0)
            break;
    }
    return i;
}
#endif

// Checks the sequences of text from `from` that start before `stop` (one that crosses `stop`
// included): where the check ended, on a character boundary at or past `stop`, or none when
// one of them is not valid UTF-8. A sequence that starts at `stop` or later is left unjudged,
// so a reader that gets a file in pieces can check each piece while it is still in the cache,
// ending each check short of a character the next piece may finish.
inline std::optional<size_t> utf8_valid_through(std::string_view text, size_t from, size_t stop)
{
#if defined(__x86_64__)
    static bool const wide = __builtin_cpu_supports("avx2");
#endif
    size_t i = from;
    while (i < stop) {
        // Plain ASCII, the bulk of most text, is passed 32 bytes at a time, then eight.
#if defined(__x86_64__)
        if (wide)
            i = utf8_ascii_end_wide(text.data(), i, stop);
#endif
        while (i + 32 <= stop) {
            uint64_t w[4];
            std::memcpy(w, text.data() + i, 32);
            if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull)
                break;
            i += 32;
        }
        while (i + 8 <= stop) {
            uint64_t w;
            std::memcpy(&w, text.data() + i, 8);
            if (w & 0x8080808080808080ull)
                break;
            i += 8;
        }
        while (i < stop && static_cast<unsigned char>(text[i]) < 0x80)
            ++i;
        if (i >= stop)
            break;
        size_t len = utf8_len_at(text, i);
        if (len == 0)
            return std::nullopt;
        i += len;
    }
    return i;
}

inline bool is_valid_utf8(std::string_view text)
{
    return utf8_valid_through(text, 0, text.size()).has_value();
}

// Appends one code point (at most U+10FFFF) as UTF-8.
inline void utf8_append(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}
