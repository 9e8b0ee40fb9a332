#pragma once

// Files written whole through a temporary file and a rename, so a reader never sees half a file.

#include "base/fd.h"
#include "base/json.h"
#include "base/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class Durability {
    None,  // rename only
    Flush, // fsync the new file before the rename
};

// Files whose path or content comes from outside the program (a project folder, ~/.claude, the
// data folder, a name in git's output, a phone) are read only through these: another program
// may have put a named pipe, a device, a /proc file or a link there, so the open never waits,
// anything but a regular file is refused before a byte is read, and no read goes past a cap.

inline constexpr uint64_t STATE_FILE_CAP = uint64_t(16) << 20;  // state and settings files
inline constexpr uint64_t PROJECT_FILE_CAP = uint64_t(4) << 20; // package.json, .gitignore, .env, plans

struct ReadRules {
    // The most bytes read whole; a longer file is refused, never read in part.
    uint64_t cap { STATE_FILE_CAP };
    // Follow a link at the last component (to a regular file only). Folders on the way are
    // followed either way; `within` is what keeps them in.
    bool follow_links { false };
    // When set, the file must really lie inside this folder (links on the way resolved).
    std::filesystem::path within;
};

struct OpenedFile {
    UniqueFd fd;
    uint64_t size { 0 }; // as the kernel says; /proc files say 0 whatever they hold
    int64_t modified_ms { 0 };
};

// A regular file opened for reading (the cap is the reader's to apply), or a sentence naming
// the file: a missing file gives the system's text.
Result<OpenedFile> open_regular_file(std::filesystem::path const& path, ReadRules const& rules = {});

// Like open_regular_file; none when the file does not exist.
Result<std::optional<OpenedFile>> open_regular_file_if_exists(std::filesystem::path const& path, ReadRules const& rules = {});

// The whole file when it is a regular file of at most `rules.cap` bytes; otherwise a sentence
// naming the file (a larger one: its size).
Result<std::string> read_whole_file(std::filesystem::path const& path, ReadRules const& rules = {});

// The whole file; none when it does not exist; or a sentence for any other failure. For files
// that read as empty (or as a default) while they are missing.
Result<std::optional<std::string>> read_file_if_exists(std::filesystem::path const& path, ReadRules const& rules = {});

// At most `limit` bytes from the start of an opened file (a preview: the caller says so).
Result<std::string> read_prefix(OpenedFile const& file, uint64_t limit);

// Reads an opened file a line at a time from where it stands, at most `limit` bytes of it,
// holding at most `line_cap` bytes of a line: a longer line is passed over and counted, so a
// file of one endless line costs a constant. A NUL byte ends the text: no line of text holds
// one, so a sparse or binary file is passed over at once.
class LineReader {
public:
    LineReader(UniqueFd fd, size_t line_cap, uint64_t limit = UINT64_MAX);
    // The next line, without its line feed (or a carriage return before it); false at the end
    // or on a read error. The view holds until the next call.
    bool next(std::string_view& line);
    uint64_t skipped() const { return m_skipped; }
    bool failed() const { return m_failed; }
    // Bytes taken from the file so far.
    uint64_t bytes_read() const { return m_read; }

private:
    bool fill();
    UniqueFd m_fd;
    size_t m_cap;
    std::string m_buf;
    size_t m_start { 0 };
    bool m_eof { false };
    bool m_failed { false };
    uint64_t m_skipped { 0 };
    uint64_t m_limit;
    uint64_t m_read { 0 };
};

// Reads an opened file in blocks of at most `block` bytes, handing each to `visit` until it
// answers false or the file ends; false on a read error.
bool read_blocks(int fd, size_t block, std::function<bool(std::string_view)> const& visit);

// One entry of a folder as the folder lists it: `type` is the listing's DT_* value (a link is
// DT_LNK, not what it points at; DT_UNKNOWN when the file system does not say).
struct FolderEntry {
    std::string name;
    unsigned char type { 0 };
};

// The entries of a folder, "." and ".." left out; none when it cannot be opened as a folder.
std::optional<std::vector<FolderEntry>> folder_entries(std::filesystem::path const& folder);

// A folder opened to be listed and its entries looked at by name (fstatat, open_folder_at):
// a walk over many files then does not have the system walk each whole path again. Invalid
// when it is not a folder that can be opened; a link to a folder is followed.
UniqueFd open_folder(std::filesystem::path const& folder);
// The folder `name` inside the open folder `at`; `name` may hold further "/"-joined names.
UniqueFd open_folder_at(int at, std::string const& name);
// The entries of an open folder, "." and ".." left out; the descriptor stays open.
std::vector<FolderEntry> folder_entries_of(int folder);

// Regular files of at least `min_size` bytes under `root` whose first `probe` bytes hold a NUL
// (binary, as git's -I and ripgrep judge it), as paths relative to `root` with "/" between
// folders. Links are never followed; a folder for which `skip_folder` answers true is not
// entered. The walk ends after `max_entries` entries or at `until`, answering what it found.
std::vector<std::string> find_large_binary_files(std::filesystem::path const& root, uint64_t min_size, size_t probe,
    std::function<bool(std::string_view name)> const& skip_folder, size_t max_entries,
    std::chrono::steady_clock::time_point until);

// A byte count for sentences: "512 bytes", "4 MiB", "2.0 GiB".
std::string size_text(uint64_t bytes);

// The path a file is really kept at: symbolic links at the last component followed, a relative
// link target taken from the link's folder. The target need not exist; the path itself when it
// is no link (or when the links loop). Rewriting a file through this keeps a person's linked
// dotfile linked.
std::filesystem::path follow_links(std::filesystem::path const& path);

// Writes `data` to a temporary file of a fresh name beside `path` and answers that name.
// The name is created exclusively and never through a link, so a file or link planted under a
// guessable name never receives the data; on any failure nothing is left behind.
// `exact_bits` gives the new file those permission bits whatever the umask (a rewrite keeping
// the replaced file's).
Result<std::filesystem::path> write_temp_beside(std::filesystem::path const& path, std::string_view data,
    Durability durability = Durability::None, unsigned mode = 0666, std::optional<unsigned> exact_bits = {});

// Creates an empty folder of a fresh hidden name beside `path` (".<name>.<hex>.tmp", like
// the temporary files), for something built whole before it is renamed to `path`.
Result<std::filesystem::path> make_hidden_folder_beside(std::filesystem::path const& path);

// Removes the program's own temporary files and folders in `folder` (the names above) last
// changed before `before_ms`: what a write or a creation cut off by a crash left behind.
// Only that folder, never below it; links are never followed. Answers how many went.
size_t remove_stale_temps(std::filesystem::path const& folder, int64_t before_ms);

// Writes `data` to a fresh temporary file beside `path` (as write_temp_beside) and renames it
// over `path`; the temporary file is removed when anything fails.
Result<void> write_file_atomic(std::filesystem::path const& path, std::string_view data,
    Durability durability = Durability::None);

// For files that carry a secret: as write_file_atomic, with the new file's mode 0600.
Result<void> write_private_file_atomic(std::filesystem::path const& path, std::string_view data,
    Durability durability = Durability::None);

// Renames a damaged file aside as "<name>.unreadable-<seconds>", adding "-2", "-3", … when that
// name is taken, so an earlier copy is never replaced. Answers the new path.
Result<std::filesystem::path> set_aside_unreadable(std::filesystem::path const& path);

// The same with its WARN line: "<name> could not be read (<reason>); kept as <new path>", or
// "... and not be set aside (<system text>)". True when the file was moved.
bool set_aside_with_warning(std::filesystem::path const& path, std::string_view reason);

// A failed save as the person reads it: "<what>: the disk is full." when the error is of the
// kind ErrorKind::DiskFull (the disk, or the owner's quota, is full), "<what>: the disk is
// read-only." when it is ErrorKind::ReadOnly, for example "The job was not saved"; else the
// error as it was. The errors of this file's writers carry those kinds (errno_error). With
// `where` (the folder written into), a failure in words of another program's own (git's
// "unable to write loose object file") reads the same when that file system is full or
// read-only now. The answer carries the kind it found.
Error not_saved_when_full(std::string_view what, Error error, std::filesystem::path const& where = {});

// Whether a failed save comes from a full or read-only disk (as not_saved_when_full judges it).
bool save_failed_for_room(Error const& error, std::filesystem::path const& where = {});

// State files in the compact form.
Result<void> write_json_atomic(std::filesystem::path const& path, Json const& value, Durability durability = Durability::None);

// Reads one JSON document (leading byte-order marks skipped, depth bounded as json_parse);
// missing, unreadable, unparsable or too deep gives nullopt.
std::optional<Json> read_json_file(std::filesystem::path const& path, ReadRules const& rules = {});

// A file another program writes into (a child's log, a download): opened for writing, created
// when missing, never through a link and never onto anything but a regular file; emptied first
// or written at its end.
enum class OutputStart { Empty, AtEnd };
Result<UniqueFd> open_output_file(std::filesystem::path const& path, OutputStart start, unsigned mode = 0666);

// Creates `path` holding `data` only when nothing of that name exists (a link counts), never
// through a link: true when made, false when something was there.
Result<bool> write_file_if_missing(std::filesystem::path const& path, std::string_view data, unsigned mode = 0644);

// A file kept only for its lock: opened, or created when missing, never through a link.
struct LockFile {
    UniqueFd fd;
    bool created { false };
};
Result<LockFile> open_lock_file(std::filesystem::path const& path);

// Takes an exclusive flock without waiting: true when taken, false while another holds it.
Result<bool> try_lock_exclusive(UniqueFd const& fd);

// Creates a folder and its missing parents; new folders get `mode` before the umask.
Result<void> make_dirs(std::filesystem::path const& path, unsigned mode = 0777);

// Writes all of `data` to `fd`, repeating after partial writes and interrupted calls.
bool write_all(int fd, std::string_view data);
