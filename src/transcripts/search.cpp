#include "transcripts/search.h"

#include "base/casefold.h"
#include "base/text.h"
#include "transcripts/transcripts.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace fs = std::filesystem;

namespace {

constexpr size_t READ_CHUNK = 1 << 20;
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

struct Hits {
    Json hits = Json::array();
    uint64_t total { 0 };
};

// One line whose raw text may hold the query: checks it exactly and counts the entry.
void consider_line(std::string_view line, std::string const& q, Hits& hits)
{
    if (!all_ascii(line) && unicode_lower_text(line).find(q) == std::string::npos)
        return;
    auto entry = parse_entry(line);
    if (!entry)
        return;
    auto type = text_of(*entry, "type");
    if (type != "assistant" && type != "user")
        return;
    auto const* content = message_content(*entry);
    if (!content)
        return;
    auto text = message_text(*content);
    auto trimmed = trim_unicode(text);
    if (trimmed.empty() || trimmed[0] == '<')
        return;
    auto snippet = match_snippet(trimmed, q);
    if (!snippet)
        return;
    ++hits.total;
    if (hits.hits.size() < 3)
        hits.hits.push_back(Json { { "role", type }, { "snippet", *snippet } });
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
            } else if (unicode_lower_text(line).find(q) != std::string::npos) {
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

// Searches one transcript; reading stops at its end, a read error or the first line that is
// not valid UTF-8.
Hits transcript_hits(fs::path const& path, std::string const& q)
{
    Hits hits;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return hits;
    bool q_ascii = all_ascii(q);
    std::string buffer;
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
    buffer.resize(READ_CHUNK);
    while (!stop) {
        if (buffer.size() - held < READ_CHUNK / 2)
            buffer.resize(buffer.size() * 2);
        auto n = ::read(fd, buffer.data() + held, buffer.size() - held);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        held += static_cast<size_t>(n);
        std::string_view data(buffer.data(), held);
        auto last_lf = data.rfind('\n');
        if (last_lf == std::string_view::npos)
            continue;
        run(data.substr(0, last_lf + 1));
        std::memmove(buffer.data(), buffer.data() + last_lf + 1, held - last_lf - 1);
        held -= last_lf + 1;
        if (buffer.size() > READ_CHUNK * 2 && held < READ_CHUNK) {
            buffer.resize(READ_CHUNK);
            buffer.shrink_to_fit();
        }
    }
    if (!stop && held > 0)
        run(std::string_view(buffer.data(), held));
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
    auto chars = code_points(text);
    size_t n = chars.size();
    auto qs = code_points(query);
    size_t m = qs.size();
    bool one_to_one = std::find(chars.begin(), chars.end(), 0x130u) == chars.end();
    if (m == 0 || !one_to_one) {
        auto lowered = unicode_lower_text(text);
        if (lowered.find(query) == std::string::npos)
            return std::nullopt;
        return cut_chars(text, 140);
    }
    if (m > n)
        return std::nullopt;
    auto low = code_points(unicode_lower_text(text));
    if (low.size() != n)
        return std::nullopt;
    size_t i = 0;
    bool found = false;
    for (; i + m <= n; ++i) {
        if (low[i] == qs[0] && std::equal(qs.begin(), qs.end(), low.begin() + static_cast<long>(i))) {
            found = true;
            break;
        }
    }
    if (!found)
        return std::nullopt;
    return snippet_window(chars, i, m);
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
    for (auto const& c : candidates) {
        auto hits = transcript_hits(c.path, q);
        if (hits.total == 0)
            continue;
        auto meta = transcript_meta(c.path);
        Json row = Json::object();
        row["id"] = file_stem_text(c.path);
        row["cwd"] = meta ? meta->cwd : "";
        row["title"] = meta ? meta->title : "";
        row["modified_ms"] = file_mtime_ms(c.path);
        row["hits"] = std::move(hits.hits);
        row["total"] = hits.total;
        out.push_back(std::move(row));
        if (out.size() >= limit)
            break;
    }
    return out;
}
