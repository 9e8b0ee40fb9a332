#pragma once

// The one list of the subsystems' command bindings: each subsystem binds its own commands in
// its cmd_<subsystem>.cpp (bind_<subsystem>_commands); a new subsystem adds one line here.

class CommandRegistry;

void bind_all_commands(CommandRegistry& registry);
