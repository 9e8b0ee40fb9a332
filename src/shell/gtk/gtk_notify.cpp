// Desktop notifications over the session bus's org.freedesktop.Notifications service.

#include "shell/gtk/gtk_shell.h"

#include "shell/gtk/gtk_guard.h"


namespace {

// Sends desktop notices over D-Bus and hands the service's signals to the Notifier. The first
// notify that reaches the session bus subscribes to two signals; on_notification_signal passes the
// notice's id to finish, with the action's key, or with nullopt when the notice closed. The
// Notifier is the shared state: open maps an id to its callback and tags maps a caller's tag to
// its latest id, both used under the mutex here. notify_withdraw goes from the tag to the id to
// close a notice.
void on_notification_signal(GDBusConnection*, gchar const*, gchar const*, gchar const*, gchar const* signal,
    GVariant* parameters, gpointer data)
{
    guarded("a notification's signal", [&] {
        auto* notifier = static_cast<GtkShell::Notifier*>(data);
        // The type is checked first because g_variant_get demands a matching format; the key is
        // borrowed from parameters, so finish gets a copy.
        if (g_strcmp0(signal, "ActionInvoked") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
            guint32 id = 0;
            gchar const* key = nullptr;
            g_variant_get(parameters, "(u&s)", &id, &key);
            notifier->finish(id, std::string(key ? key : ""));
        } else if (g_strcmp0(signal, "NotificationClosed") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
            guint32 id = 0, reason = 0;
            g_variant_get(parameters, "(uu)", &id, &reason);
            notifier->finish(id, std::nullopt);
        }
    });
}

}

Result<void> GtkShell::notify(Notification const& note, std::function<void(std::optional<std::string>)> done)
{
    // The signal subscriptions belong to the window thread's main context.
    auto ready = ask<Result<GDBusConnection*>>([this]() -> Result<GDBusConnection*> {
        // Connecting and subscribing succeed once: a failure leaves bus null, so the next notify
        // tries again.
        if (m_notifier->bus)
            return m_notifier->bus;
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus) {
            std::string why = error ? error->message : "no session bus";
            g_clear_error(&error);
            return Error("desktop notifications are not available: " + why);
        }
        m_notifier->bus = bus;
        // The notifier goes in as a bare pointer with no free function, so it must outlive both
        // subscriptions.
        m_notifier->action_sub = g_dbus_connection_signal_subscribe(bus, nullptr, "org.freedesktop.Notifications",
            "ActionInvoked", "/org/freedesktop/Notifications", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            on_notification_signal, m_notifier.get(), nullptr);
        m_notifier->closed_sub = g_dbus_connection_signal_subscribe(bus, nullptr, "org.freedesktop.Notifications",
            "NotificationClosed", "/org/freedesktop/Notifications", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            on_notification_signal, m_notifier.get(), nullptr);
        return bus;
    });
    if (ready.is_error())
        return ready.error();
    GDBusConnection* bus = ready.value();

    // Zero asks the service for a new notice; a known tag's id asks it to replace that one.
    guint32 replaces = 0;
    if (!note.tag.empty()) {
        std::lock_guard lock(m_notifier->mutex);
        if (auto it = m_notifier->tags.find(note.tag); it != m_notifier->tags.end())
            replaces = it->second;
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // Actions travel as pairs of key and label; the key "default" is what ActionInvoked brings
    // back.
    if (!note.action_label.empty()) {
        g_variant_builder_add(&actions, "s", "default");
        g_variant_builder_add(&actions, "s", note.action_label.c_str());
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("brambletide"));
    GError* error = nullptr;
    // The window thread is held while the service takes the notification, so the wait is short.
    GVariant* result = g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications",
        "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susssasa{sv}i)", note.app_name.c_str(), replaces, note.icon.c_str(), note.summary.c_str(),
            note.body.c_str(), &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!result) {
        std::string why = error ? error->message : "the notification service did not answer";
        g_clear_error(&error);
        return Error("the desktop could not show the notification: " + why);
    }
    guint32 id = 0;
    g_variant_get(result, "(u)", &id);
    g_variant_unref(result);
    std::lock_guard lock(m_notifier->mutex);
    // The service may answer with a new id: if the tag had 7 and 9 comes back, 7's callback is
    // dropped here and the tag moves to 9. The same id just has its callback overwritten.
    if (replaces && replaces != id)
        m_notifier->open.erase(replaces);
    m_notifier->open[id] = std::move(done);
    if (!note.tag.empty())
        m_notifier->tags[note.tag] = id;
    return {};
}

void GtkShell::notify_withdraw(std::string const& tag)
{
    guint32 id = 0;
    GDBusConnection* bus = nullptr;
    {
        std::lock_guard lock(m_notifier->mutex);
        auto it = m_notifier->tags.find(tag);
        if (it == m_notifier->tags.end())
            return;
        id = it->second;
        m_notifier->tags.erase(it);
        // Erased before the close request goes out, so the callback no longer waits in open when
        // the closing signal arrives.
        m_notifier->open.erase(id);
        bus = m_notifier->bus;
    }
    if (!bus)
        return;
    // Nothing waits for the answer: a notice the person closed already is simply gone.
    g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "CloseNotification", g_variant_new("(u)", id), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
}
