#pragma once

#include <string>
#include <vector>

enum class Mode {
    Hook,
    Browser,
    Keep,
    Desktop,
};

// Only the first argument after the program's name chooses a mode, compared exactly.
Mode choose_mode(std::vector<std::string> const& args);

// True when any argument, wherever it stands, is exactly --minimized.
bool started_minimized(std::vector<std::string> const& args);
