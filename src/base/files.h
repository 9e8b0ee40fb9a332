#pragma once

// Files written whole through a temporary file and a rename, so a reader never sees half a file.

#include "base/json.h"
#include "base/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

enum class Durability {
    None,  // rename only
    Flush, // fsync the new file before the rename
};

// The whole file, or the system's error text.
Result<std::string> read_whole_file(std::filesystem::path const& path);

// The whole file; none when it does not exist; or the system's error text for any other
// failure. For files that read as empty (or as a default) while they are missing.
Result<std::optional<std::string>> read_file_if_exists(std::filesystem::path const& path);

// The path a file is really kept at: symbolic links at the last component followed, a relative
// link target taken from the link's folder. The target need not exist; the path itself when it
// is no link (or when the links loop). Rewriting a file through this keeps a person's linked
// dotfile linked.
std::filesystem::path follow_links(std::filesystem::path const& path);

// Writes `data` to a temporary file of a fresh name beside `path` and answers that name.
// The name is created exclusively and never through a link, so a file or link planted under a
// guessable name never receives the data; on any failure nothing is left behind.
Result<std::filesystem::path> write_temp_beside(std::filesystem::path const& path, std::string_view data,
    Durability durability = Durability::None, unsigned mode = 0666);

// Writes `data` to a fresh temporary file beside `path` (as write_temp_beside) and renames it
// over `path`; the temporary file is removed when anything fails.
Result<void> write_file_atomic(std::filesystem::path const& path, std::string_view data,
    Durability durability = Durability::None);

// For files that carry a secret: as write_file_atomic, with the new file's mode 0600.
Result<void> write_private_file_atomic(std::filesystem::path const& path, std::string_view data);

// Renames a damaged file aside as "<name>.unreadable-<seconds>", adding "-2", "-3", … when that
// name is taken, so an earlier copy is never replaced. Answers the new path.
Result<std::filesystem::path> set_aside_unreadable(std::filesystem::path const& path);

// The same with its WARN line: "<name> could not be read (<reason>); kept as <new path>", or
// "... and not be set aside (<system text>)". True when the file was moved.
bool set_aside_with_warning(std::filesystem::path const& path, std::string_view reason);

// A failed save as the person reads it: "<what>: the disk is full." when the system said that
// the disk (or the owner's quota) is full, for example "The job was not saved"; else the
// error as it was.
Error not_saved_when_full(std::string_view what, Error error);

// State files in the compact form.
Result<void> write_json_atomic(std::filesystem::path const& path, Json const& value);

// Reads one JSON document (leading byte-order marks skipped, depth bounded as json_parse);
// missing, unreadable, unparsable or too deep gives nullopt.
std::optional<Json> read_json_file(std::filesystem::path const& path);

// Creates a folder and its missing parents; new folders get `mode` before the umask.
Result<void> make_dirs(std::filesystem::path const& path, unsigned mode = 0777);

// Writes all of `data` to `fd`, repeating after partial writes and interrupted calls.
bool write_all(int fd, std::string_view data);
