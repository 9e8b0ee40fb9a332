/*
 * Builds a new project in a hidden folder and moves it into place with one rename, so the name in
 * the parent folder appears only when the work is complete. vorn_create checks the request,
 * derives the folder name with vorn_folder_name, fills the hidden folder (record folder, git
 * repository, ignore list, record, settings) and removes it on any error up to the rename.
 * Recording and trusting the folder follow the rename, because both need the final path.
 * vorn_claude_settings_write also works on an existing project and keeps the settings it does not
 * own.
 */
#include "vorn/create.h"

#include "base/applog.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "base/utf8.h"
#include "claude/trust.h"
#include "git/gitops.h"
#include "vorn/project.h"

#include <ctime>
#include <fmt/format.h>

namespace fs = std::filesystem;

// Works on code points, not bytes, so the limit of 60 never splits a character. "My App!! 2"
// becomes "my-app-2": the first "!" adds a hyphen, and the second "!" and the space find one
// already there. A leading "!" adds nothing, as the name is still empty.
std::string vorn_folder_name(std::string_view name)
{
    // Composed first: an accent typed as its own character would otherwise become a hyphen.
    auto chars = code_points(nfc_text(name));
    std::vector<uint32_t> out;
    for (size_t i = 0; i < chars.size(); ++i) {
        if (is_letter_or_digit(chars[i])) {
            // The whole text and the position are passed because a capital sigma is lower-cased by
            // its neighbours. One character may also give several, so the result is added piece by
            // piece.
            for (auto low : code_points(lower_char_in(chars, i)))
                out.push_back(low);
        } else if (!out.empty() && out.back() != '-') {
            out.push_back('-');
        }
    }
    if (out.size() > 60)
        out.resize(60);
    // After the cut, which may end the name on a hyphen.
    while (!out.empty() && out.back() == '-')
        out.pop_back();
    return out.empty() ? std::string("my-project") : from_code_points(out);
}

// Merges two settings into the file and keeps its other members. A file that cannot be read, or is
// not a JSON object in UTF-8, is refused instead of replaced, since writing over it would lose the
// person's settings. A missing file counts as an empty object.
Result<void> vorn_claude_settings_write(fs::path const& folder)
{
    auto path = folder / ".claude" / "settings.json";
    Json value = Json::object();
    auto text = read_file_if_exists(path, vorn_file_rules(folder, STATE_FILE_CAP));
    if (text.is_error())
        return Error(fmt::format("{} could not be read ({}); left alone", path.string(), text.error().sentence()));
    if (text.value()) {
        if (!is_valid_utf8(*text.value()))
            return Error(fmt::format("{} is not UTF-8 text; left alone", path.string()));
        auto parsed = json_parse(*text.value());
        if (!parsed)
            return Error(fmt::format("{} does not read as JSON; left alone", path.string()));
        if (!parsed->is_object())
            return Error(fmt::format("{} is not what was expected; left alone", path.string()));
        value = std::move(*parsed);
    }
    auto co = value.find("includeCoAuthoredBy");
    auto at = value.find("attribution");
    // Exactly two members are required: an "attribution" with a third one counts as not right and
    // is replaced as a whole below. When everything matches, the file is not touched, so repeated
    // calls cause no changes for git to show.
    bool right = co != value.end() && co->is_boolean() && !co->get<bool>() && at != value.end() && at->is_object()
        && at->size() == 2 && at->contains("commit") && at->contains("pr") && (*at)["commit"] == "" && (*at)["pr"] == "";
    if (right)
        return {};
    value["includeCoAuthoredBy"] = false;
    Json attribution = Json::object();
    attribution["commit"] = "";
    attribution["pr"] = "";
    value["attribution"] = std::move(attribution);
    auto made = make_dirs(folder / ".claude");
    if (made.is_error())
        return made;
    return json_write_pretty(path, value);
}

namespace {

std::string rfc3339_now()
{
    auto secs = static_cast<time_t>(now_ms() / 1000);
    struct tm tm {};
    gmtime_r(&secs, &tm);
    // The text takes 20 characters and its end mark, as in "2001-02-03T04:05:06Z", so 32 bytes are
    // enough.
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

}

Result<std::string> vorn_create(CreateRequest const& request, fs::path const& claude_json,
    std::function<void(fs::path const&)> const& record)
{
    // A missing or unknown model becomes "auto" instead of failing the creation.
    std::string model = request.model && is_model_word(*request.model) ? *request.model : "auto";
    auto name = unicode_trim(request.name);
    if (name.empty())
        return Error("Give the project a name.");
    std::error_code ec;
    if (!fs::is_directory(request.parent, ec))
        return Error(fmt::format("{} is not a folder.", request.parent));
    auto target = fs::path(request.parent) / vorn_folder_name(name);
    // Looks at the entry itself without following a link, so a link that leads nowhere is refused
    // too.
    auto status = fs::symlink_status(target, ec);
    if (fs::is_symlink(status))
        return Error(fmt::format("{} already exists and is a link.", target.string()));
    if (fs::exists(status)) {
        std::error_code list_ec;
        fs::directory_iterator it(target, list_ec);
        // A plain file of this name cannot be listed, so it ends here through list_ec. An empty
        // folder passes and is replaced by the rename.
        if (list_ec || it != fs::directory_iterator())
            return Error(fmt::format("{} already exists and is not empty.", target.string()));
    }
    // Built in a hidden folder beside the target and renamed into place as the last step, so a
    // creation cut off (a crash, a full disk) leaves no half project under the person's name
    // that would refuse the name from then on. A hidden folder of a creation cut off is
    // removed by the sweep of stale temporary files.
    auto building = TRY(make_hidden_folder_beside(target));
    // Every error return from here to the rename has to go through this, or the hidden folder
    // stays behind. A failed removal is ignored so that the first error is the one reported.
    auto fail = [&](Error error) {
        std::error_code rm;
        fs::remove_all(building, rm);
        return error;
    };
    auto made = make_dirs(building / ".vorn");
    // Names the target, as the hidden folder's name would mean nothing to the person.
    if (made.is_error())
        return fail(Error(fmt::format("could not make {}: {}", target.string(), made.error().sentence())));
    auto init = git_run(building, { "init", "-q" });
    if (init.is_error())
        return fail(init.release_error());
    auto ignore = write_file_atomic(building / ".gitignore", VORN_GITIGNORE);
    if (ignore.is_error())
        return fail(ignore.release_error());
    Json project = Json::object();
    project["version"] = 1;
    // The record keeps the name as typed, up to 80 characters; only the folder name is reduced.
    project["name"] = cut_chars(name, 80);
    project["created"] = rfc3339_now();
    project["model"] = model;
    project["approved"] = Json::object();
    auto written = json_write_pretty(vorn_project_path(building), project);
    if (written.is_error())
        return fail(written.release_error());
    auto settings = vorn_claude_settings_write(building);
    if (settings.is_error())
        return fail(settings.release_error());
    // Over an empty folder of the name, or where none is; one that got an entry meanwhile
    // refuses the rename.
    if (::rename(building.c_str(), target.c_str()) != 0) {
        // Copied at once, because the formatting and the removal in fail() may change errno.
        int err = errno;
        if (err == ENOTEMPTY || err == EEXIST || err == ENOTDIR || err == EISDIR)
            return fail(Error(fmt::format("{} already exists and is not empty.", target.string())));
        return fail(Error(fmt::format("could not make {}: {}", target.string(), errno_text(err))));
    }
    app_log("INFO", "vorn mode: a project was started");
    if (record)
        record(target);
    // The project is complete by now, so a failure here is only logged and the path is still
    // returned. vorn_flags tries again later for a folder made by this program.
    auto trusted = claude_trust_folder(claude_json, target);
    if (trusted.is_error())
        app_log("WARN", fmt::format("vorn mode: the new folder could not be marked trusted ({}); Claude will ask in the console",
                            trusted.error().sentence()));
    else
        app_log("INFO", "vorn mode: the new folder is trusted for Claude Code");
    return target.string();
}
