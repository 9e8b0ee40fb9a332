/*
 * Reads and sets the trust mark of a folder among the "projects" of Claude's user file. Both
 * directions bring the stored keys and the folder to one spelling with slash_path before comparing
 * them, so separators and trailing slashes make no difference. The check reads the file itself;
 * the marking hands claude_file_rewrite a change function that edits the parsed JSON and returns
 * the whole value.
 */
#include "claude/trust.h"

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "claude/claudefile.h"

namespace fs = std::filesystem;

std::string slash_path(std::string_view path)
{
    // Empty stays empty here; the last line would otherwise turn it into "/".
    if (path.empty())
        return {};
    auto text = replace_all(path, "\\", "/");
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    return text.empty() ? "/" : text;
}

bool claude_trusted_folders(fs::path const& claude_json, fs::path const& folder)
{
    auto text = read_whole_file(claude_json, { .follow_links = true });
    if (text.is_error())
        return false;
    auto parsed = json_parse_bounded(text.value());
    if (!parsed || !parsed->is_object())
        return false;
    auto const& value = *parsed;
    auto projects = value.find("projects");
    if (projects == value.end() || !projects->is_object())
        return false;
    auto wanted = slash_path(display_form(folder.string()));
    for (auto const& [key, entry] : projects->items()) {
        if (!entry.is_object())
            continue;
        auto accepted = entry.find("hasTrustDialogAccepted");
        // An entry without the mark is passed over, not taken as a refusal: a folder above may
        // still match.
        if (accepted == entry.end() || !accepted->is_boolean() || !accepted->get<bool>())
            continue;
        auto trusted = slash_path(key);
        if (wanted == trusted)
            return true;
        // The closing slash keeps the match to whole folder names: "/a/b" covers "/a/b/c" but not
        // "/a/bc". The root already ends in one, and "//" would match no ordinary path.
        auto prefix = trusted == "/" ? trusted : trusted + "/";
        if (wanted.starts_with(prefix))
            return true;
    }
    return false;
}

Result<void> claude_trust_folder(fs::path const& claude_json, fs::path const& folder)
{
    ClaudeFileWrite how;
    how.read_error = [](std::string const& e) { return "could not read Claude's settings: " + e; };
    how.write_error = [](std::string const& e) { return "could not write Claude's settings: " + e; };
    how.rename_error = how.write_error;
    how.change = [&](std::optional<std::string> const& text) -> Result<Json> {
        // No text starts from an empty object; text that does not parse is an error, so it is
        // never replaced by a fresh object.
        auto parsed = json_parse_bounded(text ? *text : std::string("{}"));
        if (!parsed)
            return Error("Claude's settings file did not read as JSON; it was left alone");
        auto value = std::move(*parsed);
        if (!value.is_object())
            return Error("Claude's settings file is not what was expected; it was left alone");
        if (!value.contains("projects") || !value["projects"].is_object())
            value["projects"] = Json::object();
        auto& projects = value["projects"];
        auto key = replace_all(display_form(folder.string()), "\\", "/");
        auto wanted = slash_path(key);
        // A key already there in another spelling, such as "C:/work/" for "C:/work", is reused, so
        // the folder does not get a second entry.
        for (auto const& [existing, entry] : projects.items()) {
            if (slash_path(existing) == wanted) {
                key = existing;
                break;
            }
        }
        // A new key starts as null and becomes an object; an existing object keeps its other
        // fields.
        auto& entry = projects[key];
        if (!entry.is_object())
            entry = Json::object();
        entry["hasTrustDialogAccepted"] = true;
        return value;
    };
    return claude_file_rewrite(claude_json, how);
}
