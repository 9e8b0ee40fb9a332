/*
 * Each unset or unfit source gives way to the next, so app_data_dir still ends at a temporary
 * folder when home_dir comes back empty.
 */
#include "base/datadir.h"
#include "base/utf8.h"

#include <cstdlib>
#include <pwd.h>
#include <string_view>
#include <unistd.h>

std::filesystem::path home_dir()
{
    if (char const* home = std::getenv("HOME"); home && *home)
        return home;
    if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return pw->pw_dir;
    return {};
}

std::filesystem::path app_data_dir()
{
    if (char const* dir = std::getenv("BRAMBLETIDE_DATA_DIR"); dir && is_valid_utf8(dir))
        return dir;
    // A relative value is passed over, since it would shift with the working directory.
    if (char const* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
        return std::filesystem::path(xdg) / "Brambletide";
    auto home = home_dir();
    if (!home.empty())
        return home / ".config" / "Brambletide";
    char const* tmp = std::getenv("TMPDIR");
    return std::filesystem::path(tmp ? tmp : "/tmp") / "Brambletide";
}
