#pragma once

// The person's desktop trash. The one place outside the window shell that talks to the
// desktop's libraries (GIO), so that the subsystems above it need none of them.
// Thread: any.

#include "base/result.h"

#include <filesystem>
#include <vector>

// Moves the paths to the person's trash, in order; the trash's own error text on failure.
Result<void> desktop_trash(std::vector<std::filesystem::path> const& paths);
