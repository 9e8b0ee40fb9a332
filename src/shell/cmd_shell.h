#pragma once

// The page commands of the application shell itself.

class CommandRegistry;

void bind_shell_commands(CommandRegistry& registry);
