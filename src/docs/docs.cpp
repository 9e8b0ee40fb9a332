/*
 * Finds the Markdown files that belong to sessions and to paths a person added, and reads single
 * documents or pictures out of those folders. For a listing, docs_list_run has docs_scan merge
 * sessions and added paths into one list of folders, docs_walk_all walks them in parallel, and
 * docs_list_json turns the roots into JSON. For one file, the path is resolved against its root,
 * opened as a regular file and read up to a limit, then rendered to HTML or encoded as a data URL.
 * Nothing is remembered between calls; the parallel steps each write only their own slot of a
 * vector sized beforehand.
 */
#include "docs/docs.h"

#include "base/files.h"
#include "base/applog.h"
#include "base/fd.h"
#include "base/pool.h"
#include "base/text.h"
#include "claude/trust.h"
#include "console/shellcmds.h"
#include "docs/folderpath.h"
#include "docs/markdown.h"
#include "git/gitops.h"
#include "transcripts/transcripts.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {


// Joins seconds and nanoseconds into milliseconds: 5 s and 250000000 ns give 5250. A time before
// 1970 becomes 0, since the unsigned result cannot hold it.
uint64_t stat_modified_ms(struct stat const& st)
{
    if (st.st_mtim.tv_sec < 0)
        return 0;
    return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

// Reads at most `limit` bytes of an open file, reserving `reserve` first.
Result<std::string> read_upto(int fd, uint64_t limit, uint64_t reserve)
{
    std::string out;
    out.reserve(static_cast<size_t>(reserve));
    char buf[65536];
    while (out.size() < limit) {
        // Never asks for more than is left of the limit: with a limit of 100000 the first request
        // is for 65536 bytes, and after a full read the next is for 34464.
        size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, limit - out.size()));
        ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Error(os_error_text(errno));
        }
        // End of the file: a file shorter than the limit is returned as it is, without an error.
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// The components of a path: empty ones and "." dropped.
std::vector<std::string_view> components(std::string_view path)
{
    std::vector<std::string_view> out;
    for (auto piece : split_on(path, '/'))
        if (!piece.empty() && piece != ".")
            out.push_back(piece);
    return out;
}

// The last component when it is a plain name, else the whole path text ("/" for "/").
std::string name_of(std::string const& path)
{
    auto parts = components(path);
    if (parts.empty() || parts.back() == "..")
        return path;
    return display_form(parts.back());
}

// A NUL byte would cut the path short at the system call and name another file.
bool path_text_ok(std::string_view path)
{
    return path.find('\0') == std::string_view::npos;
}

// Compares the slash_path forms, so the folder lists below must be searched with this and not with
// a plain ==, or one folder could be listed twice.
bool same_docs_folder(std::string_view a, std::string_view b)
{
    return slash_path(a) == slash_path(b);
}

// Merges a session into the folder it shares with others, or appends a new folder, so folders keep
// the order in which they were first seen. The repository mark is only ever set here, not cleared,
// and a session id is kept once per folder.
void add_session_folder(std::vector<DocsFolder>& folders, std::string const& path, bool is_repo, std::string const& id)
{
    for (auto& f : folders) {
        if (!same_docs_folder(f.path, path))
            continue;
        if (is_repo)
            f.is_repo = true;
        if (std::find(f.sessions.begin(), f.sessions.end(), id) == f.sessions.end())
            f.sessions.push_back(id);
        return;
    }
    DocsFolder f;
    f.path = path;
    f.sessions = { id };
    f.is_repo = is_repo;
    folders.push_back(std::move(f));
}

void push_unique(std::vector<std::string>& list, std::string const& value)
{
    if (std::find(list.begin(), list.end(), value) == list.end())
        list.push_back(value);
}

// Expects a name already in lower case and matches it whole: "build" is skipped, "builds" is not.
bool walk_skips(std::string const& lowered)
{
    static char const* const SKIP[] = { "out", "env", "dist", "venv", "pods", "build", "target", "vendor", "coverage",
        "__pycache__", "node_modules", "site-packages", "bower_components" };
    return std::any_of(std::begin(SKIP), std::end(SKIP), [&](char const* s) { return lowered == s; });
}

// Sorts by lower-cased path, computing each key once instead of in every comparison. The sort is
// stable, so paths that differ only in case keep their earlier order. The std::move in the first
// loop is only a cast; the file is moved while the pair is built, when its key already exists.
void sort_files(std::vector<DocFile>& files)
{
    std::vector<std::pair<std::string, DocFile>> keyed;
    keyed.reserve(files.size());
    for (auto& f : files)
        keyed.emplace_back(unicode_lower_text(f.path), std::move(f));
    std::stable_sort(keyed.begin(), keyed.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    files.clear();
    for (auto& k : keyed)
        files.push_back(std::move(k.second));
}

// These limits hold for each root by itself: every markdown_walk has its own counters and start
// time, so one huge folder does not use up the share of the others.
constexpr size_t WALK_FOLDERS = 20000;
constexpr size_t WALK_FILES = 2000;
// The root is depth 0. A folder at depth 12 is still listed, but its subfolders are not entered.
constexpr int WALK_DEPTH = 12;
constexpr auto WALK_TIME = std::chrono::milliseconds(1500);

} // namespace

std::string os_error_text(int err)
{
    return fmt::format("{} (os error {})", errno_text(err), err);
}

// Tries the open first and looks at the path only after a failure, to choose the sentence: a stat
// error, a folder, or something else that is not a regular file. When the path is a regular file
// after all, the error of the open itself is returned. The stat follows links, as the open does.
Result<UniqueFd> doc_file_open(std::string const& file)
{
    auto opened = open_regular_file(file, { .follow_links = true });
    if (!opened.is_error())
        return std::move(opened.value().fd);
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return Error(os_error_text(errno));
    if (S_ISDIR(st.st_mode))
        return Error(os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode))
        return Error(NOT_REGULAR_FILE_SENTENCE);
    return opened.release_error();
}

// The conversion nlohmann::json finds for DocSession. It takes an array of exactly two strings, as
// in ["a1", "/work"], or an object with the strings "id" and "cwd", whose other keys are ignored.
// Anything else throws type_error 302. All checks come before the first assignment, so a rejected
// value leaves the session unchanged.
void from_json(Json const& j, DocSession& s)
{
    using nlohmann::detail::type_error;
    if (j.is_array()) {
        if (j.size() != 2)
            throw type_error::create(302, fmt::format("invalid length {}, expected struct DocSession with 2 elements", j.size()), &j);
        if (!j[0].is_string() || !j[1].is_string())
            throw type_error::create(302, "invalid type, expected a string in struct DocSession", &j);
        s.id = j[0].get<std::string>();
        s.cwd = j[1].get<std::string>();
        return;
    }
    if (!j.is_object())
        throw type_error::create(302, fmt::format("invalid type: {}, expected struct DocSession", j.type_name()), &j);
    for (auto const* key : { "id", "cwd" }) {
        auto it = j.find(key);
        if (it == j.end())
            throw type_error::create(302, fmt::format("missing field `{}` in struct DocSession", key), &j);
        if (!it->is_string())
            throw type_error::create(302, fmt::format("invalid type: {}, expected a string for `{}` in struct DocSession", it->type_name(), key), &j);
    }
    s.id = j["id"].get<std::string>();
    s.cwd = j["cwd"].get<std::string>();
}

// Looks only at what follows the last dot, in any case: "notes.MD" and ".md" pass, while "notes."
// fails, as does "a.md/readme", whose ending is "md/readme".
bool is_markdown_path(std::string_view path)
{
    auto dot = path.rfind('.');
    if (dot == std::string_view::npos || dot + 1 >= path.size())
        return false;
    auto ext = ascii_lower(path.substr(dot + 1));
    return ext == "md" || ext == "mkd" || ext == "mdown" || ext == "markdown";
}

// Reads a document as text, cut at DOC_READ_LIMIT. The name is checked before the disk is touched.
// Size, time and the truncated flag come from the stat made before the open, so size is that of
// the whole file even when the text is cut.
Result<DocText> markdown_file_read(std::string const& root, std::string const& path)
{
    if (!is_markdown_path(path))
        return Error("not a Markdown file");
    auto file = TRY(resolve_in_folder(root, path));
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return Error(os_error_text(errno));
    auto fd = TRY(doc_file_open(file));
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // The reserve is capped by the limit too, so a huge file does not claim memory for its full
    // size.
    auto bytes = TRY(read_upto(fd.get(), DOC_READ_LIMIT, std::min(size, DOC_READ_LIMIT)));
    DocText doc;
    doc.text = display_form(bytes);
    // Drops a UTF-8 byte order mark, which would otherwise stand before the first character and
    // could keep a heading on the first line from being recognised.
    if (doc.text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        doc.text.erase(0, 3);
    doc.size = size;
    doc.truncated = size > DOC_READ_LIMIT;
    doc.modified_ms = stat_modified_ms(st);
    return doc;
}

// Renders what markdown_file_read returns, so a truncated document gives HTML for its first part
// only, and the flag is passed on to tell the caller.
Result<RenderedDoc> docs_render_file(std::string const& root, std::string const& path)
{
    auto doc = TRY(markdown_file_read(root, path));
    RenderedDoc out;
    out.html = markdown_to_html(doc.text);
    out.size = doc.size;
    out.modified_ms = doc.modified_ms;
    out.truncated = doc.truncated;
    return out;
}

Json docs_render_json(RenderedDoc const& doc)
{
    Json j = Json::object();
    j["html"] = doc.html;
    j["size"] = doc.size;
    j["modified_ms"] = doc.modified_ms;
    j["truncated"] = doc.truncated;
    return j;
}

// Returns a picture as a data URL. The media type is chosen from the file's ending alone; the
// content is not examined. A picture over PICTURE_LIMIT is refused, not cut as a document is.
Result<std::string> docs_image_data(std::string const& root, std::string const& path)
{
    static std::map<std::string, char const*> const TYPES = {
        { "png", "image/png" }, { "jpg", "image/jpeg" }, { "jpeg", "image/jpeg" }, { "gif", "image/gif" },
        { "svg", "image/svg+xml" }, { "bmp", "image/bmp" }, { "ico", "image/x-icon" }, { "webp", "image/webp" },
        { "avif", "image/avif" },
    };
    auto dot = path.rfind('.');
    if (dot == std::string::npos || dot + 1 >= path.size())
        return Error("not a picture");
    auto type = TYPES.find(ascii_lower(std::string_view(path).substr(dot + 1)));
    if (type == TYPES.end())
        return Error("not a picture");
    auto file = TRY(resolve_in_folder(root, path));
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return Error(os_error_text(errno));
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // Refuses by size before anything is read or reserved. The message counts whole megabytes of
    // 1048576 bytes, rounded down, so 5000000 bytes are shown as 4 MB.
    if (size > PICTURE_LIMIT)
        return Error(fmt::format("the picture is too large to show here ({} MB)", size / 1048576));
    auto fd = TRY(doc_file_open(file));
    // Read to the limit and one byte past it: a file that grew since its size was taken is
    // still never read without bound.
    auto bytes = TRY(read_upto(fd.get(), PICTURE_LIMIT + 1, size));
    if (bytes.size() > PICTURE_LIMIT)
        return Error(fmt::format("the picture is too large to show here ({} MB)", bytes.size() / 1048576));
    return std::string("data:") + type->second + ";base64," + base64_encode(bytes);
}

// Gives the path of a file below a folder, or nothing when it is not below it. Whole components
// are compared, so "/a/b/c/d.md" under "/a/b/" gives "c/d.md", but "/a/bc/d.md" is not under
// "/a/b". The folder itself does not count as below itself. The comparison is of text alone,
// without asking the disk.
std::optional<std::string> relative_under(std::string_view file, std::string_view folder)
{
    auto f = components(file);
    auto d = components(folder);
    if (f.size() <= d.size())
        return std::nullopt;
    for (size_t i = 0; i < d.size(); ++i)
        if (f[i] != d[i])
            return std::nullopt;
    std::string out;
    for (size_t i = d.size(); i < f.size(); ++i) {
        if (!out.empty())
            out += '/';
        out += f[i];
    }
    return out;
}

// Builds the folder list in three passes: sessions, added folders, added files. Files come last so
// that each can join a folder from either earlier pass, wherever it stood in the added list.
std::vector<DocsFolder> docs_scan(std::vector<DocSession> const& sessions, std::vector<std::string> const& added,
    SessionRepos const& session_repos)
{
    // Sessions often share a working folder, so each distinct one is looked up once; tops[i] is
    // the answer for cwds[i].
    std::vector<std::string> cwds;
    for (auto const& s : sessions)
        push_unique(cwds, s.cwd);
    std::vector<std::optional<std::string>> tops(cwds.size());
    parallel_for(cwds.size(), [&](size_t i) {
        if (!path_text_ok(cwds[i]))
            return;
        if (auto top = repo_root(cwds[i]))
            tops[i] = top->string();
    });
    std::vector<DocsFolder> folders;
    for (auto const& s : sessions) {
        auto at = std::find(cwds.begin(), cwds.end(), s.cwd) - cwds.begin();
        // In a repository the session is filed under the top folder, so sessions started in
        // different subfolders meet in one entry.
        if (auto const& top = tops[static_cast<size_t>(at)]) {
            add_session_folder(folders, *top, true, s.id);
            continue;
        }
        std::error_code ec;
        if (path_text_ok(s.cwd) && fs::is_directory(s.cwd, ec))
            add_session_folder(folders, s.cwd, false, s.id);
        // Outside a repository, the session is also filed under each repository that the callback
        // names for it; an empty callback is skipped.
        if (session_repos)
            for (auto const& repo : session_repos(s.id, 6))
                add_session_folder(folders, repo, true, s.id);
    }

    // What the person added: the first 60 entries, absolute paths only.
    std::vector<std::pair<std::string, std::string>> entries; // trimmed, as given
    // The limit counts entries before they are filtered, so blank and relative ones use up places
    // too.
    for (size_t i = 0; i < added.size() && i < 60; ++i) {
        auto t = trim(added[i]);
        if (!t.empty() && t.front() == '/' && path_text_ok(t))
            entries.emplace_back(t, added[i]);
    }
    std::vector<bool> regular(entries.size(), false);
    for (size_t i = 0; i < entries.size(); ++i) {
        auto const& [path, given] = entries[i];
        struct stat st {};
        // Regular files wait for the last pass. Everything else counts as a folder, even a path
        // that does not exist: it stays in the list, and markdown_walk then reports it as missing.
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            regular[i] = true;
            continue;
        }
        auto it = std::find_if(folders.begin(), folders.end(), [&](auto const& f) { return same_docs_folder(f.path, path); });
        if (it == folders.end()) {
            DocsFolder f;
            f.path = path;
            folders.push_back(std::move(f));
            // push_back may move the vector's storage, so the iterator is taken afresh.
            it = folders.end() - 1;
        }
        it->folder_added = true;
        push_unique(it->added, given);
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!regular[i])
            continue;
        auto const& [path, given] = entries[i];
        auto slash = path.rfind('/');
        auto name = path.substr(slash + 1);
        // For "/notes.md" the slash is at 0 and the parent comes out empty, which stands for the
        // root folder.
        auto parent = path.substr(0, slash);
        if (parent.empty())
            parent = "/";
        if (name.empty() || !is_markdown_path(name) || components(path).size() < 1)
            continue;
        // Picks the deepest folder that holds the file, the one with the shortest relative path:
        // for "/r/docs/a.md", "/r/docs" ("a.md") wins over "/r" ("docs/a.md").
        DocsFolder* best = nullptr;
        std::string best_rel;
        for (auto& f : folders) {
            auto rel = relative_under(path, f.path);
            if (rel && (!best || rel->size() < best_rel.size())) {
                best = &f;
                best_rel = *rel;
            }
        }
        // A folder made only for a file has no sessions and no folder_added mark, so markdown_walk
        // does not search it and lists just the added files.
        if (!best) {
            DocsFolder f;
            f.path = parent;
            folders.push_back(std::move(f));
            best = &folders.back();
            best_rel = name;
        }
        push_unique(best->added_files, best_rel);
        push_unique(best->added, given);
    }
    return folders;
}

// Lists one folder's Markdown files with their sizes and times. The walk runs only for a folder
// that was added or has sessions; files added one by one are joined in afterwards. Reaching a
// limit sets truncated and keeps what was found so far.
DocsRoot markdown_walk(DocsFolder const& folder)
{
    auto started = std::chrono::steady_clock::now();
    DocsRoot out;
    out.root = folder.path;
    out.name = name_of(folder.path);
    out.folder_added = folder.folder_added;
    out.added_files = folder.added_files;
    struct stat root_st {};
    bool usable = path_text_ok(folder.path) && ::stat(folder.path.c_str(), &root_st) == 0 && S_ISDIR(root_st.st_mode);
    if (!usable)
        out.missing = true;
    if (usable && (folder.folder_added || !folder.sessions.empty())) {
        // A session folder that is neither a repository nor added shows only the files directly in
        // it.
        bool may_descend = folder.is_repo || folder.folder_added;
        struct Pending {
            std::string path;
            std::string rel;
            int depth;
        };
        std::vector<Pending> stack { { folder.path, "", 0 } };
        size_t taken = 0;
        while (!stack.empty()) {
            // Checked between folders, so a folder once begun is listed to its end and the time
            // can run somewhat over.
            if (taken >= WALK_FOLDERS || std::chrono::steady_clock::now() - started > WALK_TIME) {
                out.truncated = true;
                break;
            }
            auto dir = std::move(stack.back());
            stack.pop_back();
            ++taken;
            struct Entry {
                std::string name;
                unsigned char type;
            };
            std::vector<Entry> entries;
            auto listed = folder_entries(dir.path);
            if (!listed)
                continue;
            for (auto& e : *listed)
                entries.push_back({ std::move(e.name), e.type });
            // Below the root, a folder with pyvenv.cfg is a Python virtual environment and one
            // with .git is a checkout of its own; both are left out, the second only if the person
            // did not add this root. The root is exempt, or a repository's own .git would end the
            // walk at once.
            if (dir.depth >= 1) {
                bool leave = std::any_of(entries.begin(), entries.end(), [&](Entry const& e) {
                    return e.name == "pyvenv.cfg" || (!folder.folder_added && e.name == ".git");
                });
                if (leave)
                    continue;
            }
            bool enter_here = may_descend && dir.depth < WALK_DEPTH;
            for (auto const& e : entries) {
                auto full = dir.path + (dir.path.ends_with('/') ? "" : "/") + e.name;
                unsigned char type = e.type;
                struct stat lst {};
                bool have_lst = false;
                // Some file systems do not give the type with the name, so it is asked for here,
                // and the result is used again below for size and time.
                if (type == DT_UNKNOWN) {
                    if (::lstat(full.c_str(), &lst) != 0)
                        continue;
                    have_lst = true;
                    type = S_ISDIR(lst.st_mode) ? DT_DIR : S_ISLNK(lst.st_mode) ? DT_LNK : DT_REG;
                }
                // Links are not followed, so the walk cannot run in a circle or leave the root
                // through one.
                if (type == DT_LNK)
                    continue;
                // The display form is for names shown and compared; full keeps the raw name, which
                // the system calls need.
                auto name = display_form(e.name);
                auto rel = dir.rel.empty() ? name : dir.rel + "/" + name;
                if (type == DT_DIR) {
                    if (!enter_here)
                        continue;
                    auto lowered = ascii_lower(name);
                    if (lowered.starts_with('.') && lowered != ".github" && lowered != ".claude")
                        continue;
                    if (walk_skips(lowered))
                        continue;
                    auto lrel = ascii_lower(rel);
                    // Worktrees kept here are further checkouts, whose documents would repeat the
                    // repository's. The first test is needed because a path relative to the root
                    // has no leading slash.
                    if (lrel == ".claude/worktrees" || lrel.ends_with("/.claude/worktrees"))
                        continue;
                    stack.push_back({ full, rel, dir.depth + 1 });
                    continue;
                }
                if (!is_markdown_path(name))
                    continue;
                // Only a file beyond the limit sets the flag: exactly 2000 files are a complete
                // listing.
                if (out.files.size() >= WALK_FILES) {
                    out.truncated = true;
                    continue;
                }
                DocFile f;
                f.path = rel;
                if (have_lst || ::lstat(full.c_str(), &lst) == 0) {
                    f.size = static_cast<uint64_t>(lst.st_size);
                    f.modified_ms = stat_modified_ms(lst);
                }
                out.files.push_back(std::move(f));
            }
        }
        sort_files(out.files);
    }
    out.is_repo = folder.is_repo;
    out.sessions = folder.sessions;
    out.added = folder.added;
    bool more = false;
    // Adds the files a person chose that the walk did not list, for instance from a skipped
    // folder. They are not held to WALK_FILES, and stat follows links, so a link to a regular file
    // counts. A file that is gone is passed over silently.
    for (auto const& rel : folder.added_files) {
        if (std::any_of(out.files.begin(), out.files.end(), [&](DocFile const& f) { return f.path == rel; }))
            continue;
        auto full = folder.path + (folder.path.ends_with('/') ? "" : "/") + rel;
        struct stat st {};
        if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        out.files.push_back({ rel, static_cast<uint64_t>(st.st_size), stat_modified_ms(st) });
        more = true;
    }
    // The additions were appended at the end, so the list must be put in order again.
    if (more)
        sort_files(out.files);
    return out;
}

// Each task fills the slot of its own folder, so roots[i] belongs to folders[i] whichever walk
// ends first, and no lock is needed.
std::vector<DocsRoot> docs_walk_all(std::vector<DocsFolder> const& folders)
{
    std::vector<DocsRoot> roots(folders.size());
    parallel_for(folders.size(), [&](size_t i) { roots[i] = markdown_walk(folders[i]); });
    return roots;
}

std::vector<DocsRoot> docs_list_run(std::vector<DocSession> const& sessions, std::vector<std::string> const& added,
    SessionRepos const& session_repos)
{
    auto folders = docs_scan(sessions, added, session_repos);
    // The clock starts after docs_scan, so the logged time covers the walks alone.
    auto started = std::chrono::steady_clock::now();
    auto roots = docs_walk_all(folders);
    size_t files = 0;
    for (auto const& r : roots)
        files += r.files.size();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    app_log("INFO", fmt::format("docs  listed {} files in {} folders in {} ms", files, roots.size(), ms));
    return roots;
}

// The root's folder_added and added_files are not passed on; "added" carries the entries as the
// person gave them.
Json docs_list_json(std::vector<DocsRoot> const& roots)
{
    Json out = Json::array();
    for (auto const& r : roots) {
        Json files = Json::array();
        for (auto const& f : r.files)
            files.push_back(Json { { "path", f.path }, { "size", f.size }, { "modified_ms", f.modified_ms } });
        Json j = Json::object();
        j["root"] = r.root;
        j["name"] = r.name;
        j["is_repo"] = r.is_repo;
        j["files"] = std::move(files);
        j["truncated"] = r.truncated;
        j["sessions"] = r.sessions;
        j["added"] = r.added;
        j["missing"] = r.missing;
        out.push_back(std::move(j));
    }
    return out;
}

// Only the folder's side is put through slash_path, so the caller must pass root already in that
// form. The pointer leads into the given vector and holds only while that vector lives and is not
// changed; null means no match.
DocsFolder const* docs_root_find(std::vector<DocsFolder> const& folders, std::string_view root)
{
    for (auto const& f : folders)
        if (slash_path(f.path) == root)
            return &f;
    return nullptr;
}
