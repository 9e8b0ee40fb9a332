/*
 * Reads files for the code viewer and asks git who last changed their lines and which lines differ
 * from HEAD. Both git questions start at code_git, which turns a root and a path into the
 * repository's top folder and the path from there; code_annotate and code_changes then run git in
 * that top folder. Git's output goes through blame_runs_parse and hunk_ranges, which work on text
 * alone, and the JSON functions shape the results for the page. code_read and code_stat do without
 * git and go to the disk once path_from_display and resolve_in_folder have accepted the path.
 */
#include "docs/code.h"

#include "base/display_path.h"
#include "base/fd.h"
#include "base/text.h"
#include "console/shellcmds.h"
#include "docs/docs.h"
#include "docs/folderpath.h"
#include "git/gitops.h"
#include "transcripts/transcripts.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <map>

namespace {

// Cuts white space from both ends, which also removes the line feed git prints after a path. Text
// of nothing but white space gives an empty string.
std::string trim_blank(std::string_view s)
{
    auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos)
        return {};
    auto e = s.find_last_not_of(" \t\r\n\f\v");
    return std::string(s.substr(b, e - b + 1));
}

// Reads a whole decimal number or gives 0: "12" is 12, while "12x", an empty text and a value too
// large for T are all 0. The plus sign is removed first because std::from_chars does not accept
// one. Callers cannot tell a failed read from a real 0.
template<typename T>
T read_number(std::string_view s)
{
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    T v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size())
        return 0;
    return v;
}

bool is_hash(std::string_view word)
{
    if (word.size() != 40)
        return false;
    for (char c : word)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

// What the blame has told about one commit so far. Porcelain output gives the author, time and
// summary only the first time a commit appears, so they are kept here for its later groups of
// lines.
struct BlameCommit {
    std::string short_hash;
    std::string author;
    std::string summary;
    uint64_t time_ms { 0 };
    bool uncommitted { false };
};

} // namespace

// Gives nothing when resolve_in_folder turns the path down or git finds no work tree around root.
// The path is made relative to the top folder by putting git's prefix before it: for a root of
// /w/repo/src the prefix is "src/", so "a.cpp" becomes "src/a.cpp". At the top folder itself the
// prefix is empty and the path stays as it was.
std::optional<RepoLocation> code_git(std::string const& root, std::string const& path)
{
    if (resolve_in_folder(root, path).is_error())
        return std::nullopt;
    auto top = git_run(root, { "rev-parse", "--show-toplevel" });
    if (top.is_error())
        return std::nullopt;
    auto prefix = git_run(root, { "rev-parse", "--show-prefix" });
    RepoLocation loc;
    loc.repo = trim_blank(top.value());
    loc.path = (prefix.is_error() ? std::string() : trim_blank(prefix.value())) + path;
    return loc;
}

std::vector<BlameRun> blame_runs_parse(std::string_view text)
{
    std::map<std::string, BlameCommit, std::less<>> commits;
    std::string current;
    uint32_t line_no = 0;
    std::vector<BlameRun> runs;
    size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        auto line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Tested before anything else, since the file's text after the tab could itself look like
        // a hash or a header. Text before the first hash line belongs to no commit and is passed
        // over.
        if (!line.empty() && line.front() == '\t') {
            if (current.empty())
                continue;
            auto const& c = commits[current];
            if (!runs.empty() && runs.back().short_hash == c.short_hash && runs.back().to + 1 == line_no) {
                runs.back().to = line_no;
            } else {
                runs.push_back({ line_no, line_no, c.short_hash, c.author, c.time_ms, c.summary, c.uncommitted });
            }
            continue;
        }
        auto first = line.substr(0, line.find(' '));
        if (is_hash(first)) {
            // "<hash> <original line> <final line>[ <lines in group>]"
            std::vector<std::string_view> words;
            size_t w = 0;
            while (w <= line.size()) {
                auto sp = line.find(' ', w);
                if (sp == std::string_view::npos)
                    sp = line.size();
                words.push_back(line.substr(w, sp - w));
                w = sp + 1;
            }
            // The third word is the line's number in the file as it is now: "<hash> 12 15 3" gives
            // 15. The second is its number in the commit that changed it and is not used.
            line_no = words.size() >= 3 ? read_number<uint32_t>(words[2]) : 0;
            auto& c = commits[std::string(first)];
            if (c.short_hash.empty()) {
                c.short_hash = std::string(first.substr(0, 8));
                // Git blames lines not committed yet on a hash made of zeros only.
                c.uncommitted = first.find_first_not_of('0') == std::string_view::npos;
            }
            current = std::string(first);
            continue;
        }
        if (current.empty())
            continue;
        auto& c = commits[current];
        // The space after the word matters: it keeps "author-mail" and "author-time" from being
        // taken for the author's name.
        if (line.starts_with("author "))
            c.author = std::string(line.substr(7));
        else if (line.starts_with("author-time "))
            c.time_ms = read_number<uint64_t>(trim_blank(line.substr(12))) * 1000;
        else if (line.starts_with("summary "))
            c.summary = std::string(line.substr(8));
    }
    return runs;
}

Result<std::vector<BlameRun>> code_annotate(std::string const& root, std::string const& path)
{
    auto loc = code_git(root, path);
    if (!loc)
        return Error("this file is not in a git repository");
    // Literal pathspecs keep a file name holding * or [ from being read as a pattern, and "--"
    // keeps one starting with a dash from being read as an option.
    auto out = TRY(git_run(loc->repo, { "--literal-pathspecs", "blame", "--no-textconv", "--porcelain", "--", loc->path }));
    return blame_runs_parse(out);
}

Json blame_runs_json(std::vector<BlameRun> const& runs)
{
    Json out = Json::array();
    for (auto const& r : runs) {
        Json j = Json::object();
        j["from"] = r.from;
        j["to"] = r.to;
        j["short"] = r.short_hash;
        j["author"] = r.author;
        j["time_ms"] = r.time_ms;
        j["summary"] = r.summary;
        j["uncommitted"] = r.uncommitted;
        out.push_back(std::move(j));
    }
    return out;
}

namespace {

// Milliseconds since 1970, with the rest of the nanoseconds cut off: 2 s and 345678901 ns give
// 2345. A time before 1970 becomes 0, since the result is unsigned and would otherwise wrap to a
// huge number.
uint64_t modified_of(struct stat const& st)
{
    if (st.st_mtim.tv_sec < 0)
        return 0;
    return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

// Judges by the name's ending alone, in any case, and never looks at the content. A name without a
// dot is compared whole, so a file called just "png" counts as a picture. Null means not a
// picture.
char const* picture_type(std::string const& path)
{
    auto dot = path.rfind('.');
    auto name = unicode_lower_text(display_form(dot == std::string::npos ? path : path.substr(dot + 1)));
    static std::pair<char const*, char const*> const TYPES[] = { { "png", "image/png" }, { "jpg", "image/jpeg" },
        { "jpeg", "image/jpeg" }, { "gif", "image/gif" }, { "webp", "image/webp" }, { "bmp", "image/bmp" },
        { "ico", "image/x-icon" }, { "svg", "image/svg+xml" } };
    for (auto const& [n, t] : TYPES)
        if (name == n)
            return t;
    return nullptr;
}

// Reads one side of a hunk header. "12,3" gives start 12 and count 3; git leaves out a count of 1,
// so "12" gives 12 and 1.
std::pair<uint32_t, uint32_t> range_of(std::string_view r)
{
    auto comma = r.find(',');
    auto start = read_number<uint32_t>(r.substr(0, comma));
    uint32_t count = comma == std::string_view::npos ? 1 : read_number<uint32_t>(r.substr(comma + 1));
    return { start, count };
}

} // namespace

Result<CodeFile> code_read(std::string const& root, std::string const& path)
{
    auto real = TRY(path_from_display(root, path));
    auto file = TRY(resolve_in_folder(root, real));
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return Error(os_error_text(errno));
    if (S_ISDIR(st.st_mode))
        return Error("that is a folder");
    if (!S_ISREG(st.st_mode))
        return Error(NOT_REGULAR_FILE_SENTENCE);
    CodeFile out;
    out.path = path;
    out.size = static_cast<uint64_t>(st.st_size);
    out.modified_ms = modified_of(st);
    // O_NONBLOCK: should the file have become a pipe since the check, the open cannot wait.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid())
        return Error(os_error_text(errno));
    // The name may lead to another file by now, so the kind is checked again on the opened
    // descriptor, which can no longer change under the read.
    struct stat again {};
    if (::fstat(fd.get(), &again) != 0 || !S_ISREG(again.st_mode))
        return Error(NOT_REGULAR_FILE_SENTENCE);
    std::string bytes;
    bytes.reserve(static_cast<size_t>(std::min(out.size, CODE_READ_LIMIT)));
    char buf[65536];
    while (bytes.size() < CODE_READ_LIMIT) {
        // A read may return less than was asked for, so the loop goes on until the end of the file
        // or the limit; asking for no more than what is left keeps bytes from passing
        // CODE_READ_LIMIT.
        ssize_t n = ::read(fd.get(), buf, std::min<size_t>(sizeof buf, CODE_READ_LIMIT - bytes.size()));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Error(os_error_text(errno));
        }
        if (n == 0)
            break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    // Pictures are settled before the NUL test, so an SVG, which is text, is shown as a picture
    // too. One larger than the limit is marked binary but gets no image, since only its first part
    // was read and would not decode.
    if (auto const* type = picture_type(path)) {
        out.binary = true;
        if (out.size <= CODE_READ_LIMIT)
            out.image = std::string("data:") + type + ";base64," + base64_encode(bytes);
        return out;
    }
    if (std::string_view(bytes).substr(0, 8000).find('\0') != std::string_view::npos) {
        out.binary = true;
        return out;
    }
    out.text = display_form(bytes);
    if (out.text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        out.text.erase(0, 3);
    out.truncated = out.size > CODE_READ_LIMIT;
    return out;
}

Json code_file_json(CodeFile const& f)
{
    Json j = Json::object();
    j["path"] = f.path;
    j["text"] = f.text;
    j["size"] = f.size;
    j["modified_ms"] = f.modified_ms;
    j["truncated"] = f.truncated;
    j["binary"] = f.binary;
    j["image"] = f.image ? Json(*f.image) : Json(nullptr);
    return j;
}

Result<std::pair<uint64_t, uint64_t>> code_stat(std::string const& root, std::string const& path)
{
    auto real = TRY(path_from_display(root, path));
    auto file = TRY(resolve_in_folder(root, real));
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return Error(os_error_text(errno));
    return std::pair<uint64_t, uint64_t> { modified_of(st), static_cast<uint64_t>(st.st_size) };
}

// Reads the "@@ -old +new @@" lines of a diff made without context lines and gives ranges in the
// new file. "@@ -10,2 +10,3 @@" is M from 10 to 12, and "@@ -5,0 +6,2 @@" is A from 6 to 7, as
// nothing was there before. With context lines the ranges would cover unchanged lines as well, so
// code_changes must keep passing -U0.
std::vector<CodeChange> hunk_ranges(std::string_view diff)
{
    std::vector<CodeChange> out;
    for (auto line : split_lines(diff)) {
        if (line.size() < 3 || line.substr(0, 3) != "@@ ")
            continue;
        std::vector<std::string_view> pieces;
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
                ++i;
            size_t s = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t')
                ++i;
            if (i > s)
                pieces.push_back(line.substr(s, i - s));
        }
        if (pieces.size() < 3)
            continue;
        auto old_r = pieces[1];
        while (!old_r.empty() && old_r.front() == '-')
            old_r.remove_prefix(1);
        auto new_r = pieces[2];
        while (!new_r.empty() && new_r.front() == '+')
            new_r.remove_prefix(1);
        auto [os, oc] = range_of(old_r);
        auto [ns, nc] = range_of(new_r);
        (void)os;
        if (nc == 0)
            out.push_back({ ns == 0 ? 1u : ns, ns == 0 ? 1u : ns, 'D' });
        else
            out.push_back({ ns, ns + nc - 1, oc == 0 ? 'A' : 'M' });
    }
    return out;
}

Result<CodeChanges> code_changes(std::string const& root, std::string const& path)
{
    CodeChanges out;
    auto loc = code_git(root, path);
    if (!loc)
        return out;
    // With --error-unmatch git fails for a path it does not track, and the answer then stays at
    // its defaults: no changes and tracked false.
    if (git_run(loc->repo, { "--literal-pathspecs", "ls-files", "--error-unmatch", "--", loc->path }).is_error())
        return out;
    out.tracked = true;
    auto diff = TRY(git_output(loc->repo, { "--literal-pathspecs", "diff", "--no-color", "--no-ext-diff", "--no-textconv", "-U0", "HEAD", "--", loc->path }));
    out.changes = hunk_ranges(display_form(diff.out));
    return out;
}

Json code_changes_json(CodeChanges const& c)
{
    Json list = Json::array();
    for (auto const& ch : c.changes) {
        Json j = Json::object();
        j["from"] = ch.from;
        j["to"] = ch.to;
        j["kind"] = std::string(1, ch.kind);
        list.push_back(std::move(j));
    }
    Json out = Json::object();
    out["changes"] = std::move(list);
    out["tracked"] = c.tracked;
    return out;
}
