#pragma once

// Claude Code's transcripts, read only: finding a session's transcript under the projects
// folder, the times of its lines, bounded reads of its head and tail, its one-line summary,
// and the text helpers every reader of them shares.
// Thread: any; these functions block on the file system and share no state.

#include "base/fd.h"
#include "base/json.h"
#include "base/text.h"
#include "transcripts/shells.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The regular file <id>.jsonl in one of the project folders directly under the projects
// folder; none for an empty id or one with characters other than letters, digits, - and _.
std::optional<std::filesystem::path> transcript_path(std::filesystem::path const& projects_dir, std::string const& session_id);

// The path, links resolved, lies inside the folder and names a .jsonl file.
bool is_transcript_file(std::filesystem::path const& path, std::filesystem::path const& folder);

// A file name whose extension (after its last '.', which is not its first character) is
// exactly "jsonl".
bool has_jsonl_extension(std::string_view name);

// An RFC 3339 date-time in whole milliseconds since the epoch; none when unreadable or not
// after the epoch.
std::optional<uint64_t> rfc3339_ms(std::string_view text);
uint64_t entry_time_ms(Json const& line);

// At most `length` bytes from `offset` of an open descriptor, invalid UTF-8 replaced; the
// empty text when the offset cannot be reached.
std::string read_range(int fd, uint64_t offset, uint64_t length);

struct SessionSummary {
    std::string id;
    std::string cwd;
    std::string title;
    std::string first_prompt;
    uint64_t modified_ms { 0 };
    uint64_t size { 0 };
};
Json session_summary_json(SessionSummary const& summary);

// The working folder, title and first prompt from the first 128 KiB and the last 256 KiB of
// a transcript; none when it cannot be read or names no working folder there.
std::optional<SessionSummary> transcript_meta(std::filesystem::path const& path);

// The last 24 MiB of a file from its first whole line on, and the offset where that text
// starts; ("", 0) when the file cannot be read. The text views the bytes the Tail holds, read
// straight from the file into a buffer that is neither cleared first nor moved afterwards: a
// digest reads this window often, and clearing and shifting 24 MiB cost as much as parsing it.
inline constexpr uint64_t TAIL_WINDOW = 24ull << 20;
// Gives back a tail's buffer: pages mapped for it alone (`mapped` bytes), or an array.
struct TailBufferFree {
    size_t mapped { 0 };
    void operator()(char* buffer) const;
};
struct Tail {
    std::string_view text;
    uint64_t start { 0 };
    std::unique_ptr<char[], TailBufferFree> held;
    std::unique_ptr<std::string> repaired;
};
Tail read_tail(std::filesystem::path const& path);

// A line longer than this is passed over (and counted in the log) by the readers that parse
// transcript lines one by one: digests, usage, step costs.
inline constexpr size_t TRANSCRIPT_LINE_CAP = size_t(16) << 20;

// A transcript opened for reading: a regular file only, a link at its name not followed, the
// open never waiting (a named pipe there is refused); invalid when it cannot be had.
UniqueFd open_transcript(std::filesystem::path const& path);

// The file's modification time in milliseconds (0 when unknown or before 1970).
uint64_t file_mtime_ms(std::filesystem::path const& path, bool follow_links = true);

// The candidates of a listing of the projects folder: every *.jsonl one level below it, in
// listing order, with its own modification time and size (links not followed).
struct Candidate {
    uint64_t ms { 0 };
    uint64_t size { 0 };
    std::filesystem::path path;
};
std::vector<Candidate> list_transcripts(std::filesystem::path const& projects_dir);
// Newest first; equal times keep their listing order.
void sort_newest_first(std::vector<Candidate>& candidates);


// A JSON object from one line; none for anything else (other values, nesting over
// ENTRY_DEPTH_LIMIT levels, trailing bytes other than white space).
inline constexpr size_t ENTRY_DEPTH_LIMIT = 128;
std::optional<Json> parse_entry(std::string_view line);

// Small typed readers of an entry.
std::string text_of(Json const& object, char const* key);
bool is_true(Json const& object, char const* key);
Json const* member(Json const& object, char const* key);
// A "user" or "assistant" entry. Claude Code also writes other kinds that carry a `message`
// (copies of requests it sent), which are never part of the conversation.
bool is_conversation_entry(Json const& entry);
// The `content` of the entry's `message`, or null.
Json const* message_content(Json const& entry);
// A message content's text: a string as it is, a list's "text" items joined by line breaks,
// anything else empty.
std::string message_text(Json const& content);

// Unicode: scalar values of valid UTF-8, the full lower-case mapping, a prefix cut.
size_t char_count(std::string_view text);
std::string unicode_lower_text(std::string_view text);
// One character's lower-case form by the simple (one to one) mapping; unicode_lower_text differs
// from it only for U+0130, which it lowers to two characters.
uint32_t unicode_lower_char(uint32_t cp);
// The file stem as text, invalid UTF-8 replaced.
std::string file_stem_text(std::filesystem::path const& path);

// The session's background shell with that task id, from a cache that is rebuilt from the
// transcript's digest when it lacks the id.
std::optional<ShellRecord> session_shell(std::string const& session_id, std::string const& task_id);
// Replaces the session's cached shell list (the digest command does so with every digest).
void session_shells_store(std::string const& session_id, std::vector<ShellRecord> shells);
