#include "console/cmd_console.h"
#include "shell/app.h"
#include "shell/stores.h"

void bind_all_commands(CommandRegistry& registry)
{
    bind_store_commands(registry);
    bind_console_commands(registry);
}
