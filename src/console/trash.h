#pragma once

// Deleting a past session: its transcript (and the folder beside it) go to the desktop
// trash, its turn records go.

#include "base/result.h"
#include "app/app_state.h"

#include <filesystem>
#include <string>
#include <vector>

// Moves the paths to the person's trash, in order; the trash's own error text on failure.
Result<void> desktop_trash(std::vector<std::filesystem::path> const& paths);

Result<int> session_delete(AppState const& state, std::string const& session_id);
