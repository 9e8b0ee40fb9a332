/*
 * Lists past sessions, newest first, and finds the working folders that project folder names stand
 * for. past_sessions summarises the newest transcripts in parallel through a cache that one mutex
 * guards, then prunes that cache to what the listing kept. project_folders splits each name at its
 * dashes and probes the disk, because a dash in the name may stand for a separator or another
 * character.
 */
#include "transcripts/workspaces.h"

#include "base/pool.h"
#include "base/text.h"

#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// Good for as long as the listing reports the same time and size. An empty summary is kept too, so
// a transcript that yields none is not read again until it changes.
struct CachedSummary {
    uint64_t ms { 0 };
    uint64_t size { 0 };
    std::optional<SessionSummary> summary;
};

std::mutex g_summary_mutex;
std::map<fs::path, CachedSummary> g_summaries;

std::optional<SessionSummary> transcript_summary(Candidate const& c)
{
    {
        std::lock_guard lock(g_summary_mutex);
        if (auto it = g_summaries.find(c.path); it != g_summaries.end() && it->second.ms == c.ms && it->second.size == c.size)
            return it->second.summary;
    }
    // Read without the lock, or the parallel callers would wait for each other's file reads. Two
    // of them may summarise the same file; the later store wins.
    auto summary = transcript_meta(c.path);
    std::lock_guard lock(g_summary_mutex);
    g_summaries[c.path] = CachedSummary { c.ms, c.size, summary };
    return summary;
}

// Compares whole components, so /a/b holds /a/b/c but not /a/bc. Links are not resolved.
bool inside(fs::path const& folder, fs::path const& path)
{
    auto f = folder.begin(), p = path.begin();
    for (; f != folder.end(); ++f, ++p) {
        if (f->empty() && std::next(f) == folder.end())
            break; // a trailing separator
        if (p == path.end() || *f != *p)
            return false;
    }
    return true;
}

bool is_folder(fs::path const& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}

std::vector<SessionSummary> past_sessions(fs::path const& projects_dir, size_t limit)
{
    auto candidates = list_transcripts(projects_dir);
    sort_newest_first(candidates);
    // The limit counts transcripts, so the result is shorter when some have no summary.
    if (candidates.size() > limit)
        candidates.resize(limit);
    // Summarised side by side on the shared pool: a first start reads the heads and tails of
    // hundreds of transcripts.
    std::vector<std::optional<SessionSummary>> summaries(candidates.size());
    // Each index writes its own slot, which needs no lock and keeps the order.
    parallel_for(candidates.size(), [&](size_t i) { summaries[i] = transcript_summary(candidates[i]); });
    std::vector<SessionSummary> out;
    std::set<fs::path> kept;
    for (size_t i = 0; i < candidates.size(); ++i) {
        kept.insert(candidates[i].path);
        if (summaries[i])
            out.push_back(std::move(*summaries[i]));
    }
    std::lock_guard lock(g_summary_mutex);
    // Entries under other projects folders stay.
    for (auto it = g_summaries.begin(); it != g_summaries.end();) {
        if (inside(projects_dir, it->first) && !kept.contains(it->first))
            it = g_summaries.erase(it);
        else
            ++it;
    }
    return out;
}

size_t summary_cache_size()
{
    std::lock_guard lock(g_summary_mutex);
    return g_summaries.size();
}

// Depth first, longest join first: {my, app} under /home tries /home/my-app, "my app", my_app and
// my.app before /home/my/app. A branch that dead-ends falls back to a shorter join.
std::optional<fs::path> project_path_rebuild(fs::path const& base, std::vector<std::string> const& parts)
{
    if (parts.empty())
        return base;
    static char const JOINS[] = { '-', ' ', '_', '.' };
    for (size_t n = std::min<size_t>(6, parts.size()); n >= 2; --n) {
        std::vector<std::string> rest(parts.begin() + static_cast<long>(n), parts.end());
        for (char join : JOINS) {
            std::string name = parts[0];
            for (size_t i = 1; i < n; ++i)
                name += join + parts[i];
            auto candidate = base / name;
            if (is_folder(candidate))
                if (auto found = project_path_rebuild(candidate, rest))
                    return found;
        }
    }
    // An empty part counts only inside a join: home--config gives {home, "", config}, found as
    // home/.config. Alone it would name the base again.
    if (parts[0].empty())
        return std::nullopt;
    auto candidate = base / parts[0];
    if (!is_folder(candidate))
        return std::nullopt;
    return project_path_rebuild(candidate, std::vector<std::string>(parts.begin() + 1, parts.end()));
}

std::optional<fs::path> project_folder_decode(std::string const& raw)
{
    auto name = display_form(raw);
    fs::path base;
    std::string rest;
    if (name.starts_with("-")) {
        base = "/";
        rest = name.substr(1);
    } else if (name.find("--") == 1 && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) {
        base = std::string(1, name[0]) + ":\\";
        rest = name.substr(3);
    } else {
        return std::nullopt;
    }
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        auto dash = rest.find('-', start);
        parts.push_back(rest.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
        if (dash == std::string::npos)
            break;
        start = dash + 1;
    }
    return project_path_rebuild(base, parts);
}

std::vector<std::string> project_folders(fs::path const& projects_dir)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(projects_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (!is_folder(it->path()))
            continue;
        if (auto path = project_folder_decode(it->path().filename().string()))
            out.push_back(display_form(path->string()));
    }
    return out;
}
