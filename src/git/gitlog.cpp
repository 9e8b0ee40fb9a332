/*
 * Runs git for a history viewer and turns its output into typed values, and those into JSON:
 * commits, branches, authors, one commit's detail, its changed files and side-by-side diffs. The
 * parsers work on text alone; the functions that take a folder build a command, run it and pass
 * the output to them. The longest path is gv_log, which runs up to four git commands side by side,
 * parses the page with log_entries and then works out which commits are pushed. File lists and
 * diffs compare a commit with its first parent, or with the empty tree when it has none. No state
 * is kept between calls.
 */
#include "git/gitlog.h"

#include "base/pool.h"
#include "base/text.h"
#include "web/row_lines.h"

#include <algorithm>
#include <fmt/format.h>
#include <limits>
#include <unordered_map>

namespace fs = std::filesystem;

namespace {

// The number of a hunk header's range token: signs stripped, the part before the comma.
uint32_t range_number(std::string_view token, char sign)
{
    // "-12,3" with sign '-' gives 12 and "+7" with sign '+' gives 7. A token without a readable
    // number gives 0, which parse_diff_rows handles as a start of its own.
    while (!token.empty() && token.front() == sign)
        token.remove_prefix(1);
    token = token.substr(0, token.find(','));
    if (!token.empty() && token.front() == '+')
        token.remove_prefix(1);
    return static_cast<uint32_t>(parse_decimal(token, std::numeric_limits<uint32_t>::max()).value_or(0));
}

Json text_list(std::vector<std::string> const& list)
{
    Json v = Json::array();
    for (auto const& s : list)
        v.push_back(s);
    return v;
}

Json side_value(std::optional<DiffSide> const& side)
{
    if (!side)
        return nullptr;
    Json v = Json::object();
    v["no"] = side->no;
    v["text"] = side->text;
    return v;
}

}

// Full hashes reachable from the local side but from no remote-tracking branch. A git failure
// gives an empty set, which callers read as everything pushed, so it passes without an error.
std::set<std::string> unpushed_commits(fs::path const& folder, UnpushedOf of, std::optional<int64_t> since)
{
    std::set<std::string> set;
    std::vector<std::string> args { "rev-list", "HEAD", "--not", "--remotes" };
    if (of == UnpushedOf::Branches) {
        // With no remote, "--not --remotes" excludes nothing and every commit would come back as
        // unpushed. The empty set makes them read as pushed instead.
        auto remotes = git_run(folder, { "remote" });
        if (remotes.is_error() || trim_text(remotes.value()).empty())
            return set;
        args = { "rev-list", "--branches", "HEAD", "--not", "--remotes" };
    }
    // Goes in right after "rev-list", ahead of the revisions. The value is in seconds, and commits
    // older than it are left out.
    if (since)
        args.insert(args.begin() + 1, fmt::format("--max-age={}", *since));
    auto out = git_run(folder, args);
    if (out.is_error())
        return set;
    for (auto line : split_lines(out.value()))
        if (!line.empty())
            set.emplace(line);
    return set;
}

// `fields` is a minimum: longer records keep their extra fields and shorter ones are dropped, such
// as the remnant after the last separator. The views point into `text`, which must outlive the
// result.
std::vector<std::vector<std::string_view>> log_records(std::string_view text, size_t fields)
{
    std::vector<std::vector<std::string_view>> records;
    for (auto piece : split_on(text, '\x1e')) {
        // The line break git writes after a record lands at the front of the next piece, where it
        // would become part of that record's hash.
        while (!piece.empty() && (piece.front() == '\n' || piece.front() == '\r'))
            piece.remove_prefix(1);
        auto f = split_on(piece, '\x1f');
        if (f.size() >= fields)
            records.push_back(std::move(f));
    }
    return records;
}

uint64_t log_time_ms(std::string_view field)
{
    // The bound keeps the multiplication by 1000 from overflowing. An unreadable time becomes 0,
    // the start of 1970.
    auto n = plus_decimal(trim_text(field), std::numeric_limits<uint64_t>::max() / 1000);
    return n ? *n * 1000 : 0;
}

std::vector<CommitInfo> parse_log_records(std::string_view text, std::set<std::string> const& unpushed)
{
    std::vector<CommitInfo> commits;
    for (auto const& fields : log_records(text, 5)) {
        CommitInfo c;
        c.hash = fields[0];
        c.short_hash = fields[1];
        c.subject = fields[2];
        c.author = fields[3];
        c.time_ms = log_time_ms(fields[4]);
        // The body is an optional sixth field, so a format without one still parses.
        c.body = fields.size() > 5 ? trim_text(fields[5]) : std::string();
        c.pushed = !unpushed.contains(c.hash);
        commits.push_back(std::move(c));
    }
    return commits;
}

Json commit_value(CommitInfo const& c)
{
    Json v = Json::object();
    v["hash"] = c.hash;
    v["short"] = c.short_hash;
    v["subject"] = c.subject;
    v["body"] = c.body;
    v["author"] = c.author;
    v["time_ms"] = c.time_ms;
    v["pushed"] = c.pushed;
    return v;
}

Result<std::vector<CommitInfo>> git_log(fs::path const& folder, uint64_t n)
{
    auto out = TRY(git_run(folder, { "log", "-n" + std::to_string(n), LOG_FORMAT }));
    return parse_log_records(out, unpushed_commits(folder));
}

// --- the history viewer: branches and authors ---

std::vector<BranchInfo> parse_branches(std::string_view output)
{
    // Fields follow the format in gv_branches: full name, short name, hash, upstream, tracking
    // state, and "*" for the branch checked out. The two must change together.
    std::vector<BranchInfo> branches;
    for (auto line : split_lines(output)) {
        auto f = split_on(line, '\x1f');
        if (f.size() < 6)
            continue;
        // A remote's HEAD is a pointer to one of its branches and would show that branch a second
        // time.
        if (f[0].ends_with("/HEAD"))
            continue;
        BranchInfo b;
        b.remote = f[0].starts_with("refs/remotes/");
        // "ahead 2, behind 1" is cut at the comma and sets both counts. "gone" matches neither
        // prefix, so both stay at 0 and the flag below is set.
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

// Each line is a count, a tab and a name. The count is dropped, but its order stays: -sn in
// gv_authors sorts by number of commits, so the most frequent author comes first.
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

// --- the history viewer's log ---

Result<LogQuery> log_query_from(Json const& value)
{
    // The order is part of the input format: the array form is matched by position, and the calls
    // at the end of this function use the same indexes.
    static char const* const KEYS[] = { "branch", "text", "author", "since_days", "path", "skip", "limit" };
    // A null slot is a key that was not given. Unknown keys of an object are ignored, while an
    // array must have exactly seven elements.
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
    // A missing key and an explicit null both leave the field unset; another type is an error that
    // names the key.
    auto text = [&](size_t i, std::optional<std::string>& into) -> Result<void> {
        if (!slots[i] || slots[i]->is_null())
            return {};
        if (!slots[i]->is_string())
            return Error(fmt::format("`{}`: invalid type: {}, expected a string in struct LogQuery", KEYS[i], slots[i]->type_name()));
        into = slots[i]->get<std::string>();
        return {};
    };
    // Takes whole numbers from 0 to `max`, whether the JSON value is stored as signed or unsigned.
    // For since_days 4294967295 passes and 4294967296 is refused; -1, 3.5 and "7" are refused as
    // well, so the cast below cannot cut a value.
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

// "HEAD -> main, origin/main" becomes "HEAD|main" and "origin/main". A detached HEAD comes without
// the arrow and stays plain "HEAD".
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

// Reads eight fields in the order of the viewer's log format. The parents come as one field of
// hashes separated by spaces, which is empty for a root commit.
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

// A git that fails counts as no remote.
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
    // If the oldest entry is at 1700000000 seconds, the walk stops at 1699913600. A time within
    // the first day, including the 0 of an unreadable one, sets no limit, so the walk covers the
    // whole history.
    auto since = oldest > DAY_SECONDS ? std::optional(oldest - DAY_SECONDS) : std::nullopt;
    auto unpushed = unpushed_commits(folder, UnpushedOf::Branches, since);
    for (auto& e : entries)
        e.pushed = !unpushed.contains(e.hash);
}

// The entries must list children before parents and leave out no commit between a tip and the end
// of the page; a gap would break the chain. With C, B, A from newest to oldest and a remote tip at
// B, C stays unpushed while B and A are marked.
void mark_pushed_from_tips(std::vector<LogEntry>& entries, std::vector<std::string_view> const& tips)
{
    // In date order every commit comes after all its children, so one pass from the newest
    // carries "pushed" from each remote tip down to its parents on the page.
    std::unordered_map<std::string_view, size_t> at;
    // The keys are views of the hashes inside `entries`, so the list must not grow or be reordered
    // while the map is in use.
    for (size_t i = 0; i < entries.size(); ++i)
        at.emplace(entries[i].hash, i);
    std::vector<bool> pushed(entries.size(), false);
    for (auto tip : tips)
        if (auto it = at.find(trim_text(tip)); it != at.end())
            pushed[it->second] = true;
    for (size_t i = 0; i < entries.size(); ++i) {
        // The mark is final at this point, because each commit that could pass it on stands
        // earlier in the list.
        entries[i].pushed = pushed[i];
        if (pushed[i])
            for (auto const& parent : entries[i].parents)
                if (auto it = at.find(parent); it != at.end())
                    pushed[it->second] = true;
    }
}

Result<std::vector<std::string>> gv_log_args(LogQuery const& q)
{
    // A limit above the maximum is lowered to it without an error.
    auto count = std::min(q.limit.value_or(GV_LOG_DEFAULT), GV_LOG_MAX);
    auto skip = q.skip.value_or(0);
    std::vector<std::string> args { "log", "--date-order", GV_LOG_FORMAT, fmt::format("-n{}", count) };
    if (skip != 0)
        args.push_back(fmt::format("--skip={}", skip));
    auto text = trim_text(q.text.value_or(""));
    // The text is matched literally and in either case. Git applies both switches to --author too,
    // so the author is a plain string when there is a text and a case-sensitive pattern when there
    // is none.
    if (!text.empty()) {
        args.push_back("--regexp-ignore-case");
        args.push_back("--fixed-strings");
        args.push_back("--grep=" + text);
    }
    if (q.author && !q.author->empty())
        args.push_back("--author=" + *q.author);
    if (q.since_days)
        args.push_back(fmt::format("--since={} days ago", *q.since_days));
    // The branch stands where git expects revisions or options, so it has to pass git_check_rev
    // first. Without one the log covers local and remote branches, and HEAD adds the commits of a
    // detached checkout.
    if (q.branch && !q.branch->empty()) {
        TRY(git_check_rev(*q.branch));
        args.push_back(*q.branch);
    } else {
        args.insert(args.end(), { "--branches", "--remotes", "HEAD" });
    }
    if (q.path && !q.path->empty()) {
        // Everything after "--" is a path to git, even if a branch has the same name or it starts
        // with a dash.
        args.push_back("--");
        args.push_back(*q.path);
    }
    return args;
}

namespace {

// Four digits is the shortest abbreviation git accepts and 40 a full SHA-1. A word such as "cafe"
// passes too, so this only allows a lookup beside the text search and does not replace it.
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
    // False for bad arguments or a skip above 2147483647. Then the HEAD check is the one command
    // that runs, and `listed` stays unset.
    bool listing = !args.is_error() && q.skip.value_or(0) <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    // The first page of the whole log holds every commit a remote branch's tip reaches down to
    // its last entry, so its marks are worked out from the page itself and the tips.
    bool whole_first = q.skip.value_or(0) == 0 && trim_text(q.text.value_or("")).empty() && q.author.value_or("").empty()
        && !q.since_days && q.branch.value_or("").empty() && q.path.value_or("").empty();
    // Each task writes a variable of its own, so the parallel run needs no lock.
    std::optional<Result<std::string>> head, listed, tips;
    bool remote = false;
    // Whether HEAD has a commit is asked only when the log's answer needs it: the whole log
    // names HEAD and fails without one.
    parallel_for(listing ? 4 : 1, [&](size_t i) {
        // HEAD is looked up ahead of need for every case but the whole first page. When the log is
        // not run, this is the single task, so `head` is certain to be set.
        if (i == 0 && !(listing && whole_first))
            head = git_run(folder, { "rev-parse", "--verify", "-q", "HEAD" });
        else if (i == 1)
            listed = git_run(folder, args.value());
        else if (i == 2 && whole_first)
            remote = has_remote(folder);
        else if (i == 3 && whole_first)
            tips = git_run(folder, { "for-each-ref", "--format=%(objectname)", "refs/remotes" });
    });
    // `head` is still unset just when the whole first page was listed, so `listed` has a value
    // here. The extra lookup tells a repository without commits from a log that failed for another
    // reason.
    if (!head && listed->is_error())
        head = git_run(folder, { "rev-parse", "--verify", "-q", "HEAD" });
    // No commit at HEAD gives an empty page, not an error, and that comes before any complaint
    // about the arguments. A folder that has gone stays an error.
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
    // The whole first page is marked from the remote tips. Filtered or later pages, and a first
    // page whose tips could not be read, go through mark_pushed and its rev-list walk. A whole
    // first page without a remote keeps the marks log_entries gave it.
    auto entries = log_entries(listed->value());
    // Without a remote every commit reads as pushed.
    if (whole_first && remote && !tips->is_error())
        mark_pushed_from_tips(entries, split_lines(tips->value()));
    else if (!whole_first || remote)
        mark_pushed(folder, entries);
    auto text = trim_text(q.text.value_or(""));
    // The text filter searches commit messages, so a commit named by its id has to be looked up
    // separately. This is done for the first page alone, or the commit would come back on each
    // page.
    if (!text.empty() && could_be_id(text) && q.skip.value_or(0) == 0) {
        // The "--" makes git read the text as a revision, not as a file name. A failure just means
        // that no commit has this id. The branch, author and date filters are not applied here.
        auto found = git_run(folder, { "log", "-1", GV_LOG_FORMAT, text, "--" });
        if (!found.is_error()) {
            auto extra = log_entries(found.value());
            mark_pushed(folder, extra);
            for (auto& e : extra) {
                // The commit may already be on the page through its message, and it must not be
                // listed twice. If it is new it goes to the front, so the page can hold one entry
                // more than the limit.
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
    // Built without ordered_json's copy of every earlier member each time its list grows: a
    // page holds hundreds of entries.
    return JsonObjectBuilder(9)
        .add("hash", e.hash)
        .add("short", e.short_hash)
        .add("parents", text_list(e.parents))
        .add("author", e.author)
        .add("email", e.email)
        .add("time_ms", e.time_ms)
        .add("refs", text_list(e.refs))
        .add("subject", e.subject)
        .add("pushed", e.pushed)
        .take();
}

// --- one commit ---

Result<CommitDetail> gv_detail(fs::path const& folder, std::string const& hash)
{
    TRY(git_check_rev(hash));
    auto out = TRY(git_run(folder, { "show", "-s",
        "--format=%H%x1f%an%x1f%ae%x1f%at%x1f%cn%x1f%ce%x1f%ct%x1f%D%x1f%B", hash }));
    // The order follows the format above: hash, author name, email and time, the same three for
    // the committer, then the refs and the message. Fewer than nine fields is an error, since the
    // indexes below would run past the end.
    auto f = split_on(out, '\x1f');
    if (f.size() < 9)
        return Error("could not read that commit");
    CommitDetail d;
    // The branches are an addition: if this command fails, the detail is returned with an empty
    // list.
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
    // Git ends the message with line breaks, which are cut; blank lines inside it stay.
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

// The output is a flat run of NUL-separated pieces: a status, then one path, or two for a rename
// or copy. The pieces M, a.c, R100, old.c, new.c give M for a.c, and R for new.c with the old path
// old.c.
std::vector<ChangedFile> parse_diff_tree(std::string_view output)
{
    std::vector<ChangedFile> files;
    auto pieces = split_on(output, '\0');
    size_t i = 0;
    auto next = [&]() -> std::optional<std::string_view> {
        if (i >= pieces.size())
            return std::nullopt;
        return pieces[i++];
    };
    while (auto field = next()) {
        // Keeps the letter and drops the similarity score, so "R100" and "R087" both become "R".
        std::string status = field->empty() ? std::string() : std::string(field->substr(0, 1));
        if (status == "R" || status == "C") {
            auto old_path = next().value_or("");
            auto path = next().value_or("");
            files.push_back({ status, std::string(path), std::string(old_path) });
            continue;
        }
        auto path = next();
        // An empty piece after the last NUL is read as a status with no path behind it, which ends
        // the loop without adding a file.
        if (!path)
            break;
        files.push_back({ status, std::string(*path), std::nullopt });
    }
    return files;
}

Result<std::vector<ChangedFile>> git_diff_tree(fs::path const& folder, GitEnv const& env, std::string const& a,
    std::string const& b, Renames renames)
{
    TRY(git_check_rev(a));
    TRY(git_check_rev(b));
    // -r lists the files inside changed folders, not the folders. -z separates with NUL and leaves
    // unusual names unquoted, which parse_diff_tree relies on.
    auto out = TRY(git_run(folder,
        { "diff-tree", "-r", "--name-status", "-z", "--no-commit-id", renames == Renames::On ? "-M" : "--no-renames", a, b }, { .env = env }));
    return parse_diff_tree(out);
}

std::string changed_files_json(std::vector<ChangedFile> files)
{
    Json list = Json::array();
    for (auto& f : files) {
        Json v = Json::object();
        v["status"] = std::move(f.status);
        v["path"] = std::move(f.path);
        v["old_path"] = f.old_path ? Json(std::move(*f.old_path)) : Json(nullptr);
        list.push_back(std::move(v));
    }
    return json_compact(list);
}

// Turns a unified diff into rows with an old and a new side. Removed and added lines are collected
// until a context line, a new hunk or the end of the text, and then paired by position.
DiffView parse_diff_rows(std::string_view text, std::string const& old_path, std::string const& new_path,
    std::string const& base)
{
    DiffView view { old_path, new_path, base, false, {}, std::nullopt };
    // Checked before the text is split, so a huge diff costs no rows; the view then holds just the
    // note.
    if (text.size() > DIFF_SHOW_LIMIT) {
        view.note = fmt::format("diff too large to show ({} KB)", text.size() / 1024);
        return view;
    }
    auto lines = split_lines(text);
    // Lines of content start with a space, "+" or "-", so file text that reads "Binary files "
    // cannot match at the first column.
    for (auto line : lines) {
        if (line.starts_with("Binary files ")) {
            view.binary = true;
            view.note = "binary file";
            return view;
        }
    }
    uint32_t old_no = 0, new_no = 0;
    std::vector<DiffSide> dels, adds;
    bool in_hunk = false;
    // The first removed line goes beside the first added one, and so on. Three removed and one
    // added give a "change" row and two "del" rows.
    auto pair_pending = [&] {
        for (size_t k = 0; k < std::max(dels.size(), adds.size()); ++k) {
            DiffRow row;
            if (k < dels.size())
                row.left = std::move(dels[k]);
            if (k < adds.size())
                row.right = std::move(adds[k]);
            row.kind = row.left && row.right ? "change" : row.left ? "del" : "add";
            view.rows.push_back(std::move(row));
        }
        dels.clear();
        adds.clear();
    };
    for (auto line : lines) {
        if (line.size() >= 3 && line.starts_with("@@ ")) {
            pair_pending();
            auto pieces = split_white(line.substr(3));
            // For "@@ -10,3 +12,4 @@" the starts are 10 and 12. The counters are set to 9 and 11
            // because each line raises its counter before using it.
            auto o = range_number(pieces.size() > 0 ? pieces[0] : "-1", '-');
            auto n = range_number(pieces.size() > 1 ? pieces[1] : "+1", '+');
            // A side with no lines has start 0, as in "-0,0" for a new file. Subtracting 1 from it
            // would wrap the unsigned counter.
            old_no = o == 0 ? 0 : o - 1;
            new_no = n == 0 ? 0 : n - 1;
            // Marks the lines skipped between two hunks. It comes after pair_pending, so the
            // changes of the hunk before it stay above the gap.
            if (!view.rows.empty())
                view.rows.push_back(DiffRow { "gap", std::nullopt, std::nullopt });
            in_hunk = true;
            continue;
        }
        // The file header has lines that start with "---" and "+++", which would otherwise be
        // taken for a removed and an added line.
        if (!in_hunk)
            continue;
        char first = line.empty() ? ' ' : line.front();
        if (!line.empty() && first == '+') {
            adds.push_back({ ++new_no, std::string(line.substr(1)) });
        } else if (!line.empty() && first == '-') {
            dels.push_back({ ++old_no, std::string(line.substr(1)) });
        } else if (!line.empty() && first == '\\') {
            // This is git's remark that a file has no newline at its end. It belongs to neither
            // side, so no counter moves and the lines waiting to be paired stay together.
            continue;
        } else {
            // An unchanged line closes the run of changes before it, so their rows must go in
            // first to keep the order.
            pair_pending();
            bool single = !line.empty() && static_cast<unsigned char>(line.front()) < 0x80;
            std::string rest = single && line.size() > 1 ? std::string(line.substr(1)) : std::string();
            ++old_no;
            ++new_no;
            view.rows.push_back(DiffRow { "same", DiffSide { old_no, rest }, DiffSide { new_no, rest } });
        }
    }
    // A diff can end in changed lines, with nothing after them to trigger the pairing.
    pair_pending();
    if (view.rows.empty())
        view.note = old_path != new_path ? "renamed - content unchanged" : "no content change";
    return view;
}

Json diff_view_value(DiffView const& view)
{
    Json v = Json::object();
    v["old_path"] = view.old_path;
    v["new_path"] = view.new_path;
    v["base"] = view.base;
    v["binary"] = view.binary;
    Json rows = Json::array();
    for (auto const& r : view.rows) {
        Json row = Json::object();
        row["kind"] = r.kind;
        row["left"] = side_value(r.left);
        row["right"] = side_value(r.right);
        rows.push_back(std::move(row));
    }
    v["rows"] = std::move(rows);
    v["note"] = view.note ? Json(*view.note) : Json(nullptr);
    return v;
}

std::string diff_view_json(DiffView const& view)
{
    return json_compact(diff_view_value(view));
}

std::string diff_view_row_lines(DiffView const& view)
{
    // The first piece is the view as an object with an empty row list; the rows follow one by one,
    // so the full JSON tree is never built.
    std::string out = json_compact(diff_view_value(DiffView { view.old_path, view.new_path, view.base, view.binary, {}, view.note }));
    out.reserve(out.size() + view.rows.size() * 16);
    DiffRowLines lines;
    auto side = [](std::optional<DiffSide> const& s) -> std::optional<DiffRowLines::Side> {
        if (!s)
            return std::nullopt;
        return DiffRowLines::Side { s->no, s->text };
    };
    for (auto const& row : view.rows)
        lines.append(out, row.kind, side(row.left), side(row.right));
    return out;
}

Result<DiffView> git_diff_view(fs::path const& folder, GitEnv const& env, std::string const& a, std::string const& b,
    std::string const& old_path, std::string const& new_path, bool ignore_ws, std::string const& base)
{
    TRY(git_check_rev(a));
    TRY(git_check_rev(b));
    // The paths come from the page: a name such as "*.txt" must name that one file, never a
    // pattern that would fold several files into one view.
    std::vector<std::string> args { "--literal-pathspecs", "diff", "--no-color", "--no-ext-diff", "--no-textconv", "-M",
        "--unified=1000000" };
    if (ignore_ws)
        args.push_back("-w");
    // Both names are passed so that -M can see the two ends of a rename; with the new name alone
    // the file would look freshly added. For a file that was not renamed they are the same.
    args.insert(args.end(), { a, b, "--", old_path, new_path });
    auto out = TRY(git_run(folder, args, { .env = env }));
    return parse_diff_rows(out, old_path, new_path, base);
}

Result<std::string> first_parent(fs::path const& folder, std::string const& commit)
{
    auto out = TRY(git_run(folder, { "rev-list", "--parents", "-n1", commit }));
    auto words = split_white(out);
    // rev-list prints the commit followed by its parents, so the second word is the first parent,
    // and a merge is compared with that one. A root commit has no second word; against the empty
    // tree all its files read as added.
    return words.size() > 1 ? words[1] : std::string(EMPTY_TREE_ID);
}

// first_parent's failure, in a sentence when git does not know the commit.
static Error commit_unknown_or(fs::path const& folder, std::string const& hash, Error error)
{
    // With -q an id that names no commit exits with 1. Any other outcome says nothing certain
    // about the id, so the first error is kept.
    auto known = git_output(folder, { "rev-parse", "--verify", "-q", hash + "^{commit}" });
    if (!known.is_error() && known.value().code == 1)
        return Error(NO_SUCH_COMMIT_SENTENCE);
    return error;
}

Result<std::string> gv_files(fs::path const& folder, std::string const& hash)
{
    TRY(git_check_rev(hash));
    // Not passed on with TRY, because git's own error is first exchanged for a plain sentence when
    // the commit is unknown.
    auto parent = first_parent(folder, hash);
    if (parent.is_error())
        return commit_unknown_or(folder, hash, parent.release_error());
    auto base = parent.release_value();
    auto files = TRY(git_diff_tree(folder, {}, base, hash, Renames::On));
    return changed_files_json(std::move(files));
}

Result<DiffView> gv_diff(fs::path const& folder, std::string const& hash, std::string const& file,
    std::optional<std::string> const& old_file, bool ignore_ws)
{
    TRY(git_check_rev(hash));
    auto parent = first_parent(folder, hash);
    if (parent.is_error())
        return commit_unknown_or(folder, hash, parent.release_error());
    auto base = parent.release_value();
    // The label is the first 8 characters of the parent's hash, and empty for a root commit, where
    // there is no parent to name.
    auto label = base == EMPTY_TREE_ID ? std::string() : base.substr(0, 8);
    // Without an old name the file was not renamed, and its current name serves for both sides.
    return git_diff_view(folder, {}, base, hash, old_file.value_or(file), file, ignore_ws, label);
}
