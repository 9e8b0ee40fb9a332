#pragma once

// The setup sequence: everything the desktop application needs before the first page
// command is answered, in a fixed order. Runs once, on the window thread. The steps are
// listed in setup.cpp; app/setup_context.h says how a subsystem adds its own.

#include "app/setup_context.h"
#include "base/result.h"

struct App;

Result<void> app_setup(App& app, StartInputs const& inputs);
