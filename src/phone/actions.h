#pragma once

// The phone actions: every name a phone may send that the gateway does not answer itself
// runs here, on the computer's side: reading repositories, turns, usage, jobs, roadmaps and
// documents; changing repositories and turns; starting jobs; photos; and the requests that
// the main window carries out. Every action stays inside the person's workspaces and answers
// a JSON value or one sentence for the person.
// Thread: any; the work runs on the blocking pool (git, folder walks, and up to 25 seconds
// of waiting for the main window), and `done` is called from there.

#include "base/events.h"
#include "base/json.h"
#include "base/result.h"

#include <functional>
#include <string>
#include <vector>

struct App;

inline constexpr char const* NOT_FROM_PHONE_SENTENCE = "That cannot be done from a phone.";

// Called exactly once with the action's JSON result or one sentence for the person.
using PhoneActionDone = std::function<void(Result<Json>)>;

// Runs one phone action with its arguments (a JSON object). `app` is the application handle;
// the gateway has checked the phone's level for the name beforehand.
void phone_action_run(App* app, std::string const& name, Json const& args, PhoneActionDone done);

// What one action works with: the application and the copy of the workspace roots taken
// when it started.
struct ActionContext {
    App const& app;
    std::vector<std::string> roots;
    EventEmitter events;
};

// The body of an action, on the calling thread (which may block).
Result<Json> phone_action_body(App const& app, std::string const& name, Json const& args);

// A Web Push test message to the phone named by the argument "phone".
Result<Json> action_push_test(ActionContext const& ctx, Json const& args);
