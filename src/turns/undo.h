#pragma once

// Putting a turn's files back: the undo (only files still as the turn left them), the
// restore of the whole folder to a turn's before state, and the git helpers they share.
// Neither touches the repository's index, HEAD, branches or stash.
// Thread: a command task (blocking git calls); the session lock is held for the whole work.

#include "git/gitlog.h"
#include "turns/turns.h"

class EditStore;

#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr char const* TURN_GONE_SENTENCE = "that turn is no longer recorded";
inline constexpr char const* TURN_RUNNING_SENTENCE = "the turn is still running";
inline constexpr char const* SNAPSHOT_EXPIRED_SENTENCE = "this turn's snapshot has expired (git cleaned it up)";
inline constexpr char const* SKIP_AS_BEFORE = "already as it was before this turn";
inline constexpr char const* SKIP_CHANGED_AGAIN = "changed again since this turn - not touched";
inline constexpr char const* SKIP_MADE_BY_REVERTED
    = "what this turn replaced was made by a prompt you reverted - not brought back";
inline constexpr char const* SKIP_NOT_COVERED = "edited in this turn, but git ignores it, so the snapshot does not hold it - not touched";
inline constexpr char const* SKIP_NOT_COVERED_COMMAND
    = "changed while this turn ran (by a command), but git ignores it, so the snapshot does not hold it - not touched";
inline constexpr char const* SKIP_NOT_COVERED_SINCE
    = "edited since this turn began, but git ignores it, so the snapshot does not hold it - not touched";

Result<void> turn_snapshot_check(std::filesystem::path const& folder, std::string const& tree);
// The blob id of the working file (a symbolic link is hashed by its link text, never
// followed), or none when there is no file.
std::optional<std::string> worktree_blob(std::filesystem::path const& folder, std::string const& path);
std::optional<std::string> tree_blob(std::filesystem::path const& folder, std::string const& tree, std::string const& path);
// Writes the listed paths of the tree into the working folder through a temporary index;
// a path the tree lacks is deleted.
Result<void> tree_checkout(std::filesystem::path const& folder, std::string const& tree,
    std::vector<std::string> const& paths);

// Whether a path of a repository is a file this program writes there itself while a turn may
// run: the log of a vorn project's running app and the project's lock. Never the turn's doing.
bool program_own_file(std::string_view path);

// An undo (of the whole turn or of chosen files) also names, as left alone, the files git
// ignores that the turn wrote, so none is taken for undone: those the session's edit tools
// wrote (with `edits`) and those written meanwhile by anything else, a command of the turn
// (found by their times).
Result<RevertOutcome> turn_undo(TurnStore& turns, std::string const& key, std::string const& id,
    std::optional<std::vector<std::string>> const& paths, EditStore const* edits = nullptr);
// Files the session edited since the turn began that git ignores are named in `skipped`
// (with `edits`): the snapshot does not hold them, so they are left as they are.
Result<RevertOutcome> turn_restore_before(TurnStore& turns, std::string const& key, std::string const& id,
    EditStore const* edits = nullptr);
Result<DiffView> turn_diff(TurnStore const& turns, std::string const& key, std::string const& id,
    std::string const& file, bool ignore_ws);
