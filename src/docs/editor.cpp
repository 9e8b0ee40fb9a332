/*
 * Opens one file in an editor and answers with the name of what was started. open_in_editor checks
 * the path, then takes one of three ways: a known editor, located by editor_find; the person's own
 * command, split into words and then filled in; or the desktop's default program. The first two
 * start a process through editor_spawn, which hands the child to the host's waiter, while the last
 * goes through the host and is refused for programs and scripts. Nothing changes between calls;
 * the table of known editors is constant.
 */
#include "docs/editor.h"
#include "base/files.h"
#include "base/text.h"

#include "base/applog.h"
#include "base/utf8.h"
#include "claude/paths.h"

#include <algorithm>
#include <dirent.h>
#include <set>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// The key is what a request names and also a part of install paths; the name is what the person
// sees. path_names are tried on PATH in order, and snaps are file names under /snap/bin.
struct EditorKind {
    char const* key;
    char const* name;
    std::vector<std::string> path_names;
    std::vector<std::string> snaps;
};

// The order matters: "auto" takes the first editor in this list that is found.
std::vector<EditorKind> const& editor_kinds()
{
    static std::vector<EditorKind> const kinds = {
        { "vscode", "VS Code", { "code" }, {} },
        { "pycharm", "PyCharm", { "pycharm64", "pycharm", "pycharm-professional", "pycharm-community", "charm" },
            { "pycharm-professional", "pycharm-community" } },
        { "idea", "IntelliJ IDEA", { "idea64", "idea", "intellij-idea-ultimate", "intellij-idea-community" },
            { "intellij-idea-ultimate", "intellij-idea-community" } },
    };
    return kinds;
}

// Exact, case-sensitive match. The pointer leads into the static table, so it stays valid after
// the call; nullptr means the key is not a known editor.
EditorKind const* kind_of(std::string_view key)
{
    for (auto const& k : editor_kinds())
        if (key == k.key)
            return &k;
    return nullptr;
}

// Empty when HOME is unset or is not valid UTF-8.
std::string home_text()
{
    char const* home = std::getenv("HOME");
    if (!home || !is_valid_utf8(home))
        return {};
    return home;
}

// stat follows symbolic links, so a link to a regular file counts, while a folder or a broken link
// does not.
bool regular_file(fs::path const& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> install_places(EditorKind const& k)
{
    auto home = home_text();
    std::string key = k.key;
    if (key == "vscode")
        return { "/usr/share/code/bin/code", "/snap/bin/code", "/var/lib/flatpak/exports/bin/com.visualstudio.code" };
    std::vector<std::string> out;
    out.push_back(home + "/.local/share/JetBrains/Toolbox/scripts/" + key);
    for (auto const& snap : k.snaps)
        out.push_back("/snap/bin/" + snap);
    out.push_back("/opt/" + key + "*/bin/" + key + ".sh");
    out.push_back(home + "/.local/share/JetBrains/Toolbox/apps/" + key + "*/bin/" + key + ".sh");
    return out;
}


// The Unicode white-space set that separates the words of a custom command.
bool unicode_space(uint32_t cp)
{
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A)
        || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The program and its arguments stay separate elements of argv, so a blank in the file's path does
// not split it. Success means that the process was started, not that the editor has shown the
// file.
Result<void> editor_spawn(std::string const& program, std::vector<std::string> const& args, EditorHost const& host)
{
    std::vector<std::string> argv { program };
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions options;
    options.in = Stdio::Inherit;
    options.out = Stdio::Inherit;
    options.err = Stdio::Inherit;
    auto child = spawn_process(argv, options);
    if (child.is_error())
        return Error(program + ": " + child.error().sentence());
    // Ownership of the child passes to the waiter, which has to reap it.
    if (host.wait_detached)
        host.wait_detached(child.release_value());
    return {};
}

} // namespace

// Expands a pattern with one "*" inside a single path component and returns the matching regular
// file whose full path sorts last as text. None when there is no star, the folder cannot be
// listed, or nothing matches.
std::optional<fs::path> install_glob(std::string const& pattern)
{
    auto star = pattern.find('*');
    if (star == std::string::npos)
        return std::nullopt;
    auto before = pattern.substr(0, star);
    auto slash = before.rfind('/');
    std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : before.substr(0, slash));
    std::string prefix = slash == std::string::npos ? before : before.substr(slash + 1);
    auto after = pattern.substr(star + 1);
    auto tail_at = after.find('/');
    std::string suffix = tail_at == std::string::npos ? after : after.substr(0, tail_at);
    std::string tail = tail_at == std::string::npos ? std::string() : after.substr(tail_at);
    auto listed = folder_entries(folder);
    if (!listed)
        return std::nullopt;
    std::optional<std::string> best;
    for (auto const& e : *listed) {
        std::string const& name = e.name;
        // The length test comes first: it keeps the suffix offset from going below zero, and keeps
        // prefix and suffix from claiming the same characters.
        if (name.size() < prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0
            || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        // The root folder adds nothing here, so the path does not begin with two slashes.
        auto candidate = (folder == "/" ? "" : folder) + "/" + name + tail;
        if (regular_file(candidate) && (!best || candidate > *best))
            best = candidate;
    }
    if (!best)
        return std::nullopt;
    return fs::path(*best);
}

// PATH wins over the fixed install places, and within each the first hit is returned. None for an
// unknown key as well as for an editor that is not installed.
std::optional<fs::path> editor_find(std::string const& key)
{
    auto const* k = kind_of(key);
    if (!k)
        return std::nullopt;
    for (auto const& name : k->path_names)
        if (auto found = find_on_path(name))
            return found;
    for (auto const& place : install_places(*k)) {
        if (place.find('*') != std::string::npos) {
            if (auto found = install_glob(place))
                return found;
        } else if (regular_file(place)) {
            return fs::path(place);
        }
    }
    return std::nullopt;
}

// Decides by name first, then by permission. Either is enough: a listed extension counts without
// an execute bit, and an execute bit counts whatever the name.
bool opens_as_program(fs::path const& file)
{
    static std::set<std::string> const REFUSED = { "exe", "com", "bat", "cmd", "msi", "msp", "scr", "pif", "cpl", "msc",
        "lnk", "url", "scf", "reg", "inf", "chm", "hta", "jar", "js", "jse", "vbs", "vbe", "wsf", "wsh", "ps1", "psm1", "py",
        "pyw", "rb", "pl", "php", "sh", "application", "appref-ms", "gadget", "msix", "msixbundle", "appx", "appxbundle",
        "appinstaller", "msu", "cab", "diagcab", "iso", "img", "vhd", "vhdx", "docm", "dotm", "xlsm", "xltm", "xlam", "xll",
        "pptm", "potm", "ppam", "sct", "wsc", "ws", "settingcontent-ms", "library-ms", "searchconnector-ms", "website",
        "theme", "themepack", "mht", "mhtml", "xbap", "command", "bash", "zsh", "csh", "ksh", "fish", "scpt", "applescript",
        "workflow", "action", "pkg", "desktop", "appimage", "run", "deb", "rpm" };
    auto name = file.filename().string();
    auto dot = name.rfind('.');
    // Only the part after the last dot is looked at, in lower case, so "a.txt.SH" gives "sh". A
    // dot in first place marks a hidden file, not an extension: ".profile" has none.
    if (name != ".." && dot != std::string::npos && dot != 0) {
        auto ext = name.substr(dot + 1);
        if (is_valid_utf8(ext) && REFUSED.count(ascii_lower(ext)))
            return true;
    }
    struct stat st {};
    // Any of the three execute bits counts: mode 0755 gives true, 0644 false. A file that cannot
    // be examined gives false.
    return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Splits a command at white space outside double quotes. Quotes are dropped and may stand in the
// middle of a word: my"a b"c gives the one word mya bc. There is no escape character, an unclosed
// quote runs to the end, and empty words, even a quoted "", are left out.
std::vector<std::string> custom_command_split(std::string_view text)
{
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    size_t i = 0;
    while (i < text.size()) {
        size_t len = utf8_len_at(text, i);
        // A length of zero is treated as one byte, so that the loop always moves on.
        if (len == 0)
            len = 1;
        auto piece = text.substr(i, len);
        i += len;
        if (piece == "\"") {
            quoted = !quoted;
            continue;
        }
        // Decodes just far enough to recognise white space: the bytes E3 80 80 give 0x3000.
        // Four-byte characters keep 0, which is not a space, as the set ends at 0x3000.
        uint32_t cp = 0;
        if (piece.size() == 1)
            cp = static_cast<unsigned char>(piece[0]);
        else if (piece.size() == 2)
            cp = ((piece[0] & 0x1F) << 6) | (piece[1] & 0x3F);
        else if (piece.size() == 3)
            cp = ((piece[0] & 0x0F) << 12) | ((piece[1] & 0x3F) << 6) | (piece[2] & 0x3F);
        if (!quoted && unicode_space(cp)) {
            if (!word.empty())
                words.push_back(std::move(word));
            // A moved-from string has no promised content, so it is cleared before the next word.
            word.clear();
            continue;
        }
        word += piece;
    }
    if (!word.empty())
        words.push_back(std::move(word));
    return words;
}

std::string editor_command_fill(std::string_view word, std::string_view file, std::optional<uint32_t> line,
    std::optional<uint32_t> col)
{
    // One pass over the word: text that the file's path brings in is never read as a
    // placeholder, so a path holding "{line}" stays as it is.
    auto line_text = std::to_string(line.value_or(1));
    // A missing line or column is written as 1, so the command keeps its shape.
    auto col_text = std::to_string(col.value_or(1));
    std::string out;
    size_t i = 0;
    while (i < word.size()) {
        auto rest = word.substr(i);
        if (rest.starts_with("{file}")) {
            out += file;
            i += 6;
        } else if (rest.starts_with("{line}")) {
            out += line_text;
            i += 6;
        } else if (rest.starts_with("{col}")) {
            out += col_text;
            i += 5;
        } else {
            // Anything else is copied byte by byte, including a brace that opens no known
            // placeholder.
            out += word[i++];
        }
    }
    return out;
}

Result<std::string> open_in_editor(EditorRequest const& r, EditorHost const& host)
{
    // The NUL test has to come first: the system call reads the path only up to a NUL and would
    // examine a different, shorter one. An empty path fails here too, so front() below has a
    // character to read.
    if (r.file.find('\0') != std::string::npos || !regular_file(r.file))
        return Error("no such file: " + r.file);
    // Only a full path is opened: a relative one would depend on the application's own
    // working folder, and could read as an option to the editor.
    if (r.file.front() != '/')
        return Error("the file's path is not a full path: " + r.file);

    auto start_known = [&](EditorKind const& k, fs::path const& program) -> Result<std::string> {
        std::vector<std::string> args;
        if (std::string_view(k.key) == "vscode") {
            std::string target = r.file;
            if (r.line) {
                target += ":" + std::to_string(*r.line);
                if (r.col)
                    target += ":" + std::to_string(*r.col);
            }
            args = { "-g", target };
        } else {
            if (r.line) {
                args = { "--line", std::to_string(*r.line) };
                if (r.col) {
                    args.push_back("--column");
                    args.push_back(std::to_string(*r.col));
                }
            }
            args.push_back(r.file);
        }
        auto started = editor_spawn(program.string(), args, host);
        if (started.is_error())
            return started.release_error();
        return std::string(k.name);
    };

    Result<std::string> answer = Error("");
    // Stays false when "auto" finds no editor or the requested name is unknown; both then go on to
    // the default program.
    bool done = false;
    if (r.editor.empty() || r.editor == "auto") {
        for (auto const& k : editor_kinds())
            if (auto program = editor_find(k.key)) {
                // The first editor found settles it: if it fails to start, that error is the
                // answer and no other editor is tried.
                answer = start_known(k, *program);
                done = true;
                break;
            }
    } else if (auto const* k = kind_of(r.editor)) {
        auto program = editor_find(k->key);
        // An editor asked for by name gets no substitute; the person is told instead.
        if (!program)
            return Error(r.editor + " was not found on this computer - pick another editor in Settings");
        answer = start_known(*k, *program);
        done = true;
    } else if (r.editor == "custom") {
        auto words = custom_command_split(r.custom);
        // Checked before filling because the first word is the program: front() and begin() + 1
        // below need at least one word.
        if (words.empty())
            return Error("the custom editor command is empty");
        std::vector<std::string> filled;
        for (auto const& w : words)
            filled.push_back(editor_command_fill(w, r.file, r.line, r.col));
        std::vector<std::string> args(filled.begin() + 1, filled.end());
        auto started = editor_spawn(filled.front(), args, host);
        if (started.is_error())
            return started.release_error();
        answer = std::string("custom command");
        done = true;
    }
    if (!done) {
        // Checked only on this way, since the default program for such a file may run it.
        if (opens_as_program(r.file))
            return Error("that file is a program or a script: opening it would run it, not show it. Pick an editor in Settings to open it as text");
        if (!host.open_with_system)
            return Error("the desktop opener is not there");
        auto opened = host.open_with_system(r.file);
        if (opened.is_error())
            return opened.release_error();
        answer = std::string("the default app");
    }
    // Only the editor's name goes to the log, not the file's path.
    if (!answer.is_error())
        app_log("INFO", "editor opened a file in " + answer.value());
    return answer;
}
