/*
 * Carries out what a phone asks to be changed: git runs, staging, commits, taking back a turn and
 * starting a job. The git handlers settle the repository through workspace_repo_check and work on
 * the text it returns, not on the phone's own. Taking back a turn instead walks from a listed
 * session to a stored turn to that turn's folder. Failures leave early through TRY, so an action
 * is logged only after it has succeeded.
 */
#include "phone/action_change.h"

#include "app/app.h"
#include "base/applog.h"
#include "base/text.h"
#include "git/actions.h"
#include "git/commit.h"
#include "jobs/jobs.h"
#include "jobs/run.h"
#include "phone/action_helpers.h"
#include "phone/actions.h"
#include "phone/gateway.h"
#include "phone/mod.h"
#include "phone/phone_text.h"
#include "turns/turns.h"
#include "turns/undo.h"

#include <fmt/format.h>

namespace {

// Whether the session is one the main window lists (open, or among the earlier sessions).
bool session_listed(GatewayState& gateway, std::string const& session)
{
    // Text that does not parse, or parses to something other than an array, counts as an empty
    // list, so a broken list refuses the session instead of letting it through.
    auto listed_in = [&](std::string const& text) {
        auto list = json_parse(text);
        if (!list || !list->is_array())
            return false;
        for (auto const& row : *list)
            if (arg_text(row, "id") == session)
                return true;
        return false;
    };
    return listed_in(gateway.sessions_list()) || listed_in(gateway.past_list());
}

}

Result<Json> action_git(ActionContext const& ctx, Json const& args)
{
    // The word goes on to git_action as it came, so this list of three is what bounds the git
    // commands a phone can run here.
    auto action = arg_text(args, "action");
    if (action != "fetch" && action != "pull" && action != "push")
        return Error(NOT_FROM_PHONE_SENTENCE);
    auto repo = TRY(workspace_repo_check(ctx.roots, arg_text(args, "repo")));
    auto said = TRY(git_action(repo, action, std::nullopt, std::nullopt));
    app_log("INFO", fmt::format("phone: git {} was run from a phone", action));
    Json out = Json::object();
    out["said"] = said;
    return out;
}

Result<Json> action_stage(ActionContext const& ctx, Json const& args)
{
    auto repo = TRY(workspace_repo_check(ctx.roots, arg_text(args, "repo")));
    auto paths = arg_text_list(args, "paths").value_or(std::vector<std::string> {});
    if (paths.empty() || paths.size() > 500)
        return Error(NOT_A_FILE_SENTENCE);
    // Every path is checked before work_stage runs, so one bad path refuses the whole request and
    // nothing is half staged.
    for (auto const& p : paths)
        if (!is_repo_relative_path(p))
            return Error(NOT_A_FILE_SENTENCE);
    // Only an explicit false unstages; a missing key or a value that is no boolean stages.
    bool staged = arg_bool(args, "staged") != std::optional<bool>(false);
    TRY(work_stage(repo, paths, staged));
    return Json::object();
}

Result<Json> action_commit(ActionContext const& ctx, Json const& args)
{
    auto message = arg_text(args, "message");
    if (unicode_trim(message).empty())
        return Error("Write a commit message first.");
    auto repo = TRY(workspace_repo_check(ctx.roots, arg_text(args, "repo")));
    // The opposite default to staging: only an explicit true pushes, so a malformed flag keeps the
    // commit local.
    bool push = arg_bool(args, "push") == std::optional<bool>(true);
    auto said = TRY(commit_outcome_said(TRY(work_commit(repo, message, push))));
    app_log("INFO", fmt::format("phone: a commit was made from a phone{}", push ? ", and pushed" : ""));
    Json out = Json::object();
    out["said"] = said;
    return out;
}

Result<Json> action_turn_back(ActionContext const& ctx, std::string const& name, Json const& args)
{
    auto session = arg_text(args, "session");
    auto id = arg_text(args, "id");
    // A phone names only sessions the window lists, and only turns made in a workspace: the
    // ids it sends are never taken on trust.
    if (session.empty() || !is_session_id(session))
        return Error(NOT_A_SESSION_SENTENCE);
    auto phone = ctx.app.get<PhoneService>();
    if (!phone || !session_listed(*phone->gateway, session))
        return Error(NOT_A_SESSION_SENTENCE);
    auto store = ctx.app.get<TurnStore>();
    if (!store)
        return Error(not_there_yet_sentence(name));
    std::optional<Turn> turn;
    // An empty id matches no turn, and an unknown one leaves `turn` empty, which is refused below.
    for (auto const& t : turns_load(*store, session))
        if (!id.empty() && t.id == id)
            turn = t;
    if (!turn)
        return Error(TURN_GONE_SENTENCE);
    (void)TRY(workspace_folder_check(ctx.roots, turn->repo));
    // Any name but "revert" restores, so the caller must pass only the two names this handler
    // serves.
    auto outcome = name == "revert" ? TRY(turn_undo(*store, session, id, std::nullopt))
                                    : TRY(turn_restore_before(*store, session, id));
    if (name == "revert")
        app_log("INFO", fmt::format("turn  {} revert: {} file(s) restored, {} skipped", short_id(session),
                            outcome.reverted.size(), outcome.skipped.size()));
    else
        app_log("INFO", fmt::format("turn  {} restore: {} file(s) put back", short_id(session), outcome.reverted.size()));
    return revert_outcome_value(outcome);
}

Result<Json> action_run_job(ActionContext const& ctx, Json const& args)
{
    auto id = arg_text(args, "id");
    auto state = ctx.app.get<JobsState>();
    if (!state)
        return Error(not_there_yet_sentence("run_job"));
    // The id is not checked here; whatever error job_run_now gives is the phone's answer.
    TRY(job_run_now(*state, id));
    app_log("INFO", "phone: a job was started from a phone");
    return Json::object();
}
