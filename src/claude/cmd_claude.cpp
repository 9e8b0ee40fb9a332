/*
 * Connects four page commands to the hook installer and to the readers of a session folder's
 * configuration. The hook command changes the settings file and then reads it again for its
 * answer, while the three listing commands share one template and only read. TRY hands a missing
 * or wrong argument back as the command's error before any file is touched.
 */
#include "claude/cmd_claude.h"

#include "app/dispatcher.h"
#include "base/applog.h"
#include "base/datadir.h"
#include "base/files.h"
#include "base/program_path.h"
#include "base/text.h"
#include "claude/globalhooks.h"
#include "claude/inventory.h"
#include "claude/paths.h"

namespace {

Reply global_hooks_set(Call const& call)
{
    bool enable = TRY(call.need<bool>("enable"));
    auto path = claude_settings_path();
    auto written = hooks_write(path, hook_command(hook_program_path()), enable);
    app_log("INFO", std::string("global hooks ") + (enable ? "install" : "remove") + " -> "
            + (written.is_error() ? "failed " + json_quote(written.error().sentence()) : std::string("ok")));
    if (written.is_error())
        return not_saved_when_full(enable ? "The hooks were not installed" : "The hooks were not removed", written.release_error(),
            path.parent_path());
    // Read back from the file instead of echoing enable: a successful removal answers false.
    return Answer(Json(global_hooks_present(path)));
}

// The three inventories of a session's folder: what Claude Code would read there and in the
// person's home folder.
template<typename List>
SyncBody inventory(List (*list)(std::filesystem::path const&, std::filesystem::path const&))
{
    // The function pointer is captured by value because the command runs long after inventory has
    // returned.
    return [list](Call const& call) -> Reply {
        auto cwd = TRY(call.need_folder("cwd"));
        return Answer(to_json(list(cwd, home_dir())));
    };
}

}

void bind_claude_commands(CommandRegistry& registry)
{
    registry.bind("global_hooks_set", global_hooks_set);
    registry.bind("session_rules", inventory(instruction_files));
    registry.bind("session_mcp", inventory(mcp_inventory));
    registry.bind("session_skills", inventory(skills_inventory));
}
