#pragma once

// Review jobs (a repository's new commits and uncommitted work, reviewed by Claude Code) and
// judge jobs (parallel tries compared), both ordinary jobs made here, switched off.
// Thread: any; git runs on the caller's thread.

#include "base/result.h"
#include "jobs/jobs.h"

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

std::string review_instruction();
// The git commands a review may run: no diff driver or text conversion of the repository.
std::vector<std::string> review_commands();
// What no job given git may run: options that write files.
std::vector<std::string> git_writing_denied();

struct ReviewNothingNew { };
struct ReviewPrepared {
    std::string prompt;
    std::string state;
};
// Before a review run: what changed since `review_last`, added to the instruction, or nothing
// new; an error ends the run.
Result<std::variant<ReviewNothingNew, ReviewPrepared>> review_prepare(std::string const& folder, std::string const& prompt,
    std::optional<std::string> const& review_last);

// Runs the repository's review job now, making it on first use; answers its id.
Result<std::string> review_start(JobsState& state, std::string const& repo);
// Makes or reuses the judge job of a folder; never starts it.
Result<std::string> judge_job_create(JobsState& state, std::string const& name, std::string const& folder,
    std::string const& instruction, Permissions permissions);
