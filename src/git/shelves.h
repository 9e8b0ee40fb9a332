#pragma once

// Shelves: git stashes this program made from chosen files, marked by their message prefix.
// The repository's stash list is the only state; a shelf is named by its stash commit hash
// and its position is looked up again right before each pop or drop.
// Thread: any (blocking git calls); no state.

#include "base/json.h"
#include "base/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view SHELF_PREFIX = "brambletide: ";
inline constexpr char const* SHELF_GONE = "that shelf no longer exists - refresh";

struct ShelfFile {
    std::string status;
    std::string path;
};
struct Shelf {
    std::string id;
    std::string name;
    uint64_t time_ms { 0 };
    std::vector<ShelfFile> files;
};
struct UnshelveOutcome {
    bool conflicts { false };
    std::string message;
};

std::vector<ShelfFile> parse_shelf_files(std::string_view output);
std::optional<Shelf> read_shelf(std::filesystem::path const& repo, std::string_view line);
std::vector<Shelf> shelf_list(std::filesystem::path const& repo);
Result<std::string> find_shelf(std::filesystem::path const& repo, std::string const& id);
// The label of a stash message: the name's first line trimmed, else "changes".
std::string shelf_label(std::string_view name);
Result<std::string> shelf_save(std::filesystem::path const& repo, std::string const& name,
    std::vector<std::string> const& paths);
Result<UnshelveOutcome> shelf_apply(std::filesystem::path const& repo, std::string const& id);
Result<void> shelf_drop(std::filesystem::path const& repo, std::string const& id);

Json shelf_value(Shelf const& shelf);
Json unshelve_value(UnshelveOutcome const& outcome);
