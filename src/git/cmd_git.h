#pragma once

// The page commands of the git panel and the history viewer, and the answer every diff
// command gives (the turn records' diffs too).

#include "app/dispatcher.h"

class CommandRegistry;
struct DiffView;

void bind_git_commands(CommandRegistry& registry);

// A diff command's answer: row lines when the call's answer goes out as row lines, else the value.
Answer diff_answer(Call const& call, DiffView const& view);
