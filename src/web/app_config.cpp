#include "web/app_config.h"

#include "base/applog.h"

#include <algorithm>
#include <array>

AppConfig const& app_config()
{
    static AppConfig const config = [] {
        AppConfig c;
        WindowSpec main;
        main.label = "main";
        main.page = "index.html";
        main.title = "Brambletide";
        main.width = 1320;
        main.height = 840;
        main.min_width = 760;
        main.min_height = 480;
        main.visible = false;
        c.windows.push_back(main);
        // Every page command travels through the shell's own message channel, which needs
        // no connect-src entry; fetches go to the page's own origin only.
        c.csp_directives = {
            "default-src 'self'",
            "script-src 'self'",
            "style-src 'self' 'unsafe-inline'",
            "img-src 'self' data: blob: https: http:",
            "font-src 'self' data:",
            "connect-src 'self'",
            "object-src 'none'",
            "frame-src 'none'",
            "base-uri 'self'",
            "form-action 'none'",
        };
        c.updater.feeds = { "https://brambletide.app/downloads/brambletide/current/latest.json" };
        return c;
    }();
    return config;
}

std::string content_security_policy()
{
    std::string out;
    for (auto const& d : app_config().csp_directives)
        out += (out.empty() ? "" : "; ") + d;
    return out;
}

std::vector<std::string> const& page_origins()
{
    static std::vector<std::string> const origins { PAGE_ORIGIN };
    return origins;
}

std::string page_address(std::string_view page)
{
    return std::string(PAGE_ORIGIN) + "/" + std::string(page);
}

bool stay_in_app_on_navigation(std::string_view address)
{
    std::string text(address);
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    for (auto const& origin : page_origins()) {
        if (text == origin)
            return true;
        if (text.size() > origin.size() && text.compare(0, origin.size(), origin) == 0) {
            char next = text[origin.size()];
            if (next == '#' || next == '/' || next == '?')
                return true;
        }
    }
    if (text == "about:blank")
        return true;
    app_log("WARN", "the window was asked to leave the app; refused");
    return false;
}

namespace {

// Operations every window may ask for.
constexpr std::array SHARED_OPERATIONS {
    "app:name", "app:version", "app:identifier",
    "event:listen", "event:unlisten", "event:emit", "event:emit_to",
    "window:title", "window:theme", "window:label", "window:is_focused", "window:is_maximized",
    "window:is_minimized", "window:is_visible", "window:toggle_maximize", "window:set_title",
    "window:set_theme", "window:monitors",
    "tray:set_tooltip",
    "dialog:message", "dialog:ask", "dialog:confirm", "dialog:open", "dialog:save",
    "opener:open_url", "opener:reveal",
};

// Operations the main window alone may ask for.
constexpr std::array MAIN_OPERATIONS {
    "autostart:enable", "autostart:disable", "autostart:is_enabled",
    "notification:permission", "notification:request", "notification:notify",
    "process:restart",
    "updater:check", "updater:download", "updater:install", "updater:download_and_install",
};

}

bool window_may(std::string_view label, std::string_view operation)
{
    auto in = [&](auto const& list) { return std::find(list.begin(), list.end(), operation) != list.end(); };
    if (label == "main")
        return in(SHARED_OPERATIONS) || in(MAIN_OPERATIONS);
    if (label == "screen2" || label == "screen3")
        return in(SHARED_OPERATIONS);
    return false;
}

bool opener_may_open(std::string_view address)
{
    std::string lower;
    for (char c : address.substr(0, 8))
        lower += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    auto starts = [&](std::string_view p) { return lower.compare(0, p.size(), p) == 0; };
    return starts("http://") || starts("https://") || starts("mailto:") || starts("tel:");
}
