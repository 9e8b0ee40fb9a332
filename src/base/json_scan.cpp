#include "base/json_scan.h"

#include "base/text.h"
#include "base/utf8.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

#if defined(__x86_64__)
// string_special's loop 32 bytes at a time: the first special byte in the whole 32-byte blocks
// from `i` on, or where those blocks end.
[[gnu::target("avx2")]] size_t string_special_wide(char const* s, size_t i, size_t n)
{
    __m256i const quote = _mm256_set1_epi8('"');
    __m256i const slash = _mm256_set1_epi8('\\');
    __m256i const below = _mm256_set1_epi8(0x20);
    for (; i + 32 <= n; i += 32) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(s + i));
        __m256i hit = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, slash)), _mm256_cmpgt_epi8(below, v));
        if (auto mask = static_cast<unsigned>(_mm256_movemask_epi8(hit)))
            return i + static_cast<size_t>(__builtin_ctz(mask));
    }
    return i;
}
#endif

// Where the first byte at or after `i` that needs a closer look inside a string stands (a
// quote, a backslash, a control character or a byte of a multi-byte sequence), or `n`.
// Inline and of this file only, so that every string of a line costs one call-free loop:
// most strings of a transcript line are keys and short values.
[[gnu::always_inline]] inline size_t string_special(char const* s, size_t i, size_t n)
{
#if defined(__SSE2__)
    // A signed compare below 0x20 catches the control characters and every byte of a
    // multi-byte sequence at once.
    __m128i const quote = _mm_set1_epi8('"');
    __m128i const slash = _mm_set1_epi8('\\');
    __m128i const space = _mm_set1_epi8(0x20);
    auto special = [&](size_t at) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(s + at));
        __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)), _mm_cmplt_epi8(v, space));
        return static_cast<unsigned>(_mm_movemask_epi8(hit));
    };
    if (i + 16 <= n) {
        if (auto mask = special(i))
            return i + static_cast<size_t>(__builtin_ctz(mask));
        i += 16;
#if defined(__x86_64__)
        // A long text: 32 bytes a turn where the processor has AVX2.
        static bool const wide = __builtin_cpu_supports("avx2");
        if (wide && i + 32 <= n)
            i = string_special_wide(s, i, n);
#endif
        for (; i + 16 <= n; i += 16)
            if (auto mask = special(i))
                return i + static_cast<size_t>(__builtin_ctz(mask));
    }
#endif
    for (; i < n; ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80)
            return i;
    }
    return n;
}

// The length of the escape at `i` (at its backslash), surrogate pairs whole; 0 when it is not
// one JSON allows.
[[gnu::noinline]] size_t escape_length(char const* s, size_t i, size_t n)
{
    if (i + 1 >= n)
        return 0;
    char e = s[i + 1];
    if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't')
        return 2;
    if (e != 'u')
        return 0;
    auto unit = [&](size_t at) -> int {
        if (at + 6 > n || s[at] != '\\' || s[at + 1] != 'u')
            return -1;
        int v = 0;
        for (size_t k = 2; k < 6; ++k) {
            int h = hex_value(s[at + k]);
            if (h < 0)
                return -1;
            v = v * 16 + h;
        }
        return v;
    };
    int v = unit(i);
    if (v < 0 || (v >= 0xDC00 && v <= 0xDFFF))
        return 0;
    if (v < 0xD800 || v > 0xDBFF)
        return 6;
    // A high surrogate stands only before an escaped low one.
    int low = unit(i + 6);
    return low >= 0xDC00 && low <= 0xDFFF ? 12 : 0;
}

// Past the string whose opening quote is at `pos`: the position after its closing quote, or
// npos when it is not a valid string. `escaped` tells whether it held an escape.
[[gnu::noinline]] size_t string_end(std::string_view text, size_t pos, bool& escaped)
{
    escaped = false;
    char const* s = text.data();
    size_t const n = text.size();
    size_t i = pos + 1;
    for (;;) {
        i = string_special(s, i, n);
        if (i >= n)
            return std::string_view::npos;
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '"')
            return i + 1;
        size_t len;
        if (c == '\\') {
            escaped = true;
            len = escape_length(s, i, n);
        } else if (c < 0x20) {
            len = 0;
        } else {
            len = utf8_len_at(text, i);
        }
        if (len == 0)
            return std::string_view::npos;
        i += len;
    }
}

}

bool JsonScan::skip_string()
{
    // At the opening quote.
#if defined(__SSE2__)
    // Most strings of a line are keys and short values, closed within 16 bytes by a quote
    // before any other byte that needs a closer look.
    if (size_t i = m_pos + 1; i + 16 <= m_text.size()) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(m_text.data() + i));
        auto quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
        auto others = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')), _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)))));
        unsigned first = (quotes | others) & -(quotes | others);
        if (first & quotes) {
            m_escaped = false;
            m_pos = i + static_cast<size_t>(__builtin_ctz(first)) + 1;
            return true;
        }
    }
#endif
    size_t end = string_end(m_text, m_pos, m_escaped);
    if (end == std::string_view::npos)
        return fail();
    m_pos = end;
    return true;
}

bool JsonScan::read_string(std::string& out)
{
    out.clear();
    if (peek() != '"')
        return fail();
    size_t start = m_pos + 1;
    if (!skip_string())
        return false;
    std::string_view body = m_text.substr(start, m_pos - 1 - start);
    if (!m_escaped) {
        out.assign(body);
        return true;
    }
    out.reserve(body.size());
    size_t i = 0;
    while (i < body.size()) {
        // Runs without escapes are copied whole.
        auto slash = body.find('\\', i);
        if (slash == std::string_view::npos) {
            out.append(body.substr(i));
            break;
        }
        out.append(body.substr(i, slash - i));
        i = slash + 1;
        char e = body[i];
        switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            auto unit = [&](size_t at) {
                uint32_t v = 0;
                for (size_t k = 0; k < 4; ++k)
                    v = v * 16 + static_cast<uint32_t>(hex_value(body[at + k]));
                return v;
            };
            // skip_string checked the digits and that surrogates come in pairs.
            uint32_t cp = unit(i + 1);
            i += 4;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                uint32_t low = unit(i + 3);
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                i += 6;
            }
            utf8_append(out, cp);
            break;
        }
        default: out += e; break; // '"', '\\' and '/'
        }
        ++i;
    }
    return true;
}

bool JsonScan::skip_number()
{
    size_t i = m_pos;
    size_t const n = m_text.size();
    auto digit = [&](size_t at) { return at < n && m_text[at] >= '0' && m_text[at] <= '9'; };
    bool exponent = false;
    if (i < n && m_text[i] == '-')
        ++i;
    if (!digit(i))
        return fail();
    if (m_text[i] == '0')
        ++i;
    else
        while (digit(i))
            ++i;
    if (i < n && m_text[i] == '.') {
        ++i;
        if (!digit(i))
            return fail();
        while (digit(i))
            ++i;
    }
    if (i < n && (m_text[i] == 'e' || m_text[i] == 'E')) {
        ++i;
        if (i < n && (m_text[i] == '+' || m_text[i] == '-'))
            ++i;
        if (!digit(i))
            return fail();
        while (digit(i))
            ++i;
        exponent = true;
    }
    // The parser refuses a number too large for a double: only an exponent or hundreds of
    // digits make one, so the rare candidates alone are converted.
    if (exponent || i - m_pos > 300) {
        std::string text(m_text.substr(m_pos, i - m_pos));
        if (std::isinf(std::strtod(text.c_str(), nullptr)))
            return fail();
    }
    m_pos = i;
    return true;
}

bool JsonScan::read_number(double& out)
{
    char c = peek();
    if (c != '-' && (c < '0' || c > '9'))
        return fail();
    size_t start = m_pos;
    if (!skip_number())
        return false;
    std::string text(m_text.substr(start, m_pos - start));
    out = std::strtod(text.c_str(), nullptr);
    return true;
}

bool JsonScan::skip_literal(std::string_view word)
{
    if (m_text.substr(m_pos, word.size()) != word)
        return fail();
    m_pos += word.size();
    return true;
}

bool JsonScan::skip_value(size_t depth)
{
    // Most values skipped are strings: those need no stack.
    if (peek() == '"')
        return skip_string();
    // The open containers, innermost last: '{' or '['.
    char stack[JSON_DEPTH_LIMIT + 1];
    size_t sp = 0;
    for (;;) {
        // A value starts here.
        char c = peek();
        if (c == '{' || c == '[') {
            if (depth + sp + 1 > JSON_DEPTH_LIMIT)
                return fail();
            ++m_pos;
            char close = c == '{' ? '}' : ']';
            if (peek() == close) {
                ++m_pos;
            } else {
                stack[sp++] = c;
                if (c == '{') {
                    if (peek() != '"' || !skip_string() || peek() != ':')
                        return fail();
                    ++m_pos;
                }
                continue;
            }
        } else if (c == '"') {
            if (!skip_string())
                return false;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            if (!skip_number())
                return false;
        } else if (c == 't') {
            if (!skip_literal("true"))
                return false;
        } else if (c == 'f') {
            if (!skip_literal("false"))
                return false;
        } else if (c == 'n') {
            if (!skip_literal("null"))
                return false;
        } else {
            return fail();
        }
        // After a value: a separator, a closing bracket, or the end of this value.
        for (;;) {
            if (sp == 0)
                return true;
            char d = peek();
            char top = stack[sp - 1];
            if (d == ',') {
                ++m_pos;
                if (top == '{') {
                    if (peek() != '"' || !skip_string() || peek() != ':')
                        return fail();
                    ++m_pos;
                }
                break;
            }
            if ((d == '}' && top == '{') || (d == ']' && top == '[')) {
                ++m_pos;
                --sp;
                continue;
            }
            return fail();
        }
    }
}

std::string_view JsonScan::value_text(size_t depth)
{
    blanks();
    size_t start = m_pos;
    if (!(start < m_text.size() && m_text[start] == '"' ? skip_string() : skip_value(depth)))
        return {};
    return m_text.substr(start, m_pos - start);
}

bool JsonScan::enter_object()
{
    if (peek() != '{')
        return fail();
    ++m_pos;
    m_first_member = true;
    return true;
}

bool JsonScan::next_key(std::string_view& key, std::string& scratch)
{
    char c = peek();
    if (m_first_member) {
        m_first_member = false;
        if (c == '}') {
            ++m_pos;
            return false;
        }
    } else {
        if (c == '}') {
            ++m_pos;
            return false;
        }
        if (c != ',')
            return fail();
        ++m_pos;
        c = peek();
    }
    if (c != '"')
        return fail();
    size_t start = m_pos + 1;
    if (!skip_string())
        return false;
    key = m_text.substr(start, m_pos - 1 - start);
    if (m_escaped) {
        JsonScan again(m_text.substr(start - 1, m_pos - start + 1));
        if (!again.read_string(scratch))
            return fail();
        key = scratch;
    }
    if (peek() != ':')
        return fail();
    ++m_pos;
    return true;
}

bool JsonScan::enter_array()
{
    if (peek() != '[')
        return fail();
    ++m_pos;
    m_first_item = true;
    return true;
}

bool JsonScan::next_item()
{
    char c = peek();
    if (c == ']') {
        ++m_pos;
        return false;
    }
    if (m_first_item) {
        m_first_item = false;
        return c != 0 || fail();
    }
    if (c != ',')
        return fail();
    ++m_pos;
    if (peek() == ']')
        return fail();
    return true;
}

bool JsonScan::finish()
{
    blanks();
    return m_ok && m_pos == m_text.size();
}

bool JsonScan::read_value_at(Json& out, size_t depth, size_t limit)
{
    char c = peek();
    if (c == '{' || c == '[') {
        if (depth + 1 > limit)
            return fail();
        ++m_pos;
        bool object = c == '{';
        out = object ? Json::object() : Json::array();
        char close = object ? '}' : ']';
        if (peek() == close) {
            ++m_pos;
            return true;
        }
        std::string key;
        for (;;) {
            if (object) {
                if (!read_string(key) || peek() != ':')
                    return fail();
                ++m_pos;
                Json value;
                if (!read_value_at(value, depth + 1, limit))
                    return false;
                out[key] = std::move(value); // a repeated key keeps its later value
            } else {
                out.push_back(Json());
                if (!read_value_at(out.back(), depth + 1, limit))
                    return false;
            }
            char d = peek();
            if (d == ',') {
                ++m_pos;
                continue;
            }
            if (d != close)
                return fail();
            ++m_pos;
            return true;
        }
    }
    if (c == '"') {
        std::string text;
        if (!read_string(text))
            return false;
        out = std::move(text);
        return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
        size_t start = m_pos;
        if (!skip_number())
            return false;
        std::string_view num = m_text.substr(start, m_pos - start);
        if (num.find_first_of(".eE") == std::string_view::npos) {
            if (num[0] != '-') {
                uint64_t u = 0;
                auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), u);
                if (ec == std::errc() && end == num.data() + num.size()) {
                    out = u;
                    return true;
                }
            } else {
                int64_t v = 0;
                auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
                if (ec == std::errc() && end == num.data() + num.size()) {
                    out = v;
                    return true;
                }
            }
        }
        std::string copy(num);
        out = std::strtod(copy.c_str(), nullptr);
        return true;
    }
    if (c == 't' || c == 'f' || c == 'n') {
        std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
        if (!skip_literal(word))
            return false;
        if (c == 'n')
            out = nullptr;
        else
            out = c == 't';
        return true;
    }
    return fail();
}
