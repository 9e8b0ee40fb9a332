#pragma once

// Files written whole through a temporary file and a rename, so a reader never sees half a file.

#include "base/json.h"
#include "base/result.h"

#include <filesystem>
#include <string>
#include <string_view>

enum class Durability {
    None,  // rename only
    Flush, // fsync the new file before the rename
};

// The whole file, or the system's error text.
Result<std::string> read_whole_file(std::filesystem::path const& path);

// Writes `data` to `tmp_path` (created or cut to length 0) and renames it over `path`.
// By default the temporary file is `path` with ".tmp" appended.
Result<void> write_file_atomic(std::filesystem::path const& path, std::string_view data,
    Durability durability = Durability::None, std::filesystem::path tmp_path = {});

// For files that carry a secret: the temporary file is created exclusively with mode 0600,
// so an existing file with wider bits or a planted link never receives the data.
Result<void> write_private_file_atomic(std::filesystem::path const& path, std::string_view data);

// State files in the compact form.
Result<void> write_json_atomic(std::filesystem::path const& path, Json const& value);

// Reads one JSON document; missing, unreadable or unparsable gives nullopt.
std::optional<Json> read_json_file(std::filesystem::path const& path);

// Creates a folder and its missing parents; new folders get `mode` before the umask.
Result<void> make_dirs(std::filesystem::path const& path, unsigned mode = 0777);

// Writes all of `data` to `fd`, repeating after partial writes and interrupted calls.
bool write_all(int fd, std::string_view data);
