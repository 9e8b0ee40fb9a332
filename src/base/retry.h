#pragma once

// For what could not start at setup and may start later (a listener whose port was taken):
// a thread named `name` runs `attempt` every pace until it answers true. The pace is 30 s, or
// BRAMBLETIDE_RETRY_MS milliseconds when that is set (tests).
// Thread: its own.

#include "base/result.h"

#include <functional>
#include <string>

Result<void> spawn_retry_thread(std::string const& name, std::function<bool()> attempt);
