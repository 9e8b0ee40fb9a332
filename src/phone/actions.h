#pragma once

// The actions a paired phone may ask of the computer over its socket: reading repositories,
// turns, usage, jobs, roadmaps and documents; changing repositories and turns; starting jobs;
// photos; and the requests that the main window carries out. Every action stays inside the
// person's workspaces and answers a JSON value or one sentence for the person.
// Thread: any thread that may block (the blocking pool): actions run git, walk folders and
// may wait up to 25 seconds for the main window.

#include "base/events.h"
#include "base/json.h"
#include "base/result.h"
#include "phone/store.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct App;

inline constexpr char const* NOT_FROM_PHONE_SENTENCE = "That cannot be done from a phone.";

// What one action works with: the application and the copy of the workspace roots taken
// when it started.
struct ActionContext {
    App const& app;
    std::vector<std::string> roots;
    EventEmitter events;
};

// Runs the phone action `name` with the phone's `args`.
Result<Json> phone_action_run(App const& app, std::string const& name, Json const& args);

// The lowest level that may ask for the action, or none when it is no phone action.
std::optional<PhoneLevel> phone_action_level(std::string_view name);
// The actions that are told to the main window when they succeed.
bool phone_action_reported(std::string_view name);

// Running an action for a phone's socket request: what the action is given, the report to
// the window and the reply.
struct DidReport {
    std::string phone;
    std::string what;
    Json args; // the request's "args" as it arrived (null when there were none)
};
std::optional<DidReport> phone_action_did(std::string const& phone_name, std::string const& what, Json const& request_args);
// The arguments the action gets: the request's object (else {}), with `phone` set to the
// asking phone for the test notice.
Json phone_action_args(std::string_view name, Json const& request_args, std::string const& phone_id);
// The "detail" of the report to the window.
Json phone_action_detail(DidReport const& report, Json const& result);
// The reply text for the phone; a reported success calls `did` before the reply is made.
using DidSink = std::function<void(std::string const& phone, std::string const& what, Json const& detail)>;
std::string phone_action_finish(Result<Json> outcome, Json const& request_id, std::optional<DidReport> const& report,
    DidSink const& did);
