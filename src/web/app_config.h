#pragma once

// The application's built-in configuration: its windows, the content security policy, the
// permissions per window, bundle and update settings.

#include "shell/window_shell.h"

#include <string>
#include <vector>

struct AppConfig {
    std::string product_name { "Brambletide" };
    std::string version { BT_VERSION };
    std::string identifier { "app.brambletide" };
    std::vector<WindowSpec> windows;
};

AppConfig const& app_config();
