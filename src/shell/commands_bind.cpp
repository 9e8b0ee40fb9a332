/*
 * Fills one registry with the page commands of the subsystems by passing it to their bind
 * functions in turn. The docs, jobs and vorn commands also receive the functions for opening
 * things through the system, as arguments.
 */
#include "shell/commands_bind.h"

#include "app/dispatcher.h"
#include "browser/cmd_browser.h"
#include "claude/cmd_claude.h"
#include "console/cmd_console.h"
#include "docs/cmd_files.h"
#include "git/cmd_git.h"
#include "jobs/cmd_jobs.h"
#include "models/cmd_models.h"
#include "shell/cmd_shell.h"
#include "shell/opener.h"
#include "transcripts/cmd_transcripts.h"
#include "phone/cmd_phone.h"
#include "shell/opener.h"
#include "turns/cmd_turns.h"
#include "usage/cmd_usage.h"
#include "vorn/cmd_vorn.h"

void bind_all_commands(CommandRegistry& registry)
{
    bind_shell_commands(registry);
    bind_claude_commands(registry);
    bind_console_commands(registry);
    bind_git_commands(registry);
    bind_transcripts_commands(registry);
    bind_browser_commands(registry);
    bind_usage_commands(registry);
    bind_models_commands(registry);
    bind_phone_commands(registry);
    // EditorHost is filled by position: the opener first, then the detached wait.
    bind_docs_commands(registry, EditorHost { open_with_system, child_wait_detached });
    bind_jobs_commands(registry, open_with_system);
    bind_turns_commands(registry);
    bind_vorn_commands(registry, open_with_system);
}
