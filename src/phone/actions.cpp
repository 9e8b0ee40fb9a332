#include "phone/actions.h"

#include "app/app.h"
#include "base/runtime.h"
#include "phone/action_change.h"
#include "phone/action_helpers.h"
#include "phone/action_photo.h"
#include "phone/action_read.h"
#include "phone/action_window.h"
#include "phone/gateway.h"
#include "phone/mod.h"
#include "phone/notice.h"

#include <utility>

namespace {

Result<Json> push_test(ActionContext const& ctx, Json const& args)
{
    auto phone = ctx.app.get<PhoneService>();
    if (!phone)
        return Error(not_there_yet_sentence("push_test"));
    auto text = TRY(phone_push_test_run(phone, arg_text(args, "phone")));
    Json out = Json::object();
    out["text"] = text;
    return out;
}

Result<Json> dispatch(ActionContext const& ctx, std::string const& name, Json const& args)
{
    if (name == "repos") return action_repos(ctx, args);
    if (name == "repo") return action_repo(ctx, args);
    if (name == "diff") return action_diff(ctx, args);
    if (name == "turns") return action_turns(ctx, args);
    if (name == "turn_diff") return action_turn_diff(ctx, args);
    if (name == "search") return action_search(ctx, args);
    if (name == "usage") return action_usage(ctx, args);
    if (name == "jobs") return action_jobs(ctx, args);
    if (name == "job_runs") return action_job_runs(ctx, args);
    if (name == "roadmaps") return action_roadmaps(ctx, args);
    if (name == "places") return action_places(ctx, args);
    if (name == "docs" || name == "doc_search" || name == "doc" || name == "doc_image") return action_docs(ctx, name, args);
    if (name == "git") return action_git(ctx, args);
    if (name == "stage") return action_stage(ctx, args);
    if (name == "commit") return action_commit(ctx, args);
    if (name == "revert" || name == "restore") return action_turn_back(ctx, name, args);
    if (name == "run_job") return action_run_job(ctx, args);
    if (name == "photo") return action_photo(ctx, args);
    if (name == "push_test") return push_test(ctx, args);
    if (name == "templates") return action_templates(ctx, args);
    if (name == "start") return action_start(ctx, args);
    if (name == "resume") return action_resume(ctx, args);
    if (name == "rename" || name == "end") return action_rename_or_end(ctx, name, args);
    if (name == "activity") return action_activity(ctx, args);
    if (name == "reminders") return action_reminders(ctx, args);
    if (name == "remind") return action_remind(ctx, args);
    if (name == "vorn") return action_vorn(ctx, args);
    if (name == "vorn_do") return action_vorn_do(ctx, args);
    if (name == "vorn_new") return action_vorn_new(ctx, args);
    return Error(NOT_FROM_PHONE_SENTENCE);
}

}

Result<Json> phone_action_body(App const& app, std::string const& name, Json const& args)
{
    auto phone = app.get<PhoneService>();
    std::vector<std::string> roots;
    if (phone)
        roots = phone_roots(*phone->gateway);
    ActionContext ctx { app, std::move(roots), app.events() };
    return dispatch(ctx, name, args);
}

void phone_action_run(App* app, std::string const& name, Json const& args, PhoneActionDone done)
{
    if (!app) {
        done(Error(NOT_FROM_PHONE_SENTENCE));
        return;
    }
    run_blocking<Json>([app, name, args] { return phone_action_body(*app, name, args); }, std::move(done));
}
