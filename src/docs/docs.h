#pragma once

// The documents panel: which folders it shows (the open sessions' repositories and folders,
// and what the person added by hand), the Markdown files found in each, one document read as
// text or rendered, and the pictures a document shows.
// Thread: any; nothing is kept between calls. The list walks its folders on threads of its
// own and joins them before it answers.

#include "base/fd.h"
#include "base/json.h"
#include "base/result.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct DocSession {
    std::string id;
    std::string cwd;
};
// Reads {"id", "cwd"} (other keys ignored) or a two-element array [id, cwd].
void from_json(Json const& j, DocSession& s);

struct DocsFolder {
    std::string path;
    std::vector<std::string> sessions;
    std::vector<std::string> added;
    std::vector<std::string> added_files;
    bool is_repo { false };
    bool folder_added { false };
};

struct DocFile {
    std::string path;
    uint64_t size { 0 };
    uint64_t modified_ms { 0 };
};

struct DocsRoot {
    std::string root;
    std::string name;
    std::vector<DocFile> files;
    std::vector<std::string> sessions;
    std::vector<std::string> added;
    bool is_repo { false };
    bool truncated { false };
    bool missing { false };
    // Carried for the phone's look-ups of one document.
    bool folder_added { false };
    std::vector<std::string> added_files;
};

struct DocText {
    std::string text;
    uint64_t size { 0 };
    uint64_t modified_ms { 0 };
    bool truncated { false };
};

struct RenderedDoc {
    std::string html;
    uint64_t size { 0 };
    uint64_t modified_ms { 0 };
    bool truncated { false };
};

inline constexpr uint64_t DOC_READ_LIMIT = 3145728;
inline constexpr uint64_t PICTURE_LIMIT = 6291456;

// The repositories in which a session's recent turns changed files, newest first, at most
// `count`. Given by the caller: the turn records belong to another part of the program.
using SessionRepos = std::function<std::vector<std::string>(std::string const& session, size_t count)>;

bool is_markdown_path(std::string_view path);

Result<DocText> markdown_file_read(std::string const& root, std::string const& path);
Result<RenderedDoc> docs_render_file(std::string const& root, std::string const& path);
Json docs_render_json(RenderedDoc const& doc);
Result<std::string> docs_image_data(std::string const& root, std::string const& path);

std::vector<DocsFolder> docs_scan(std::vector<DocSession> const& sessions, std::vector<std::string> const& added,
    SessionRepos const& session_repos);
DocsRoot markdown_walk(DocsFolder const& folder);
std::vector<DocsRoot> docs_walk_all(std::vector<DocsFolder> const& folders);
std::vector<DocsRoot> docs_list_run(std::vector<DocSession> const& sessions, std::vector<std::string> const& added,
    SessionRepos const& session_repos);
Json docs_list_json(std::vector<DocsRoot> const& roots);
DocsFolder const* docs_root_find(std::vector<DocsFolder> const& folders, std::string_view root);

// The part of `file` below `folder`, components compared exactly (file names are
// case-sensitive), or none when the file does not lie below it.
std::optional<std::string> relative_under(std::string_view file, std::string_view folder);

// The system's description of an error with its number: "No such file or directory (os error 2)".
std::string os_error_text(int err);

inline constexpr char const* NOT_REGULAR_FILE_SENTENCE = "that is not a regular file (a pipe, socket or device is not read)";

// Opens a file of a documents folder for reading without ever waiting: a named pipe, a socket
// or a device is refused with the sentence above. A folder opens (its read then fails with the
// system's text).
Result<UniqueFd> doc_file_open(std::string const& file);
