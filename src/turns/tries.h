#pragma once

// Parallel tries of one task, each a Claude Code session in its own git worktree directly under
// <main>/.claude/worktrees: their summaries measured from the fork point, the judge prompt,
// taking one try's files into the main folder and removing a try's worktree.
// Thread: any (blocking git calls); try_apply takes the session lock only around the turn list.

#include "base/json.h"
#include "base/result.h"
#include "turns/turns.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

inline constexpr char const* TRY_FOLDER_GONE = "the worktree folder no longer exists";
inline constexpr char const* TRY_SKIP_SAME = "already the same as this try";
inline constexpr char const* TRY_SKIP_CHANGED = "changed in the main folder since the tries started - not touched";
inline constexpr char const* TRY_REMOVE_REFUSED = "only worktrees under .claude/worktrees of this repository can be removed here";
inline constexpr char const* TRIES_TOO_FEW = "at least two tries with a worktree are needed to compare";

struct TryRef {
    std::string session;
    std::string path;
};
// An object {"session", "path"} (other keys ignored) or a two-element array [session, path];
// the error is the reason for the argument sentence.
Result<TryRef> try_ref_from_value(Json const& value);

struct TrySummary {
    std::string session;
    std::string path;
    std::string branch;
    std::string base;
    std::string tree;
    std::vector<TurnFile> files;
    uint32_t added { 0 };
    uint32_t deleted { 0 };
    std::optional<std::string> error;
};
Json try_summary_value(TrySummary const& s);

// One summary per try, in order; a try's trouble is its `error`, never a failure of the call.
std::vector<TrySummary> try_summaries(std::filesystem::path const& main, std::vector<TryRef> const& tries);

// The added and deleted line totals of `git diff --numstat` output; unreadable fields count 0.
std::pair<uint32_t, uint32_t> numstat_totals(std::string_view output);

// A try that has a worktree, with its 1-based place in the list the page sent.
struct NumberedTry {
    size_t n { 0 };
    TrySummary summary;
};
std::string judge_prompt(std::string const& task, std::vector<NumberedTry> const& tries);
// "Compare tries: " and the task's first line, at most 48 characters ("untitled" when empty).
std::string judge_job_name(std::string_view task);

// Copies the try's changed files onto the main folder (only those unchanged there since the
// tries started) and records the copy as a revert turn of the try's session.
Result<RevertOutcome> try_apply(TurnStore& turns, std::string const& session, std::string const& main,
    std::string const& base, std::string const& tree, std::string const& label);

// Removes a worktree that sits directly in <main>/.claude/worktrees; anything else is refused
// before git runs.
Result<void> try_remove(std::string const& main, std::string const& path, bool force);
