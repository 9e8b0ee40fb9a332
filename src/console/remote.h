#pragma once

// Whether a session's remote control is on, read from the system records of its transcript,
// a little more at each call.

#include "base/json.h"
#include "app/app_state.h"

#include <optional>
#include <string>
#include <string_view>

// The status of the last on or off record among these complete lines.
std::optional<RemoteStatus> remote_scan(std::string_view lines);

Json remote_status_json(std::optional<RemoteStatus> const& status);

// Null when the session has no transcript or no record was seen yet.
Json session_remote(Locked<std::map<std::string, RemoteStatusEntry>>& cache, std::string const& session_id);
