/*
 * Picks the program's mode from its first argument and looks for the minimised flag among all of
 * them; `--minimized --hook` therefore starts Desktop, minimised.
 */
#include "shell/mode.h"

#include <algorithm>

Mode choose_mode(std::vector<std::string> const& args)
{
    if (args.size() > 1 && args[1] == "--hook")
        return Mode::Hook;
    if (args.size() > 1 && args[1] == "--browser")
        return Mode::Browser;
    if (args.size() > 1 && args[1] == "--keep")
        return Mode::Keep;
    return Mode::Desktop;
}

bool started_minimized(std::vector<std::string> const& args)
{
    // Skips the program's name; an empty list has none to skip.
    return std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), "--minimized") != args.end();
}
