#pragma once

// The setup sequence: everything the desktop application needs before the first page
// command is answered, in a fixed order. Runs once, on the window thread.

#include "base/result.h"

#include <optional>
#include <string>

struct App;

struct StartInputs {
    std::optional<std::string> path_note;
    bool minimized { false };
};

Result<void> app_setup(App& app, StartInputs const& inputs);
