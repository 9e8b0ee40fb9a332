#pragma once

// Deleting a past session: its transcript (and the folder beside it) go to the desktop
// trash, its turn records go.

#include "base/result.h"
#include "app/app_state.h"

#include <filesystem>
#include <string>
#include <vector>

Result<int> session_delete(AppState const& state, std::string const& session_id);
