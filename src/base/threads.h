#pragma once

#include "base/result.h"

#include <functional>
#include <string>

// Starts a detached thread with a name (cut to Linux's 15 characters) that runs `body`.
// The error is the system's text.
Result<void> spawn_named_thread(std::string const& name, std::function<void()> body);

// Names the calling thread (cut to 15 characters).
void set_thread_name(std::string const& name);
