/*
 * Turns a path as shown back into the bytes on disk, walking down from the root one component at a
 * time and listing a folder only where a shown name does not exist as written.
 */
#include "base/display_path.h"

#include "base/text.h"

#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

bool exists_no_follow(fs::path const& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

}

Result<std::string> path_from_display(fs::path const& root, std::string const& relative)
{
    if (relative.find(REPLACEMENT) == std::string::npos)
        return relative;
    std::string out;
    fs::path folder = root;
    size_t at = 0;
    while (at <= relative.size()) {
        auto slash = relative.find('/', at);
        auto end = slash == std::string::npos ? relative.size() : slash;
        std::string piece = relative.substr(at, end - at);
        if (piece.find(REPLACEMENT) != std::string::npos && !exists_no_follow(folder / piece)) {
            std::optional<std::string> found;
            std::error_code ec;
            for (fs::directory_iterator it(folder, ec), last; !ec && it != last; it.increment(ec)) {
                auto name = it->path().filename().string();
                // A valid name equals its own display form and would have been found as written,
                // so only broken names are candidates.
                if (name == display_form(name) || display_form(name) != piece)
                    continue;
                if (found)
                    return Error(AMBIGUOUS_NAME_SENTENCE);
                found = std::move(name);
            }
            if (found)
                piece = std::move(*found);
        }
        out += piece;
        // The real name leads down, so the next component is sought in the right folder.
        folder /= piece;
        if (slash == std::string::npos)
            break;
        out += '/';
        at = slash + 1;
    }
    return out;
}
