#pragma once

// The page commands of the consoles.

class CommandRegistry;

void bind_console_commands(CommandRegistry& registry);
