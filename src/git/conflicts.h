#pragma once

// Merge conflicts: the view of a conflicted file built afresh from git's index stages (merged
// again in a private temporary folder), and the two ways of settling it (chosen lines, or one
// whole side). Paths from the page are checked to lie inside the repository before anything
// in the working tree is written or deleted.
// Thread: any (blocking git calls and file work); no state, no locks.

#include "base/json.h"
#include "base/result.h"

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr char const* CONFLICT_GONE = "this file is not in conflict any more - refresh";
inline constexpr char const* PATH_OUTSIDE_REPO = "that path is not inside the repository";
inline constexpr char const* REPO_GONE = "the repository is gone";
inline constexpr char const* CONFLICT_TOO_LARGE = "that file is too large to merge line by line - keep one side";
inline constexpr char const* NOT_A_REPO_SENTENCE = "That folder is not a git repository.";
inline constexpr char const* GIT_OWN_FILE_SENTENCE = "That file belongs to git itself (it lies in .git) and is never written here.";
inline constexpr char const* NOT_REGULAR_CONFLICT_SENTENCE = "That is not a regular file: settle this conflict with git itself.";

// Versions larger than this are not merged line by line.
inline constexpr uint64_t CONFLICT_TEXT_LIMIT = 3145728;
inline constexpr size_t CONFLICT_MARKER_SIZE = 24;

struct ConflictBlock {
    bool conflict { false };
    std::vector<std::string> lines; // clean text
    std::vector<std::string> ours;
    std::vector<std::string> base;
    std::vector<std::string> theirs;
};

struct ConflictView {
    std::string path;
    std::string kind { "text" }; // "text", "binary", "deleted-by-us", "deleted-by-them"
    std::vector<ConflictBlock> blocks;
    uint32_t conflicts { 0 };
};

// One index stage (1 base, 2 ours, 3 theirs) of a path. `bytes` holds at most `keep` bytes;
// `size` is the whole size git wrote. None when git has no such stage or cannot run.
struct StageBytes {
    std::string bytes;
    uint64_t size { 0 };
};
std::optional<StageBytes> git_show_stage(std::filesystem::path const& repo, int stage, std::string const& path,
    size_t keep = CONFLICT_TEXT_LIMIT + 1);

// The path joined to the repository folder as given, once it is known to stay inside the
// repository (symbolic links on the way resolved); else one of the two sentences above.
Result<std::filesystem::path> repo_path_guard(std::filesystem::path const& repo, std::string const& path);

// The marker length for merging these versions: one longer than the longest run of "<", "|",
// "=" or ">" at the start of any of their lines, and at least CONFLICT_MARKER_SIZE.
size_t conflict_marker_size(std::initializer_list<std::string_view> versions);

// Git's merged text with markers of `marker_size` characters, cut into clean and conflict
// blocks. Lines of a conflict that never closes are kept as clean text, markers included, so
// none is lost.
std::vector<ConflictBlock> parse_conflict_blocks(std::string_view merged, size_t marker_size = CONFLICT_MARKER_SIZE);

// Creates or replaces `name` in `folder`, readable by the owner only.
Result<void> write_stage_file(std::filesystem::path const& folder, std::string const& name, std::string_view bytes);

Result<ConflictView> conflict_read(std::filesystem::path const& repo, std::string const& file);
// Writes the person's resolution, or takes one side whole (removing the file when that side has
// none), then stages it; only for a path git holds as unmerged, refused with a sentence otherwise.
Result<void> conflict_resolve(std::filesystem::path const& repo, std::string const& file,
    std::vector<std::string> const& lines);
Result<void> conflict_take(std::filesystem::path const& repo, std::string const& shown, std::string const& side);

Json conflict_view_value(ConflictView const& view);
