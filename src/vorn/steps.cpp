/*
 * Builds the board's view of a session's steps, takes the newest one back and lists the project's
 * commits. vorn_steps and vorn_undo each load the turn records afresh and share step_is_undone, so
 * both agree on what still stands. Costs take a separate path: read_costs collects priced messages
 * from the transcript files and step_costs sums them into each step's time window. An undo in a
 * vorn project ends in a commit, which vorn_history can then list.
 */
#include "vorn/steps.h"

#include "base/applog.h"
#include "base/files.h"
#include "base/text.h"
#include "base/utf8.h"
#include "git/gitops.h"
#include "transcripts/transcripts.h"
#include "turns/turns.h"
#include "turns/undo.h"
#include "usage/tally.h"
#include "vorn/project.h"

#include <fmt/format.h>
#include <map>

namespace fs = std::filesystem;

namespace {

bool is_step(Turn const& t)
{
    return t.kind == "turn" && t.label.starts_with("/vorn:");
}

struct CostEntry {
    uint64_t at { 0 };
    double cost { 0 };
};

// Adds one file's priced assistant messages to the collections, which the caller shares across
// files. A message with an id is counted once, however many lines repeat it; one without an id
// cannot be matched, so each such line counts. Reading ends at the first line that is not valid
// UTF-8, and what was gathered before it stays.
void read_costs(fs::path const& path, std::vector<CostEntry>& loose, std::map<std::string, CostEntry>& by_id,
    std::vector<std::string>& id_order)
{
    auto opened = open_regular_file(path);
    if (opened.is_error())
        return;
    LineReader lines(std::move(opened.value().fd), TRANSCRIPT_LINE_CAP);
    std::string_view line;
    while (lines.next(line)) {
        if (!is_valid_utf8(line))
            return;
        // A plain text search spares the JSON parser the many lines that carry no usage.
        if (line.find("\"usage\"") == std::string::npos)
            continue;
        auto value = json_parse(line);
        if (!value || !value->is_object() || json_text(*value, "type") != "assistant")
            continue;
        auto message = value->find("message");
        if (message == value->end() || !message->is_object())
            continue;
        auto model = json_text(*message, "model");
        if (model.empty() || model == "<synthetic>")
            continue;
        auto usage = message->find("usage");
        if (usage == message->end() || !usage->is_object())
            continue;
        if (json_text(*value, "timestamp").empty())
            continue;
        CostEntry entry { entry_time_ms(*value), message_usage(*usage, model).second };
        auto id = json_text(*message, "id");
        if (id.empty()) {
            loose.push_back(entry);
            continue;
        }
        // The first sighting fixes the time, and later ones can only raise the cost: 0.02, 0.05
        // and 0.03 under one id leave 0.05 at the first line's time.
        auto [it, fresh] = by_id.emplace(id, entry);
        if (fresh)
            id_order.push_back(id);
        else if (entry.cost > it->second.cost)
            it->second.cost = entry.cost;
    }
}

}

// Looks for a later revert of this turn, so `all` must hold the reverts too and not just the
// steps.
bool step_is_undone(Turn const& turn, std::vector<Turn> const& all)
{
    for (auto const& r : all) {
        if (r.kind != "revert" || r.started_ms <= turn.started_ms)
            continue;
        // A revert that names a turn is matched by that id alone. One that names none counts when
        // its end state equals the state this turn began from.
        if (r.reverts) {
            if (*r.reverts == turn.id)
                return true;
        } else if (r.after && *r.after == turn.before) {
            return true;
        }
    }
    return false;
}

std::vector<double> step_costs(std::vector<StepWindow> const& windows, std::optional<fs::path> const& transcript)
{
    if (!transcript)
        return {};
    std::vector<fs::path> files { *transcript };
    // For a transcript s/abc.jsonl this is s/abc/subagents. If the folder is missing, ec is set,
    // the loop does not run and only the main transcript is read.
    auto sub = fs::path(*transcript).replace_extension("") / "subagents";
    std::error_code ec;
    for (fs::directory_iterator it(sub, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (name.size() > 6 && name.ends_with(".jsonl"))
            files.push_back(it->path());
    }
    std::vector<CostEntry> loose;
    std::map<std::string, CostEntry> by_id;
    std::vector<std::string> order;
    for (auto const& f : files)
        read_costs(f, loose, by_id, order);
    // After this loop `loose` holds the messages with ids as well, each with its highest cost.
    for (auto const& id : order)
        loose.push_back(by_id[id]);
    std::vector<double> costs;
    for (auto const& w : windows) {
        double sum = 0;
        // Both ends of a window are inclusive: for 1000 to 2000 a message at 2000 counts and one
        // at 2001 does not. A window without an end takes everything from its start on.
        for (auto const& e : loose)
            if (e.at >= w.start && (!w.end || e.at <= *w.end))
                sum += e.cost;
        costs.push_back(sum);
    }
    return costs;
}

Json vorn_steps(TurnStore const& turns, std::string const& session, fs::path const& projects_dir)
{
    auto all = turns_load(turns, session);
    // These point into `all`, which must stay unchanged until the output is built.
    std::vector<Turn const*> steps;
    std::vector<StepWindow> windows;
    for (auto const& t : all) {
        if (!is_step(t))
            continue;
        steps.push_back(&t);
        windows.push_back({ t.started_ms, t.ended_ms });
    }
    std::vector<double> costs;
    // Costs are an extra: if reading them throws, the steps are still listed, each with cost 0.
    try {
        costs = step_costs(windows, transcript_path(projects_dir, session));
    } catch (...) {
        costs.clear();
    }
    Json out = Json::array();
    for (size_t i = 0; i < steps.size(); ++i) {
        auto const& t = *steps[i];
        Json s = Json::object();
        s["id"] = t.id;
        s["label"] = t.label;
        s["started"] = t.started_ms;
        s["ended"] = t.ended_ms ? Json(*t.ended_ms) : Json(nullptr);
        s["files"] = t.files.size();
        s["cost"] = i < costs.size() ? costs[i] : 0.0;
        s["undone"] = step_is_undone(t, all);
        out.push_back(std::move(s));
    }
    return out;
}

// Returns the undone step's label, with a note when files were left alone. Errors are sentences
// meant for the person.
Result<std::string> vorn_undo(TurnStore& turns, std::string const& session, fs::path const& folder)
{
    auto all = turns_load(turns, session);
    if (all.empty())
        return Error("There is no step to undo yet.");
    // Any open turn blocks the undo, one typed in the console included, since it may still be
    // changing files.
    for (auto const& t : all)
        if (t.kind == "turn" && !t.after)
            return Error("Claude is still working on that step.");
    Turn const* step = nullptr;
    bool console_change = false;
    // Walks from newest to oldest, passing over turns that changed no files or are already undone.
    // A console turn met before the first step is remembered, because its changes lie on top of
    // that step.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        if (it->kind != "turn" || it->files.empty() || step_is_undone(*it, all))
            continue;
        if (!it->label.starts_with("/vorn:")) {
            console_change = true;
            continue;
        }
        step = &*it;
        break;
    }
    if (!step)
        return Error("There is no step to undo yet.");
    if (console_change)
        return Error("Files were changed in the console after the last step, so it is not undone from here. Use Changes in the console's header instead.");
    auto label = step->label;
    auto outcome = TRY(turn_undo(turns, session, step->id, std::nullopt));
    // The running app's log and the project's lock are this program's own files, written
    // while any step runs: they are not the step's, and no file of the step was left alone
    // for them.
    std::erase_if(outcome.skipped, [](auto const& skipped) { return program_own_file(skipped.first); });
    // Nothing came back: files still listed as skipped mean later changes stood in the way,
    // otherwise there was nothing to restore.
    if (outcome.reverted.empty()) {
        if (!outcome.skipped.empty())
            return Error("Its files were changed again since, so they were left as they are.");
        return Error("That step changed nothing to take back.");
    }
    if (is_vorn_project(folder)) {
        // The commit is the person's own, asked for with Undo: it runs the repository's hooks
        // and filters as their commits in the git panel do. The files were put back above as
        // the turn's snapshot holds their bytes.
        RepositoryPrograms programs;
        // A failed add skips the commit and a failed commit is ignored: the files are already
        // back, so the undo still succeeds.
        if (!git_run(folder, { "add", "-A" }).is_error())
            (void)git_run(folder, { "commit", "-q", "-m", "Undo: " + cut_chars(label, 120) });
    }
    // Which files were left alone, and why, is what a person asks when Undo says some were.
    std::string alone;
    for (auto const& [path, why] : outcome.skipped)
        alone += fmt::format("{}{} ({})", alone.empty() ? ": " : "; ", path, why);
    app_log("INFO", fmt::format("vorn mode: a step was undone in {} ({} file(s) back, {} left alone{})", short_id(session),
                        outcome.reverted.size(), outcome.skipped.size(), alone));
    auto left = outcome.skipped.size();
    if (left == 0)
        return label;
    if (left == 1)
        return fmt::format("{} (1 file changed since was left as it is)", label);
    return fmt::format("{} ({} files changed since were left as they are)", label, left);
}

// Splits at the first \x1f into text and seconds, and gives the time in milliseconds. Only a
// missing separator yields nothing; a number that does not read keeps the text with time 0.
std::optional<SavedVersion> parse_version_line(std::string_view line)
{
    auto sep = line.find('\x1f');
    if (sep == std::string_view::npos)
        return std::nullopt;
    SavedVersion v { std::string(line.substr(0, sep)), 0 };
    auto rest = unicode_trim(line.substr(sep + 1));
    std::string_view digits(rest);
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    // UINT64_MAX has 20 digits, so anything longer is not tried.
    if (digits.empty() || digits.size() > 20)
        return v;
    uint64_t secs = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return v;
        auto d = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, as unsigned overflow would wrap silently to a wrong time.
        if (secs > (UINT64_MAX - d) / 10)
            return v;
        secs = secs * 10 + d;
    }
    // 1700000000 becomes 1700000000000; seconds too large to multiply give 0.
    v.at = secs > UINT64_MAX / 1000 ? 0 : secs * 1000;
    return v;
}

Json vorn_history(fs::path const& folder)
{
    Json out = Json::array();
    if (!is_vorn_project(folder))
        return out;
    // Subject, \x1f, then commit time in seconds: the layout parse_version_line expects, so change
    // both together.
    auto log = git_run(folder, { "log", "-n40", "--format=%s%x1f%ct" });
    if (log.is_error())
        return out;
    for (auto line : split_lines(log.value()))
        if (auto v = parse_version_line(line))
            out.push_back(Json { { "text", v->text }, { "at", v->at } });
    return out;
}
