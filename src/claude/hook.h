#pragma once

// The hook command: Claude Code runs the program with --hook for each hook event; the event
// is read from standard input and forwarded to the running application.
// Lean: libc, libstdc++ and header-only JSON only.

void hook_main();
