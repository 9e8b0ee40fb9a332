#pragma once

// Requests that only the main window's page can carry out (its consoles, templates,
// reminders, activity list, Docs scope and vorn board): handed over as the event "phone-do"
// and answered by the page command `phone_done`, or given up after 25 seconds.
// Thread: any; the table of waiting requests locks inside itself and never while emitting
// or waiting.

#include "base/events.h"
#include "base/json.h"
#include "base/result.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct ActionContext;

inline constexpr std::chrono::milliseconds WINDOW_ASK_LIMIT { 25000 };
inline constexpr char const* WINDOW_SILENT_SENTENCE
    = "Brambletide on the computer is not answering. You can read, but not start or change sessions.";

// Emits "phone-do" {id, cmd, args} and waits for the window's answer.
Result<Json> phone_window_ask(EventEmitter const& events, std::string const& cmd, Json args,
    std::chrono::milliseconds limit = WINDOW_ASK_LIMIT);

// The page's answer to the request `id`; an id that does not wait changes nothing.
void window_asks_answer(uint64_t id, bool ok, Json result);

// How many requests wait for the window now (for tests).
size_t window_asks_waiting();

// The actions carried out by the main window.
Result<Json> action_templates(ActionContext const& ctx, Json const& args);
Result<Json> action_start(ActionContext const& ctx, Json const& args);
Result<Json> action_resume(ActionContext const& ctx, Json const& args);
Result<Json> action_rename_or_end(ActionContext const& ctx, std::string const& name, Json const& args);
Result<Json> action_activity(ActionContext const& ctx, Json const& args);
Result<Json> action_reminders(ActionContext const& ctx, Json const& args);
Result<Json> action_remind(ActionContext const& ctx, Json const& args);
Result<Json> action_vorn(ActionContext const& ctx, Json const& args);
Result<Json> action_vorn_do(ActionContext const& ctx, Json const& args);
Result<Json> action_vorn_new(ActionContext const& ctx, Json const& args);
