#pragma once

// The application's built-in configuration: who it is, its one declared window, the content
// security policy of its stored pages, the origin they are served from, what each window may
// ask of the window shell itself, and the updater's settings. Data only; never read from a
// file and never changed at run time.

#include "app/window_shell.h"

#include <string>
#include <string_view>
#include <vector>

struct UpdaterConfig {
    std::vector<std::string> feeds;
    std::string public_key; // base64 of a minisign public key; empty: updates are off
    std::string install_mode { "passive" };
};

struct AppConfig {
    std::string product_name { "Brambletide" };
    std::string version { BT_VERSION };
    std::string identifier { "app.brambletide.brambletide" };
    std::string package_name { "brambletide" };
    std::string description { "One window for every Claude Code console" };
    std::vector<WindowSpec> windows;
    // The directives of the pages' content security policy, in order.
    std::vector<std::string> csp_directives;
    UpdaterConfig updater;
};

AppConfig const& app_config();

// The content security policy as one header value.
std::string content_security_policy();

// The page scheme and the origins the windows may show (lower case, no trailing "/").
inline constexpr char const* PAGE_SCHEME = "brambletide";
inline constexpr char const* PAGE_ORIGIN = "brambletide://localhost";
std::vector<std::string> const& page_origins();

// The start address of a window's page ("index.html" -> "brambletide://localhost/index.html").
std::string page_address(std::string_view page);

// The navigation guard: true when `address` stays on the application's own pages or is
// about:blank. A refusal is logged (without the address).
bool stay_in_app_on_navigation(std::string_view address);

// What the pages may ask of the window shell itself (not the application's page commands,
// which the command gate governs). `operation` is "<family>:<name>", as "window:set_title".
bool window_may(std::string_view label, std::string_view operation);

// The opener's addresses: http, https, mailto and tel only.
bool opener_may_open(std::string_view address);
