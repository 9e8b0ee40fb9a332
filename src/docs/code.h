#pragma once

// The code viewer's tie to git: the repository that holds a viewer's root with a file's path
// inside it, and the blame of a whole file as runs of lines last changed by one commit.
// Thread: any (runs git and waits for it); nothing is kept between calls.

#include "base/json.h"
#include "base/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct RepoLocation {
    std::string repo;
    std::string path;
};

struct BlameRun {
    uint32_t from { 0 };
    uint32_t to { 0 };
    std::string short_hash;
    std::string author;
    uint64_t time_ms { 0 };
    std::string summary;
    bool uncommitted { false };
};

struct CodeFile {
    std::string path;
    std::string text;
    uint64_t size { 0 };
    uint64_t modified_ms { 0 };
    bool truncated { false };
    bool binary { false };
    std::optional<std::string> image;
};

struct CodeChange {
    uint32_t from { 0 };
    uint32_t to { 0 };
    char kind { 'M' };
};

inline constexpr uint64_t CODE_READ_LIMIT = 5242880;

// One file of the viewer's root: text, a picture as a data address, or only the fact that it
// is not text. Only regular files are read: a named pipe or a device would block the read.
Result<CodeFile> code_read(std::string const& root, std::string const& path);
Json code_file_json(CodeFile const& file);
// [modified_ms, size], from metadata only.
Result<std::pair<uint64_t, uint64_t>> code_stat(std::string const& root, std::string const& path);
// The working-tree file's lines that differ from HEAD; `tracked` false for a file git does
// not track (or one outside any work tree).
struct CodeChanges {
    std::vector<CodeChange> changes;
    bool tracked { false };
};
Result<CodeChanges> code_changes(std::string const& root, std::string const& path);
std::vector<CodeChange> hunk_ranges(std::string_view diff);
Json code_changes_json(CodeChanges const& changes);

std::optional<RepoLocation> code_git(std::string const& root, std::string const& path);
Result<std::vector<BlameRun>> code_annotate(std::string const& root, std::string const& path);
// git blame --porcelain output as runs.
std::vector<BlameRun> blame_runs_parse(std::string_view porcelain);
Json blame_runs_json(std::vector<BlameRun> const& runs);
