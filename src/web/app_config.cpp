#include "web/app_config.h"

#include "base/applog.h"

#include <algorithm>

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
    std::string out(PAGE_ORIGIN);
    out += '/';
    out += page;
    return out;
}

namespace {

std::string lower_head(std::string_view text, size_t n)
{
    std::string out(text.substr(0, n));
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}

bool on_own_origin(std::string_view address)
{
    for (auto const& origin : page_origins()) {
        if (address.size() < origin.size() || lower_head(address, origin.size()) != origin)
            continue;
        if (address.size() == origin.size())
            return true;
        char next = address[origin.size()];
        if (next == '/' || next == '?' || next == '#')
            return true;
    }
    return false;
}

namespace {

// The path of an own-origin address, without its query or fragment ("/index.html").
std::string_view own_path(std::string_view address)
{
    auto rest = address.substr(std::string_view(PAGE_ORIGIN).size());
    return rest.substr(0, rest.find_first_of("?#"));
}

}

bool stay_in_app_on_navigation(std::string_view address)
{
    if (on_own_origin(address) && own_path(address) != std::string("/") + RAW_ROUTE)
        return true;
    if (address.size() == 11 && lower_head(address, 11) == "about:blank")
        return true;
    app_log("WARN", "the window was asked to leave the app; refused");
    return false;
}

std::vector<std::string> const& raw_answer_commands()
{
    // Besides the console's bytes, the whole-file diffs, a place's file list and rendered
    // documents: their answers run to megabytes, which the message bridge would copy on the
    // window thread, holding every other request and the window's frames.
    static std::vector<std::string> const names { "console_next", "gv_diff", "work_diff", "turn_diff", "try_diff",
        "history_diff", "code_files", "docs_render" };
    return names;
}

std::vector<std::string> const& text_piece_commands()
{
    // A 3 MB document read as one JSON value held the page's thread and the window's frames
    // for a tenth of a second or more; in pieces it is read a slice at a time.
    static std::vector<std::string> const names { "docs_render" };
    return names;
}

std::vector<std::string> const& row_line_commands()
{
    // One JSON value of 110,000 rows would hold the page's thread for a fifth of a second while
    // it is read; as lines, the page reads it in slices and answers the person in between. The
    // same for a place's list of 100,000 files.
    static std::vector<std::string> const names { "gv_diff", "work_diff", "turn_diff", "try_diff", "history_diff",
        "code_files" };
    return names;
}

std::vector<ShellOperation> const& shell_operations()
{
    using enum OperationGate;
    static std::vector<ShellOperation> const table {
        { "app:name", AnyWindow },
        { "app:version", AnyWindow },
        { "app:identifier", AnyWindow },
        { "event:listen", AnyWindow },
        { "event:unlisten", AnyWindow },
        { "event:emit", AnyWindow },
        { "event:emit_to", AnyWindow },
        { "window:title", AnyWindow },
        { "window:theme", AnyWindow },
        { "window:label", AnyWindow },
        { "window:is_focused", AnyWindow },
        { "window:is_maximized", AnyWindow },
        { "window:is_minimized", AnyWindow },
        { "window:is_visible", AnyWindow },
        { "window:toggle_maximize", AnyWindow },
        { "window:set_title", AnyWindow },
        { "window:set_theme", AnyWindow },
        { "window:monitors", AnyWindow },
        { "tray:set_tooltip", AnyWindow },
        { "dialog:message", AnyWindow },
        { "dialog:ask", AnyWindow },
        { "dialog:confirm", AnyWindow },
        { "dialog:open", AnyWindow },
        { "dialog:save", AnyWindow },
        { "opener:open_url", AnyWindow },
        { "opener:reveal", AnyWindow },
        { "autostart:enable", MainOnly },
        { "autostart:disable", MainOnly },
        { "autostart:is_enabled", MainOnly },
        { "notification:permission", MainOnly },
        { "notification:request", MainOnly },
        { "notification:notify", MainOnly },
        { "process:restart", MainOnly },
        { "updater:check", MainOnly },
        { "updater:download", MainOnly },
        { "updater:install", MainOnly },
        { "updater:download_and_install", MainOnly },
    };
    return table;
}

bool window_may(std::string_view label, std::string_view operation)
{
    bool main = label == "main";
    if (!main && label != "screen2" && label != "screen3")
        return false;
    for (auto const& op : shell_operations())
        if (op.name == operation)
            return main || op.gate == OperationGate::AnyWindow;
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
