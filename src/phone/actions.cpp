#include "phone/actions.h"

#include "app/app.h"
#include "phone/action_change.h"
#include "phone/action_helpers.h"
#include "phone/action_photo.h"
#include "phone/action_read.h"
#include "phone/action_window.h"
#include "phone/gateway.h"
#include "phone/mod.h"
#include "phone/notice.h"

#include <array>
#include <utility>

namespace {

struct ActionEntry {
    std::string_view name;
    PhoneLevel level;
};

constexpr auto V = PhoneLevel::View;
constexpr auto R = PhoneLevel::Reply;
constexpr auto F = PhoneLevel::Full;

constexpr std::array<ActionEntry, 34> ACTIONS { {
    { "repos", V }, { "repo", V }, { "diff", V }, { "turns", V }, { "turn_diff", V }, { "search", V },
    { "usage", V }, { "jobs", V }, { "job_runs", V }, { "roadmaps", V }, { "places", F }, { "docs", V },
    { "doc_search", V }, { "doc", V }, { "doc_image", V },
    { "git", F }, { "stage", F }, { "commit", F }, { "revert", F }, { "restore", F }, { "run_job", F },
    { "photo", R }, { "push_test", V },
    { "templates", F }, { "start", F }, { "resume", F }, { "rename", F }, { "end", F },
    { "activity", V }, { "reminders", V }, { "remind", R },
    { "vorn", V }, { "vorn_do", R }, { "vorn_new", F },
} };

constexpr std::array<std::string_view, 12> REPORTED { "git", "end", "start", "commit", "revert", "resume", "rename",
    "remind", "restore", "run_job", "vorn_do", "vorn_new" };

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

// A text argument of the report, when it is short enough to be told.
std::string short_text(Json const& args, std::string_view key)
{
    auto const* v = arg_value(args, key);
    if (!v || !v->is_string() || v->get_ref<std::string const&>().size() > 400)
        return {};
    return v->get<std::string>();
}

}

Result<Json> phone_action_run(App const& app, std::string const& name, Json const& args)
{
    auto phone = app.get<PhoneService>();
    std::vector<std::string> roots;
    if (phone)
        roots = workspace_roots_copy(*phone->gateway);
    ActionContext ctx { app, std::move(roots), app.events() };
    return dispatch(ctx, name, args);
}

std::optional<PhoneLevel> phone_action_level(std::string_view name)
{
    for (auto const& a : ACTIONS)
        if (a.name == name)
            return a.level;
    return std::nullopt;
}

bool phone_action_reported(std::string_view name)
{
    for (auto r : REPORTED)
        if (r == name)
            return true;
    return false;
}

std::optional<DidReport> phone_action_did(std::string const& phone_name, std::string const& what, Json const& request_args)
{
    if (!phone_action_reported(what))
        return std::nullopt;
    return DidReport { phone_name, what, request_args };
}

Json phone_action_args(std::string_view name, Json const& request_args, std::string const& phone_id)
{
    Json args = request_args.is_object() ? request_args : Json::object();
    if (name == "push_test")
        args["phone"] = phone_id;
    return args;
}

Json phone_action_detail(DidReport const& report, Json const& result)
{
    Json detail = Json::object();
    auto const* session = arg_value(result, "session");
    detail["session"] = session && session->is_string() ? session->get<std::string>() : short_text(report.args, "session");
    detail["repo"] = short_text(report.args, "repo");
    detail["action"] = short_text(report.args, "action");
    auto const* push = arg_value(report.args, "push");
    detail["push"] = push && push->is_boolean() ? push->get<bool>() : false;
    detail["job"] = report.what == "run_job" ? short_text(report.args, "id") : std::string();
    return detail;
}

std::string phone_action_finish(Result<Json> outcome, Json const& request_id, std::optional<DidReport> const& report,
    DidSink const& did)
{
    Json reply = Json::object();
    reply["id"] = request_id;
    if (outcome.is_error()) {
        reply["ok"] = false;
        reply["error"] = outcome.error().sentence();
        return json_compact(reply);
    }
    auto result = outcome.release_value();
    if (report && did)
        did(report->phone, report->what, phone_action_detail(*report, result));
    reply["ok"] = true;
    reply["result"] = std::move(result);
    return json_compact(reply);
}
