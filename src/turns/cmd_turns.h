#pragma once

class CommandRegistry;

// The turn commands, the last editors of files, the local history's commands and the origin
// of a commit (asked by the history viewer, served from the turn records).
void bind_turns_commands(CommandRegistry& registry);
