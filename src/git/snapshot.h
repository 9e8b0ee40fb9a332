#pragma once

// The working tree of a repository written into a tree object through a temporary copy of
// the index: untracked, modified and deleted files included, while the person's own index,
// HEAD, branches, stash and files stay as they are.
// Thread: any (blocking git calls); each call has its own temporary index.

#include "base/result.h"

#include <filesystem>
#include <string>

// A fresh path "bt-index-<uuid>" in the system's temporary folder (TMPDIR, else /tmp).
std::filesystem::path temp_index_path();

// Deletes the file and its ".lock" companion; every error is ignored.
void remove_temp_index(std::filesystem::path const& path);

// The id of a tree holding every file of the working folder (the tries' worktrees under
// .claude/worktrees left out), or the git runner's message.
Result<std::string> git_snapshot_tree(std::filesystem::path const& folder);
