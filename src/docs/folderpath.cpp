#include "docs/folderpath.h"

namespace fs = std::filesystem;

Result<fs::path> resolve_in_folder(fs::path const& root, std::string_view relative)
{
    constexpr char const* OUTSIDE = "that path is not inside the folder";
    if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string_view::npos)
        return Error(OUTSIDE);
    // Pieces between "/": empty ones (a doubled or trailing "/") name nothing, "." names
    // nothing except as the very first piece, ".." is refused even where it would stay inside.
    size_t start = 0;
    bool first = true;
    while (start <= relative.size()) {
        auto end = relative.find('/', start);
        if (end == std::string_view::npos)
            end = relative.size();
        auto piece = relative.substr(start, end - start);
        if (piece == "..")
            return Error(OUTSIDE);
        if (piece == "." && first)
            return Error(OUTSIDE);
        first = false;
        start = end + 1;
    }
    std::error_code ec;
    auto base = fs::canonical(root, ec);
    if (ec)
        return Error("the folder is gone");
    // Joined as text, so that a trailing "/" after a file still fails the resolution.
    auto joined = base.string();
    if (joined.empty() || joined.back() != '/')
        joined += '/';
    joined.append(relative);
    auto full = fs::canonical(fs::path(joined), ec);
    if (ec)
        return Error("the file is gone");
    auto b = base.string();
    auto f = full.string();
    bool inside = f == b
        || (f.size() > b.size() && f.compare(0, b.size(), b) == 0 && (b == "/" || f[b.size()] == '/'));
    if (!inside)
        return Error(OUTSIDE);
    return full;
}
