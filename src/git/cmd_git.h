#pragma once

// The page commands of the git panel and the history viewer's commit files.

class CommandRegistry;

void bind_git_commands(CommandRegistry& registry);
