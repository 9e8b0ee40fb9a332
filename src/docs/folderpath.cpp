#include "docs/folderpath.h"

namespace fs = std::filesystem;

Result<fs::path> resolve_in_folder(fs::path const& root, std::string_view relative)
{
    constexpr char const* OUTSIDE = "that path is not inside the folder";
    if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string_view::npos)
        return Error(OUTSIDE);
    fs::path rel { std::string(relative) };
    for (auto const& part : rel) {
        auto name = part.string();
        // "a//b" and a trailing "/" give empty parts, which name nothing of their own.
        if (name == "." || name == "..")
            return Error(OUTSIDE);
    }
    std::error_code ec;
    auto base = fs::canonical(root, ec);
    if (ec)
        return Error("the folder is gone");
    auto full = fs::canonical(base / rel, ec);
    if (ec)
        return Error("the file is gone");
    auto b = base.string();
    auto f = full.string();
    bool inside = f.size() > b.size() && f.compare(0, b.size(), b) == 0 && (b == "/" || f[b.size()] == '/');
    if (!inside)
        return Error(OUTSIDE);
    return full;
}
