#pragma once

// Every request a phone may send over its socket, in one table: its name, the level it needs,
// who answers it (the socket itself, in its own flow, or an action on the computer's side) and
// whether a successful one is reported to the window; with the check every request passes
// first. A name outside the table is refused. Names are compared exactly.
// Thread: any.

#include "base/result.h"
#include "phone/actions.h"
#include "phone/commands.h"
#include "phone/store.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

using PhoneCommandBody = CommandOutcome (*)(PhoneCommandCall const& call);
using PhoneActionBody = Result<Json> (*)(ActionContext const& ctx, std::string const& name, Json const& args);

struct PhoneRequestRow {
    std::string_view name;
    PhoneLevel level;
    // Exactly one of the two is set: the socket's own body, or the action run on the blocking pool.
    PhoneCommandBody command;
    PhoneActionBody action;
    // A successful action of this name is reported to the window.
    bool reported;
};

std::span<PhoneRequestRow const> phone_request_rows();
// The row of a name, or none.
PhoneRequestRow const* phone_request_find(std::string_view name);

char const* phone_level_label(PhoneLevel level);
std::optional<PhoneLevel> phone_level_needed(std::string_view name);
// Nothing, or the refusal sentence (logged as a WARN line).
Result<void> phone_level_check(Phone const& phone, std::string_view name);
// Whether a name is one the gateway answers itself.
bool phone_is_gateway_command(std::string_view name);
// Whether a successful action of this name is reported to the window.
bool phone_action_reported(std::string_view name);
