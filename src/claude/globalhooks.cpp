/*
 * Installs, removes, detects and renews the program's entries in a Claude Code settings file. An
 * entry is recognised by its command text alone, so one left by a copy at another path still
 * counts and can be replaced. Writing goes through claude_file_rewrite, which calls back here to
 * turn the current text into the new value and to make the backup or the folder first. The
 * start-up refresh builds on the same detection and writing, and acts only on an install that is
 * already there.
 */
#include "claude/globalhooks.h"

#include "base/program_path.h"

#include "base/applog.h"
#include "base/json_read.h"
#include "base/files.h"
#include "base/text.h"
#include "claude/claudefile.h"
#include "claude/paths.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

std::string lower(std::string text)
{
    // The unsigned char parameter matters: std::tolower is undefined for the negative values a
    // plain char may hold in non-ASCII text.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool is_blank(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

Result<Json> parse_settings(fs::path const& path, std::string const& text)
{
    // An empty or blank file counts as an empty object, so an install can fill it instead of being
    // refused as invalid JSON.
    if (is_blank(text))
        return Json::object();
    // Checked before parsing, so deep nesting gets its own message and never reaches the parser.
    if (!json_depth_within(text))
        return Error(path.string() + " is not valid JSON (nested more than " + std::to_string(JSON_DEPTH_LIMIT)
            + " levels deep); not touching it");
    auto read = json_parse_why(text);
    if (!read.value)
        return Error(path.string() + " is not valid JSON (" + read.fault + "); not touching it");
    return std::move(*read.value);
}

bool command_is_ours(Json const& entry)
{
    if (!entry.is_object())
        return false;
    auto command = entry.find("command");
    if (command == entry.end() || !command->is_string())
        return false;
    // Both marks must be present, in either letter case: '/opt/Brambletide/app' --hook matches,
    // while the same path without --hook does not.
    auto text = lower(command->get<std::string>());
    return text.find("brambletide") != std::string::npos && text.find("--hook") != std::string::npos;
}

Result<void> copy_once(fs::path const& from, fs::path const& to)
{
    std::error_code ec;
    // With copy_options::none an existing target is an error, so an earlier backup cannot be
    // overwritten.
    fs::copy_file(from, to, fs::copy_options::none, ec);
    if (ec)
        return Error(ec.message());
    return {};
}

}

// Inside single quotes only the quote itself needs care: it's becomes 'it'\''s', which closes the
// string, adds an escaped quote and opens it again.
std::string hook_command(std::string_view program_path)
{
    // Claude Code runs the command through a shell. When the program file is gone (the
    // package removed, a build folder deleted) the test makes it a silent success rather
    // than a failed hook in every later Claude Code session.
    auto quoted = "'" + replace_all(display_form(program_path), "'", "'\\''") + "'";
    return "[ ! -e " + quoted + " ] || " + quoted + " --hook";
}

Json hook_group(std::string const& command, bool matcher)
{
    Json group = Json::object();
    // The inner braces hold name and value pairs, which the JSON library turns into one object;
    // hooks is therefore an array with a single command entry.
    group["hooks"] = Json::array({ Json { { "type", "command" }, { "command", command }, { "timeout", 5 } } });
    if (matcher)
        group["matcher"] = "*";
    return group;
}

bool is_our_hook(Json const& group)
{
    if (!group.is_object())
        return false;
    auto hooks = group.find("hooks");
    if (hooks == group.end() || !hooks->is_array())
        return false;
    return std::any_of(hooks->begin(), hooks->end(), command_is_ours);
}

// A missing file gives an empty object, not an error. Valid JSON of another kind, such as an
// array, is returned as it is, so callers check is_object themselves.
Result<Json> claude_settings_read(fs::path const& path)
{
    auto text = read_file_if_exists(path, { .follow_links = true });
    if (text.is_error())
        return Error("read " + path.string() + ": " + text.error().sentence());
    if (!text.value())
        return Json::object();
    return parse_settings(path, *text.value());
}

Result<void> hooks_write(fs::path const& path, std::string const& command, bool install)
{
    // write_error stays unset, so a failed write reports the plain error text without a prefix.
    ClaudeFileWrite how;
    how.final_line_feed = true;
    how.read_error = [&](std::string const& e) { return "read " + path.string() + ": " + e; };
    how.rename_error = [&](std::string const& e) { return "replace " + path.string() + ": " + e; };
    // May run several times in one rewrite, once for each fresh reading of the file, so it works
    // from the text it is given and keeps nothing between runs.
    how.change = [&](std::optional<std::string> const& text) -> Result<Json> {
        Json value = text ? TRY(parse_settings(path, *text)) : Json::object();
        if (!value.is_object())
            return Error(path.string() + " is not a JSON object; not touching it");
        if (!value.contains("hooks"))
            value["hooks"] = Json::object();
        auto& hooks = value["hooks"];
        if (!hooks.is_object())
            return Error("\"hooks\" in settings.json is not an object; not touching it");
        // Install and remove share this loop: our groups are dropped first, and an install then
        // appends one new group. Installing twice therefore leaves one group per event, not two.
        for (auto const& kind : HOOK_EVENTS) {
            if (!hooks.contains(kind.name))
                hooks[kind.name] = Json::array();
            auto& groups = hooks[kind.name];
            // A value of an unexpected kind is left as it stands, and this event gets no group.
            if (!groups.is_array())
                continue;
            Json kept = Json::array();
            for (auto& g : groups)
                if (!is_our_hook(g))
                    kept.push_back(std::move(g));
            if (install)
                kept.push_back(hook_group(command, kind.matcher));
            groups = std::move(kept);
        }
        // Drops events with an empty list, including those the loop above created just to have
        // something to filter. If our groups were the only ones, removal empties all the lists and
        // the hooks key itself goes.
        Json pruned = Json::object();
        for (auto& [key, groups] : hooks.items())
            if (!(groups.is_array() && groups.empty()))
                pruned[key] = std::move(groups);
        if (pruned.empty())
            value.erase("hooks");
        else
            hooks = std::move(pruned);
        return value;
    };
    how.before_first_write = [&]() -> Result<void> {
        fs::path backup = path.string() + ".brambletide-backup";
        struct stat st;
        // lstat also finds a dangling link, so whatever already stands at the backup's name is
        // kept and later writes make no new copy.
        if (::lstat(backup.c_str(), &st) == 0)
            return {};
        auto copied = copy_once(path, backup);
        if (copied.is_error())
            return Error("backup: " + copied.error().sentence());
        return {};
    };
    how.before_create = [&]() -> Result<void> { return make_dirs(path.parent_path()); };
    return claude_file_rewrite(path, how);
}

// Counts as installed only when nine of the eleven events each hold one of our groups; a file that
// cannot be read counts as not installed.
bool global_hooks_present(fs::path const& path)
{
    auto read = claude_settings_read(path);
    if (read.is_error() || !read.value().is_object())
        return false;
    auto const& value = read.value();
    auto hooks = value.find("hooks");
    if (hooks == value.end() || !hooks->is_object())
        return false;
    for (auto const& kind : HOOK_EVENTS) {
        // Events added after the first installs: an install without them still counts.
        if (std::string_view(kind.name) == "PermissionRequest" || std::string_view(kind.name) == "StopFailure")
            continue;
        auto groups = hooks->find(kind.name);
        if (groups == hooks->end() || !groups->is_array())
            return false;
        if (std::none_of(groups->begin(), groups->end(), is_our_hook))
            return false;
    }
    return true;
}

// True when one of our commands differs from the given one by even a character, as when the
// program's path changed. Other commands in the same group are passed over.
bool hooks_stale(std::string const& command, Json const& groups)
{
    if (!groups.is_array())
        return false;
    for (auto const& g : groups) {
        if (!is_our_hook(g))
            continue;
        // Indexing a const value needs the key to exist; is_our_hook has just confirmed that hooks
        // is there and is an array.
        for (auto const& entry : g["hooks"]) {
            if (!entry.is_object())
                continue;
            auto c = entry.find("command");
            if (c == entry.end() || !c->is_string())
                continue;
            auto text = c->get<std::string>();
            if (lower(text).find("brambletide") != std::string::npos && text != command)
                return true;
        }
    }
    return false;
}

void global_hooks_refresh()
{
    auto command = hook_command(hook_program_path());
    auto path = claude_settings_path();
    // Without this check a start of the program could put back hooks the person had removed.
    if (!global_hooks_present(path))
        return;
    auto read = claude_settings_read(path);
    // The file is read a second time here and may have changed since the check, so its shape is
    // tested again.
    if (read.is_error() || !read.value().is_object())
        return;
    auto hooks = read.value().find("hooks");
    if (hooks == read.value().end() || !hooks->is_object())
        return;
    for (auto const& [key, groups] : hooks->items()) {
        if (!groups.is_array() || !hooks_stale(command, groups))
            continue;
        // One write renews the groups of all events, so the first stale one is enough and the loop
        // ends. An older install also gains the two later events this way.
        auto written = hooks_write(path, command, true);
        if (written.is_error())
            app_log("WARN", "global hooks: could not be written again: " + written.error().sentence());
        else
            app_log("INFO", "global hooks: written again for where the program is now");
        return;
    }
}

