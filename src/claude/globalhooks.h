#pragma once

// The program's hooks in Claude Code's user settings: installed and removed on the person's
// request, recognised by their command text, and rewritten at start when the program moved.
// Every entry that is not the program's own is left as it was.
// Thread: any (blocking file work); no lock.

#include "base/json.h"
#include "base/result.h"

#include <array>
#include <filesystem>
#include <string>
#include <string_view>


struct HookEventKind {
    char const* name;
    bool matcher;
};

inline constexpr std::array<HookEventKind, 11> HOOK_EVENTS { {
    { "SessionStart", false },
    { "UserPromptSubmit", false },
    { "PreToolUse", true },
    { "PostToolUse", true },
    { "Notification", false },
    { "Stop", false },
    // A turn that ended on an API error (no credit, not signed in, overloaded): no Stop follows.
    { "StopFailure", false },
    { "SubagentStart", true },
    { "SubagentStop", true },
    { "SessionEnd", false },
    { "PermissionRequest", true },
} };

// Claude Code runs hook commands through a shell: the program path is quoted for a POSIX
// shell, so blanks, quotes, dollars and backslashes in it stay part of the path.
std::string hook_command(std::string_view program_path);
Json hook_group(std::string const& command, bool matcher);
bool is_our_hook(Json const& group);

Result<Json> claude_settings_read(std::filesystem::path const& path);
Result<void> hooks_write(std::filesystem::path const& path, std::string const& command, bool install);
bool global_hooks_present(std::filesystem::path const& path);
bool hooks_stale(std::string const& command, Json const& groups);

// The setup step: rewrites installed hooks that name another program path.
void global_hooks_refresh();

