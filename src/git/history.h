#pragma once

// What the history viewer asks of git: branches, authors, one page of the log, one commit's
// detail and the commit that last changed a line. Every call only reads.
// Thread: any (blocking git calls); no state.

#include "base/json.h"
#include "base/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

struct LineBlame {
    std::string hash;
    std::string short_hash;
    std::string author;
    uint64_t time_ms { 0 };
    std::string summary;
    bool uncommitted { false };
};
Result<LineBlame> parse_blame(std::string_view output);
Result<LineBlame> blame_line(std::filesystem::path const& repo, std::optional<std::string> const& rev,
    std::string const& file, uint32_t line);
Json line_blame_value(LineBlame const& blame);
