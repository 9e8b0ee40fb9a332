// The desktop mode's entry into the module.

#include <cstdio>

extern "C" __attribute__((visibility("default"))) int bt_desktop_main(int, char**)
{
    std::fprintf(stderr, "error while running Brambletide: the window shell is not built yet\n");
    return 1;
}
