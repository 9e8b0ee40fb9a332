// The process entry: the first argument alone picks the mode. The hook and browser modes run
// for every hook event and tool call, so this file and what it links stay lean; the desktop
// application is a module beside the program that only the desktop mode loads.

#include "base/keeper.h"
#include "browser/browsermcp.h"
#include "claude/hook.h"
#include "shell/mode.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

std::string module_path()
{
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return "libbrambletide-desktop.so";
    std::string exe(buf, static_cast<size_t>(n));
    auto slash = exe.rfind('/');
    return exe.substr(0, slash + 1) + "libbrambletide-desktop.so";
}

}

int main(int argc, char** argv)
{
    switch (choose_mode(std::vector<std::string>(argv, argv + argc))) {
    case Mode::Hook:
        hook_main();
        return 0;
    case Mode::Browser:
        browser_mcp_main();
        return 0;
    case Mode::Keep:
        keeper_main(argc, argv);
    case Mode::Desktop:
        break;
    }
    auto path = module_path();
    // Functions are bound at their first call, as for a program linked to its libraries: binding
    // every function of the module and of the libraries it brings (those not marked to be bound
    // at once) before the window exists took some 20 ms of every start. A library missing
    // altogether is still reported here.
    void* module = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!module) {
        std::fprintf(stderr, "error while running Brambletide: %s\n", ::dlerror());
        return 1;
    }
    using Entry = int (*)(int, char**);
    auto entry = reinterpret_cast<Entry>(::dlsym(module, "bt_desktop_main"));
    if (!entry) {
        std::fprintf(stderr, "error while running Brambletide: %s\n", ::dlerror());
        return 1;
    }
    return entry(argc, argv);
}
