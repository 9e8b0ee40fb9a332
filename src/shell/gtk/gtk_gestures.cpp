// WebKit's UI process notes every key and mouse-button event it hands a page: a token per
// event, kept per page, for checking that a window the page later opens came from the person.
// It lets go of a page's tokens only when that page opens a window with that check turned on
// (the check is off by default), and our pages open none: a console typed into kept two tokens
// per key press, its press and its release, about 300 bytes of this process's memory, for as
// long as the window lived (10 to 16 MB an hour at the memory soak's pace).
//
// So each view turns the check on, and a script of the shell's own, in a world of its own that
// the page neither sees nor can change, has the page ask for a window after every few hundred
// key releases. The view declines every window a page asks for (the application makes its own
// windows), so nothing shows, and WebKit lets go of all that page's tokens.

#include "shell/gtk/gtk_shell.h"

#include "shell/gtk/gtk_guard.h"

#include <cstring>

namespace {

// The key releases between two asks: the page's tokens stay a few hundred, a few tens of KB.
constexpr int RELEASES_PER_ASK = 200;

constexpr char const* CHECK_FEATURE = "VerifyWindowOpenUserGestureFromUIProcess";

// The listener is on the window, in the bubbling phase: it runs after the page's listeners on
// its elements and its document, so the ask takes nothing from what the page does with the key.
std::string ask_script()
{
    return "(() => { let released = 0; addEventListener('keyup', (e) => {"
           " if (e.isTrusted && ++released % "
        + std::to_string(RELEASES_PER_ASK) + " === 0) window.open('about:blank', '_blank'); }); })();";
}

// Turns the check on for `settings`; false where this WebKit has no such check.
bool check_window_gestures(WebKitSettings* settings)
{
    bool found = false;
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features) && !found; i++) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (std::strcmp(webkit_feature_get_identifier(feature), CHECK_FEATURE) == 0) {
            webkit_settings_set_feature_enabled(settings, feature, TRUE);
            found = true;
        }
    }
    webkit_feature_list_unref(features);
    return found;
}

// No page opens a window: WebKit's own default, made sure of here, since the asks rely on it.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer)
{
    return nullptr;
}

}

void gesture_tokens_connect(GtkShell::Window& window)
{
    g_signal_connect(window.view, "create", G_CALLBACK((c_entry<on_create>)), nullptr);
    if (!check_window_gestures(webkit_web_view_get_settings(window.view)))
        return;
    WebKitUserScript* script = webkit_user_script_new_for_world(ask_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, "gesture-tokens", nullptr, nullptr);
    webkit_user_content_manager_add_script(window.content, script);
    webkit_user_script_unref(script);
}
