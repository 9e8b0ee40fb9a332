/*
 * Answers the phone's read-only requests as JSON. Handlers check their arguments, fetch from the
 * git, turn, usage, job, roadmap or document code and convert what comes back; TRY makes the first
 * failure the answer. State owned by the application is looked up through state_of on each
 * request, since it may not be there yet. The Docs requests work differently: they first ask the
 * main window what is in scope, so they block until it answers or the wait runs out, and a file is
 * read only after its root and path have been held against that scope.
 */
#include "phone/action_read.h"

#include "app/app.h"
#include "claude/paths.h"
#include "claude/trust.h"
#include "docs/docs.h"
#include "docs/docsearch.h"
#include "docs/roadmaps.h"
#include "git/commit.h"
#include "git/gitlog.h"
#include "git/repos.h"
#include "jobs/cmd_jobs.h"
#include "jobs/jobs.h"
#include "jobs/runrecords.h"
#include "phone/action_helpers.h"
#include "phone/action_window.h"
#include "phone/actions.h"
#include "phone/phone_text.h"
#include "transcripts/search.h"
#include "transcripts/workspaces.h"
#include "turns/turns.h"
#include "turns/undo.h"
#include "usage/report.h"
#include "usage/usage.h"

#include <algorithm>
#include <cmath>

namespace {

// Turns a missing state object into an error sentence for the given action. The shared_ptr it
// returns keeps the state alive for as long as the action uses it.
template<typename T>
Result<std::shared_ptr<T>> state_of(ActionContext const& ctx, std::string_view what)
{
    auto state = ctx.app.get<T>();
    if (!state)
        return Error(not_there_yet_sentence(what));
    return state;
}

// Counts code points instead of bytes, so a single accented letter, two bytes in UTF-8, does not
// pass as a two-character query.
size_t char_count_of(std::string_view text)
{
    return code_points(text).size();
}

}

Result<Json> action_repos(ActionContext const& ctx, Json const&)
{
    Json out = Json::array();
    for (auto const& s : git_repos(ctx.roots))
        out.push_back(repo_summary_value(s));
    return out;
}

Result<Json> action_repo(ActionContext const& ctx, Json const& args)
{
    auto repo = TRY(workspace_repo_check(ctx.roots, arg_text(args, "repo")));
    auto status = TRY(read_work_status(repo));
    Json log = Json::array();
    // A failed log leaves the list empty and the status is still answered, while a failed status
    // has already ended the action above.
    auto commits = git_log(repo, 15);
    if (!commits.is_error())
        for (auto const& c : commits.value())
            log.push_back(commit_value(c));
    Json out = Json::object();
    out["status"] = work_status_value(status);
    out["log"] = std::move(log);
    return out;
}

Result<Json> action_diff(ActionContext const& ctx, Json const& args)
{
    auto repo = TRY(workspace_repo_check(ctx.roots, arg_text(args, "repo")));
    auto file = TRY(arg_repo_file(args));
    auto const* staged = arg_value(args, "staged");
    // Only a JSON true counts; a missing value, the text "true" or the number 1 all give false.
    bool is_staged = staged && staged->is_boolean() && staged->get<bool>();
    return diff_view_value(TRY(work_diff(repo, file, is_staged, false)));
}

Result<Json> action_turns(ActionContext const& ctx, Json const& args)
{
    auto session = arg_text(args, "session");
    auto store = TRY(state_of<TurnStore>(ctx, "turns"));
    auto list = turns_load(*store, session);
    Json out = Json::array();
    // Walks the list backwards, so the last turn loaded is the first one answered.
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        out.push_back(turn_value(*it));
    return out;
}

Result<Json> action_turn_diff(ActionContext const& ctx, Json const& args)
{
    auto session = arg_text(args, "session");
    auto id = arg_text(args, "id");
    auto file = TRY(arg_repo_file(args));
    auto store = TRY(state_of<TurnStore>(ctx, "turn_diff"));
    return diff_view_value(TRY(turn_diff(*store, session, id, file, false)));
}

Result<Json> action_search(ActionContext const&, Json const& args)
{
    auto query = arg_text(args, "query");
    // The trim serves the length check alone; the search gets the query as it was sent.
    if (char_count_of(unicode_trim(query)) < 2)
        return Json::array();
    return transcript_search(claude_projects_dir(), query, 20);
}

uint32_t usage_days_of(Json const& args)
{
    auto days = arg_number(args, "days").value_or(7);
    // Clamped as 64 bits before the cast: 0 becomes 1 and 400 becomes 31. Narrowing first would
    // let 4294967298 wrap to 2 and pass as a valid span.
    return static_cast<uint32_t>(std::clamp<uint64_t>(days, 1, 31));
}

Result<Json> action_usage(ActionContext const& ctx, Json const& args)
{
    auto days = usage_days_of(args);
    auto state = TRY(state_of<UsageState>(ctx, "usage"));
    return usage_report_json(usage_report_build(*state, claude_projects_dir(), days));
}

Result<Json> action_jobs(ActionContext const& ctx, Json const&)
{
    auto state = TRY(state_of<JobsState>(ctx, "jobs"));
    return jobs_view_json(*state);
}

Result<Json> action_job_runs(ActionContext const& ctx, Json const& args)
{
    auto id = arg_text(args, "id");
    auto state = TRY(state_of<JobsState>(ctx, "job_runs"));
    auto runs = job_runs_list(state->data_dir(), id, 50);
    // The size test matters, as resize would pad a shorter list with blank records.
    if (runs.size() > 8)
        runs.resize(8);
    Json out = Json::array();
    for (auto const& r : runs)
        out.push_back(run_record_json(r));
    return out;
}

Result<Json> action_roadmaps(ActionContext const& ctx, Json const&)
{
    Json out = Json::array();
    for (auto const& s : roadmaps_collect(ctx.roots)) {
        auto j = roadmap_summary_json(s);
        // JSON has no notation for NaN or infinity, so such a percentage is sent as null.
        if (!std::isfinite(s.pct_done))
            j["pct_done"] = nullptr;
        out.push_back(std::move(j));
    }
    return out;
}

Result<Json> action_places(ActionContext const& ctx, Json const&)
{
    return phone_places(ctx.roots, project_folders(claude_projects_dir()));
}

Result<Json> action_docs(ActionContext const& ctx, std::string const& name, Json const&args)
{
    // A silent window ends the request here, so without a scope no document is listed or read.
    auto scope = TRY(phone_window_ask(ctx.events, "docs_scope", Json::object()));
    auto sessions = doc_sessions_from_json(scope.is_object() && scope.contains("sessions") ? scope["sessions"] : Json());
    std::vector<std::string> added;
    if (auto list = arg_value(scope, "added"); list && list->is_array()) {
        for (auto const& e : *list) {
            // One entry that is not text voids the whole list: ["a", 5, "b"] adds nothing, not
            // just "a".
            if (!e.is_string()) {
                added.clear();
                break;
            }
            added.push_back(e.get<std::string>());
        }
    }
    if (name == "docs")
        return docs_list_json(docs_list_run(sessions, added, {}));

    auto folders = docs_scan(sessions, added, {});
    if (name == "doc_search") {
        auto query = arg_text(args, "query");
        if (char_count_of(unicode_trim(query)) < 2) {
            Json empty = Json::object();
            empty["files"] = Json::array();
            empty["searched"] = 0;
            empty["truncated"] = false;
            return empty;
        }
        return docs_search_json(docs_search_run(folders, query, 30));
    }

    // The root sent by the phone only selects a scanned folder; the reads below use root->path
    // from the scan.
    auto const* root = docs_root_find(folders, slash_path(arg_text(args, "root")));
    if (!root)
        return Error(DOCS_ROOT_SENTENCE);
    auto path = arg_text(args, "path");
    // What lies under ".git" (the remote's address with its token, hooks, notes) is no
    // document, in whatever letter case the name is given.
    if (!is_repo_relative_path(path))
        return Error(DOCS_FILE_SENTENCE);
    // Backslashes are turned in this copy only, so that "sub\a.md" is seen to lie in a subfolder
    // and can match added_files. The reads below get the path as sent.
    auto checked = replace_all(path, "\\", "/");
    bool listed = std::find(root->added_files.begin(), root->added_files.end(), checked) != root->added_files.end();
    // In a folder that is neither a repository nor added as a whole, "a.md" passes, but "sub/a.md"
    // has to be among added_files.
    if (!root->is_repo && !root->folder_added && checked.find('/') != std::string::npos && !listed)
        return Error(DOCS_FILE_SENTENCE);
    if (name == "doc")
        return docs_render_json(TRY(docs_render_file(root->path, path)));
    Json out = Json::object();
    out["uri"] = TRY(docs_image_data(root->path, path));
    return out;
}
