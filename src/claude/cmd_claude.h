#pragma once

// The page commands of Claude Code's hooks and configuration.

class CommandRegistry;

void bind_claude_commands(CommandRegistry& registry);
