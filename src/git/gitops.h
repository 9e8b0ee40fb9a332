#pragma once

// The one road to git: fixed configuration in front of every command line, no terminal
// prompts, and one form of success and failure for every caller. Blocking calls; callers run
// them on the blocking pool.
// Thread: any.

#include "base/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Runs git in `folder`; answers its standard output (invalid UTF-8 replaced, untrimmed) on
// exit status 0, else git's trimmed standard error, or "git {args} failed ({status})" when
// that is empty, or "git not found: {reason}" when git cannot be started.
Result<std::string> git_run(std::filesystem::path const& folder, std::vector<std::string> const& args);

// The top folder of the work tree that holds `folder`, or none.
std::optional<std::filesystem::path> repo_root(std::filesystem::path const& folder);
