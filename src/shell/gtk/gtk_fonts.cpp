// The pages' interface font: the family fontconfig's `system-ui` alias stands for, looked up
// once, the way the web process itself would, and given to each window's pages by a user style
// sheet (shell/window_font.h says why).

#include "shell/gtk/gtk_shell.h"

#include "base/applog.h"
#include "base/threads.h"
#include "shell/window_font.h"

#include <fontconfig/fontconfig.h>

#include <future>

namespace {

std::string system_ui_family()
{
    FcPattern* pattern = FcPatternCreate();
    if (!pattern)
        return {};
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<FcChar8 const*>("system-ui"));
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    if (!match)
        return {};
    FcChar8* family = nullptr;
    std::string out;
    if (FcPatternGetString(match, FC_FAMILY, 0, &family) == FcResultMatch && family)
        out = reinterpret_cast<char const*>(family);
    FcPatternDestroy(match);
    return out;
}

// Set once by ui_font_lookup_start, on the window thread, before any window is built.
std::shared_future<std::string>& lookup()
{
    static std::shared_future<std::string> answer;
    return answer;
}

}

void ui_font_lookup_start()
{
    auto promise = std::make_shared<std::promise<std::string>>();
    lookup() = promise->get_future().share();
    auto started = spawn_named_thread("ui-font", [promise] { promise->set_value(system_ui_family()); });
    if (started.is_error()) {
        app_log("WARN", "window: the interface font could not be looked up: " + started.error().sentence());
        promise->set_value({});
    }
}

void ui_font_connect(GtkShell::Window& window)
{
    static std::string const sheet = [] {
        auto& answer = lookup();
        return ui_font_style_sheet(answer.valid() ? answer.get() : system_ui_family());
    }();
    if (sheet.empty())
        return;
    WebKitUserStyleSheet* style = webkit_user_style_sheet_new(sheet.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(window.content, style);
    webkit_user_style_sheet_unref(style);
}
