#include "git/history.h"

#include "base/pool.h"
#include "base/text.h"
#include "git/gitlog.h"
#include "git/gitops.h"

#include <algorithm>
#include <fmt/format.h>
#include <limits>
#include <unordered_map>

namespace fs = std::filesystem;

namespace {

Json text_list(std::vector<std::string> const& list)
{
    Json v = Json::array();
    for (auto const& s : list)
        v.push_back(s);
    return v;
}

}

// --- branches and authors ---

std::vector<BranchInfo> parse_branches(std::string_view output)
{
    std::vector<BranchInfo> branches;
    for (auto line : split_lines(output)) {
        auto f = split_on(line, '\x1f');
        if (f.size() < 6)
            continue;
        if (f[0].ends_with("/HEAD"))
            continue;
        BranchInfo b;
        b.remote = f[0].starts_with("refs/remotes/");
        for (auto piece : split_on(f[4], ',')) {
            auto p = trim_text(piece);
            std::string_view rest;
            uint32_t* into = nullptr;
            if (p.starts_with("ahead ")) {
                rest = std::string_view(p).substr(6);
                into = &b.ahead;
            } else if (p.starts_with("behind ")) {
                rest = std::string_view(p).substr(7);
                into = &b.behind;
            }
            if (into)
                *into = static_cast<uint32_t>(plus_decimal(rest, std::numeric_limits<uint32_t>::max()).value_or(0));
        }
        b.gone = f[4].find("gone") != std::string_view::npos;
        b.head = trim_text(f[5]) == "*";
        b.name = f[1];
        b.hash = f[2];
        if (!f[3].empty())
            b.upstream = std::string(f[3]);
        branches.push_back(std::move(b));
    }
    return branches;
}

Result<std::vector<BranchInfo>> gv_branches(fs::path const& folder)
{
    auto out = TRY(git_run(folder, { "for-each-ref",
        "--format=%(refname)%1f%(refname:short)%1f%(objectname:short)%1f%(upstream:short)%1f%(upstream:track,nobracket)%1f%(HEAD)",
        "refs/heads", "refs/remotes" }));
    return parse_branches(out);
}

Json branch_value(BranchInfo const& b)
{
    Json v = Json::object();
    v["name"] = b.name;
    v["remote"] = b.remote;
    v["head"] = b.head;
    v["hash"] = b.hash;
    v["upstream"] = b.upstream ? Json(*b.upstream) : Json(nullptr);
    v["ahead"] = b.ahead;
    v["behind"] = b.behind;
    v["gone"] = b.gone;
    return v;
}

std::vector<std::string> parse_authors(std::string_view output)
{
    std::vector<std::string> names;
    for (auto line : split_lines(output)) {
        auto tab = line.find('\t');
        if (tab == std::string_view::npos)
            continue;
        names.push_back(trim_text(line.substr(tab + 1)));
    }
    return names;
}

Result<std::vector<std::string>> gv_authors(fs::path const& folder)
{
    return parse_authors(TRY(git_run(folder, { "shortlog", "-sn", "--all", "--no-merges", "HEAD" })));
}

// --- the log ---

Result<LogQuery> log_query_from(Json const& value)
{
    static char const* const KEYS[] = { "branch", "text", "author", "since_days", "path", "skip", "limit" };
    std::vector<Json const*> slots(7, nullptr);
    if (value.is_object()) {
        for (size_t i = 0; i < 7; ++i) {
            auto it = value.find(KEYS[i]);
            if (it != value.end())
                slots[i] = &*it;
        }
    } else if (value.is_array()) {
        if (value.size() != 7)
            return Error(fmt::format("invalid length {}, expected struct LogQuery with 7 elements", value.size()));
        for (size_t i = 0; i < 7; ++i)
            slots[i] = &value[i];
    } else {
        return Error(fmt::format("invalid type: {}, expected struct LogQuery", value.type_name()));
    }
    LogQuery q;
    auto text = [&](size_t i, std::optional<std::string>& into) -> Result<void> {
        if (!slots[i] || slots[i]->is_null())
            return {};
        if (!slots[i]->is_string())
            return Error(fmt::format("`{}`: invalid type: {}, expected a string in struct LogQuery", KEYS[i], slots[i]->type_name()));
        into = slots[i]->get<std::string>();
        return {};
    };
    auto number = [&](size_t i, uint64_t max, auto& into) -> Result<void> {
        if (!slots[i] || slots[i]->is_null())
            return {};
        auto const& v = *slots[i];
        bool fits = v.is_number_unsigned() ? v.get<uint64_t>() <= max
            : v.is_number_integer()        ? v.get<int64_t>() >= 0 && static_cast<uint64_t>(v.get<int64_t>()) <= max
                                           : false;
        if (!fits)
            return Error(fmt::format("`{}`: a whole number from 0 to {} is expected in struct LogQuery", KEYS[i], max));
        into = static_cast<std::remove_reference_t<decltype(*into)>>(v.get<uint64_t>());
        return {};
    };
    TRY(text(0, q.branch));
    TRY(text(1, q.text));
    TRY(text(2, q.author));
    TRY(number(3, std::numeric_limits<uint32_t>::max(), q.since_days));
    TRY(text(4, q.path));
    TRY(number(5, std::numeric_limits<uint64_t>::max(), q.skip));
    TRY(number(6, std::numeric_limits<uint64_t>::max(), q.limit));
    return q;
}

std::vector<std::string> ref_labels(std::string_view decoration)
{
    std::vector<std::string> labels;
    while (true) {
        auto at = decoration.find(", ");
        auto piece = trim_text(decoration.substr(0, at));
        if (!piece.empty())
            labels.push_back(piece.starts_with("HEAD -> ") ? "HEAD|" + piece.substr(8) : piece);
        if (at == std::string_view::npos)
            break;
        decoration.remove_prefix(at + 2);
    }
    return labels;
}

std::vector<LogEntry> log_entries(std::string_view output)
{
    std::vector<LogEntry> entries;
    for (auto const& f : log_records(output, 8)) {
        LogEntry e;
        e.hash = f[0];
        e.short_hash = f[1];
        e.parents = split_white(f[2]);
        e.author = f[3];
        e.email = f[4];
        e.time_ms = log_time_ms(f[5]);
        e.refs = ref_labels(f[6]);
        e.subject = trim_end_text(f[7]);
        entries.push_back(std::move(e));
    }
    return entries;
}

namespace {

bool has_remote(fs::path const& folder)
{
    auto remotes = git_run(folder, { "remote" });
    return !remotes.is_error() && !trim_text(remotes.value()).empty();
}

}

void mark_pushed(fs::path const& folder, std::vector<LogEntry>& entries)
{
    static constexpr int64_t DAY_SECONDS = 86400;
    if (entries.empty())
        return;
    // Only the page's commits need their mark, so the walk stops a day (git's own slop for
    // clocks that disagree) before the page's oldest: a branch long ahead of every remote
    // branch, or with none of its own, was walked to 20,000 commits for every page.
    int64_t oldest = INT64_MAX;
    for (auto const& e : entries)
        oldest = std::min<int64_t>(oldest, static_cast<int64_t>(e.time_ms / 1000));
    auto since = oldest > DAY_SECONDS ? std::optional(oldest - DAY_SECONDS) : std::nullopt;
    auto unpushed = unpushed_commits(folder, UnpushedOf::Branches, since);
    for (auto& e : entries)
        e.pushed = !unpushed.contains(e.hash);
}

void mark_pushed_from_tips(std::vector<LogEntry>& entries, std::vector<std::string_view> const& tips)
{
    // In date order every commit comes after all its children, so one pass from the newest
    // carries "pushed" from each remote tip down to its parents on the page.
    std::unordered_map<std::string_view, size_t> at;
    for (size_t i = 0; i < entries.size(); ++i)
        at.emplace(entries[i].hash, i);
    std::vector<bool> pushed(entries.size(), false);
    for (auto tip : tips)
        if (auto it = at.find(trim_text(tip)); it != at.end())
            pushed[it->second] = true;
    for (size_t i = 0; i < entries.size(); ++i) {
        entries[i].pushed = pushed[i];
        if (pushed[i])
            for (auto const& parent : entries[i].parents)
                if (auto it = at.find(parent); it != at.end())
                    pushed[it->second] = true;
    }
}

Result<std::vector<std::string>> gv_log_args(LogQuery const& q)
{
    auto count = std::min(q.limit.value_or(GV_LOG_DEFAULT), GV_LOG_MAX);
    auto skip = q.skip.value_or(0);
    std::vector<std::string> args { "log", "--date-order", GV_LOG_FORMAT, fmt::format("-n{}", count) };
    if (skip != 0)
        args.push_back(fmt::format("--skip={}", skip));
    auto text = trim_text(q.text.value_or(""));
    if (!text.empty()) {
        args.push_back("--regexp-ignore-case");
        args.push_back("--fixed-strings");
        args.push_back("--grep=" + text);
    }
    if (q.author && !q.author->empty())
        args.push_back("--author=" + *q.author);
    if (q.since_days)
        args.push_back(fmt::format("--since={} days ago", *q.since_days));
    if (q.branch && !q.branch->empty()) {
        TRY(git_check_rev(*q.branch));
        args.push_back(*q.branch);
    } else {
        args.insert(args.end(), { "--branches", "--remotes", "HEAD" });
    }
    if (q.path && !q.path->empty()) {
        args.push_back("--");
        args.push_back(*q.path);
    }
    return args;
}

namespace {

bool could_be_id(std::string_view text)
{
    if (text.size() < 4 || text.size() > 40)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

}

Result<std::vector<LogEntry>> gv_log(fs::path const& folder, LogQuery const& q)
{
    // The log runs beside the look for HEAD and the question whether there is a remote at
    // all: a page of a short history then costs little more than git's own start.
    auto args = gv_log_args(q);
    bool listing = !args.is_error() && q.skip.value_or(0) <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    // The first page of the whole log holds every commit a remote branch's tip reaches down to
    // its last entry, so its marks are worked out from the page itself and the tips.
    bool whole_first = q.skip.value_or(0) == 0 && trim_text(q.text.value_or("")).empty() && q.author.value_or("").empty()
        && !q.since_days && q.branch.value_or("").empty() && q.path.value_or("").empty();
    std::optional<Result<std::string>> head, listed, tips;
    bool remote = false;
    // Whether HEAD has a commit is asked only when the log's answer needs it: the whole log
    // names HEAD and fails without one.
    parallel_for(listing ? 4 : 1, [&](size_t i) {
        if (i == 0 && !(listing && whole_first))
            head = git_run(folder, { "rev-parse", "--verify", "-q", "HEAD" });
        else if (i == 1)
            listed = git_run(folder, args.value());
        else if (i == 2 && whole_first)
            remote = has_remote(folder);
        else if (i == 3 && whole_first)
            tips = git_run(folder, { "for-each-ref", "--format=%(objectname)", "refs/remotes" });
    });
    if (!head && listed->is_error())
        head = git_run(folder, { "rev-parse", "--verify", "-q", "HEAD" });
    if (head && head->is_error()) {
        if (head->error().kind() == ErrorKind::FolderGone)
            return head->release_error();
        return std::vector<LogEntry> {};
    }
    if (args.is_error())
        return args.release_error();
    // git counts the skip in an int and wraps past its top, so a huge skip would answer the
    // first page again; no repository holds that many commits, so the page is empty.
    if (!listing)
        return std::vector<LogEntry> {};
    if (listed->is_error())
        return listed->release_error();
    auto entries = log_entries(listed->value());
    // Without a remote every commit reads as pushed.
    if (whole_first && remote && !tips->is_error())
        mark_pushed_from_tips(entries, split_lines(tips->value()));
    else if (!whole_first || remote)
        mark_pushed(folder, entries);
    auto text = trim_text(q.text.value_or(""));
    if (!text.empty() && could_be_id(text) && q.skip.value_or(0) == 0) {
        auto found = git_run(folder, { "log", "-1", GV_LOG_FORMAT, text, "--" });
        if (!found.is_error()) {
            auto extra = log_entries(found.value());
            mark_pushed(folder, extra);
            for (auto& e : extra) {
                bool listed = false;
                for (auto const& have : entries)
                    listed = listed || have.hash == e.hash;
                if (!listed)
                    entries.insert(entries.begin(), std::move(e));
            }
        }
    }
    return entries;
}

Json log_entry_value(LogEntry const& e)
{
    Json v = Json::object();
    v["hash"] = e.hash;
    v["short"] = e.short_hash;
    v["parents"] = text_list(e.parents);
    v["author"] = e.author;
    v["email"] = e.email;
    v["time_ms"] = e.time_ms;
    v["refs"] = text_list(e.refs);
    v["subject"] = e.subject;
    v["pushed"] = e.pushed;
    return v;
}

// --- one commit ---

Result<CommitDetail> gv_detail(fs::path const& folder, std::string const& hash)
{
    TRY(git_check_rev(hash));
    auto out = TRY(git_run(folder, { "show", "-s",
        "--format=%H%x1f%an%x1f%ae%x1f%at%x1f%cn%x1f%ce%x1f%ct%x1f%D%x1f%B", hash }));
    auto f = split_on(out, '\x1f');
    if (f.size() < 9)
        return Error("could not read that commit");
    CommitDetail d;
    auto branches = git_run(folder, { "branch", "-a", "--contains", hash, "--format=%(refname:short)" });
    if (!branches.is_error())
        for (auto line : split_lines(branches.value())) {
            auto name = trim_text(line);
            if (!name.empty() && !name.ends_with("/HEAD"))
                d.branches.push_back(std::move(name));
        }
    d.hash = f[0];
    d.author = f[1];
    d.email = f[2];
    d.author_ms = log_time_ms(f[3]);
    d.committer = f[4];
    d.committer_email = f[5];
    d.commit_ms = log_time_ms(f[6]);
    d.refs = ref_labels(f[7]);
    d.message = trim_end_text(f[8]);
    return d;
}

Json commit_detail_value(CommitDetail const& d)
{
    Json v = Json::object();
    v["hash"] = d.hash;
    v["author"] = d.author;
    v["email"] = d.email;
    v["author_ms"] = d.author_ms;
    v["committer"] = d.committer;
    v["committer_email"] = d.committer_email;
    v["commit_ms"] = d.commit_ms;
    v["refs"] = text_list(d.refs);
    v["message"] = d.message;
    v["branches"] = text_list(d.branches);
    return v;
}

// --- blame ---

Result<LineBlame> parse_blame(std::string_view output)
{
    LineBlame b;
    bool first = true;
    for (auto line : split_lines(output)) {
        if (first) {
            auto words = split_white(line);
            if (!words.empty())
                b.hash = words.front();
            first = false;
        } else if (line.starts_with("author ")) {
            b.author = line.substr(7);
        } else if (line.starts_with("author-time ")) {
            b.time_ms = log_time_ms(line.substr(12));
        } else if (line.starts_with("summary ")) {
            b.summary = line.substr(8);
        }
    }
    if (b.hash.empty())
        return Error("git blame returned nothing for that line");
    b.uncommitted = b.hash.find_first_not_of('0') == std::string::npos;
    b.short_hash = b.hash.substr(0, 8);
    return b;
}

Result<LineBlame> blame_line(fs::path const& repo, std::optional<std::string> const& rev, std::string const& file,
    uint32_t line)
{
    std::vector<std::string> args { "--literal-pathspecs", "blame", "--no-textconv", "--porcelain", "-L",
        fmt::format("{},{}", line, line) };
    if (rev && !rev->empty()) {
        TRY(git_check_rev(*rev));
        args.push_back(*rev);
    }
    args.push_back("--");
    args.push_back(file);
    return parse_blame(TRY(git_run(repo, args)));
}

Json line_blame_value(LineBlame const& b)
{
    Json v = Json::object();
    v["hash"] = b.hash;
    v["short"] = b.short_hash;
    v["author"] = b.author;
    v["time_ms"] = b.time_ms;
    v["summary"] = b.summary;
    v["uncommitted"] = b.uncommitted;
    return v;
}
