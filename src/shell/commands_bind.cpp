#include "shell/app.h"
#include "shell/lifecycle.h"
#include "shell/stores.h"

void bind_all_commands(CommandRegistry& registry)
{
    bind_store_commands(registry);
    bind_app_commands(registry);
}
