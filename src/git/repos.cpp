/*
 * Finds the git repositories below a list of root folders and sums up the state of each for
 * display. git_repos takes the folders from find_repos, which walks the roots and drops repeats,
 * then runs repo_summary for them in parallel and keeps the found order. A summary is pieced
 * together from several git calls plus the file times of changed entries. A failed status call
 * ends it early with an error text, while failures of the later calls just leave their fields at
 * the defaults.
 */
#include "git/repos.h"

#include "base/files.h"
#include "base/pool.h"
#include "base/text.h"
#include "claude/trust.h"

#include <dirent.h>
#include <limits>
#include <set>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// Caps the file time lookups of one summary, so a tree with thousands of changes does not cost a
// stat for each; entries past the cap are still counted as changes.
constexpr int MTIME_LOOKUPS = 400;

bool skipped_folder(std::string_view name)
{
    return name.starts_with(".") || name == "venv" || name == "dist" || name == "build" || name == "target"
        || name == "__pycache__" || name == "node_modules";
}

uint32_t count_token(std::string const* token, char sign)
{
    if (!token)
        return 0;
    std::string_view t = *token;
    while (!t.empty() && t.front() == sign)
        t.remove_prefix(1);
    return static_cast<uint32_t>(parse_decimal(t, std::numeric_limits<uint32_t>::max()).value_or(0));
}

// The n-th field (1-based) of a line split at single blanks into at most n fields.
std::optional<std::string_view> field_at_most(std::string_view line, size_t n)
{
    for (size_t i = 1; i < n; ++i) {
        auto blank = line.find(' ');
        if (blank == std::string_view::npos)
            return std::nullopt;
        line.remove_prefix(blank + 1);
    }
    return line;
}

}

// "+2 -1" splits into two tokens and gives {2, 1}. "+2" alone has no second token, so count_token
// gets null and the second count is 0.
std::pair<uint32_t, uint32_t> parse_branch_ab(std::string_view rest)
{
    auto tokens = split_white(rest);
    return { count_token(tokens.size() > 0 ? &tokens[0] : nullptr, '+'),
        count_token(tokens.size() > 1 ? &tokens[1] : nullptr, '-') };
}

// Goes depth first and stops at a folder that is a repository, so repositories nested inside
// another are not reported. depth is the number of levels still allowed: started with 3,
// root/a/b/c is tested but its children are not listed.
void walk_repos(fs::path const& folder, int depth, std::vector<fs::path>& found)
{
    struct stat st;
    // Any kind of ".git" entry counts, because linked worktrees and submodules have a file there
    // instead of a folder.
    if (::stat((folder / ".git").c_str(), &st) == 0) {
        found.push_back(folder);
        return;
    }
    if (depth == 0)
        return;
    auto listed = folder_entries(folder);
    if (!listed)
        return;
    std::vector<std::string> names;
    for (auto& entry : *listed) {
        // The skip list is applied to children only, so a root that is itself named "build" is
        // still walked.
        if (skipped_folder(entry.name))
            continue;
        names.push_back(std::move(entry.name));
    }
    for (auto const& name : names) {
        auto child = folder / name;
        // lstat does not follow symbolic links, so linked folders are not entered and a link loop
        // cannot trap the walk.
        if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            walk_repos(child, depth - 1, found);
    }
}

std::vector<fs::path> find_repos(std::vector<std::string> const& roots)
{
    std::vector<fs::path> found;
    // A null byte would cut the path short in the C calls and make the walk look at a different
    // folder.
    for (auto const& root : roots)
        if (!root.empty() && root.find('\0') == std::string::npos)
            walk_repos(fs::path(root), 3, found);
    // One entry per repository: a root reached through a symbolic link and the same folder
    // by its own path are one repository, so the key is the real path where it resolves.
    std::vector<fs::path> unique;
    std::set<std::string> seen;
    for (auto& f : found) {
        std::error_code ec;
        auto real = fs::canonical(f, ec);
        // The "text:" and "real:" prefixes keep a path that could not be resolved from colliding
        // with a resolved one. The first find wins and is stored as it was found, not in its
        // canonical form.
        auto key = ec ? "text:" + slash_path(display_form(f.string())) : "real:" + real.string();
        if (seen.insert(key).second)
            unique.push_back(std::move(f));
    }
    return unique;
}

RepoSummary repo_summary(fs::path const& folder)
{
    RepoSummary s;
    s.path = display_form(folder.string());
    auto name = folder.filename().string();
    // A path with a trailing slash has an empty filename: "/w/app/" takes "app" from its parent
    // path. For "/" the name stays empty and the whole path stands in.
    if (name.empty() && folder.has_parent_path() && folder.string().size() > 1)
        name = folder.parent_path().filename().string();
    s.name = name.empty() ? s.path : display_form(name);
    auto status = git_run(folder, { "status", "--porcelain=v2", "--branch", "--untracked-files=normal" });
    if (status.is_error()) {
        s.error = status.error().sentence();
        return s;
    }
    int budget = MTIME_LOOKUPS;
    uint64_t newest = 0;
    for (auto line : split_lines(status.value())) {
        if (line.starts_with("# branch.head ")) {
            s.branch = line.substr(14);
            s.detached = s.branch == "(detached)";
        } else if (line.starts_with("# branch.upstream ")) {
            s.upstream = std::string(line.substr(18));
        } else if (line.starts_with("# branch.ab ")) {
            std::tie(s.ahead, s.behind) = parse_branch_ab(line.substr(12));
        } else if (line.empty() || line.starts_with("#")) {
            continue;
        } else {
            ++s.changes;
            if (budget <= 0)
                continue;
            --budget;
            std::optional<std::string_view> path;
            // The number is the field count of that entry kind, with the path last, so blanks
            // inside a path do not split it. An ordinary "1" entry has eight fields before the
            // path, hence 9.
            switch (line.front()) {
            case '?': path = line.size() >= 2 ? line.substr(2) : std::string_view(); break;
            case '1': path = field_at_most(line, 9); break;
            case '2':
                path = field_at_most(line, 10);
                // A rename entry holds the new path, a tab and the old path; the new one is the
                // file on disk.
                if (path)
                    path = path->substr(0, path->find('\t'));
                break;
            case 'u': path = field_at_most(line, 11); break;
            default: break;
            }
            struct stat st;
            // A deleted file fails the stat, so it counts as a change but adds no time.
            if (path && ::stat((folder / std::string(*path)).c_str(), &st) == 0) {
                auto ms = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
                newest = std::max(newest, ms);
            }
        }
    }
    auto remote = git_run(folder, { "remote" });
    s.has_remote = !remote.is_error() && !trim_text(remote.value()).empty();
    auto log = git_run(folder, { "log", "-1", LOG_FORMAT });
    // The log call fails in a repository without commits, and last_commit then stays empty.
    if (!log.is_error()) {
        auto commits = parse_log_records(log.value(), unpushed_commits(folder));
        if (!commits.empty())
            s.last_commit = std::move(commits.front());
    }
    // With no changed files newest is 0, so the commit's time decides.
    s.last_change_ms = std::max(newest, s.last_commit ? s.last_commit->time_ms : 0);
    return s;
}

std::vector<RepoSummary> git_repos(std::vector<std::string> const& roots)
{
    auto folders = find_repos(roots);
    // Each task writes only the slot of its own index, so no lock is needed. A slot left empty by
    // an exception is passed over when the list is built.
    std::vector<std::optional<RepoSummary>> results(folders.size());
    parallel_for(folders.size(), [&](size_t i) {
        try {
            results[i] = repo_summary(folders[i]);
        } catch (...) {
        }
    });
    std::vector<RepoSummary> list;
    for (auto& r : results)
        if (r)
            list.push_back(std::move(*r));
    return list;
}

Json repo_summary_value(RepoSummary const& s)
{
    Json v = Json::object();
    v["path"] = s.path;
    v["name"] = s.name;
    v["branch"] = s.branch;
    v["detached"] = s.detached;
    v["upstream"] = s.upstream ? Json(*s.upstream) : Json(nullptr);
    v["ahead"] = s.ahead;
    v["behind"] = s.behind;
    v["changes"] = s.changes;
    v["last_commit"] = s.last_commit ? commit_value(*s.last_commit) : Json(nullptr);
    v["last_change_ms"] = s.last_change_ms;
    v["has_remote"] = s.has_remote;
    v["error"] = s.error ? Json(*s.error) : Json(nullptr);
    return v;
}
