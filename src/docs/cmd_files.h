#pragma once

// The page commands of the documents panel, the roadmaps, the dashboard helper, the editor
// and the code viewer's git ties.

#include "docs/editor.h"

class CommandRegistry;

// `host` gives the editor command the desktop's default program and the waiter for started
// editors; both live in the shell above this folder.
void bind_docs_commands(CommandRegistry& registry, EditorHost host);
