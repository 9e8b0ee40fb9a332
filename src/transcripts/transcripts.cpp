#include "transcripts/transcripts.h"

#include "base/files.h"

#include "base/json_scan.h"
#include "base/text.h"
#include "claude/paths.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <ctime>
#include <cwctype>
#include <fcntl.h>
#include <locale.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

std::optional<fs::path> transcript_path(fs::path const& projects_dir, std::string const& session_id)
{
    if (!session_id_is_file_safe(session_id))
        return std::nullopt;
    std::error_code ec;
    for (auto it = fs::directory_iterator(projects_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        auto candidate = it->path() / (session_id + ".jsonl");
        if (fs::is_regular_file(candidate, ec))
            return candidate;
    }
    return std::nullopt;
}

bool is_transcript_file(fs::path const& path, fs::path const& folder)
{
    std::error_code ec;
    auto real_path = fs::canonical(path, ec);
    if (ec)
        return false;
    auto real_folder = fs::canonical(folder, ec);
    if (ec)
        return false;
    auto name = real_path.filename().string();
    if (name == ".." || real_path.extension() != ".jsonl")
        return false;
    auto rel = real_path.lexically_relative(real_folder);
    return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

std::optional<uint64_t> rfc3339_ms(std::string_view t)
{
    auto digits = [&](size_t at, size_t n) -> std::optional<int> {
        if (at + n > t.size())
            return std::nullopt;
        int v = 0;
        for (size_t i = 0; i < n; ++i) {
            char c = t[at + i];
            if (c < '0' || c > '9')
                return std::nullopt;
            v = v * 10 + (c - '0');
        }
        return v;
    };
    auto Y = digits(0, 4), M = digits(5, 2), D = digits(8, 2), h = digits(11, 2), m = digits(14, 2), s = digits(17, 2);
    if (!Y || !M || !D || !h || !m || !s || t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ')
        || t[13] != ':' || t[16] != ':')
        return std::nullopt;
    if (*M < 1 || *M > 12 || *D < 1 || *D > 31 || *h > 23 || *m > 59 || *s > 60)
        return std::nullopt;
    size_t at = 19;
    int64_t ms = 0;
    if (at < t.size() && t[at] == '.') {
        ++at;
        size_t start = at;
        int64_t scale = 100;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
            ms += (t[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == start)
            return std::nullopt;
    }
    int64_t offset_s = 0;
    if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) {
        ++at;
    } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
        auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
        if (!oh || !om || at + 6 > t.size() || t[at + 3] != ':' || *oh > 23 || *om > 59)
            return std::nullopt;
        offset_s = (*oh * 3600 + *om * 60) * (t[at] == '+' ? 1 : -1);
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != t.size())
        return std::nullopt;
    // Days since the epoch by the civil calendar (what timegm works out, without its time
    // zone lock: a digest reads this on every line). A day past the month's end counts on into
    // the next month, as timegm counts it.
    int64_t y = *M <= 2 ? *Y - 1 : *Y;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (*M > 2 ? *M - 3 : *M + 9) + 2) / 5 + *D - 1;
    int64_t days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
    int64_t secs = days * 86400 + *h * 3600 + *m * 60 + *s - offset_s;
    int64_t total = secs * 1000 + ms;
    if (total <= 0)
        return std::nullopt;
    return static_cast<uint64_t>(total);
}

uint64_t entry_time_ms(Json const& line)
{
    if (!line.is_object())
        return 0;
    auto it = line.find("timestamp");
    if (it == line.end() || !it->is_string())
        return 0;
    return rfc3339_ms(it->get_ref<std::string const&>()).value_or(0);
}


bool has_jsonl_extension(std::string_view name)
{
    auto dot = name.rfind('.');
    return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "jsonl";
}

namespace {

uint64_t stat_ms(struct stat const& st)
{
    if (st.st_mtim.tv_sec < 0)
        return 0;
    return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

// Reads up to `length` bytes from `offset`; false when the offset cannot be reached or a read
// fails before anything could be kept (`partial_ok` keeps what came before a failure).
bool read_bytes(int fd, uint64_t offset, uint64_t length, std::string& out, bool partial_ok)
{
    out.clear();
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        return false;
    // Callers ask for a window; most files are far smaller, and a window of zeros made for
    // every read of a short transcript cost more than the read. The buffer is still reserved
    // whole: a window that large gets pages of its own, which go back to the system when it is
    // freed, and pages never written cost nothing.
    out.reserve(length);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        auto size = static_cast<uint64_t>(st.st_size);
        length = std::min(length, size > offset ? size - offset : 0);
    }
    out.resize(length);
    size_t got = 0;
    while (got < length) {
        auto n = ::read(fd, out.data() + got, length - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            out.resize(got);
            if (!partial_ok)
                out.clear();
            return partial_ok;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return true;
}

std::string valid_text(std::string bytes)
{
    if (is_valid_utf8(bytes))
        return bytes;
    return display_form(bytes);
}

}

UniqueFd open_transcript(fs::path const& path)
{
    auto opened = open_regular_file(path);
    if (opened.is_error())
        return UniqueFd();
    return std::move(opened.value().fd);
}

std::string read_range(int fd, uint64_t offset, uint64_t length)
{
    std::string bytes;
    if (!read_bytes(fd, offset, length, bytes, true))
        return {};
    return valid_text(std::move(bytes));
}

uint64_t file_mtime_ms(fs::path const& path, bool follow_links)
{
    struct stat st {};
    if ((follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
        return 0;
    return stat_ms(st);
}

Json session_summary_json(SessionSummary const& s)
{
    Json out = Json::object();
    out["id"] = s.id;
    out["cwd"] = s.cwd;
    out["title"] = s.title;
    out["first_prompt"] = s.first_prompt;
    out["modified_ms"] = s.modified_ms;
    out["size"] = s.size;
    return out;
}

std::string file_stem_text(fs::path const& path)
{
    return display_form(path.stem().string());
}

namespace {

// Whether a line can hold what a summary reads: the working folder, a title, the first prompt.
// An active transcript is summarised again after every turn, and most of its lines are message
// text and tool output, so only these are parsed. Without an escape in the line, a member or a
// value is spelled out in it as it is; a line with one is parsed, whatever it holds.
bool may_hold_summary(std::string_view line, bool need_cwd, bool need_prompt)
{
    auto has = [line](std::string_view part) { return line.find(part) != std::string_view::npos; };
    return has("\\u") || (need_cwd && has("\"cwd\"")) || has("\"ai-title\"") || has("\"custom-title\"")
        || (need_prompt && has("\"user\""));
}

}

std::optional<SessionSummary> transcript_meta(fs::path const& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    if (!path.has_filename())
        return std::nullopt;
    SessionSummary out;
    out.id = file_stem_text(path);
    out.size = static_cast<uint64_t>(st.st_size);
    UniqueFd file = open_transcript(path);
    if (!file)
        return std::nullopt;
    constexpr uint64_t HEAD = 128 * 1024, TAIL = 256 * 1024;
    auto head = read_range(file.get(), 0, HEAD);
    std::string tail;
    if (out.size > HEAD)
        tail = read_range(file.get(), out.size >= TAIL ? out.size - TAIL : 0, TAIL);
    if (st.st_mtim.tv_sec < 0)
        return std::nullopt;
    out.modified_ms = stat_ms(st);
    std::string ai_title, custom_title;
    bool have_prompt = false;
    auto visit = [&](std::string_view line) {
        if (!may_hold_summary(line, out.cwd.empty(), !have_prompt))
            return;
        auto entry = parse_entry(line);
        if (!entry)
            return;
        if (out.cwd.empty())
            if (auto it = entry->find("cwd"); it != entry->end() && it->is_string())
                out.cwd = it->get<std::string>();
        auto type = text_of(*entry, "type");
        if (type == "ai-title")
            ai_title = text_of(*entry, "aiTitle");
        else if (type == "custom-title")
            custom_title = text_of(*entry, "customTitle");
        else if (type == "user" && !have_prompt && !is_true(*entry, "isMeta")) {
            auto const* content = message_content(*entry);
            if (!content)
                return;
            std::string text;
            if (content->is_string()) {
                text = content->get<std::string>();
            } else if (content->is_array() && !content->empty()) {
                auto it = std::find_if(content->begin(), content->end(), [](Json const& item) { return text_of(item, "type") == "text"; });
                if (it == content->end())
                    return;
                text = text_of(*it, "text");
            } else {
                return;
            }
            auto trimmed = trim_unicode(text);
            if (trimmed.empty() || trimmed[0] == '<')
                return;
            out.first_prompt = cut_chars(trimmed, 160);
            have_prompt = true;
        }
    };
    for_each_line(head, visit);
    for_each_line(tail, visit);
    if (out.cwd.empty())
        return std::nullopt;
    out.title = !custom_title.empty() ? custom_title : !ai_title.empty() ? ai_title : out.first_prompt;
    return out;
}

namespace {

constexpr size_t HUGE_PAGE = size_t(2) << 20;

// A buffer for a tail of `size` bytes. A large one gets pages of its own, in huge pages where
// the system gives them: the window program maps every large block afresh, and faulting in a
// 24 MiB buffer 4 KiB at a time cost more than the read and its copy together.
std::unique_ptr<char[], TailBufferFree> tail_buffer(size_t size)
{
    if (size >= HUGE_PAGE) {
        size_t length = (size + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
        void* raw = ::mmap(nullptr, length + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw != MAP_FAILED) {
            // Aligned to a huge page, the ends cut off.
            auto at = reinterpret_cast<uintptr_t>(raw);
            auto aligned = (at + HUGE_PAGE - 1) & ~static_cast<uintptr_t>(HUGE_PAGE - 1);
            if (aligned > at)
                ::munmap(raw, aligned - at);
            if (auto after = at + length + HUGE_PAGE - (aligned + length))
                ::munmap(reinterpret_cast<void*>(aligned + length), after);
            ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE); // a hint only
            return { reinterpret_cast<char*>(aligned), TailBufferFree { length } };
        }
    }
    return { new char[size], TailBufferFree {} };
}

}

void TailBufferFree::operator()(char* buffer) const
{
    if (mapped > 0)
        ::munmap(buffer, mapped);
    else
        delete[] buffer;
}

Tail read_tail(fs::path const& path)
{
    UniqueFd file = open_transcript(path);
    if (!file)
        return {};
    struct stat st {};
    uint64_t start = 0;
    if (::fstat(file.get(), &st) == 0 && static_cast<uint64_t>(st.st_size) >= TAIL_WINDOW)
        start = static_cast<uint64_t>(st.st_size) - TAIL_WINDOW;
    // Sized to what the file holds (plus what may be appended meanwhile), so a small transcript
    // costs no 24 MiB buffer.
    uint64_t want = st.st_size > 0 ? std::min<uint64_t>(TAIL_WINDOW, static_cast<uint64_t>(st.st_size) - start + 65536) : TAIL_WINDOW;
    Tail out;
    out.held = tail_buffer(want);
    char* buffer = out.held.get();
    size_t got = 0;
    // The text is checked for UTF-8 piece by piece as it comes in, while each piece is still
    // in the cache: a 24 MiB window does not fit there, and each pass over it from memory
    // costs as much as a digest's parse of it. It starts past the first line break when the
    // window starts inside the file.
    constexpr size_t PIECE = 256u << 10;
    std::optional<size_t> begin;
    if (start == 0)
        begin = 0;
    size_t checked = 0;
    bool valid = true;
    while (got < want) {
        auto n = ::pread(file.get(), buffer + got, std::min<uint64_t>(want - got, PIECE), static_cast<off_t>(start + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return {};
        if (n == 0)
            break;
        std::string_view so_far(buffer, got + static_cast<size_t>(n));
        if (!begin) {
            if (auto lf = so_far.find('\n', got); lf != std::string_view::npos) {
                begin = lf + 1;
                checked = lf + 1;
            }
        }
        got = so_far.size();
        if (begin && valid && got > 3) {
            auto through = utf8_valid_through(so_far, checked, got - 3);
            valid = through.has_value();
            checked = through.value_or(checked);
        }
    }
    std::string_view bytes(buffer, got);
    if (start > 0) {
        auto lf = bytes.find('\n');
        if (lf == std::string_view::npos) {
            out.start = start + got;
            return out;
        }
        bytes.remove_prefix(lf + 1);
        start += lf + 1;
    }
    out.start = start;
    if (valid && utf8_valid_through(std::string_view(buffer, got), std::max(checked, static_cast<size_t>(bytes.data() - buffer)), got)) {
        out.text = bytes;
    } else {
        out.repaired = std::make_unique<std::string>(display_form(bytes));
        out.text = *out.repaired;
    }
    return out;
}

std::vector<Candidate> list_transcripts(fs::path const& projects_dir)
{
    std::vector<Candidate> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(projects_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code inner;
        for (auto child = fs::directory_iterator(it->path(), inner); !inner && child != fs::directory_iterator(); child.increment(inner)) {
            auto const& path = child->path();
            if (!has_jsonl_extension(path.filename().native()))
                continue;
            Candidate c { 0, 0, path };
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0) {
                c.size = static_cast<uint64_t>(st.st_size);
                c.ms = stat_ms(st);
            }
            out.push_back(std::move(c));
        }
    }
    return out;
}

void sort_newest_first(std::vector<Candidate>& candidates)
{
    std::stable_sort(candidates.begin(), candidates.end(), [](Candidate const& a, Candidate const& b) { return a.ms > b.ms; });
}

std::optional<Json> parse_entry(std::string_view line)
{
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n'))
        ++i;
    if (i == line.size() || line[i] != '{')
        return std::nullopt;
    JsonScan scan(line);
    Json value;
    if (!scan.read_value(value, ENTRY_DEPTH_LIMIT) || !scan.finish())
        return std::nullopt;
    return value;
}

std::string text_of(Json const& object, char const* key)
{
    return json_text(object, key);
}

bool is_true(Json const& object, char const* key)
{
    if (!object.is_object())
        return false;
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

Json const* member(Json const& object, char const* key)
{
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool is_conversation_entry(Json const& entry)
{
    auto const* type = member(entry, "type");
    return type && type->is_string() && (*type == "user" || *type == "assistant");
}

Json const* message_content(Json const& entry)
{
    auto const* message = member(entry, "message");
    return message ? member(*message, "content") : nullptr;
}

std::string message_text(Json const& content)
{
    if (content.is_string())
        return content.get<std::string>();
    std::string text;
    if (!content.is_array())
        return text;
    bool first = true;
    for (auto const& item : content) {
        if (text_of(item, "type") != "text")
            continue;
        auto const* t = member(item, "text");
        if (!t || !t->is_string())
            continue;
        if (!first)
            text += '\n';
        text += t->get_ref<std::string const&>();
        first = false;
    }
    return text;
}

namespace {

std::pair<size_t, uint32_t> decode_at(std::string_view s, size_t at)
{
    auto step = utf8_decode_at(s, at);
    return { step.len, step.cp };
}

locale_t utf8_locale()
{
    static locale_t loc = [] {
        locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (!l)
            l = ::newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
        return l;
    }();
    return loc;
}

}

size_t char_count(std::string_view text)
{
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++n)
        i += decode_at(text, i).first;
    return n;
}

uint32_t unicode_lower_char(uint32_t cp)
{
    if (cp < 0x80)
        return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
    auto loc = utf8_locale();
    return loc ? static_cast<uint32_t>(::towlower_l(static_cast<wint_t>(cp), loc)) : cp;
}

std::string unicode_lower_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    auto loc = utf8_locale();
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            ++i;
            continue;
        }
        auto [n, cp] = decode_at(text, i);
        i += n;
        if (cp == 0x130) { // the one unconditional mapping to two characters
            out += "i\xCC\x87";
            continue;
        }
        utf8_append(out, loc ? static_cast<uint32_t>(::towlower_l(static_cast<wint_t>(cp), loc)) : cp);
    }
    return out;
}

