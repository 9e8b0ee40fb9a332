// The shell's own operations: what a page may ask of its window and the desktop (titles,
// dialogs, the opener, notifications, start at login, the updater). The table of names and the
// windows that may ask for each is the configuration's; this file binds a handler to each name,
// as the subsystems bind their commands.

#include "shell/gtk/gtk_shell.h"

#include "base/datadir.h"
#include "base/runtime.h"
#include "base/text.h"
#include "shell/gtk/gtk_guard.h"
#include "shell/window_theme.h"
#include "web/app_config.h"
#include "web/updater.h"

#include <fmt/format.h>

#include <chrono>

namespace {

// Answers the operations a page asks of the shell. shell_operation checks that the window may use
// the name, finds its handler in a static table and runs it with an Op that bundles the request.
// Short handlers answer before they return; the dialogs and the updater copy the answer function
// and call it later, from a response signal or after work on the blocking pool. The Op and its
// references end with the call, so whatever runs later must hold its own copies. arg_text and
// arg_bool read the arguments, with a fallback or false for a missing value.
std::string arg_text(Json const& args, char const* key, std::string fallback = {})
{
    return json_string(args, key).value_or(std::move(fallback));
}

// Only a JSON true counts: a missing key, the text "true" or the number 1 all give false.
bool arg_bool(Json const& args, char const* key)
{
    if (!args.is_object())
        return false;
    auto it = args.find(key);
    return it != args.end() && it->is_boolean() && it->get<bool>();
}

// What a dialog needs once the person responds. It lives on the heap, owned by the signal
// connection, whose destroy notice deletes it. kind holds the operation's name for a message
// dialog, and "many" or "one" for a file dialog.
struct DialogReply {
    PageAnswer answer;
    std::string kind;
};

// Shows the dialog and returns at once; the answer comes from the response handler. A message
// answers null, a question true for Yes or OK and false for anything else, closing the dialog
// included.
void message_dialog(GtkShell::Window& window, PageAnswer answer, std::string const& op, Json const& args)
{
    bool question = op != "dialog:message";
    GtkMessageType type = GTK_MESSAGE_INFO;
    // An explicit kind wins over the question icon, so an ask with kind "warning" shows the
    // warning one.
    auto kind = arg_text(args, "kind");
    if (kind == "warning")
        type = GTK_MESSAGE_WARNING;
    else if (kind == "error")
        type = GTK_MESSAGE_ERROR;
    else if (question)
        type = GTK_MESSAGE_QUESTION;
    GtkButtonsType buttons = op == "dialog:ask" ? GTK_BUTTONS_YES_NO : op == "dialog:confirm" ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK;
    // The "%s" keeps percent signs in the page's text from being read as format codes.
    GtkWidget* dialog = gtk_message_dialog_new(window.window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
        buttons, "%s", arg_text(args, "message").c_str());
    auto title = arg_text(args, "title", "Brambletide");
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    auto* data = new DialogReply { std::move(answer), op };
    g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer user) {
        guarded("a message dialog's answer", [&] {
            auto* reply = static_cast<DialogReply*>(user);
            bool yes = response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK;
            reply->answer(reply->kind == "dialog:message" ? Reply(Answer(Json(nullptr))) : Reply(Answer(Json(yes))));
        });
        // Outside the guard, so the dialog goes away even when the answer throws. Destroying it
        // also drops the connection and with it the reply, so the answer has to come first.
        gtk_widget_destroy(GTK_WIDGET(d));
    }),
        data, [](gpointer user, GClosure*) { delete static_cast<DialogReply*>(user); }, GConnectFlags(0));
    gtk_widget_show(dialog);
}

// Opens the native chooser without waiting for it. The answer is null when the person cancels, a
// list of paths for a multiple choice, even of one file, and a single path otherwise.
void file_dialog(GtkShell::Window& window, PageAnswer answer, std::string const& op, Json const& args)
{
    bool save = op == "dialog:save";
    bool directory = arg_bool(args, "directory");
    bool multiple = arg_bool(args, "multiple");
    GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
        : directory                    ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                       : GTK_FILE_CHOOSER_ACTION_OPEN;
    auto title = arg_text(args, "title", save ? "Save" : "Open");
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), window.window, action, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(fc, multiple && !save);
    if (save)
        gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    auto start = arg_text(args, "defaultPath");
    if (!start.empty()) {
        // A save path that is not an existing folder is split: "/tmp/out/report.txt" opens
        // "/tmp/out" with "report.txt" as the suggested name. An existing folder, or a path given
        // for opening, is used as the folder itself.
        if (save && !g_file_test(start.c_str(), G_FILE_TEST_IS_DIR)) {
            gchar* folder = g_path_get_dirname(start.c_str());
            gchar* name = g_path_get_basename(start.c_str());
            gtk_file_chooser_set_current_folder(fc, folder);
            gtk_file_chooser_set_current_name(fc, name);
            g_free(folder);
            g_free(name);
        } else {
            gtk_file_chooser_set_current_folder(fc, start.c_str());
        }
    }
    auto* data = new DialogReply { std::move(answer), multiple && !save ? "many" : "one" };
    g_signal_connect_data(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer user) {
        guarded("a file dialog's answer", [&] {
            auto* reply = static_cast<DialogReply*>(user);
            Json answer = nullptr;
            if (response == GTK_RESPONSE_ACCEPT) {
                GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                Json list = Json::array();
                // GTK hands over both the list and its strings, so each string is freed once
                // copied and the list after them.
                for (GSList* f = files; f; f = f->next) {
                    list.push_back(display_form(static_cast<char*>(f->data)));
                    g_free(f->data);
                }
                g_slist_free(files);
                if (reply->kind == "many")
                    answer = list;
                else if (!list.empty())
                    answer = list.front();
            }
            reply->answer(Answer(answer));
        });
        // Releases the reference gtk_file_chooser_native_new returned, held until the response; an
        // earlier release would take the dialog away while it is showing.
        g_object_unref(d);
    }),
        data, [](gpointer user, GClosure*) { delete static_cast<DialogReply*>(user); }, GConnectFlags(0));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

Result<void> open_with_default(std::string const& uri)
{
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        std::string why = error ? error->message : "no program for it";
        g_clear_error(&error);
        return Error("the address could not be opened: " + why);
    }
    return {};
}

// One request on its way through a handler. All but answer are references to shell_operation's
// arguments, valid until it returns; answer is a function that can be copied out and called later.
struct Op {
    GtkShell& shell;
    GtkShell::Window& window;
    std::string const& name;
    Json const& args;
    PageAnswer answer;

    void done(Json value = nullptr) { answer(Answer(std::move(value))); }
    void finish(Result<void> const& result) { answer(result.is_error() ? Reply(result.error()) : Reply(Answer(Json(nullptr)))); }
};

using Handler = void (*)(Op& op);

void updater(Op& op)
{
    // The network and the file work run on the blocking pool; the answer comes back to the
    // window thread.
    static UpdateFlow flow;
    // The job outlives op, so it takes the shell's address and copies of the label, the name and
    // the answer. Events are addressed by label, so the job holds no Window that may close
    // meanwhile.
    GtkShell* shell = &op.shell;
    std::string label = op.window.label;
    Runtime::instance().spawn_blocking([shell, label, name = op.name, answer = op.answer] {
        // The download's progress reaches the asking window as "updater-progress" events, at most
        // a few a second (its start and end always).
        auto last = std::chrono::steady_clock::time_point {};
        // Chunk lengths counted but not yet told. Chunks of 2000 and 3000 that come 50 and 100 ms
        // after an event are held; one of 4000 at 160 ms sends 9000 in one step.
        uint64_t pending = 0;
        UpdateProgress progress = [&](Json const& ev) {
            if (ev.value("event", "") == "Progress") {
                pending += ev["data"].value("chunkLength", uint64_t(0));
                auto now = std::chrono::steady_clock::now();
                if (now - last < std::chrono::milliseconds(150))
                    return;
                last = now;
                Json step { { "event", "Progress" }, { "data", { { "chunkLength", pending } } } };
                pending = 0;
                shell->run_on_window_thread([shell, label, step] { shell->emit_to(label, "updater-progress", step); });
                return;
            }
            // What the throttle still holds goes out before "Finished", so the lengths the page
            // adds up include the last chunks.
            if (ev.value("event", "") == "Finished" && pending) {
                Json step { { "event", "Progress" }, { "data", { { "chunkLength", pending } } } };
                pending = 0;
                shell->run_on_window_thread([shell, label, step] { shell->emit_to(label, "updater-progress", step); });
            }
            shell->run_on_window_thread([shell, label, ev] { shell->emit_to(label, "updater-progress", ev); });
        };
        // A throw on the pool thread becomes an error reply, so the page is still answered.
        Reply reply = guarded<Reply>("the updater", Error("the updater failed"), [&]() -> Reply {
            auto done = flow.run(name, progress);
            if (done.is_error())
                return done.error();
            return Answer(done.release_value());
        });
        shell->run_on_window_thread([answer, reply = std::move(reply)] { answer(reply); });
    });
}

// GTK's gboolean is an int; passing through bool makes the page get true or false instead of 1 or
// 0.
void window_bool(Op& op, bool value)
{
    op.done(Json(value));
}

// Built on the first lookup and kept. The keys are views of string literals, which last as long as
// the program, and the lambdas capture nothing, so they convert to plain function pointers.
std::map<std::string_view, Handler> const& handlers()
{
    static std::map<std::string_view, Handler> const table {
        { "app:name", [](Op& op) { op.done(app_config().product_name); } },
        { "app:version", [](Op& op) { op.done(app_config().version); } },
        { "app:identifier", [](Op& op) { op.done(app_config().identifier); } },
        { "event:listen", [](Op& op) { op.done(); } },
        { "event:unlisten", [](Op& op) { op.done(); } },
        { "event:emit", [](Op& op) {
             auto event = arg_text(op.args, "event");
             if (event.empty())
                 return op.answer(Error("an event needs a name"));
             // A missing payload goes out as null.
             op.shell.emit(event, op.args.is_object() && op.args.contains("payload") ? op.args["payload"] : Json(nullptr));
             op.done();
         } },
        { "event:emit_to", [](Op& op) {
             auto event = arg_text(op.args, "event");
             if (event.empty())
                 return op.answer(Error("an event needs a name"));
             op.shell.emit_to(arg_text(op.args, "target"), event,
                 op.args.is_object() && op.args.contains("payload") ? op.args["payload"] : Json(nullptr));
             op.done();
         } },
        { "window:label", [](Op& op) { op.done(op.window.label); } },
        { "window:title", [](Op& op) {
             char const* title = gtk_window_get_title(op.window.window);
             op.done(title ? title : "");
         } },
        { "window:set_title", [](Op& op) {
             gtk_window_set_title(op.window.window, arg_text(op.args, "title").c_str());
             op.done();
         } },
        { "window:theme", [](Op& op) {
             gboolean dark = FALSE;
             g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
             op.done(dark ? "dark" : "light");
         } },
        { "window:set_theme", [](Op& op) {
             // GTK 3 has one theme choice for the whole application. Setting it re-styles every
             // widget even when it stays the same, so it is set only when it changes.
             bool dark = arg_text(op.args, "theme") == "dark";
             gboolean was = FALSE;
             g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &was, nullptr);
             if ((was != FALSE) != dark)
                 g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
             // The remembered choice can differ from the theme set above: theme "dark" with system
             // true turns dark on now but stores "system".
             window_theme_remember(app_data_dir(), arg_bool(op.args, "system") ? "system" : dark ? "dark" : "light");
             op.done();
         } },
        { "window:is_focused", [](Op& op) { window_bool(op, gtk_window_is_active(op.window.window)); } },
        { "window:is_maximized", [](Op& op) { window_bool(op, gtk_window_is_maximized(op.window.window)); } },
        { "window:is_visible", [](Op& op) { window_bool(op, gtk_widget_get_visible(GTK_WIDGET(op.window.window))); } },
        { "window:is_minimized", [](Op& op) { window_bool(op, op.shell.window_minimized(op.window.label)); } },
        { "window:toggle_maximize", [](Op& op) {
             if (gtk_window_is_maximized(op.window.window))
                 gtk_window_unmaximize(op.window.window);
             else
                 gtk_window_maximize(op.window.window);
             op.done();
         } },
        { "window:monitors", [](Op& op) {
             Json list = Json::array();
             for (auto const& m : op.shell.monitors())
                 list.push_back({ { "name", m.name }, { "x", m.position.x }, { "y", m.position.y },
                     { "width", m.size.width }, { "height", m.size.height }, { "workX", m.work_position.x },
                     { "workY", m.work_position.y }, { "workWidth", m.work_size.width },
                     { "workHeight", m.work_size.height }, { "scale", m.scale } });
             op.done(list);
         } },
        { "tray:set_tooltip", [](Op& op) {
             op.shell.tray_set_tooltip(arg_text(op.args, "tooltip"));
             op.done();
         } },
        { "dialog:message", [](Op& op) { message_dialog(op.window, op.answer, op.name, op.args); } },
        { "dialog:ask", [](Op& op) { message_dialog(op.window, op.answer, op.name, op.args); } },
        { "dialog:confirm", [](Op& op) { message_dialog(op.window, op.answer, op.name, op.args); } },
        { "dialog:open", [](Op& op) { file_dialog(op.window, op.answer, op.name, op.args); } },
        { "dialog:save", [](Op& op) { file_dialog(op.window, op.answer, op.name, op.args); } },
        { "opener:open_url", [](Op& op) {
             auto url = arg_text(op.args, "url");
             // Checked before the launch, since the desktop would start a program for other
             // schemes too.
             if (!opener_may_open(url))
                 return op.answer(Error("only web, mail and telephone addresses can be opened this way"));
             op.finish(open_with_default(url));
         } },
        { "opener:reveal", [](Op& op) {
             auto path = arg_text(op.args, "path");
             // g_filename_to_uri takes only absolute paths. The folder is what gets opened:
             // "/tmp/out/a.txt" shows "/tmp/out", without picking out the file.
             if (path.empty() || path.front() != '/')
                 return op.answer(Error("a file to show needs its whole path"));
             gchar* folder = g_path_get_dirname(path.c_str());
             gchar* uri = g_filename_to_uri(folder, nullptr, nullptr);
             g_free(folder);
             Result<void> opened = uri ? open_with_default(uri) : Result<void>(Error("the path cannot be shown"));
             g_free(uri);
             op.finish(opened);
         } },
        { "autostart:enable", [](Op& op) { op.finish(op.shell.autostart_enable()); } },
        { "autostart:disable", [](Op& op) { op.finish(op.shell.autostart_disable()); } },
        { "autostart:is_enabled", [](Op& op) { op.done(op.shell.autostart_enabled()); } },
        { "notification:permission", [](Op& op) { op.done("granted"); } },
        { "notification:request", [](Op& op) { op.done("granted"); } },
        { "notification:notify", [](Op& op) {
             Notification note { app_config().product_name, "brambletide", arg_text(op.args, "title"),
                 arg_text(op.args, "body"), "" };
             // The empty callback means the page does not hear how the notice ended; its answer
             // tells only whether the service took it.
             op.finish(op.shell.notify(note, {}));
         } },
        { "process:restart", [](Op& op) {
             // The answer goes first: after restart, it would depend on that call coming back.
             op.done();
             op.shell.restart();
         } },
        { "updater:check", updater },
        { "updater:download", updater },
        { "updater:install", updater },
        { "updater:download_and_install", updater },
    };
    return table;
}

}

// Refuses with an error in two cases, a window without the right and a name without a handler;
// otherwise the handler owes the page one call of answer, now or later.
void shell_operation(GtkShell& shell, GtkShell::Window& window, std::string const& name, Json const& args,
    PageAnswer answer)
{
    if (!window_may(window.label, name))
        return answer(Error(fmt::format("the window {} may not ask for {}", window.label, name)));
    auto it = handlers().find(name);
    if (it == handlers().end())
        return answer(Error(fmt::format("the window shell has no operation {}", name)));
    Op op { shell, window, name, args, std::move(answer) };
    it->second(op);
}
