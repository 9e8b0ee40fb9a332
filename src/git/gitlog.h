#pragma once

// Reading git's history: the panel's recent commits; the history viewer's branches, authors,
// log pages and one commit's detail; the files a commit changed; and one file's change as
// side-by-side rows.
// Thread: any (blocking git calls); no state.

#include "base/json.h"
#include "base/result.h"
#include "git/gitops.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

struct CommitInfo {
    std::string hash;
    std::string short_hash;
    std::string subject;
    std::string body;
    std::string author;
    uint64_t time_ms { 0 };
    bool pushed { true };
};

// Hash, short hash, subject, author, committer time, body; 0x1F between fields, 0x1E after
// each record.
inline constexpr char const* LOG_FORMAT = "--format=%H%x1f%h%x1f%s%x1f%an%x1f%ct%x1f%b%x1e";

// Which commits unpushed_commits looks at.
enum class UnpushedOf {
    Head,     // the commits of HEAD; in a repository without a remote, all of them
    Branches, // the commits of HEAD and every local branch; none without a remote
};
// The commits that no remote-tracking branch holds; empty when git fails. A commit is marked
// pushed unless it is in this set. With `since` (seconds since the epoch) only the commits
// made after it are walked, and the set holds for those.
std::set<std::string> unpushed_commits(std::filesystem::path const& folder, UnpushedOf of = UnpushedOf::Head,
    std::optional<int64_t> since = std::nullopt);

// git log's output in a record format: each record ends at 0x1E (line breaks before it
// dropped), its fields split at 0x1F; a record of fewer than `fields` fields is skipped.
std::vector<std::vector<std::string_view>> log_records(std::string_view text, size_t fields);
// A time field of git (whole seconds, trimmed, an optional leading "+") as milliseconds; 0
// when it is not a plain number.
uint64_t log_time_ms(std::string_view field);

std::vector<CommitInfo> parse_log_records(std::string_view text, std::set<std::string> const& unpushed);
Json commit_value(CommitInfo const& commit);
// The newest `n` commits of HEAD, or git's message.
Result<std::vector<CommitInfo>> git_log(std::filesystem::path const& folder, uint64_t n);

// --- the history viewer: branches, authors, one page of the log, one commit's detail ---

struct BranchInfo {
    std::string name;
    bool remote { false };
    bool head { false };
    std::string hash;
    std::optional<std::string> upstream;
    uint32_t ahead { 0 };
    uint32_t behind { 0 };
    bool gone { false };
};
std::vector<BranchInfo> parse_branches(std::string_view output);
Result<std::vector<BranchInfo>> gv_branches(std::filesystem::path const& folder);
Json branch_value(BranchInfo const& branch);

std::vector<std::string> parse_authors(std::string_view output);
Result<std::vector<std::string>> gv_authors(std::filesystem::path const& folder);

struct LogQuery {
    std::optional<std::string> branch;
    std::optional<std::string> text;
    std::optional<std::string> author;
    std::optional<uint32_t> since_days;
    std::optional<std::string> path;
    std::optional<uint64_t> skip;
    std::optional<uint64_t> limit;
};
// From an object (unknown keys ignored) or an array of the seven values in order; the error
// is the reader's reason, to be put in the command's argument sentence.
Result<LogQuery> log_query_from(Json const& value);

struct LogEntry {
    std::string hash;
    std::string short_hash;
    std::vector<std::string> parents;
    std::string author;
    std::string email;
    uint64_t time_ms { 0 };
    std::vector<std::string> refs;
    std::string subject;
    bool pushed { true };
};
inline constexpr char const* GV_LOG_FORMAT = "--format=%H%x1f%h%x1f%P%x1f%an%x1f%ae%x1f%at%x1f%D%x1f%s%x1e";
inline constexpr uint64_t GV_LOG_DEFAULT = 300;
inline constexpr uint64_t GV_LOG_MAX = 2000;

std::vector<std::string> ref_labels(std::string_view decoration);
std::vector<LogEntry> log_entries(std::string_view output);
// Marks the entries no remote branch has as not pushed; none when the repository has no remote.
void mark_pushed(std::filesystem::path const& folder, std::vector<LogEntry>& entries);
// The same for the first page of the whole log in date order, from the remote branches' tips.
void mark_pushed_from_tips(std::vector<LogEntry>& entries, std::vector<std::string_view> const& tips);
// The argument list of the log call; a refused branch fails.
Result<std::vector<std::string>> gv_log_args(LogQuery const& query);
Result<std::vector<LogEntry>> gv_log(std::filesystem::path const& folder, LogQuery const& query);
Json log_entry_value(LogEntry const& entry);

struct CommitDetail {
    std::string hash;
    std::string author;
    std::string email;
    uint64_t author_ms { 0 };
    std::string committer;
    std::string committer_email;
    uint64_t commit_ms { 0 };
    std::vector<std::string> refs;
    std::string message;
    std::vector<std::string> branches;
};
Result<CommitDetail> gv_detail(std::filesystem::path const& folder, std::string const& hash);
Json commit_detail_value(CommitDetail const& detail);

// A file that differs between two trees; old_path only for renames and copies.
struct ChangedFile {
    std::string status;
    std::string path;
    std::optional<std::string> old_path;
};

enum class Renames { Off, On };
Result<std::vector<ChangedFile>> git_diff_tree(std::filesystem::path const& folder, GitEnv const& env,
    std::string const& a, std::string const& b, Renames renames);
std::vector<ChangedFile> parse_diff_tree(std::string_view output);
std::string changed_files_json(std::vector<ChangedFile> files);

struct DiffSide {
    uint32_t no { 0 };
    std::string text;
};
struct DiffRow {
    std::string kind; // "same", "del", "add", "change", "gap"
    std::optional<DiffSide> left;
    std::optional<DiffSide> right;
};
struct DiffView {
    std::string old_path;
    std::string new_path;
    std::string base;
    bool binary { false };
    std::vector<DiffRow> rows;
    std::optional<std::string> note;
};

inline constexpr size_t DIFF_SHOW_LIMIT = 3145728;

DiffView parse_diff_rows(std::string_view text, std::string const& old_path, std::string const& new_path,
    std::string const& base);
Json diff_view_value(DiffView const& view);
std::string diff_view_json(DiffView const& view);
// row_lines(diff_view_value(view)), byte for byte, written straight from the rows: a million
// rows built as one JSON value first cost seconds of allocation and as long again to free.
std::string diff_view_row_lines(DiffView const& view);
Result<DiffView> git_diff_view(std::filesystem::path const& folder, GitEnv const& env, std::string const& a,
    std::string const& b, std::string const& old_path, std::string const& new_path, bool ignore_ws,
    std::string const& base);

// git's id of the tree with no entries: the parent a root commit is compared with.
inline constexpr char const* EMPTY_TREE_ID = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
Result<std::string> first_parent(std::filesystem::path const& folder, std::string const& commit);

inline constexpr char const* NO_SUCH_COMMIT_SENTENCE = "No commit with that hash in this repository.";

// The files a commit changed against its first parent (renames detected), as JSON text.
Result<std::string> gv_files(std::filesystem::path const& folder, std::string const& hash);
Result<DiffView> gv_diff(std::filesystem::path const& folder, std::string const& hash, std::string const& file,
    std::optional<std::string> const& old_file, bool ignore_ws);
