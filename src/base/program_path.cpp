/*
 * Takes the path from the /proc/self/exe link; only the hook variant lets APPIMAGE override it.
 */
#include "base/program_path.h"

#include "base/text.h"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

std::string executable_path()
{
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return "brambletide";
    return exe.string();
}

}

std::string running_program_path()
{
    return display_form(executable_path());
}

std::string hook_program_path()
{
    if (char const* image = std::getenv("APPIMAGE"); image && *image) {
        struct stat st;
        // A stale APPIMAGE value fails this check and falls through to the executable's own path.
        if (::stat(image, &st) == 0 && S_ISREG(st.st_mode))
            return image;
    }
    return executable_path();
}
