#pragma once

// Rewriting a JSON file that Claude Code owns (settings.json, .claude.json): the whole value
// goes to a temporary file of a fresh name beside it that keeps the replaced file's permission
// bits, is flushed, and is renamed over it. Claude Code rewrites these files
// while it runs, so just before the rename the file is checked against what was read; when it
// changed, it is read again and the change applied again, so none of Claude Code's own
// changes is lost.
// Thread: any; no lock (the check narrows, but cannot close, the window for an outside write).

#include "base/json.h"
#include "base/result.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

struct ClaudeFileWrite {
    // Turns the text read (none when the file does not exist) into the new value, or refuses
    // with the sentence the caller answers.
    std::function<Result<Json>(std::optional<std::string> const& text)> change;
    // Runs once, before the first write, when the file exists (the one-time backup).
    std::function<Result<void>()> before_first_write;
    // Runs when the file does not exist yet (creating its folder).
    std::function<Result<void>()> before_create;
    bool final_line_feed { false };
    // Wrappers for the system's error text of each failing step.
    std::function<std::string(std::string const&)> read_error;
    std::function<std::string(std::string const&)> write_error;
    std::function<std::string(std::string const&)> rename_error;
};

// A symbolic link at `path` to a regular file stays: the file it points at is the one rewritten
// (the temporary file lies beside that file; a dangling link's file is made where it
// points); a link to a device or a pipe is refused. The hooks
// see the path as given.
Result<void> claude_file_rewrite(std::filesystem::path const& path, ClaudeFileWrite const& how);
