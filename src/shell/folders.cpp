/*
 * Answers the pages' questions about folders and paths from the file system, git and Claude's
 * trust settings. Paths are checked for usable text before they reach a system call, and names are
 * turned into their display form before they go into the JSON. Bad input yields an empty list,
 * false or null instead of an error. The one thing that lives on between calls is the locale used
 * for lower-casing.
 */
#include "shell/folders.h"

#include "base/files.h"
#include "base/datadir.h"
#include "base/text.h"
#include "app/dispatcher.h"
#include "claude/trust.h"
#include "git/gitops.h"

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <dirent.h>
#include <locale.h>
#include <sys/stat.h>
#include <wctype.h>

namespace fs = std::filesystem;

namespace {

locale_t utf8_locale()
{
    // Made on the first call and kept for the life of the process. It can be null when the system
    // lacks the locale, which unicode_lower allows for.
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
    return loc;
}

bool is_regular_file(std::string const& path)
{
    struct stat st;
    return path_text_usable(path) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder(std::string const& path)
{
    struct stat st;
    return !path.empty() && path_text_usable(path) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

fs::path claude_json_for_trust()
{
    auto home = home_dir();
    // Without a home folder the name stays relative to the working directory.
    return home.empty() ? fs::path(".claude.json") : home / ".claude.json";
}

}

std::string unicode_lower(std::string const& text)
{
    std::string out;
    out.reserve(text.size());
    auto loc = utf8_locale();
    size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length: 0xC3 >> 5 is 6, so two bytes.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
        // A sequence cut off at the end of the text is shortened to what is there, which keeps the
        // reads below in range.
        if (i + len > text.size())
            len = text.size() - i;
        // For C3 89 (É) this gives 3, the loop makes it (3 << 6) | 9 = 0xC9, and lower-casing
        // yields 0xE9 (é).
        uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; k < len; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        // Without the locale just ASCII letters are lowered.
        uint32_t low = loc ? static_cast<uint32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : (cp < 0x80 ? std::tolower(cp) : cp);
        utf8_append(out, low);
        i += len;
    }
    return out;
}

bool folder_skip(std::string const& name)
{
    static char const* const skipped[] = { "venv", "dist", "target", "__pycache__", "node_modules" };
    if (name.starts_with("."))
        return true;
    return std::any_of(std::begin(skipped), std::end(skipped), [&](char const* s) { return name == s; });
}

Json list_dirs(std::string const& path)
{
    struct Item {
        std::string name;
        std::string key;
        bool git;
    };
    std::vector<Item> items;
    auto listed = path.empty() || !path_text_usable(path) ? std::nullopt : folder_entries(path);
    if (!listed)
        return Json::array();
    for (auto const& entry : *listed) {
        std::string const& raw = entry.name;
        auto entry_path = fs::path(path) / raw;
        bool folder = false;
        // Some file systems do not report the type, so lstat is asked then. Neither way follows
        // links: a link to a folder is not listed.
        if (entry.type != DT_UNKNOWN) {
            folder = entry.type == DT_DIR;
        } else {
            struct stat st;
            if (::lstat(entry_path.c_str(), &st) != 0)
                continue;
            folder = S_ISDIR(st.st_mode);
        }
        if (!folder)
            continue;
        auto name = display_form(raw);
        if (folder_skip(name))
            continue;
        struct stat st;
        // Any .git counts, also the plain file that a linked work tree has. The path uses the raw
        // name, as the display form may differ from it.
        bool git = ::stat((entry_path / ".git").c_str(), &st) == 0;
        items.push_back({ name, unicode_lower(name), git });
    }
    std::stable_sort(items.begin(), items.end(), [](Item const& a, Item const& b) {
        // Repositories come first, then names without regard to case: a repository "web" stands
        // before a plain "Api".
        if (a.git != b.git)
            return a.git;
        return a.key < b.key;
    });
    Json out = Json::array();
    for (auto const& item : items)
        out.push_back(Json { { "name", item.name }, { "git", item.git } });
    return out;
}

Json folder_status(std::string const& path)
{
    // A path holding a NUL byte names no file: nothing is true of it.
    if (!path_text_usable(path))
        return Json { { "is_dir", false }, { "git", false }, { "trusted", false } };
    bool dir = is_folder(path);
    bool git = false;
    if (dir) {
        // In a bare repository git succeeds but prints "false", so the output is compared, not
        // just the result.
        auto inside = git_run(path, { "rev-parse", "--is-inside-work-tree" });
        git = !inside.is_error() && trim(inside.value()) == "true";
    }
    bool trusted = claude_trusted_folders(claude_json_for_trust(), path);
    return Json { { "is_dir", dir }, { "git", git }, { "trusted", trusted } };
}

Json paths_resolve(std::string const& cwd, std::vector<std::string> const& candidates)
{
    bool cwd_usable = path_text_usable(cwd);
    auto root = cwd_usable ? repo_root(cwd) : std::nullopt;
    Json out = Json::array();
    // Adds exactly one answer per candidate, in the same order, so the caller can match them by
    // position.
    for (auto const& candidate : candidates) {
        auto text = trim(candidate);
        // An unusable cwd rules out relative candidates; absolute ones are still looked up.
        if (text.empty() || text.size() > 600 || !path_text_usable(text) || (text.front() != '/' && !cwd_usable)) {
            out.push_back(nullptr);
            continue;
        }
        std::vector<std::string> places;
        if (text.front() == '/') {
            places.push_back(text);
        } else {
            std::string_view rest = text;
            // Prefixes of the backslash form go first, then "./": ".\./a.c" becomes "a.c".
            while (rest.starts_with(".\\"))
                rest.remove_prefix(2);
            while (rest.starts_with("./"))
                rest.remove_prefix(2);
            // The console's folder wins over the repository root. With cwd /p/sub and root /p,
            // "src/a.c" is tried as /p/sub/src/a.c, then as /p/src/a.c.
            places.push_back((fs::path(cwd) / std::string(rest)).string());
            if (root)
                places.push_back((*root / std::string(rest)).string());
        }
        Json answer = nullptr;
        for (auto const& place : places) {
            if (is_regular_file(place)) {
                answer = display_form(place);
                break;
            }
        }
        out.push_back(answer);
    }
    return out;
}

