// The desktop mode's entry into the module.

#include <csignal>
#include <cstdio>

extern "C" __attribute__((visibility("default"))) int bt_desktop_main(int, char**)
{
    // A console or a peer that goes away mid-write must never end the program.
    std::signal(SIGPIPE, SIG_IGN);
    std::fprintf(stderr, "error while running Brambletide: the window shell is not built yet\n");
    return 1;
}
