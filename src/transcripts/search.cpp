#include "transcripts/search.h"

#include "base/casefold.h"
#include "base/json_scan.h"
#include "base/pool.h"
#include "base/text.h"
#include "base/utf8.h"
#include "transcripts/transcripts.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <fcntl.h>
#include <unistd.h>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace fs = std::filesystem;

namespace {

constexpr size_t READ_CHUNK = 1 << 20;
// A line longer than this is not held whole: it is searched a block at a time (long_line).
constexpr size_t SEARCH_LINE_CAP = size_t(8) << 20;
constexpr size_t SNIPPET_SIDE = 70;

bool is_space(uint32_t cp)
{
    return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a)
        || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
}


bool all_ascii(std::string_view s)
{
    size_t i = 0;
    uint64_t acc = 0;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        acc |= w;
    }
    for (; i < s.size(); ++i)
        acc |= static_cast<unsigned char>(s[i]);
    return (acc & 0x8080808080808080ull) == 0;
}

void ascii_lower_into(std::string_view in, std::string& out)
{
    out.resize(in.size());
    auto const* src = reinterpret_cast<unsigned char const*>(in.data());
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    for (size_t i = 0; i < in.size(); ++i) {
        unsigned char c = src[i];
        dst[i] = static_cast<unsigned char>(c + (static_cast<unsigned>(c - 'A') < 26u ? 32 : 0));
    }
}

// Finds the first match of a lowered query in a text fed one character at a time, and cuts the
// snippet around it, with nothing held but the snippet's window: a text of many megabytes costs
// one pass. `Trim::Yes` reads the text as if its white space at both ends were cut off.
enum class Trim { No, Yes };

class SnippetMatcher {
public:
    SnippetMatcher(std::string_view lowered_query, Trim trim)
        : m_q(code_points(lowered_query))
        , m_trim(trim)
    {
        m_fail.assign(m_q.size(), 0);
        for (size_t k = 1, j = 0; k < m_q.size(); ++k) {
            while (j > 0 && m_q[k] != m_q[j])
                j = m_fail[j - 1];
            if (m_q[k] == m_q[j])
                ++j;
            m_fail[k] = j;
        }
        m_ring.assign(SNIPPET_SIDE + m_q.size(), 0);
    }

    void feed(uint32_t cp)
    {
        bool space = is_space(cp);
        if (m_trim == Trim::Yes && !m_started) {
            if (space)
                return;
            m_started = true;
            m_first = cp;
        }
        size_t idx = m_count++;
        if (!space)
            m_last_solid = idx + 1;
        if (m_head.size() < 140)
            m_head.push_back(cp);
        if (cp == 0x130) {
            m_dotted = true;
            // Its full lower-case form is two characters: only the substring test still needs it.
            step(m_full, 'i', m_full_found);
            step(m_full, 0x307, m_full_found);
        } else {
            step(m_full, unicode_lower_char(cp), m_full_found);
        }
        if (m_match) {
            if (idx < *m_match + m_q.size() + SNIPPET_SIDE)
                m_after.push_back(cp);
            return;
        }
        if (!m_q.empty())
            m_ring[idx % m_ring.size()] = cp;
        bool ended = false;
        step(m_one, cp == 0x130 ? 'i' : unicode_lower_char(cp), ended);
        if (ended) {
            size_t i = idx + 1 - m_q.size();
            m_match = i;
            size_t start = i < SNIPPET_SIDE ? 0 : i - SNIPPET_SIDE;
            for (size_t k = start; k <= idx; ++k)
                m_before.push_back(m_ring[k % m_ring.size()]);
        }
    }

    // No character but white space (with Trim::Yes), or none at all.
    bool blank() const { return m_trim == Trim::Yes ? !m_started : m_count == 0; }
    uint32_t first() const { return m_first; }

    std::optional<std::string> result() const
    {
        size_t n = m_trim == Trim::Yes ? m_last_solid : m_count;
        if (m_q.empty() || m_dotted) {
            // Lower-casing changed the number of characters: a plain substring test, and the
            // text's first 140 characters as they are.
            if (!m_q.empty() && !m_full_found)
                return std::nullopt;
            std::string out;
            for (size_t k = 0; k < m_head.size() && k < n; ++k)
                utf8_append(out, m_head[k]);
            return out;
        }
        if (!m_match)
            return std::nullopt;
        size_t i = *m_match, m = m_q.size();
        std::string out;
        if (i > SNIPPET_SIDE)
            out = "\xe2\x80\xa6";
        bool pending_space = false, any = false;
        auto put = [&](uint32_t cp) {
            if (is_space(cp)) {
                pending_space = any;
                return;
            }
            if (pending_space)
                out += ' ';
            pending_space = false;
            any = true;
            utf8_append(out, cp);
        };
        for (auto cp : m_before)
            put(cp);
        for (auto cp : m_after)
            put(cp);
        if (i + m + SNIPPET_SIDE < n)
            out += "\xe2\x80\xa6";
        return out;
    }

private:
    // One step of the search for the query (Knuth-Morris-Pratt over characters).
    struct Run {
        size_t k { 0 };
    };
    void step(Run& run, uint32_t c, bool& found) const
    {
        if (found || m_q.empty())
            return;
        while (run.k > 0 && m_q[run.k] != c)
            run.k = m_fail[run.k - 1];
        if (m_q[run.k] == c)
            ++run.k;
        if (run.k == m_q.size())
            found = true;
    }

    std::vector<uint32_t> m_q;
    std::vector<size_t> m_fail;
    Trim m_trim;
    bool m_started { false };
    uint32_t m_first { 0 };
    size_t m_count { 0 };
    size_t m_last_solid { 0 };
    std::vector<uint32_t> m_head;
    bool m_dotted { false };
    Run m_full, m_one;
    bool m_full_found { false };
    std::optional<size_t> m_match;
    std::vector<uint32_t> m_ring, m_before, m_after;
};

// The characters of a JSON string's body (between its quotes, already checked by the scan).
template<typename F>
void for_each_json_char(std::string_view body, F&& f)
{
    auto hex = [&](size_t at) {
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k)
            v = v * 16 + static_cast<uint32_t>(hex_value(body[at + k]));
        return v;
    };
    for (size_t i = 0; i < body.size();) {
        auto c = static_cast<unsigned char>(body[i]);
        if (c < 0x80 && c != '\\') {
            f(c);
            ++i;
        } else if (c != '\\') {
            size_t len = std::max<size_t>(1, utf8_len_at(body, i));
            for (auto cp : code_points(body.substr(i, len)))
                f(cp);
            i += len;
        } else {
            char e = body[i + 1];
            i += 2;
            switch (e) {
            case 'b': f('\b'); break;
            case 'f': f('\f'); break;
            case 'n': f('\n'); break;
            case 'r': f('\r'); break;
            case 't': f('\t'); break;
            case 'u': {
                uint32_t cp = hex(i);
                i += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (hex(i + 2) - 0xDC00);
                    i += 6;
                }
                f(cp);
                break;
            }
            default: f(static_cast<uint32_t>(static_cast<unsigned char>(e))); break;
            }
        }
    }
}

// What a search needs of one transcript line, read without building its value: the entry's
// type, and the bodies of the strings that make up its message text. A repeated key keeps its
// later value, and the line is checked as the parser checks it (nesting included), so the
// outcome is the parsed entry's.
struct EntryText {
    std::string type;
    bool has_text { false }; // the content is a string or a list
    std::vector<std::string_view> bodies; // joined by line feeds
};

std::optional<EntryText> scan_entry_text(std::string_view line)
{
    size_t lead = 0;
    while (lead < line.size() && (line[lead] == ' ' || line[lead] == '\t' || line[lead] == '\r' || line[lead] == '\n'))
        ++lead;
    if (lead == line.size() || line[lead] != '{')
        return std::nullopt;
    JsonScan scan(line);
    // Skips a value that sits inside `depth` containers, under the entry's own nesting limit.
    auto skip = [&](size_t depth) { return scan.skip_value(depth + JSON_DEPTH_LIMIT - ENTRY_DEPTH_LIMIT); };
    auto string_body = [&](std::string_view& body) {
        if (scan.peek() != '"')
            return false;
        size_t start = scan.pos() + 1;
        if (!skip(0))
            return false;
        body = line.substr(start, scan.pos() - 1 - start);
        return true;
    };
    // A short string's decoded text, or a mark that it is none of the words looked for.
    auto short_text = [&](std::string_view body) {
        if (body.size() > 64)
            return std::string("\x01");
        std::string out;
        for_each_json_char(body, [&](uint32_t cp) { utf8_append(out, cp); });
        return out;
    };
    EntryText out;
    std::string scratch;
    std::string_view key;
    if (!scan.enter_object())
        return std::nullopt;
    while (scan.next_key(key, scratch)) {
        if (key == "type") {
            std::string_view body;
            if (scan.peek() == '"') {
                if (!string_body(body))
                    return std::nullopt;
                out.type = short_text(body);
            } else {
                out.type.clear();
                if (!skip(1))
                    return std::nullopt;
            }
        } else if (key == "message") {
            out.has_text = false;
            out.bodies.clear();
            if (scan.peek() != '{') {
                if (!skip(1))
                    return std::nullopt;
                continue;
            }
            scan.enter_object();
            while (scan.next_key(key, scratch)) {
                if (key != "content") {
                    if (!skip(2))
                        return std::nullopt;
                    continue;
                }
                out.has_text = false;
                out.bodies.clear();
                char c = scan.peek();
                if (c == '"') {
                    std::string_view body;
                    if (!string_body(body))
                        return std::nullopt;
                    out.has_text = true;
                    out.bodies.push_back(body);
                } else if (c == '[') {
                    out.has_text = true;
                    scan.enter_array();
                    while (scan.next_item()) {
                        if (scan.peek() != '{') {
                            if (!skip(3))
                                return std::nullopt;
                            continue;
                        }
                        scan.enter_object();
                        std::string item_type;
                        std::optional<std::string_view> text;
                        while (scan.next_key(key, scratch)) {
                            if (key == "type" || key == "text") {
                                bool is_type = key == "type";
                                std::string_view body;
                                if (scan.peek() == '"') {
                                    if (!string_body(body))
                                        return std::nullopt;
                                    if (is_type)
                                        item_type = short_text(body);
                                    else
                                        text = body;
                                } else {
                                    if (!skip(4))
                                        return std::nullopt;
                                    if (is_type)
                                        item_type.clear();
                                    else
                                        text.reset();
                                }
                            } else if (!skip(4)) {
                                return std::nullopt;
                            }
                        }
                        if (!scan.ok())
                            return std::nullopt;
                        if (item_type == "text" && text)
                            out.bodies.push_back(*text);
                    }
                    if (!scan.ok())
                        return std::nullopt;
                } else if (!skip(2)) {
                    return std::nullopt;
                }
            }
            if (!scan.ok())
                return std::nullopt;
        } else if (!skip(1)) {
            return std::nullopt;
        }
    }
    if (!scan.ok() || !scan.finish())
        return std::nullopt;
    return out;
}

// Whether the lowered text holds the query, lowering a piece at a time (a match may straddle
// two pieces: the end of the one before is kept).
bool lowered_holds(std::string_view text, std::string_view q)
{
    constexpr size_t PIECE = 1 << 16;
    if (text.size() <= PIECE)
        return unicode_lower_text(text).find(q) != std::string::npos;
    std::string window;
    for (size_t at = 0; at < text.size();) {
        size_t end = std::min(text.size(), at + PIECE);
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            ++end;
        size_t keep = std::min(window.size(), q.size() > 0 ? q.size() - 1 : 0);
        window.erase(0, window.size() - keep);
        window += unicode_lower_text(text.substr(at, end - at));
        if (window.find(q) != std::string::npos)
            return true;
        at = end;
    }
    return false;
}

struct Hits {
    Json hits = Json::array();
    uint64_t total { 0 };
};

// One line whose lowered raw text holds the query (both callers have checked): counts the
// entry when its own text holds it too.
void consider_line(std::string_view line, std::string const& q, Hits& hits)
{
    auto entry = scan_entry_text(line);
    if (!entry || (entry->type != "assistant" && entry->type != "user") || !entry->has_text)
        return;
    SnippetMatcher matcher(q, Trim::Yes);
    bool first = true;
    for (auto body : entry->bodies) {
        if (!first)
            matcher.feed('\n');
        first = false;
        for_each_json_char(body, [&](uint32_t cp) { matcher.feed(cp); });
        // A text that begins with "<" (a command's or the system's) never counts.
        if (!matcher.blank() && matcher.first() == '<')
            return;
    }
    if (matcher.blank())
        return;
    auto snippet = matcher.result();
    if (!snippet)
        return;
    ++hits.total;
    if (hits.hits.size() < 3)
        hits.hits.push_back(Json { { "role", entry->type }, { "snippet", *snippet } });
}

inline unsigned char ascii_upper(unsigned char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c;
}

bool folded_equal(char const* text, std::string_view lowered_query)
{
    for (size_t k = 0; k < lowered_query.size(); ++k) {
        auto c = static_cast<unsigned char>(text[k]);
        if (static_cast<unsigned char>(c + (static_cast<unsigned>(c - 'A') < 26u ? 32 : 0)) != static_cast<unsigned char>(lowered_query[k]))
            return false;
    }
    return true;
}

// The first place at or after `from` where the text, its ASCII letters lower-cased, holds the
// lower-cased ASCII query. Sixteen places are tested at once on their first and last byte.
size_t find_ascii_folded(std::string_view text, size_t from, std::string_view q)
{
    size_t m = q.size();
    if (m == 0 || text.size() < m || from > text.size() - m)
        return std::string_view::npos;
    size_t last = text.size() - m; // the last place a match can start
    size_t i = from;
#if defined(__SSE2__)
    auto first_lo = static_cast<unsigned char>(q[0]), last_lo = static_cast<unsigned char>(q[m - 1]);
    __m128i const f1 = _mm_set1_epi8(static_cast<char>(first_lo)), f2 = _mm_set1_epi8(static_cast<char>(ascii_upper(first_lo)));
    __m128i const l1 = _mm_set1_epi8(static_cast<char>(last_lo)), l2 = _mm_set1_epi8(static_cast<char>(ascii_upper(last_lo)));
    char const* base = text.data();
    for (; i + 16 <= last + 1; i += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<__m128i const*>(base + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<__m128i const*>(base + i + m - 1));
        __m128i ea = _mm_or_si128(_mm_cmpeq_epi8(a, f1), _mm_cmpeq_epi8(a, f2));
        __m128i eb = _mm_or_si128(_mm_cmpeq_epi8(b, l1), _mm_cmpeq_epi8(b, l2));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(ea, eb)));
        while (mask) {
            unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
            if (folded_equal(base + i + bit, q))
                return i + bit;
            mask &= mask - 1;
        }
    }
#endif
    for (; i <= last; ++i)
        if (folded_equal(text.data() + i, q))
            return i;
    return std::string_view::npos;
}

// The lines of a block (whole lines, each with its line feed but the last) that may hold the
// query, found on the block's lower-cased bytes rather than line by line.
void search_block(std::string_view block, std::string const& q, bool q_ascii, bool block_ascii, Hits& hits)
{
    // Two characters lower-case into ASCII letters (the Kelvin sign, the capital I with a dot);
    // a block holding one of them, or a query beyond ASCII, is checked line by line.
    bool exact = !q_ascii
        || (!block_ascii && (block.find("\xE2\x84\xAA") != std::string_view::npos || block.find("\xC4\xB0") != std::string_view::npos));
    if (exact) {
        for_each_line(block, [&](std::string_view line) {
            if (all_ascii(line)) {
                if (q_ascii) {
                    std::string low;
                    ascii_lower_into(line, low);
                    if (low.find(q) != std::string::npos)
                        consider_line(line, q, hits);
                }
            } else if (lowered_holds(line, q)) {
                consider_line(line, q, hits);
            }
        });
        return;
    }
    size_t from = 0;
    while (from < block.size()) {
        size_t at = find_ascii_folded(block, from, q);
        if (at == std::string_view::npos)
            break;
        auto line_start = block.rfind('\n', at);
        line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
        auto line_end = block.find('\n', at);
        if (line_end == std::string_view::npos)
            line_end = block.size();
        auto line = block.substr(line_start, line_end - line_start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        consider_line(line, q, hits);
        from = line_end + 1;
    }
}

// The entry kind a line's first bytes name ("user", "assistant"), for a line too long to parse.
std::string head_role(std::string_view head)
{
    size_t best = std::string_view::npos;
    std::string role;
    for (auto const* kind : { "user", "assistant" }) {
        for (auto const* form : { "\"type\":\"", "\"type\": \"" }) {
            auto at = head.find(std::string(form) + kind + "\"");
            if (at < best) {
                best = at;
                role = kind;
            }
        }
    }
    return role;
}

// JSON string text between two arbitrary cuts: escapes decoded where they are whole, anything
// cut in half dropped, so a snippet can be taken from the middle of a line.
std::string loose_json_text(std::string_view raw)
{
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (i + 1 >= raw.size())
            break;
        char e = raw[++i];
        switch (e) {
        case 'n': case 'r': case 't': case 'b': case 'f': out += ' '; break;
        case 'u': {
            if (i + 4 >= raw.size())
                return display_form(out);
            uint32_t v = 0;
            bool ok = true;
            for (size_t k = 1; k <= 4; ++k) {
                char h = raw[i + k];
                int d = hex_value(h);
                ok = ok && d >= 0;
                v = v * 16 + static_cast<uint32_t>(d < 0 ? 0 : d);
            }
            i += 4;
            if (ok && (v < 0xD800 || v > 0xDFFF))
                utf8_append(out, v);
            break;
        }
        default: out += e; break;
        }
    }
    return display_form(out);
}

// A line too long to hold, whose first `begun` bytes are read: searched a block at a time on
// its raw text (a match across two blocks is found through the bytes kept from the first), so
// memory stays a few blocks whatever its length. It counts when its raw text holds the query
// and its first bytes name a user or assistant entry; the snippet is cut from the raw text
// around the match. What follows the line's end is left in `rest`; false when the file ended.
bool long_line(int fd, std::string_view begun, std::string const& q, bool q_ascii, Hits& hits, std::string& rest)
{
    auto role = head_role(begun.substr(0, 65536));
    size_t keep = q.size() * 4 + 8;
    std::string piece;
    std::optional<std::string> snippet;
    bool found = false;
    auto search = [&](std::string_view fresh) {
        if (found) {
            return;
        }
        size_t carried = std::min(piece.size(), keep);
        piece.erase(0, piece.size() - carried);
        piece.append(fresh);
        std::optional<size_t> at;
        if (q_ascii) {
            auto p = find_ascii_folded(piece, 0, q);
            if (p != std::string_view::npos)
                at = p;
        } else if (lowered_holds(piece, q)) {
            at = 0;
        }
        if (!at)
            return;
        found = true;
        size_t from = *at > 600 ? *at - 600 : 0;
        auto text = loose_json_text(std::string_view(piece).substr(from, q_ascii ? 1200 + q.size() : std::string::npos));
        snippet = match_snippet(text, q);
    };
    auto finish = [&] {
        if (found && !role.empty()) {
            ++hits.total;
            if (hits.hits.size() < 3)
                hits.hits.push_back(Json { { "role", role }, { "snippet", snippet.value_or(std::string()) } });
        }
    };
    search(begun);
    std::string block(READ_CHUNK, '\0');
    while (true) {
        auto n = ::read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            finish();
            return false;
        }
        std::string_view fresh(block.data(), static_cast<size_t>(n));
        if (auto nul = fresh.find('\0'); nul != std::string_view::npos) {
            // No transcript from here on (see transcript_hits).
            search(fresh.substr(0, nul));
            finish();
            return false;
        }
        auto lf = fresh.find('\n');
        if (lf == std::string_view::npos) {
            search(fresh);
            continue;
        }
        search(fresh.substr(0, lf));
        finish();
        rest.assign(fresh.substr(lf + 1));
        return true;
    }
}

// Searches one transcript; reading stops at its end, a read error or the first line that is
// not valid UTF-8.
Hits transcript_hits(fs::path const& path, std::string const& q)
{
    Hits hits;
    int fd = open_transcript(path).release();
    if (fd < 0)
        return hits;
    bool q_ascii = all_ascii(q);
    // Grown with realloc, not resize: a line of many megabytes costs its own bytes, not a
    // zero-filled buffer twice its size.
    struct FreeBuffer {
        void operator()(char* p) const { std::free(p); }
    };
    std::unique_ptr<char, FreeBuffer> buffer(static_cast<char*>(std::malloc(READ_CHUNK)));
    if (!buffer) {
        ::close(fd);
        return hits;
    }
    size_t capacity = READ_CHUNK;
    size_t held = 0;
    bool stop = false;
    auto run = [&](std::string_view block) {
        // Only the lines before the first one that is not valid UTF-8 are searched.
        bool block_ascii = all_ascii(block);
        if (!block_ascii && !is_valid_utf8(block)) {
            size_t good = 0;
            for (size_t at = 0; at < block.size();) {
                auto lf = block.find('\n', at);
                auto end = lf == std::string_view::npos ? block.size() : lf + 1;
                if (!is_valid_utf8(block.substr(at, end - at)))
                    break;
                good = end;
                at = end;
            }
            block = block.substr(0, good);
            stop = true;
        }
        search_block(block, q, q_ascii, block_ascii, hits);
    };
    while (!stop) {
        if (capacity - held < READ_CHUNK / 2) {
            auto* grown = static_cast<char*>(std::realloc(buffer.get(), capacity * 2));
            if (!grown)
                break;
            (void)buffer.release();
            buffer.reset(grown);
            capacity *= 2;
        }
        auto n = ::read(fd, buffer.get() + held, capacity - held);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // JSON lines never hold a NUL byte: from the first one on, this is no transcript (a
        // sparse or binary file), and reading stops there, as at a line that is not UTF-8.
        if (auto* nul = std::memchr(buffer.get() + held, '\0', static_cast<size_t>(n))) {
            n = static_cast<char*>(nul) - (buffer.get() + held);
            stop = true;
            if (n == 0)
                break;
        }
        // Only the bytes just read can hold a new line end.
        auto fresh = std::string_view(buffer.get() + held, static_cast<size_t>(n)).rfind('\n');
        held += static_cast<size_t>(n);
        if (fresh == std::string_view::npos) {
            if (held <= SEARCH_LINE_CAP)
                continue;
            std::string rest;
            bool more = long_line(fd, std::string_view(buffer.get(), held), q, q_ascii, hits, rest);
            held = 0;
            if (auto* shrunk = static_cast<char*>(std::realloc(buffer.get(), READ_CHUNK))) {
                (void)buffer.release();
                buffer.reset(shrunk);
                capacity = READ_CHUNK;
            }
            if (!more)
                break;
            // What followed the long line is searched as usual: its whole lines now, the rest
            // from the buffer's start.
            auto last = rest.rfind('\n');
            if (last != std::string::npos) {
                run(std::string_view(rest).substr(0, last + 1));
                rest.erase(0, last + 1);
            }
            std::memcpy(buffer.get(), rest.data(), rest.size());
            held = rest.size();
            continue;
        }
        std::string_view data(buffer.get(), held);
        auto last_lf = held - static_cast<size_t>(n) + fresh;
        run(data.substr(0, last_lf + 1));
        std::memmove(buffer.get(), buffer.get() + last_lf + 1, held - last_lf - 1);
        held -= last_lf + 1;
        if (capacity > READ_CHUNK * 2 && held < READ_CHUNK) {
            if (auto* shrunk = static_cast<char*>(std::realloc(buffer.get(), READ_CHUNK))) {
                (void)buffer.release();
                buffer.reset(shrunk);
                capacity = READ_CHUNK;
            }
        }
    }
    if (!stop && held > 0)
        run(std::string_view(buffer.get(), held));
    ::close(fd);
    return hits;
}

}

namespace {

// The characters [i, i + m) of a line with up to SNIPPET_SIDE characters on each side, runs of
// white space shown as one blank, and an ellipsis where the line goes on.
std::string snippet_window(std::vector<uint32_t> const& chars, size_t i, size_t m)
{
    size_t n = chars.size();
    size_t start = i < SNIPPET_SIDE ? 0 : i - SNIPPET_SIDE;
    size_t end = std::min(n, i + m + SNIPPET_SIDE);
    std::string out;
    if (i > SNIPPET_SIDE)
        out = "\xe2\x80\xa6";
    bool pending_space = false, any = false;
    for (size_t k = start; k < end; ++k) {
        if (is_space(chars[k])) {
            pending_space = any;
            continue;
        }
        if (pending_space)
            out += ' ';
        pending_space = false;
        any = true;
        utf8_append(out, chars[k]);
    }
    if (i + m + SNIPPET_SIDE < n)
        out += "\xe2\x80\xa6";
    return out;
}

}

std::optional<std::string> match_snippet(std::string_view text, std::string_view query)
{
    SnippetMatcher matcher(query, Trim::No);
    for (auto cp : code_points(text))
        matcher.feed(cp);
    return matcher.result();
}

std::optional<std::string> match_snippet_folded(std::string_view text, std::string_view folded_query)
{
    auto folded = case_fold_with_origins(text);
    auto match = case_fold_find(folded, code_points(folded_query));
    if (!match)
        return std::nullopt;
    return snippet_window(folded.chars, match->first, match->last - match->first);
}

Json transcript_search(fs::path const& projects_dir, std::string const& query, size_t limit)
{
    auto q = unicode_lower_text(trim_unicode(query));
    Json out = Json::array();
    // A raw line never holds a line feed, so such a query cannot pass the raw-line test.
    if (char_count(q) < 2 || limit == 0 || q.find('\n') != std::string::npos)
        return out;
    auto candidates = list_transcripts(projects_dir);
    sort_newest_first(candidates);
    // The transcripts are searched side by side on the shared pool, a batch at a time newest
    // first, and the rows taken in that order: the same rows as one file after another, with
    // at most a batch read past the limit.
    size_t const batch = std::max<size_t>(32, pool_width() * 8);
    for (size_t from = 0; from < candidates.size() && out.size() < limit; from += batch) {
        size_t const count = std::min(batch, candidates.size() - from);
        std::vector<std::optional<Json>> rows(count);
        parallel_for(count, [&](size_t i) {
            auto const& c = candidates[from + i];
            auto hits = transcript_hits(c.path, q);
            if (hits.total == 0)
                return;
            auto meta = transcript_meta(c.path);
            Json row = Json::object();
            row["id"] = file_stem_text(c.path);
            row["cwd"] = meta ? meta->cwd : "";
            row["title"] = meta ? meta->title : "";
            row["modified_ms"] = file_mtime_ms(c.path);
            row["hits"] = std::move(hits.hits);
            row["total"] = hits.total;
            rows[i] = std::move(row);
        });
        for (auto& row : rows) {
            if (!row)
                continue;
            out.push_back(std::move(*row));
            if (out.size() >= limit)
                break;
        }
    }
    return out;
}
