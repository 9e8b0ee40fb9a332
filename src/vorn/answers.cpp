/*
 * Stores what a person decides about a project: answers in .vorn/questions.json, approvals, the
 * last step and acknowledged findings in the project's record, and keys in .env. `vorn_answer` and
 * `vorn_secret` take the `ProjectLock` before reading and hold it until they return, so the read
 * and the write belong together. The functions for the record instead pass `vorn_record_change` a
 * lambda that edits the JSON. Input that does not qualify is refused with a sentence before
 * anything is written.
 */
#include "vorn/answers.h"

#include "base/applog.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "base/utf8.h"
#include "git/gitops.h"
#include "vorn/project.h"

#include <fmt/format.h>

namespace fs = std::filesystem;

// Control characters are dropped, not replaced, line breaks and tabs included: "a", a line break
// and "b" become "ab". The limit counts kept code points rather than bytes, and trimming comes
// last, so the result can be shorter than 2000.
std::string answer_text_clean(std::string_view text)
{
    std::vector<uint32_t> kept;
    for (auto cp : code_points(text)) {
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
            continue;
        if (kept.size() == 2000)
            break;
        kept.push_back(cp);
    }
    return unicode_trim(from_code_points(kept));
}

Result<void> vorn_answer(fs::path const& folder, Json const& answers)
{
    auto path = folder / ".vorn" / "questions.json";
    std::error_code ec;
    // Answers early without taking the lock; the file is read only under it, so that the text
    // changed below is the current one. With `ec` a file system error counts as no file instead of
    // throwing.
    if (!fs::is_regular_file(path, ec))
        return Error("There are no questions waiting.");
    auto lock = TRY(ProjectLock::take(folder));
    auto text = read_whole_file(path);
    if (text.is_error() || !is_valid_utf8(text.value()))
        return Error("There are no questions waiting.");
    auto value = json_parse(text.value());
    if (!value)
        return Error(".vorn/questions.json is damaged.");
    if (!value->is_object())
        return Error(".vorn/questions.json has no questions.");
    auto questions = value->find("questions");
    if (questions == value->end() || !questions->is_array())
        return Error(".vorn/questions.json has no questions.");
    for (auto& item : *questions) {
        // `contains` comes before `item["id"]`, which would otherwise add the missing member.
        // Questions that cannot be matched keep what they have, and answers to unknown ids are
        // ignored.
        if (!item.is_object() || !item.contains("id") || !item["id"].is_string() || !answers.is_object())
            continue;
        auto found = answers.find(item["id"].get<std::string>());
        if (found == answers.end())
            continue;
        if (found->is_string()) {
            item["answer"] = answer_text_clean(found->get<std::string>());
        } else if (found->is_array()) {
            // Entries that are not strings or are empty once cleaned are left out, and 20 are kept
            // at most: ["a", 5, " "] becomes ["a"]. An answer that is neither text nor a list
            // leaves the question's earlier answer in place.
            Json list = Json::array();
            for (auto const& a : *found) {
                if (!a.is_string())
                    continue;
                auto clean = answer_text_clean(a.get<std::string>());
                if (!clean.empty() && list.size() < 20)
                    list.push_back(clean);
            }
            item["answer"] = std::move(list);
        }
    }
    return json_write_pretty(path, *value);
}

Result<void> vorn_approve(fs::path const& folder, std::string const& what)
{
    // `what` becomes a member name in the record, so only these three words are let through.
    if (what != "idea" && what != "plan" && what != "check")
        return Error("Only the idea, the plan and moving on past the check are approved.");
    return vorn_record_change(folder, [&](Json& record) {
        auto it = record.find("approved");
        // A value of another type is replaced first, since indexing it by name would throw.
        // Approving the same thing again overwrites the earlier time.
        if (it == record.end() || !it->is_object())
            record["approved"] = Json::object();
        record["approved"][what] = now_ms();
    });
}

Result<void> vorn_remember(fs::path const& folder, std::string const& step, std::string const& text)
{
    // Only the newest step is kept: the whole `last` object is replaced, both texts cut to their
    // limits.
    return vorn_record_change(folder, [&](Json& record) {
        Json last = Json::object();
        last["step"] = cut_chars(step, 20);
        last["text"] = cut_chars(text, 2000);
        record["last"] = std::move(last);
    });
}

Result<void> vorn_acknowledge(fs::path const& folder, std::string const& id)
{
    if (id.empty() || id.size() > 300 || has_control(id))
        return Error("That is not one of the safety check's findings.");
    return vorn_record_change(folder, [&](Json& record) {
        auto it = record.find("acknowledged");
        if (it == record.end() || !it->is_array())
            record["acknowledged"] = Json::array();
        auto& list = record["acknowledged"];
        for (auto const& item : list)
            if (item.is_string() && item.get<std::string>() == id)
                return;
        // Reached only for a new id; the `return` above ends the lambda, not `vorn_acknowledge`,
        // so a repeated id is no error.
        list.push_back(id);
    });
}

// Only a line that is one of these three patterns after trimming counts. "*.env" does not, though
// git would apply it; `vorn_secret` then adds a line of its own.
bool gitignore_keeps_env(std::string_view text)
{
    for (auto line : split_lines(text)) {
        auto t = unicode_trim(line);
        if (t == ".env" || t == "/.env" || t == ".env*")
            return true;
    }
    return false;
}

namespace {

// Whether git keeps .env out of the repository, asked of git itself so that every rule counts
// (a later "!.env" included). Outside a repository nothing is ignored; without git, the
// .gitignore's own lines are read.
bool env_ignored(fs::path const& folder, std::string_view gitignore)
{
    // `--no-index` makes git judge by the rules alone; without it a tracked .env would not be
    // reported as ignored. Git exits with 0 for an ignored path, and every other code counts as
    // not ignored.
    auto r = git_output(folder, { "check-ignore", "-q", "--no-index", "--", ".env" });
    if (r.is_error())
        return gitignore_keeps_env(gitignore);
    return r.value().code == 0;
}

// A text file of the project that may be missing: its text, empty when missing, or the
// sentence when it exists but cannot be read as text (it is then left alone).
Result<std::string> project_text(fs::path const& path, std::string_view name)
{
    auto text = read_file_if_exists(path);
    if (text.is_error())
        return Error(fmt::format("{} could not be read ({}); it was left alone.", name, text.error().sentence()));
    if (!text.value())
        return std::string();
    if (!is_valid_utf8(*text.value()))
        return Error(fmt::format("{} is not plain text; it was left alone.", name));
    return std::move(*text.value());
}

}

Result<std::optional<std::string>> vorn_secret(fs::path const& folder, std::string const& name, std::string const& value)
{
    if (!is_vorn_project(folder))
        return Error(NOT_A_PROJECT);
    if (!setting_name_ok(name))
        return Error("That is not a name for a setting.");
    // The value goes into .env unquoted on a single line. The limit is in bytes, after trimming.
    auto trimmed = unicode_trim(value);
    if (trimmed.empty() || trimmed.size() > 4096 || has_control(trimmed) || !is_valid_utf8(trimmed))
        return Error("That does not look like a key: paste it again, on one line.");
    auto lock = TRY(ProjectLock::take(folder));
    auto ignore_path = folder / ".gitignore";
    auto ignore = TRY(project_text(ignore_path, ".gitignore"));
    auto env_path = folder / ".env";
    // Both files are read before either is written, so an unreadable .env stops the call while
    // .gitignore is still untouched.
    auto env = TRY(project_text(env_path, ".env"));
    if (!env_ignored(folder, ignore)) {
        // Without the line break a last line "node_modules" would turn into "node_modules.env".
        // The rule goes at the end because in git the last matching one decides, which also
        // overrides an earlier "!.env".
        if (!ignore.empty() && ignore.back() != '\n')
            ignore += '\n';
        ignore += ".env\n";
        // Written before the key: if this fails, the key does not reach .env.
        TRY(write_file_atomic(ignore_path, ignore));
    }
    std::vector<std::string> lines;
    for (auto line : split_lines(env))
        lines.emplace_back(line);
    auto setting = name + "=" + trimmed;
    bool replaced = false;
    // Every line that sets this name gets the new value, so repeated lines cannot disagree. For
    // the name KEY, " KEY = x" matches, while "KEY_2=x" leaves "_2=x" and is kept. `rest` is a
    // view into `line` and must not be read after the assignment.
    for (auto& line : lines) {
        std::string_view rest(line);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
            rest.remove_prefix(1);
        if (!rest.starts_with(name))
            continue;
        rest.remove_prefix(name.size());
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
            rest.remove_prefix(1);
        if (rest.starts_with("=")) {
            line = setting;
            replaced = true;
        }
    }
    if (!replaced)
        lines.push_back(setting);
    std::string out;
    for (auto const& line : lines)
        out += line + "\n";
    auto written = write_private_file_atomic(env_path, out);
    if (written.is_error())
        return Error(fmt::format("could not write .env: {}", written.error().sentence()));
    // A settings file that git already tracks would still be committed: it leaves the index
    // (the file itself stays), so the ignore rule holds from the next commit on.
    // What was saved with the project before stays in its history, where taking the file out
    // no longer helps: the person is told to change those keys.
    std::optional<std::string> notice;
    // `--error-unmatch` makes git fail when .env is not tracked, which skips the block. The log is
    // empty for a file that was staged but never committed, and then no notice is given. A git
    // failure here does not fail the call, as the key is already stored.
    if (!git_run(folder, { "ls-files", "--error-unmatch", "--", ".env" }).is_error()) {
        auto saved = git_run(folder, { "log", "-1", "--format=%h", "--", ".env" });
        if (!git_run(folder, { "rm", "--cached", "-q", "--", ".env" }).is_error() && !saved.is_error() && !trim(saved.value()).empty())
            notice = ENV_WAS_SAVED;
    }
    // Only the setting's name is logged; its value must stay out.
    app_log("INFO", fmt::format("vorn mode: a key was saved in the project's .env ({})", name));
    return notice;
}
