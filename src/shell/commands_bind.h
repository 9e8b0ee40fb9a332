#pragma once

// The binding of every built subsystem's commands: the one place the shell names them all.

class CommandRegistry;

void bind_all_commands(CommandRegistry& registry);
