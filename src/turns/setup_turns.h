#pragma once

#include "base/result.h"
#include "claude/hookevent.h"

#include <functional>

struct SetupContext;
struct AppState;
class EventEmitter;

// The turns folder and its store, the local history (with its one-shot prune thread) and
// the edit-owner map; kept for the commands and the hook handler.
Result<void> setup_turns(SetupContext& ctx);

// The hook handler's body for a new session's edits thread; empty until setup_turns ran.
std::function<void(EditsReceiver)> turns_edits_body(AppState const& state, EventEmitter events);
