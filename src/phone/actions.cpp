/*
 * Finds the handler for a phone request by its name and runs it on the blocking pool, with a
 * context built for that one run.
 */
#include "phone/actions.h"

#include "app/app.h"
#include "base/runtime.h"
#include "phone/action_helpers.h"
#include "phone/gateway.h"
#include "phone/mod.h"
#include "phone/notice.h"
#include "phone/requests.h"

#include <utility>

Result<Json> action_push_test(ActionContext const& ctx, Json const& args)
{
    auto phone = ctx.app.get<PhoneService>();
    if (!phone)
        return Error(not_there_yet_sentence("push_test"));
    auto text = TRY(phone_push_test_run(phone, arg_text(args, "phone")));
    Json out = Json::object();
    out["text"] = text;
    return out;
}

Result<Json> phone_action_body(App const& app, std::string const& name, Json const& args)
{
    auto phone = app.get<PhoneService>();
    std::vector<std::string> roots;
    // Without the phone service the roots stay empty, and the action runs with no workspaces.
    if (phone)
        roots = phone_roots(*phone->gateway);
    ActionContext ctx { app, std::move(roots), app.events() };
    auto const* row = phone_request_find(name);
    if (!row || !row->action)
        return Error(NOT_FROM_PHONE_SENTENCE);
    return row->action(ctx, name, args);
}

void phone_action_run(App* app, std::string const& name, Json const& args, PhoneActionDone done)
{
    if (!app) {
        done(Error(NOT_FROM_PHONE_SENTENCE));
        return;
    }
    // The name and arguments are copied into the job, as the caller's references may be gone when
    // it runs. The application is held by pointer only and must outlive the job.
    run_blocking<Json>([app, name, args] { return phone_action_body(*app, name, args); }, std::move(done));
}
