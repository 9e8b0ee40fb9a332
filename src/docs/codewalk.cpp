/*
 * Lists the files under a folder for the code viewer, shows that listing one folder level at a
 * time, and searches the files' text. code_walk gets the listing from git, with a status letter
 * for each changed path, or from its own walk where git cannot list the folder, and keeps it for a
 * few seconds under the folder's canonical path. code_dir builds its level from that listing,
 * while code_grep asks only code_walk_is_git which mode applies and then runs git grep. Two stores
 * outlive a call, the listings and the excludes for large binary files; each has its own mutex,
 * which is not held while git or a walk runs.
 */
#include "docs/codewalk.h"

#include "base/fd.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "git/gitops.h"
#include "git/repos.h"
#include "transcripts/transcripts.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Listings from git are cut at GIT_PATHS. The walk without git stops at WALK_FILES files or after
// WALK_TIME, whichever comes first, and the search for large binary files takes its own limits
// from the same two values.
constexpr size_t GIT_PATHS = 300000;
constexpr size_t WALK_FILES = 60000;
constexpr auto WALK_TIME = std::chrono::seconds(4);
constexpr auto CACHE_LIFE = std::chrono::seconds(8);

// Keyed by canonical path, so a folder reached through a link or a trailing slash shares its
// entry. The mutex guards the map, and callers get copies of the entries.
struct Cache {
    std::mutex mutex;
    std::map<std::string, CodeWalk> entries;
};

Cache& cache()
{
    // Made on first use and never destroyed, so a thread still walking while the program exits
    // does not meet a dead mutex.
    static auto* c = new Cache;
    return *c;
}

// Compares without regard to the case of ASCII letters: only the given name is lowered, so entries
// in the list must be written in lower case. code_grep repeats the same names in its exclude
// patterns, and a change to one list belongs in the other too.
bool skipped_dir(std::string_view name)
{
    static char const* const SKIP[] = { ".git", "node_modules", "bower_components", "target", "dist", "build", "out", "venv",
        ".venv", "env", "site-packages", "__pycache__", ".mypy_cache", ".pytest_cache", ".tox", "vendor", "pods", "coverage",
        ".next", ".nuxt", ".gradle", ".idea", ".vs" };
    for (auto const* s : SKIP) {
        std::string_view k(s);
        if (k.size() != name.size())
            continue;
        bool same = true;
        for (size_t i = 0; i < k.size() && same; ++i) {
            char c = name[i];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c + 32);
            same = c == k[i];
        }
        if (same)
            return true;
    }
    return false;
}

// Cuts at NULs and drops empty pieces, so the NUL that ends git's output adds no entry. A last
// piece without a NUL is still kept.
std::vector<std::string> split_nul(std::string const& text)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\0', pos);
        if (end == std::string::npos)
            end = text.size();
        if (end > pos)
            out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// Walks with a stack of folders relative to root, where "" is root itself. A folder that cannot be
// listed is passed over and the rest goes on; only a root that is missing or not a folder is an
// error.
Result<CodeWalk> walk_folder(std::string const& root)
{
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return Error("the folder is gone");
    CodeWalk out;
    auto deadline = Clock::now() + WALK_TIME;
    std::vector<std::string> stack { "" };
    bool stopped = false;
    while (!stack.empty() && !stopped) {
        auto rel = std::move(stack.back());
        stack.pop_back();
        auto dir_path = rel.empty() ? root : root + "/" + rel;
        auto listed = folder_entries(dir_path);
        if (!listed)
            continue;
        for (auto const& e : *listed) {
            std::string const& name = e.name;
            auto child = rel.empty() ? name : rel + "/" + name;
            unsigned char type = e.type;
            // Some file systems do not report an entry's kind while listing, so it is asked for
            // separately. lstat and not stat, because a link must show as a link for the test
            // below to pass over it.
            if (type == DT_UNKNOWN) {
                struct stat lst {};
                if (::lstat((root + "/" + child).c_str(), &lst) != 0)
                    continue;
                type = S_ISDIR(lst.st_mode) ? DT_DIR : S_ISLNK(lst.st_mode) ? DT_LNK : DT_REG;
            }
            // Following links could lead out of the root or round in a circle.
            if (type == DT_LNK)
                continue;
            if (type == DT_DIR) {
                if (!skipped_dir(name))
                    stack.push_back(child);
                continue;
            }
            auto text = replace_all(display_form(child), "\\", "/");
            out.files.push_back(std::move(text));
            // The clock is looked at only after a file has been added. What was found so far is
            // still answered, marked as truncated.
            if (out.files.size() >= WALK_FILES || Clock::now() > deadline) {
                out.truncated = true;
                stopped = true;
                break;
            }
        }
    }
    // Folders come off the stack in no useful order; code_dir finds its folders faster when the
    // files of one stand together.
    std::sort(out.files.begin(), out.files.end());
    return out;
}

std::string lower_name(std::string const& s)
{
    return unicode_lower_text(display_form(s));
}

} // namespace

// Turns git's two status letters, index first and working tree second, into one: C for a conflict,
// A added, R renamed, D deleted, M for the rest. The order of the tests decides: "AA" and "UD" are
// conflicts and must be caught before the tests for A and D, and "AM", a new file edited again,
// stays A.
char status_letter(char x, char y)
{
    if (x == 'U' || y == 'U' || (x == 'A' && y == 'A') || (x == 'D' && y == 'D'))
        return 'C';
    if (x == '?' && y == '?')
        return 'A';
    if (x == 'A')
        return 'A';
    if (x == 'R' || y == 'R')
        return 'R';
    if (x == 'D' || y == 'D')
        return 'D';
    return 'M';
}

// Each field is two status letters, a space and a path counted from the repository's top, while
// the listing counts from root. With the prefix "src/", the field " M src/a.cpp" gives "a.cpp" the
// letter M, and paths outside the prefix are dropped. Fields shorter than four characters hold no
// path.
std::map<std::string, char> status_map_parse(std::string_view text, std::string_view prefix)
{
    std::map<std::string, char> all;
    auto fields = split_nul(std::string(text));
    for (size_t i = 0; i < fields.size(); ++i) {
        auto const& f = fields[i];
        if (f.size() < 4)
            continue;
        char x = f[0], y = f[1];
        auto path = f.substr(3);
        // Git ends the path with a slash when it names a whole folder; without it the key has the
        // same form as the other paths.
        while (!path.empty() && path.back() == '/')
            path.pop_back();
        // With -z the source path follows as a field of its own. Were it not passed over, its
        // first letters would be read as a status.
        if (x == 'R' || x == 'C' || y == 'R' || y == 'C')
            ++i; // the source path of a rename or copy
        all[path] = status_letter(x, y);
    }
    std::map<std::string, char> out;
    for (auto const& [path, letter] : all)
        if (path.compare(0, prefix.size(), prefix) == 0)
            out[path.substr(prefix.size())] = letter;
    return out;
}

// Fails only when the folder cannot be resolved or walked; a git that fails leads to walk_folder
// instead. A fresh walk skips the lookup but still stores its result, so later calls gain from it.
// Two calls at once may both walk the same root, and the one that finishes last is kept.
Result<CodeWalk> code_walk(std::string const& root, bool fresh)
{
    std::error_code ec;
    // C functions end a path at its first NUL and would look at a different, shorter path.
    if (root.find('\0') != std::string::npos)
        return Error("the folder is gone");
    auto key = fs::canonical(root, ec).string();
    if (ec)
        return Error("the folder is gone");
    if (!fresh) {
        std::lock_guard lock(cache().mutex);
        auto it = cache().entries.find(key);
        if (it != cache().entries.end() && Clock::now() - it->second.made < CACHE_LIFE)
            return it->second;
    }
    CodeWalk out;
    auto list = git_output(root, { "-c", "core.quotepath=off", "ls-files", "-z", "--cached", "--others", "--exclude-standard" });
    // The prefix is asked for only after the listing has worked. A failure of either takes the
    // branch without git below.
    auto prefix = (list.is_error() || list.value().code != 0) ? Result<std::string>(Error("")) : git_run(root, { "rev-parse", "--show-prefix" });
    if (!prefix.is_error()) {
        out.files = split_nul(display_form(list.value().out));
        std::sort(out.files.begin(), out.files.end());
        // During a merge git lists a conflicted file once for each of its versions in the index.
        // Removing equal neighbours needs the sorting just above.
        out.files.erase(std::unique(out.files.begin(), out.files.end()), out.files.end());
        if (out.files.size() > GIT_PATHS) {
            out.files.resize(GIT_PATHS);
            out.truncated = true;
        }
        auto pre = trim(prefix.value());
        auto status = git_output(root, { "-c", "core.quotepath=off", "status", "--porcelain=v1", "-z", "--untracked-files=all", "--", "." });
        // A failed status costs only the letters; the listing itself still stands.
        if (!status.is_error())
            out.status = status_map_parse(display_form(status.value().out), pre);
        out.git = true;
    } else {
        out = TRY(walk_folder(root));
    }
    // Stamped once the work is done, so a slow walk does not use up its own time in the cache.
    out.made = Clock::now();
    {
        std::lock_guard lock(cache().mutex);
        cache().entries[key] = out;
    }
    return out;
}

// Answers from a kept listing when one is young enough, and otherwise asks git a single cheap
// question without storing the answer. A git that fails counts as no, not as an error.
Result<bool> code_walk_is_git(std::string const& root)
{
    std::error_code ec;
    if (root.find('\0') != std::string::npos)
        return Error("the folder is gone");
    auto key = fs::canonical(root, ec).string();
    if (ec)
        return Error("the folder is gone");
    {
        std::lock_guard lock(cache().mutex);
        auto it = cache().entries.find(key);
        if (it != cache().entries.end() && Clock::now() - it->second.made < CACHE_LIFE)
            return it->second.git;
    }
    // git lists a folder exactly when it lies inside a work tree.
    auto inside = git_output(root, { "rev-parse", "--is-inside-work-tree" });
    return !inside.is_error() && inside.value().code == 0 && trim(inside.value().out) == "true";
}

// The last part of a path, trailing slashes ignored: "/w/repo/" gives "repo". A path of slashes
// only, or one ending in "." or "..", has no telling last part and is given whole.
std::string place_name(std::string const& path)
{
    auto end = path.find_last_not_of('/');
    if (end == std::string::npos)
        return display_form(path);
    auto start = path.rfind('/', end);
    auto name = path.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
    if (name == ".." || name == ".")
        return display_form(path);
    return display_form(name);
}

// Inside a repository the answer is that repository's top folder alone. Elsewhere it is the
// repositories found from cwd, sorted by name, and then cwd itself as a place without git, so the
// list is never empty. A cwd holding a NUL gives just that last entry.
Json code_places(std::string const& cwd)
{
    auto place = [](std::string const& path, bool git) {
        Json j = Json::object();
        j["path"] = display_form(path);
        j["name"] = place_name(path);
        j["git"] = git;
        return j;
    };
    Json out = Json::array();
    if (cwd.find('\0') == std::string::npos) {
        if (auto top = repo_root(cwd)) {
            out.push_back(place(top->string(), true));
            return out;
        }
        // The lowered name stands beside each path so it is worked out once and not at every
        // comparison. The stable sort leaves repositories of the same name in the order they were
        // found.
        std::vector<std::pair<std::string, std::string>> found;
        for (auto const& r : find_repos({ cwd }))
            found.emplace_back(lower_name(place_name(r.string())), r.string());
        std::stable_sort(found.begin(), found.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
        for (auto const& [_, path] : found)
            out.push_back(place(path, true));
    }
    out.push_back(place(cwd, false));
    return out;
}

// Builds one level of the tree out of the full listing. For dir "src", the path "src/a/b.cpp"
// leaves "a/b.cpp" and counts towards the folder "a", while "src/c.cpp" becomes a file entry. A
// folder's files number covers everything below it at any depth, and total is the size of the
// whole listing, not of this level.
Result<Json> code_dir(std::string const& root, std::string const& dir, bool fresh)
{
    auto walk = TRY(code_walk(root, fresh));
    auto b = dir.find_first_not_of('/');
    auto e = dir.find_last_not_of('/');
    // Outer slashes are removed and one is put at the end, so "/src/" gives "src/" and does not
    // match "src2/x". An empty dir or "/" gives an empty prefix, which matches every path.
    std::string prefix = b == std::string::npos ? std::string() : dir.substr(b, e - b + 1) + "/";
    struct Entry {
        std::string name, path;
        bool is_dir;
        std::string state;
        uint64_t files;
    };
    std::vector<Entry> dirs, files;
    for (auto const& path : walk.files) {
        if (path.compare(0, prefix.size(), prefix) != 0)
            continue;
        auto rest = std::string_view(path).substr(prefix.size());
        auto it = walk.status.find(path);
        auto slash = rest.find('/');
        if (slash == std::string_view::npos) {
            files.push_back({ std::string(rest), path, false, it == walk.status.end() ? "" : std::string(1, it->second), 0 });
            continue;
        }
        auto name = rest.substr(0, slash);
        // The listing is sorted, so files of one folder come one after another and the last folder
        // added is nearly always the right one; the search through the others is the fallback. The
        // pointer is found anew for each path because push_back may move the entries.
        Entry* d = (!dirs.empty() && dirs.back().name == name) ? &dirs.back() : nullptr;
        for (size_t k = 0; !d && k < dirs.size(); ++k)
            if (dirs[k].name == name)
                d = &dirs[k];
        if (!d) {
            dirs.push_back({ std::string(name), prefix + std::string(name), true, "", 0 });
            d = &dirs.back();
        }
        ++d->files;
        if (it != walk.status.end()) {
            // A conflict anywhere below marks the folder C and stays, whatever comes after it. Any
            // other change shows as M, even when the file itself is added or deleted.
            if (it->second == 'C')
                d->state = "C";
            else if (d->state != "C")
                d->state = "M";
        }
    }
    auto by_name = [](Entry const& a, Entry const& b) { return lower_name(a.name) < lower_name(b.name); };
    std::stable_sort(dirs.begin(), dirs.end(), by_name);
    std::stable_sort(files.begin(), files.end(), by_name);
    Json entries = Json::array();
    for (auto const* list : { &dirs, &files })
        for (auto const& en : *list) {
            Json j = Json::object();
            j["name"] = en.name;
            j["path"] = en.path;
            j["dir"] = en.is_dir;
            j["state"] = en.state;
            j["files"] = en.files;
            entries.push_back(std::move(j));
        }
    Json out = Json::object();
    out["entries"] = std::move(entries);
    out["git"] = walk.git;
    out["truncated"] = walk.truncated;
    out["total"] = walk.files.size();
    return out;
}

namespace {

// Strict where a wrong line would mislead: anything but digits after an optional plus gives
// nothing. Ten digits at most cannot overflow the 64-bit sum, and the last test then turns down
// 4294967296 and above.
std::optional<uint32_t> line_number(std::string_view s)
{
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    if (s.empty() || s.size() > 10)
        return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > UINT32_MAX)
        return std::nullopt;
    return static_cast<uint32_t>(v);
}

} // namespace

Json grep_hits_parse(std::string_view out)
{
    // With -z each hit is the path up to a NUL, the line number up to the next NUL and the
    // line's text up to the line feed: a path may itself hold a line feed, so the output is
    // never cut into lines first.
    Json hits = Json::array();
    bool more = false;
    size_t at = 0;
    // Takes one hit a round: path "src/a.cpp", number "12", text "int x;". Output that ends before
    // a hit's second NUL, as when git was stopped midway, drops that last piece.
    while (at < out.size()) {
        auto a = out.find('\0', at);
        if (a == std::string_view::npos)
            break;
        auto b = out.find('\0', a + 1);
        if (b == std::string_view::npos)
            break;
        auto end = out.find('\n', b + 1);
        if (end == std::string_view::npos)
            end = out.size();
        auto path = out.substr(at, a - at);
        auto number = out.substr(a + 1, b - a - 1);
        auto text = out.substr(b + 1, end - b - 1);
        at = end + 1;
        auto line = line_number(number);
        if (path.empty() || !line)
            continue;
        // Tested only once another valid hit is in hand, so more is true exactly when something
        // was left out.
        if (hits.size() >= CODE_GREP_HITS) {
            more = true;
            break;
        }
        while (!text.empty() && text.back() == '\r')
            text.remove_suffix(1);
        std::string shown(text);
        // Counted in characters, not bytes, so the cut does not split one. The ellipsis shows that
        // the line goes on.
        if (char_count(shown) > 400)
            shown = cut_chars(shown, 400) + "\xE2\x80\xA6";
        Json h = Json::object();
        h["path"] = std::string(path);
        h["line"] = *line;
        h["text"] = std::move(shown);
        hits.push_back(std::move(h));
    }
    Json j = Json::object();
    j["hits"] = std::move(hits);
    j["more"] = more;
    return j;
}

namespace {

// How much of a file judges it binary (a NUL among these bytes), as git's -I judges it.
constexpr size_t BINARY_PROBE = 8000;
// Files from this size on are judged before git grep sees them.
constexpr off_t BIG_FILE = 1 << 20;

// git grep reads each file whole before it judges it binary, so a file of gigabytes costs
// seconds even with -I. Large files whose first block holds a NUL are left out beforehand, as
// ripgrep leaves them: the same files -I would skip, without reading them.
std::vector<std::string> big_binary_excludes(std::string const& root, bool git)
{
    std::vector<std::string> out;
    // In a repository git also searches tracked files in folders such as build, so only .git is
    // passed over; without git the folders match those code_grep excludes.
    auto skip = [git](std::string_view name) { return git ? name == ".git" : skipped_dir(name); };
    // Reaching the limit of 240,000 or the deadline leaves some large files unjudged, which costs
    // git time and changes no hits.
    for (auto& name : find_large_binary_files(root, BIG_FILE, BINARY_PROBE, skip, WALK_FILES * 4, Clock::now() + WALK_TIME))
        out.push_back(":(exclude,literal)" + name);
    return out;
}

// How long a folder's walk for large binary files is used again. A person searching sends one
// search after another as they type, and the walk over 100,000 files costs a third of a second
// each time. A file that became large and binary meanwhile costs git the time to read it, never
// a wrong hit: -I still leaves it out.
constexpr auto EXCLUDES_KEPT = std::chrono::seconds(15);
constexpr size_t EXCLUDES_FOLDERS = 16;

std::vector<std::string> big_binary_excludes_kept(std::string const& root, bool git)
{
    struct Kept {
        Clock::time_point at;
        std::vector<std::string> excludes;
    };
    static std::mutex mutex;
    static std::map<std::string, Kept> kept;
    // The mode is part of the key because the two modes look into different folders and so give
    // different lists.
    auto key = std::string(git ? "git:" : "dir:") + root;
    {
        std::lock_guard lock(mutex);
        if (auto it = kept.find(key); it != kept.end() && Clock::now() - it->second.at < EXCLUDES_KEPT)
            return it->second.excludes;
    }
    // Taken before the walk, so the age counts from when the files were looked at.
    auto at = Clock::now();
    auto excludes = big_binary_excludes(root, git);
    std::lock_guard lock(mutex);
    // Entries past their time go first; if 16 are still left, the oldest makes room. The store
    // thus never holds more than EXCLUDES_FOLDERS folders.
    std::erase_if(kept, [](auto const& entry) { return Clock::now() - entry.second.at >= EXCLUDES_KEPT; });
    if (kept.size() >= EXCLUDES_FOLDERS)
        kept.erase(std::min_element(kept.begin(), kept.end(), [](auto const& a, auto const& b) { return a.second.at < b.second.at; }));
    kept[key] = Kept { at, excludes };
    return excludes;
}

}

// Builds a git grep command, runs it in root and turns its output into hits. Blank text answers
// with no hits at once, since it would match nearly everywhere. A run cut short for having enough
// hits is a success, while one that ran out of time is an error.
Result<Json> code_grep(std::string const& root, CodeGrep const& q, int limit_s)
{
    auto empty = [] {
        Json j = Json::object();
        j["hits"] = Json::array();
        j["more"] = false;
        return j;
    };
    if (split_white(display_form(q.text)).empty())
        return empty();
    // Only the listing's mode matters here: listing 100,000 files again would cost more than
    // the search.
    auto git = TRY(code_walk_is_git(root));
    // --max-count ends the search of a file after 100 matching lines, so one long file cannot fill
    // the answer by itself.
    std::vector<std::string> args { "-c", "core.quotepath=off", "grep", "-n", "-I", "-z", "--no-color", "--max-count", "100" };
    if (git) {
        args.push_back("--untracked");
    } else {
        args.push_back("--no-index");
        args.push_back("--exclude-standard");
    }
    if (!q.match_case)
        args.push_back("-i");
    if (q.word)
        args.push_back("-w");
    args.push_back(q.regex ? "-E" : "-F");
    // With -e the text is taken as the pattern even when it starts with a dash. From "--" on, git
    // reads only paths, so the excludes have to come after it.
    args.push_back("-e");
    args.push_back(q.text);
    args.push_back("--");
    args.push_back(".");
    if (!git)
        for (auto const* name : { ".git", "node_modules", "bower_components", "target", "dist", "build", "out", "venv", ".venv", "env",
                 "site-packages", "__pycache__", ".mypy_cache", ".pytest_cache", ".tox", "vendor", "pods", "coverage", ".next", ".nuxt",
                 ".gradle", ".idea", ".vs" })
            args.push_back(std::string(":(exclude,glob)**/") + name + "/**");
    for (auto& exclude : big_binary_excludes_kept(root, git))
        args.push_back(std::move(exclude));
    // The runner's fixed options and environment, with a time limit: a pattern that makes git
    // search without end is ended rather than left to hold a worker.
    auto options = git_spawn_options(root);
    options.new_process_group = true;
    // Each hit holds exactly two NULs (after its path and its line number): once one more hit
    // than is kept has come, git is ended instead of searching the rest of the tree.
    size_t nuls = 0;
    // The count lives outside the function because output arrives in pieces and a hit may be split
    // between two. Were the limit 2, the sixth NUL would end the run: a third hit has begun, which
    // is enough for grep_hits_parse to set more.
    auto enough = [&nuls](std::string_view piece) {
        nuls += static_cast<size_t>(std::count(piece.begin(), piece.end(), '\0'));
        return nuls >= 2 * (CODE_GREP_HITS + 1);
    };
    auto done = run_process(git_command_line(root, args), options, std::chrono::seconds(limit_s), {}, enough);
    if (done.is_error())
        return git_start_failure(root, done.error().sentence());
    auto const& f = done.value();
    // Looked at before the status, since a process that was ended has no ordinary exit status to
    // judge.
    if (f.stopped)
        return grep_hits_parse(display_form(f.out));
    if (f.timed_out)
        return Error(CODE_GREP_TOO_LONG);
    // Git grep exits with 1 when nothing matched, which is an answer and not a failure.
    if (f.status == 1)
        return empty();
    if (f.status != 0) {
        // Only the first line of git's message is shown, such as its complaint about a bad
        // pattern; a general sentence stands in when git said nothing.
        auto err = trim(display_form(f.err));
        auto first = err.substr(0, err.find('\n'));
        if (!first.empty() && first.back() == '\r')
            first.pop_back();
        return Error(first.empty() ? "the search failed" : first);
    }
    return grep_hits_parse(display_form(f.out));
}
