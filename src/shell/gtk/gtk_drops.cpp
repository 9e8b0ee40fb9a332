// Files dragged onto a window: the shell takes file drags from the web view and tells that
// window's page with the "drag-drop" event: {"type": "enter" | "over" | "drop" | "leave",
// "paths": [...], "position": {"x", "y"}} in device pixels. Other drags (text, links inside the
// page) stay the page's own.

#include "shell/gtk/gtk_shell.h"

#include "base/text.h"
#include "shell/gtk/gtk_guard.h"

namespace {

// Turns GTK's drag signals on a web view into page events, for drags that offer a uri-list. The
// first motion asks the drag's source for its data; on_data stores the paths and tells "enter",
// and later motions tell "over". A drop asks for the data again, and the same on_data then tells
// "drop" and finishes the drag. One DropState per view carries this between the handlers and goes
// back to its defaults after a drop or a leave.
struct DropState {
    GtkShell::Window* window;
    std::vector<std::string> paths;
    // True once on_data has answered a motion, even with no usable path; from then on motions stop
    // asking for data.
    bool have_paths { false };
    // Set by on_drop so that on_data, which serves both requests, can tell a drop's data from a
    // motion's.
    bool dropping { false };
    int x { 0 };
    int y { 0 };
};

GdkAtom uri_list()
{
    return gdk_atom_intern_static_string("text/uri-list");
}

bool carries_files(GdkDragContext* context)
{
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list())
            return true;
    return false;
}

void tell(DropState& state, char const* type)
{
    // GTK gives the position in logical pixels: (10, 20) at scale 2 goes out as (20, 40).
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(state.window->view));
    Json paths = Json::array();
    for (auto const& p : state.paths)
        paths.push_back(p);
    Json payload { { "type", type } };
    if (std::string(type) != "leave") {
        payload["paths"] = paths;
        payload["position"] = { { "x", state.x * scale }, { "y", state.y * scale } };
    }
    state.window->shell->emit_to(state.window->label, "drag-drop", payload);
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data)
{
    if (!carries_files(context))
        return FALSE;
    auto& state = *static_cast<DropState*>(data);
    state.x = x;
    state.y = y;
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    if (!state.have_paths)
        gtk_drag_get_data(widget, context, uri_list(), time); // "enter" follows with the paths
    else
        tell(state, "over");
    return TRUE;
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data)
{
    if (!carries_files(context))
        return FALSE;
    auto& state = *static_cast<DropState*>(data);
    state.x = x;
    state.y = y;
    state.dropping = true;
    gtk_drag_get_data(widget, context, uri_list(), time);
    return TRUE;
}

void on_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint, guint time,
    gpointer data)
{
    auto& state = *static_cast<DropState*>(data);
    if (gtk_selection_data_get_target(selection) != uri_list())
        return;
    state.paths.clear();
    gchar** uris = gtk_selection_data_get_uris(selection);
    for (gchar** u = uris; u && *u; ++u) {
        gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
        if (path) {
            state.paths.push_back(display_form(path));
            g_free(path);
        }
    }
    g_strfreev(uris);
    // Keeps the web view's own handler from taking the same data as well.
    g_signal_stop_emission_by_name(state.window->view, "drag-data-received");
    if (state.dropping) {
        tell(state, "drop");
        // An empty list reports failure to the source; FALSE says that it need not delete the
        // files, since this is a copy.
        gtk_drag_finish(context, !state.paths.empty(), FALSE, time);
        state = DropState { state.window };
        return;
    }
    state.have_paths = true;
    tell(state, "enter");
}

void on_leave(GtkWidget*, GdkDragContext* context, guint, gpointer data)
{
    if (!carries_files(context))
        return;
    auto& state = *static_cast<DropState*>(data);
    if (state.dropping)
        return;
    tell(state, "leave");
    state = DropState { state.window };
}

}

void drops_connect(GtkShell::Window& window)
{
    auto* state = new DropState { &window };
    GtkWidget* view = GTK_WIDGET(window.view);
    g_signal_connect(view, "drag-motion", G_CALLBACK((c_entry<on_motion>)), state);
    g_signal_connect(view, "drag-drop", G_CALLBACK((c_entry<on_drop>)), state);
    g_signal_connect(view, "drag-data-received", G_CALLBACK((c_entry<on_data>)), state);
    g_signal_connect(view, "drag-leave", G_CALLBACK((c_entry<on_leave>)), state);
    // The view owns the state, so the handlers' raw pointer lasts as long as the view; the Window
    // it points to must last as long too.
    g_object_set_data_full(G_OBJECT(view), "bt-drops", state, [](gpointer p) { delete static_cast<DropState*>(p); });
}
