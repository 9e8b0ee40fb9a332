#pragma once

// The phone actions: every name a phone may send that the gateway does not answer itself
// runs here, on the computer's side.
// Thread: any; `done` may be called from any thread.

#include "base/json.h"
#include "base/result.h"

#include <functional>
#include <string>

struct App;

// Called exactly once with the action's JSON result or one sentence for the person.
using PhoneActionDone = std::function<void(Result<Json>)>;

// Runs one phone action with its arguments (a JSON object). `app` is the application handle;
// the gateway has checked the phone's level for the name beforehand.
void phone_action_run(App* app, std::string const& name, Json const& args, PhoneActionDone done);
