/*
 * Writes a shell script into the project folder that starts its app, and answers with the script's
 * name and the app's address. vorn_launcher takes the start command and the address from the
 * project helpers, gets the file name from launcher_stem and the shown name from
 * launcher_display_name, and has launcher_script put the text together. Both names pass through
 * kept_chars, which is what lets them stand in a file name and inside the script's double quotes.
 */
#include "vorn/launcher.h"

#include "base/files.h"
#include "base/text.h"
#include "base/utf8.h"
#include "vorn/project.h"
#include "vorn/rules.h"

#include <fmt/format.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

std::vector<uint32_t> kept_chars(std::string_view name)
{
    std::vector<uint32_t> kept;
    for (auto cp : code_points(name))
        if (is_letter_or_digit(cp) || cp == ' ' || cp == '-' || cp == '_')
            kept.push_back(cp);
    return kept;
}

// A single quote cannot be escaped inside single quotes, so each one closes the quoting, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string single_quoted(std::string_view word)
{
    return "'" + replace_all(word, "'", "'\\''") + "'";
}

}

// "Recipe  Box!" loses the "!", has its double space reduced to one and becomes "recipe-box".
// Hyphens of the name itself are kept, so "a - b" gives "a---b". An empty name gives "the-app".
std::string launcher_stem(std::string_view name)
{
    auto kept = from_code_points(kept_chars(name));
    std::string joined;
    for (auto word : split_on(kept, ' ')) {
        if (word.empty())
            continue;
        if (!joined.empty())
            joined += ' ';
        joined += word;
    }
    joined = cut_chars(joined, 60);
    if (joined.empty())
        joined = "the app";
    return replace_all(lower_unicode(joined), " ", "-");
}

std::string launcher_display_name(std::string_view name)
{
    auto kept = kept_chars(name);
    // Cut before the trim, so a cut that lands on a space leaves none at the end.
    if (kept.size() > 60)
        kept.resize(60);
    auto display = unicode_trim(from_code_points(kept));
    return display.empty() ? std::string("the app") : display;
}

// display goes into a comment and a double-quoted echo unchanged, so pass only what
// launcher_display_name returns.
std::string launcher_script(std::string_view display, std::optional<std::string> const& local_url, std::string_view command)
{
    std::string out = "#!/bin/sh\n";
    out += fmt::format("# Made by Brambletide. Double-click (or run) to open {}.\n", display);
    out += "cd \"$(dirname \"$0\")\" || exit 1\n";
    out += fmt::format("echo \"Starting {}... Keep this window open while you use it. Close it to stop.\"\n", display);
    if (local_url) {
        auto url = replace_all(*local_url, "'", "");
        // Runs in the background and before the start command, because that command holds the
        // window until the app stops. The five seconds give the app time to answer.
        out += fmt::format("( sleep 5; open '{}' 2>/dev/null || xdg-open '{}' ) &\n", url, url);
    }
    std::string line;
    for (auto const& word : command_words(command)) {
        if (!line.empty())
            line += ' ';
        line += single_quoted(word);
    }
    out += line + "\n";
    return out;
}

Json vorn_launcher(fs::path const& folder, Json const& board)
{
    if (!is_vorn_project(folder))
        return nullptr;
    // The key is tested first because reading a missing key of a const object is undefined.
    Json app = board.is_object() && board.contains("app") ? board["app"] : Json(nullptr);
    auto command = vorn_app_start_command(folder, app);
    if (command.is_error())
        return nullptr;
    std::optional<std::string> local;
    Json url = nullptr;
    auto how = vorn_app_how_open(folder, board);
    if (!how.is_error()) {
        if (auto const* u = std::get_if<OpenUrl>(&how.value())) {
            url = u->url;
            // The script opens only a local address; any other is still returned in "url".
            if (u->local)
                local = u->url;
        }
    }
    std::string name;
    if (board.is_object() && board.contains("project") && board["project"].is_object()) {
        auto const& project = board["project"];
        if (project.contains("name") && project["name"].is_string())
            name = project["name"].get<std::string>();
    }
    auto file = fmt::format("open-{}.sh", launcher_stem(name));
    auto path = folder / file;
    auto text = launcher_script(launcher_display_name(name), local, command.value());
    auto present = read_whole_file(path, vorn_file_rules(folder));
    // An unchanged script is not written again. An unreadable or missing one counts as changed.
    if (present.is_error() || present.value() != text) {
        if (write_file_atomic(path, text).is_error())
            return nullptr;
        (void)::chmod(path.c_str(), 0755);
    }
    return Json { { "file", file }, { "url", url } };
}
