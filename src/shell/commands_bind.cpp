#include "shell/commands_bind.h"

#include "claude/globalhooks.h"
#include "claude/inventory.h"
#include "console/cmd_console.h"
#include "app/app.h"
#include "shell/focus.h"
#include "shell/folders.h"
#include "shell/lifecycle.h"
#include "shell/opener.h"
#include "shell/screens.h"
#include "shell/stores.h"

void bind_all_commands(CommandRegistry& registry)
{
    bind_store_commands(registry);
    bind_screens_commands(registry);
    bind_focus_commands(registry);
    bind_opener_commands(registry);
    bind_app_commands(registry);
    bind_global_hooks_commands(registry);
    bind_inventory_commands(registry);
    bind_folder_commands(registry);
    bind_console_commands(registry);
}
