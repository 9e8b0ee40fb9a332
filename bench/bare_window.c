/* The reference for the first-paint bench: the least a WebKitGTK window of ours does to show a
 * page. One GtkWindow with one WebKitWebView loading a static one-line page from a custom
 * scheme, under WebKitWebDriver's automation exactly as the application is, so the bench starts
 * both the same way and the difference is what the application itself adds. */

#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

static char const PAGE[] = "<!doctype html><html><body><p>A bare window.</p></body></html>";

static WebKitWebView* the_view;

static void on_page_request(WebKitURISchemeRequest* request, gpointer data)
{
    (void)data;
    GInputStream* stream = g_memory_input_stream_new_from_data(PAGE, (gssize)strlen(PAGE), NULL);
    webkit_uri_scheme_request_finish(request, stream, (gint64)strlen(PAGE), "text/html");
    g_object_unref(stream);
}

static WebKitWebView* on_create_web_view(WebKitAutomationSession* session, gpointer data)
{
    (void)session;
    (void)data;
    return the_view;
}

static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session, gpointer data)
{
    (void)context;
    (void)data;
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "bare-window");
    webkit_application_info_set_version(info, 1, 0, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), NULL);
}

int main(int argc, char** argv)
{
    gboolean automation = FALSE;
    for (int i = 1; i < argc; ++i)
        automation = automation || strcmp(argv[i], "--automation") == 0;
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "bare", on_page_request, NULL, NULL);
    if (automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), NULL);
    }
    the_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
        "is-controlled-by-automation", automation, NULL));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(the_view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_uri(the_view, "bare://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
