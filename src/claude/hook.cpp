#include "claude/hook.h"

#include <unistd.h>

void hook_main()
{
    // Drain the event so Claude Code never blocks on a full pipe.
    char buf[65536];
    while (::read(0, buf, sizeof buf) > 0) { }
}
