#pragma once

// Who last edited each changed file of a repository (the git panel's grouping by session),
// from every session's turn records and from the edit-owner map; and which session and turn
// made a commit, from the turn records or Claude Code's transcripts.
// Thread: a command task; reads files without the session locks.

#include "base/json.h"
#include "base/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

class TurnStore;
class EditStore;

struct FileOwner {
    std::string path;
    std::string session;
    std::string turn;
    std::string label;
    uint64_t ms { 0 };
    uint64_t started_ms { 0 };
};
Json file_owner_value(FileOwner const& owner);

std::vector<FileOwner> work_owners(TurnStore const& turns, EditStore const& edits, std::string const& repo,
    std::vector<std::string> const& paths);

struct CommitOrigin {
    std::string session;
    std::optional<std::string> turn;
    std::string label;
    std::string how; // "turn" or "transcript"
};
Json commit_origin_value(std::optional<CommitOrigin> const& origin);

inline constexpr uint64_t ORIGIN_READ_BUDGET = 838'860'800;

// `projects` is Claude Code's transcript folder.
Result<std::optional<CommitOrigin>> commit_origin(TurnStore const& turns, std::filesystem::path const& projects,
    std::string const& repo, std::string const& hash);

// Whether a shell command runs a git commit (git, a path ending in /git, or git.exe, its
// options skipped, then "commit").
bool command_runs_git_commit(std::string_view command);
