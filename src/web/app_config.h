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
    std::string ca_file; // trusted roots for the feed and the files; empty: the system's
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

// True when `address` is on the application's own origin: the origin itself, or the origin
// followed by "/", "?" or "#" (scheme and host compared without regard to case). The one
// own-origin rule of the page scheme, the bridge and the navigation guard.
bool on_own_origin(std::string_view address);

// The navigation guard: true when `address` stays on the application's own pages or is
// about:blank, and is not the raw-answer route (which only a page's fetch may reach). A
// refusal is logged (without the address).
bool stay_in_app_on_navigation(std::string_view address);

// The route of the page's own origin that carries commands whose answer is raw bytes: the
// page fetches "<origin>/<RAW_ROUTE>?cmd=<name>&args=<JSON>" and the answer's body is the
// bytes themselves (or a JSON value, or an error sentence with a status other than 200).
inline constexpr char const* RAW_ROUTE = "__bt/invoke";
// The commands whose answers travel by that route.
std::vector<std::string> const& raw_answer_commands();
// Of those, the ones whose answer is an object with a long `rows` array (the whole-file diffs) or
// a long list (a place's files): the route sends it as row lines (web/row_lines.h), which the
// page reads a slice at a time.
std::vector<std::string> const& row_line_commands();

// What the pages may ask of the window shell itself (not the application's page commands,
// which the command gate governs): the table of operations, each with the windows that may ask
// for it. The window shell binds a handler to each name. `operation` is "<family>:<name>", as
// "window:set_title".
enum class OperationGate {
    AnyWindow,
    MainOnly,
};
struct ShellOperation {
    std::string_view name;
    OperationGate gate;
};
std::vector<ShellOperation> const& shell_operations();
bool window_may(std::string_view label, std::string_view operation);

// The opener's addresses: http, https, mailto and tel only.
bool opener_may_open(std::string_view address);
