// The tray icon, through the indicator library loaded at run time (so the program runs where
// the library is missing, without a tray).

#include "shell/gtk/gtk_shell.h"

#include "shell/gtk/gtk_guard.h"

#include "base/applog.h"
#include "base/threads.h"

#include <atomic>
#include <dlfcn.h>
#include <unistd.h>


// The application's icon, drawn rather than shipped: a rounded square with a sprig.
GdkPixbuf* app_icon(int size)
{
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    double s = size;
    double r = s * 0.2;
    cairo_new_sub_path(cr);
    // Cairo joins each arc to the end of the one before with a straight line, so the four corners,
    // drawn clockwise from the top right, also give the four sides.
    cairo_arc(cr, s - r, r, r, -G_PI / 2, 0);
    cairo_arc(cr, s - r, s - r, r, 0, G_PI / 2);
    cairo_arc(cr, r, s - r, r, G_PI / 2, G_PI);
    cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, 0.16, 0.36, 0.30);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.93, 0.82, 0.55);
    cairo_set_line_width(cr, s * 0.08);
    cairo_move_to(cr, s * 0.3, s * 0.8);
    cairo_curve_to(cr, s * 0.4, s * 0.5, s * 0.6, s * 0.4, s * 0.75, s * 0.2);
    cairo_stroke(cr);
    // Both circles go into one path. The line cairo adds between them is closed back along itself
    // and encloses nothing, so the fill shows two plain discs.
    cairo_arc(cr, s * 0.55, s * 0.55, s * 0.09, 0, 2 * G_PI);
    cairo_arc(cr, s * 0.38, s * 0.42, s * 0.07, 0, 2 * G_PI);
    cairo_fill(cr);
    cairo_destroy(cr);
    // The pixbuf holds its own copy of the pixels, so the surface can go at once; the caller
    // releases the pixbuf with g_object_unref.
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
    cairo_surface_destroy(surface);
    return pixbuf;
}

Result<void> GtkShell::tray_build(std::string const& id, std::string const& tooltip,
    std::vector<TrayMenuItem> const& menu, std::function<void(std::string const&)> on_item)
{
    // The body captures the arguments by reference, so it relies on `ask` not returning before it
    // has run. m_tray is set only at the very end, so an attempt that fails on the way leaves it
    // empty and a later call may try again.
    return ask<Result<void>>([&]() -> Result<void> {
        if (m_tray)
            return Error("the tray icon is built already");
        auto tray = std::make_unique<Tray>();
        std::string reasons;
        // The first library that loads wins. For each one that doesn't, dlerror is read right
        // away, since a later dl call replaces its text, and the error returned at the end names
        // every failed attempt.
        for (char const* name : { "libayatana-appindicator3.so.1", "libappindicator3.so.1" }) {
            tray->library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
            if (tray->library)
                break;
            char const* why = ::dlerror();
            reasons += (reasons.empty() ? "" : "; ") + std::string(why ? why : name);
        }
        if (!tray->library)
            return Error("the tray icon could not be made: no indicator library (" + reasons + ")");
        auto sym = [&](char const* name) { return ::dlsym(tray->library, name); };
        auto make = reinterpret_cast<Tray::NewFn>(sym("app_indicator_new"));
        auto set_status = reinterpret_cast<Tray::SetIntFn>(sym("app_indicator_set_status"));
        auto set_menu = reinterpret_cast<Tray::SetMenuFn>(sym("app_indicator_set_menu"));
        auto set_theme_path = reinterpret_cast<Tray::SetTextFn>(sym("app_indicator_set_icon_theme_path"));
        auto set_icon = reinterpret_cast<Tray::SetIconFn>(sym("app_indicator_set_icon_full"));
        tray->set_title = reinterpret_cast<Tray::SetTextFn>(sym("app_indicator_set_title"));
        // Only these three functions are required. The title, icon and theme path setters may be
        // null and are tested before each use.
        if (!make || !set_status || !set_menu)
            return Error("the tray icon could not be made: the indicator library lacks its functions");

        // The icon goes to a private folder of the run, where the indicator looks it up by name.
        std::string icon_name = "brambletide";
        // The process id keeps two running copies of the program from writing to, or removing,
        // each other's folder.
        std::string icon_dir = std::string(g_get_user_runtime_dir()) + "/brambletide-" + std::to_string(::getpid());
        if (g_mkdir_with_parents(icon_dir.c_str(), 0700) == 0) {
            GdkPixbuf* icon = app_icon(64);
            // Without a saved picture the tray is still made: an empty icon_dir skips the theme
            // path below and tells release there is nothing to remove.
            if (!gdk_pixbuf_save(icon, (icon_dir + "/brambletide.png").c_str(), "png", nullptr, nullptr))
                icon_dir.clear();
            g_object_unref(icon);
        } else {
            icon_dir.clear();
        }

        tray->indicator = make(("brambletide-" + id).c_str(), icon_name.c_str(), 0 /* application status */);
        if (!tray->indicator)
            return Error("the tray icon could not be made");
        if (!icon_dir.empty() && set_theme_path)
            set_theme_path(tray->indicator, icon_dir.c_str());
        if (set_icon)
            set_icon(tray->indicator, icon_name.c_str(), "Brambletide");
        if (tray->set_title)
            tray->set_title(tray->indicator, tooltip.c_str());

        tray->icon_dir = icon_dir;
        tray->on_item = std::move(on_item);
        tray->menu = gtk_menu_new();
        for (auto const& item : menu) {
            GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
            // Each id sits in its own heap string because the signal keeps a raw pointer to it.
            // Strings stored directly in the vector would move when it grows and leave the earlier
            // entries' pointers dangling.
            tray->ids.push_back(std::make_unique<std::string>(item.id));
            // The Tray object stays at the same address when its unique_ptr moves into m_tray, so
            // this pointer holds for as long as m_tray keeps the object.
            g_object_set_data(G_OBJECT(entry), "bt-tray", tray.get());
            g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* menu_item, gpointer data) {
                // GTK calls this handler from C code, which a C++ exception must not cross, hence
                // the `guarded` wrapper.
                guarded("the tray menu", [&] {
                    auto* tray_ptr = static_cast<Tray*>(g_object_get_data(G_OBJECT(menu_item), "bt-tray"));
                    // A copy, so that on_item does not depend on the entry's own string while it
                    // runs.
                    auto chosen = *static_cast<std::string*>(data);
                    if (tray_ptr && tray_ptr->on_item)
                        tray_ptr->on_item(chosen);
                });
            }),
                tray->ids.back().get());
            gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), entry);
        }
        // GTK widgets start hidden; without this the menu would open with no entries.
        gtk_widget_show_all(tray->menu);
        set_menu(tray->indicator, GTK_MENU(tray->menu));
        set_status(tray->indicator, 1 /* active */);
        m_tray = std::move(tray);
        return {};
    });
}

void GtkShell::tray_set_tooltip(std::string const& tooltip)
{
    // The text is captured by value because the task may run after the caller's string is gone.
    // The indicator's title serves as the tooltip, and with no tray or no title function the call
    // does nothing.
    run_on_window_thread([this, tooltip] {
        if (m_tray && m_tray->indicator && m_tray->set_title)
            m_tray->set_title(m_tray->indicator, tooltip.c_str());
    });
}

void GtkShell::release()
{
    // The picture goes first because rmdir removes only an empty folder.
    if (m_tray && !m_tray->icon_dir.empty()) {
        ::unlink((m_tray->icon_dir + "/brambletide.png").c_str());
        ::rmdir(m_tray->icon_dir.c_str());
    }
}

namespace {

// A tray icon shows only where a status notifier host runs: the desktop's watcher owns
// this name on the session bus.
bool tray_host_runs()
{
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    // Asks the bus itself whether the name has an owner, so the watcher is neither started nor
    // spoken to. The call blocks for up to 2000 ms, and a failure or a timeout counts as no host.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

}

void GtkShell::hidden_by_close()
{
    // Shared by all calls in the process. It turns true only when a note is about to be sent, so
    // while a tray host is found each further close asks again, and a host that has since gone
    // away still leads to the note.
    static std::atomic<bool> told { false };
    if (told.load())
        return;
    // m_tray is read here, on the calling thread; the new thread gets only the answer.
    bool tray_built = m_tray != nullptr;
    auto started = spawn_named_thread("tray-note", [this, tray_built] {
        if (tray_built && tray_host_runs())
            return;
        // Two closes in quick succession can both pass the first test and each start a thread; the
        // exchange lets just one of them send the note.
        if (told.exchange(true))
            return;
        Notification note;
        note.app_name = "Brambletide";
        note.icon = "brambletide";
        note.summary = "Brambletide keeps running";
        note.body = "Brambletide keeps running with its sessions. To quit, choose "
                    "\"Quit Brambletide (ends all sessions)\" in the command palette (Ctrl+Shift+P).";
        auto sent = notify(note, {});
        if (sent.is_error())
            app_log("WARN", "the note that Brambletide keeps running was not shown: " + sent.error().sentence());
    });
    if (started.is_error())
        app_log("WARN", "the note that Brambletide keeps running was not shown: " + started.error().sentence());
}
