#pragma once

// The setup sequence: everything the desktop application needs before the first page
// command is answered, in a fixed order. Runs once, on the window thread. The steps are
// listed in setup.cpp; app/setup_context.h says how a subsystem adds its own.

#include "app/setup_context.h"
#include "base/result.h"

#include <span>

struct App;

// The steps in their order, by name.
std::span<NamedSetupStep const> setup_steps();

Result<void> app_setup(App& app, StartInputs const& inputs);
