/*
 * Manages the desktop entry that starts the program at login, in the person's autostart folder.
 * Writing and refreshing both take their Exec line from the same text builder, so the quoting
 * agrees. A refresh repairs only that line in an entry that exists and is switched on; it does not
 * create one.
 */
#include "shell/autostart.h"

#include "base/datadir.h"
#include "base/files.h"
#include "base/text.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

namespace fs = std::filesystem;

// An XDG_CONFIG_HOME that is unset, empty or relative is ignored in favour of ~/.config.
fs::path autostart_entry_path()
{
    fs::path config;
    char const* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/')
        config = xdg;
    else
        config = home_dir() / ".config";
    return config / "autostart" / "brambletide.desktop";
}

std::string desktop_exec_argument(std::string_view arg)
{
    // Exec quoting: an argument with a reserved character is put in double quotes, inside
    // which ", `, $ and \ take a backslash. The Exec value is also a string value, whose own
    // escapes come first, so every backslash is then doubled; % is written %%.
    static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    bool quote = arg.empty() || arg.find_first_of(reserved) != std::string_view::npos;
    std::string exec;
    if (quote)
        exec += '"';
    for (char c : arg) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\'))
            exec += '\\';
        exec += c;
    }
    if (quote)
        exec += '"';
    // Second pass, over the quoted text: the argument /my $x/5% is "/my \$x/5%" after the first
    // pass and "/my \\$x/5%%" after this one.
    std::string out;
    for (char c : exec) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '%')
            out += "%%";
        else
            out += c;
    }
    return out;
}

Result<std::string> autostart_entry_text(std::string const& exe)
{
    // A line break in the path would end the Exec line and let the rest be read as further keys.
    if (!is_valid_utf8(exe) || exe.find_first_of("\n\r") != std::string::npos)
        return Error("the program's path cannot be written into a start-at-login entry");
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Brambletide\n"
           "Comment=One window for every Claude Code console\n"
           "Exec="
        + desktop_exec_argument(exe) + " --minimized\n"
        + "Icon=brambletide\n"
          "Terminal=false\n"
          "X-GNOME-Autostart-enabled=true\n";
}

Result<void> autostart_write(std::string const& exe)
{
    auto text = TRY(autostart_entry_text(exe));
    auto path = autostart_entry_path();
    TRY(make_dirs(path.parent_path()));
    return write_file_atomic(path, text);
}

Result<void> autostart_remove()
{
    auto path = autostart_entry_path();
    // An entry that is already gone counts as removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return Error(errno_text(errno));
    return {};
}

bool autostart_present()
{
    std::error_code ec;
    return fs::is_regular_file(autostart_entry_path(), ec);
}

bool runs_from_build_folder(fs::path const& program)
{
    // With an error code exists does not throw; a failed look-up counts as no build folder.
    std::error_code ec;
    return !program.empty() && fs::exists(program.parent_path() / "CMakeCache.txt", ec);
}

// True only when the file was rewritten; false when there is no entry, it is switched off or its
// Exec line already fits.
Result<bool> autostart_refresh(std::string const& exe)
{
    auto path = autostart_entry_path();
    auto text = TRY(read_file_if_exists(path, { .cap = 64 * 1024 }));
    if (!text)
        return false;
    auto ours = TRY(autostart_entry_text(exe));
    std::string exec_line;
    for (auto const& line : split_lines(ours))
        if (line.starts_with("Exec="))
            exec_line = std::string(line);
    std::string out;
    bool changed = false;
    // Nothing is written until every line is read, so a switch-off line found after a replaced
    // Exec line still leaves the file untouched.
    for (auto const& line : split_lines(*text)) {
        // Switched off by the desktop's own settings: left as it is.
        if (line == "X-GNOME-Autostart-enabled=false" || line == "Hidden=true")
            return false;
        if (line.starts_with("Exec=") && line != exec_line) {
            out += exec_line + "\n";
            changed = true;
        } else {
            out += std::string(line) + "\n";
        }
    }
    if (!changed)
        return false;
    TRY(write_file_atomic(path, out));
    return true;
}
