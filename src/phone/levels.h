#pragma once

// The names a phone may send over its socket, with the level each needs, and the check every
// request passes first. Names are compared exactly.
// Thread: any.

#include "base/result.h"
#include "phone/store.h"

#include <optional>
#include <string>
#include <string_view>

char const* phone_level_label(PhoneLevel level);
std::optional<PhoneLevel> phone_level_needed(std::string_view name);
// Nothing, or the refusal sentence (logged as a WARN line).
Result<void> phone_level_check(Phone const& phone, std::string_view name);
// Whether a name is one the gateway answers itself.
bool phone_is_gateway_command(std::string_view name);
// Whether a successful action of this name is reported to the window.
bool phone_action_reported(std::string_view name);
