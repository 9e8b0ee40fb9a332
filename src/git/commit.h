#pragma once

// The working tree of one repository: its status, staging of files and hunks, one file's diff,
// commit and push.
// Thread: any (blocking git calls); no state, no locks (git's own index lock guards the index).

#include "base/json.h"
#include "base/result.h"
#include "git/gitlog.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct StatusEntry {
    std::string path;
    std::optional<std::string> old_path;
    std::string staged;
    std::string unstaged;
    bool conflict { false };
};

struct WorkStatus {
    std::string repo;
    std::string branch;
    bool detached { false };
    std::optional<std::string> upstream;
    uint32_t ahead { 0 };
    uint32_t behind { 0 };
    bool has_remote { false };
    std::optional<std::string> operation;
    std::vector<StatusEntry> files;
};

// The status command line, also what the bench runs by hand.
std::vector<std::string> work_status_args();
// Reads the NUL-separated porcelain v2 listing into `status` (branch data and files).
void parse_work_status(std::string_view output, WorkStatus& status);
Result<WorkStatus> read_work_status(std::string const& repo);
std::optional<std::string> git_operation(std::filesystem::path const& repo);
Json work_status_value(WorkStatus const& status);

Result<void> work_stage(std::string const& repo, std::vector<std::string> const& paths, bool staged);
Result<DiffView> work_diff(std::string const& repo, std::string const& file, bool staged, bool ignore_ws);

struct HunkLine {
    std::string kind; // "ctx", "add", "del"
    std::optional<uint32_t> old_no;
    std::optional<uint32_t> new_no;
    std::string text;
};
struct Hunk {
    uint64_t index { 0 };
    std::string header;
    uint32_t adds { 0 };
    uint32_t dels { 0 };
    std::vector<HunkLine> lines;
};
struct FileHunks {
    std::string path;
    bool staged { false };
    std::vector<Hunk> hunks;
    std::optional<std::string> note;
};

inline constexpr char const* HUNKS_MOVED_SENTENCE = "the file changed since it was shown - refresh";

std::vector<std::string> file_diff_args(std::string const& file, bool staged);
// The whole diff of one file on one side, as bytes.
Result<std::string> git_file_diff(std::string const& repo, std::string const& file, bool staged);
struct SplitDiff {
    std::string head;
    std::vector<std::string> hunks;
};
SplitDiff split_hunks(std::string_view diff);
uint32_t hunk_range_start(std::optional<std::string_view> token);
// The hunks of a diff already read (at most the show limit).
FileHunks parse_file_hunks(std::string const& file, bool staged, std::string_view diff);
Result<FileHunks> work_hunks(std::string const& repo, std::string const& file, bool staged);
Json file_hunks_value(FileHunks const& hunks);
Result<void> work_apply_hunks(std::string const& repo, std::string const& file, bool staged,
    std::vector<uint64_t> const& picks, std::vector<std::string> const& headers);

Result<std::string> git_push(std::filesystem::path const& repo);
// A commit made, and what became of the push asked for with it. A push that failed leaves the
// commit in place, so it is an outcome, not an error.
struct CommitOutcome {
    std::string hash;    // short form
    std::string subject; // the message's first line, as git keeps it
    bool pushed { false };
    std::optional<std::string> push_error; // git's words when the push asked for failed
};
Result<CommitOutcome> work_commit(std::string const& repo, std::string const& message, bool push);
// {committed: {hash, subject}, pushed, push_error}
Json commit_outcome_value(CommitOutcome const& outcome);
// The outcome in one sentence: "Committed <hash> <subject>", "Committed and pushed ...", or the
// error "Committed <hash>, but the push failed: <git's words>".
Result<std::string> commit_outcome_said(CommitOutcome const& outcome);
