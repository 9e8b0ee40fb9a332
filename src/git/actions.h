#pragma once

// The repository actions of the git panel: fetch, pull (fast-forward only), push, and reword
// of a commit not yet on any remote. Each outcome is logged.
// Thread: any (blocking git calls); no locks (update-ref's expected old value guards reword).

#include "base/result.h"

#include <filesystem>
#include <optional>
#include <string>

inline constexpr char const* REWORD_REFLOG = "brambletide: reword commit message";

Result<std::string> git_action(std::string const& path, std::string const& action,
    std::optional<std::string> const& hash, std::optional<std::string> const& message);

// The new short hash of HEAD after the commit's message was replaced.
Result<std::string> git_reword(std::filesystem::path const& repo, std::string const& hash, std::string const& message);
