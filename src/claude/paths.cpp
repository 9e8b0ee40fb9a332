/*
 * Joins fixed names onto the home folder to locate Claude Code's files, and finds its program by a
 * PATH search first and a fixed place in the home folder second.
 */
#include "claude/paths.h"

#include "base/datadir.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

fs::path claude_projects_dir()
{
    return home_dir() / ".claude" / "projects";
}

fs::path claude_settings_path()
{
    return home_dir() / ".claude" / "settings.json";
}

fs::path claude_user_file()
{
    return home_dir() / ".claude.json";
}

std::optional<fs::path> find_on_path(std::string const& program)
{
    char const* path = std::getenv("PATH");
    if (!path)
        return std::nullopt;
    std::string_view rest(path);
    while (true) {
        auto colon = rest.find(':');
        auto dir = rest.substr(0, colon);
        // An empty entry means the current folder: "/usr/bin::/bin" tries "./" between the two.
        fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / program;
        struct stat st;
        // Folders can pass the X_OK test too, hence the check for a regular file; stat follows
        // links, so a linked program counts.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos)
            break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

std::optional<fs::path> claude_cli_path()
{
    if (auto found = find_on_path("claude"))
        return found;
    auto home = home_dir();
    // An empty home would turn the fallback into a path relative to the current folder.
    if (home.empty())
        return std::nullopt;
    auto fallback = home / ".local" / "bin" / "claude";
    std::error_code ec;
    if (fs::exists(fallback, ec))
        return fallback;
    return std::nullopt;
}
