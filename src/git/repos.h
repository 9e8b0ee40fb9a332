#pragma once

// The repositories under the person's workspace folders, each with its state at a glance.
// Thread: any (blocking); git_repos reads the repositories side by side on the shared pool.

#include "base/json.h"
#include "git/gitlog.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct RepoSummary {
    std::string path;
    std::string name;
    std::string branch;
    bool detached { false };
    std::optional<std::string> upstream;
    uint32_t ahead { 0 };
    uint32_t behind { 0 };
    uint32_t changes { 0 };
    std::optional<CommitInfo> last_commit;
    uint64_t last_change_ms { 0 };
    bool has_remote { false };
    std::optional<std::string> error;
};

// Repositories at or up to three folder levels below each root, each once, in finding order.
std::vector<std::filesystem::path> find_repos(std::vector<std::string> const& roots);
void walk_repos(std::filesystem::path const& folder, int depth, std::vector<std::filesystem::path>& found);
RepoSummary repo_summary(std::filesystem::path const& folder);
std::vector<RepoSummary> git_repos(std::vector<std::string> const& roots);
Json repo_summary_value(RepoSummary const& summary);

// "# branch.ab +A -B": the two counts, 0 for a missing or unreadable piece.
std::pair<uint32_t, uint32_t> parse_branch_ab(std::string_view rest);
