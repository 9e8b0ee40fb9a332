// The page bridge: each web view's own message handler carries page commands to the command
// gate (with the label of the window that owns the view, never one the page names) and the
// shell's own operations to their handlers under the window permissions; answers go back as
// the page's promise. Also the navigation guard, the page's dialogs and its permission asks.

#include "shell/gtk/gtk_shell.h"

#include "base/applog.h"
#include "base/text.h"
#include "app/app.h"
#include "app/dispatcher.h"
#include "shell/lifecycle.h"
#include "base/runtime.h"
#include "web/app_config.h"
#include "web/updater.h"

#include <fmt/format.h>
#include <mutex>

std::string bridge_script(std::string const& label)
{
    return R"JS((() => {
  "use strict";
  if (window.__brambletide) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.bridge;
  const listeners = new Map();
  const fromBase64 = (text) => {
    const bin = atob(text);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out.buffer;
  };
  const unpack = (reply) => {
    if (reply && reply.k === "bytes") return fromBase64(reply.v);
    return reply ? reply.v : null;
  };
  const failure = (e) => {
    throw e instanceof Error ? e : new Error(typeof e === "string" ? e : (e && e.message) || String(e));
  };
  const post = (message) => {
    if (!handler) return Promise.reject(new Error("this page is not in a Brambletide window"));
    return handler.postMessage(message).then(unpack, failure);
  };
  const api = Object.freeze({
    label: )JS" + json_quote(label) + R"JS(,
    invoke: (cmd, args) => post({ cmd: String(cmd), args: args === undefined ? {} : args }),
    shell: (op, args) => post({ op: String(op), args: args === undefined ? {} : args }),
    listen(event, cb) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = (payload) => cb(payload);
      listeners.get(name).add(entry);
      return () => { const set = listeners.get(name); if (set) set.delete(entry); };
    },
  });
  Object.defineProperty(window, "__brambletide", { value: api });
  Object.defineProperty(window, "__bt_dispatch", {
    value: (event, payload) => {
      const set = listeners.get(event);
      if (!set) return;
      for (const cb of [...set]) {
        try { cb(payload); } catch (e) { console.error(e); }
      }
    },
  });
  // A link meant to leave the application (a new-window target, or Ctrl or Shift held) opens in
  // the person's default program, unless the page handled the click itself.
  window.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const link = e.target && e.target.closest ? e.target.closest("a[href]") : null;
    if (!link) return;
    if (!(link.target === "_blank" || e.ctrlKey || e.shiftKey)) return;
    const href = link.href;
    if (!/^(https?:|mailto:|tel:)/i.test(href)) return;
    e.preventDefault();
    post({ op: "opener:open_url", args: { url: href } }).catch(() => {});
  });
})();)JS";
}

namespace {

// One page request waiting for its answer; answered once, on the window thread.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;

    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r))
        , context(JSC_CONTEXT(g_object_ref(c)))
    {
    }
    PendingReply(PendingReply const&) = delete;
    ~PendingReply()
    {
        // An unanswered request (its body never answered) still releases its handles on the
        // window thread.
        if (!reply)
            return;
        auto* r = reply;
        auto* c = context;
        g_main_context_invoke(
            nullptr,
            [](gpointer data) -> gboolean {
                auto* pair = static_cast<std::pair<WebKitScriptMessageReply*, JSCContext*>*>(data);
                webkit_script_message_reply_return_error_message(pair->first, "the request was not answered");
                webkit_script_message_reply_unref(pair->first);
                g_object_unref(pair->second);
                delete pair;
                return G_SOURCE_REMOVE;
            },
            new std::pair<WebKitScriptMessageReply*, JSCContext*>(r, c));
    }

    void send(Reply const& answer)
    {
        if (!reply)
            return;
        if (answer.is_error()) {
            webkit_script_message_reply_return_error_message(reply, answer.error().sentence().c_str());
        } else {
            Json wrapped;
            if (auto const* bytes = std::get_if<Bytes>(&answer.value())) {
                gchar* encoded = g_base64_encode(reinterpret_cast<guchar const*>(bytes->data.data()), bytes->data.size());
                wrapped = Json { { "k", "bytes" }, { "v", encoded } };
                g_free(encoded);
            } else {
                wrapped = Json { { "k", "json" }, { "v", std::get<Json>(answer.value()) } };
            }
            auto text = json_compact(wrapped);
            JSCValue* value = jsc_value_new_from_json(context, text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
        reply = nullptr;
        context = nullptr;
    }
};

using PendingPtr = std::shared_ptr<PendingReply>;

void answer_on_window(GtkShell& shell, PendingPtr pending, Reply reply)
{
    shell.run_on_window_thread([pending, reply = std::move(reply)] { pending->send(reply); });
}

bool on_own_page(WebKitWebView* view)
{
    char const* uri = webkit_web_view_get_uri(view);
    if (!uri)
        return false;
    std::string origin = PAGE_ORIGIN;
    std::string address = uri;
    std::string head;
    for (char c : address.substr(0, origin.size() + 1))
        head += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    return head == origin + "/";
}

// ---- the shell's own operations ----

std::string arg_text(Json const& args, char const* key, std::string fallback = {})
{
    if (args.is_object()) {
        auto it = args.find(key);
        if (it != args.end() && it->is_string())
            return it->get<std::string>();
    }
    return fallback;
}

bool arg_bool(Json const& args, char const* key)
{
    if (!args.is_object())
        return false;
    auto it = args.find(key);
    return it != args.end() && it->is_boolean() && it->get<bool>();
}

struct DialogReply {
    GtkShell* shell;
    PendingPtr pending;
    std::string kind;
};

void message_dialog(GtkShell::Window& window, PendingPtr pending, std::string const& op, Json const& args)
{
    bool question = op != "dialog:message";
    GtkMessageType type = GTK_MESSAGE_INFO;
    auto kind = arg_text(args, "kind");
    if (kind == "warning")
        type = GTK_MESSAGE_WARNING;
    else if (kind == "error")
        type = GTK_MESSAGE_ERROR;
    else if (question)
        type = GTK_MESSAGE_QUESTION;
    GtkButtonsType buttons = op == "dialog:ask" ? GTK_BUTTONS_YES_NO : op == "dialog:confirm" ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK;
    GtkWidget* dialog = gtk_message_dialog_new(window.window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
        buttons, "%s", arg_text(args, "message").c_str());
    auto title = arg_text(args, "title", "Brambletide");
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    auto* data = new DialogReply { window.shell, std::move(pending), op };
    g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer user) {
        auto* reply = static_cast<DialogReply*>(user);
        bool yes = response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK;
        reply->pending->send(reply->kind == "dialog:message" ? Reply(Answer(Json(nullptr))) : Reply(Answer(Json(yes))));
        gtk_widget_destroy(GTK_WIDGET(d));
    }),
        data, [](gpointer user, GClosure*) { delete static_cast<DialogReply*>(user); }, GConnectFlags(0));
    gtk_widget_show(dialog);
}

void file_dialog(GtkShell::Window& window, PendingPtr pending, std::string const& op, Json const& args)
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
    auto* data = new DialogReply { window.shell, std::move(pending), multiple && !save ? "many" : "one" };
    g_signal_connect_data(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer user) {
        auto* reply = static_cast<DialogReply*>(user);
        Json answer = nullptr;
        if (response == GTK_RESPONSE_ACCEPT) {
            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
            Json list = Json::array();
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
        reply->pending->send(Answer(answer));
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

// The offer last checked and the file last downloaded and verified, for the next step.
struct UpdaterState {
    std::mutex mutex;
    std::optional<UpdateOffer> offer;
    std::optional<std::string> verified;
};

UpdaterState& updater_state()
{
    static UpdaterState state;
    return state;
}

void updater_operation(GtkShell& shell, std::string const& op, PendingPtr pending)
{
    // The network and the file work run on the blocking pool; the answer comes back to the
    // window thread.
    GtkShell* shell_ptr = &shell;
    Runtime::instance().spawn_blocking([shell_ptr, op, pending] {
        auto& state = updater_state();
        auto work = [&]() -> Reply {
            if (op == "updater:check") {
                auto offer = TRY(update_check());
                std::lock_guard lock(state.mutex);
                state.offer = offer;
                state.verified.reset();
                if (!offer)
                    return Answer(Json(nullptr));
                return Answer(Json { { "version", offer->version }, { "notes", offer->notes }, { "date", offer->date } });
            }
            std::optional<UpdateOffer> offer;
            {
                std::lock_guard lock(state.mutex);
                offer = state.offer;
            }
            if (op == "updater:download" || op == "updater:download_and_install") {
                if (!offer)
                    return Error("there is no update to download; check for one first");
                auto bytes = TRY(update_download(*offer));
                std::lock_guard lock(state.mutex);
                state.verified = std::move(bytes);
            }
            if (op == "updater:install" || op == "updater:download_and_install") {
                std::optional<std::string> verified;
                {
                    std::lock_guard lock(state.mutex);
                    verified = state.verified;
                }
                if (!verified)
                    return Error("there is no verified update to install");
                TRY(update_install(*verified));
            }
            return Answer(Json(nullptr));
        };
        Reply reply = Error("the window shell has no operation " + op);
        if (op == "updater:check" || op == "updater:download" || op == "updater:install"
            || op == "updater:download_and_install")
            reply = work();
        answer_on_window(*shell_ptr, pending, std::move(reply));
    });
}

void shell_operation(GtkShell& shell, GtkShell::Window& window, std::string const& op, Json const& args, PendingPtr pending)
{
    auto reply = [&](Reply r) { pending->send(r); };
    if (!window_may(window.label, op)) {
        reply(Error(fmt::format("the window {} may not ask for {}", window.label, op)));
        return;
    }
    auto const& config = app_config();
    App* app = shell.app();
    if (op == "app:name")
        return reply(Answer(Json(config.product_name)));
    if (op == "app:version")
        return reply(Answer(Json(config.version)));
    if (op == "app:identifier")
        return reply(Answer(Json(config.identifier)));
    if (op == "event:listen" || op == "event:unlisten")
        return reply(Answer(Json(nullptr)));
    if (op == "event:emit" || op == "event:emit_to") {
        auto event = arg_text(args, "event");
        if (event.empty())
            return reply(Error("an event needs a name"));
        Json payload = args.is_object() && args.contains("payload") ? args["payload"] : Json(nullptr);
        if (op == "event:emit")
            shell.emit(event, payload);
        else
            shell.emit_to(arg_text(args, "target"), event, payload);
        return reply(Answer(Json(nullptr)));
    }
    if (op == "window:label")
        return reply(Answer(Json(window.label)));
    if (op == "window:title")
        return reply(Answer(Json(gtk_window_get_title(window.window) ? gtk_window_get_title(window.window) : "")));
    if (op == "window:set_title") {
        gtk_window_set_title(window.window, arg_text(args, "title").c_str());
        return reply(Answer(Json(nullptr)));
    }
    if (op == "window:theme") {
        gboolean dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
        return reply(Answer(Json(dark ? "dark" : "light")));
    }
    if (op == "window:set_theme") {
        // GTK 3 has one theme choice for the whole application.
        auto theme = arg_text(args, "theme");
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", theme == "dark" ? TRUE : FALSE,
            nullptr);
        return reply(Answer(Json(nullptr)));
    }
    if (op == "window:is_focused")
        return reply(Answer(Json(bool(gtk_window_is_active(window.window)))));
    if (op == "window:is_maximized")
        return reply(Answer(Json(bool(gtk_window_is_maximized(window.window)))));
    if (op == "window:is_visible")
        return reply(Answer(Json(bool(gtk_widget_get_visible(GTK_WIDGET(window.window))))));
    if (op == "window:is_minimized")
        return reply(Answer(Json(shell.window_minimized(window.label))));
    if (op == "window:toggle_maximize") {
        if (gtk_window_is_maximized(window.window))
            gtk_window_unmaximize(window.window);
        else
            gtk_window_maximize(window.window);
        return reply(Answer(Json(nullptr)));
    }
    if (op == "window:monitors") {
        Json list = Json::array();
        for (auto const& m : shell.monitors())
            list.push_back({ { "name", m.name }, { "x", m.position.x }, { "y", m.position.y },
                { "width", m.size.width }, { "height", m.size.height }, { "workX", m.work_position.x },
                { "workY", m.work_position.y }, { "workWidth", m.work_size.width },
                { "workHeight", m.work_size.height }, { "scale", m.scale } });
        return reply(Answer(list));
    }
    if (op == "tray:set_tooltip") {
        shell.tray_set_tooltip(arg_text(args, "tooltip"));
        return reply(Answer(Json(nullptr)));
    }
    if (op == "dialog:message" || op == "dialog:ask" || op == "dialog:confirm")
        return message_dialog(window, std::move(pending), op, args);
    if (op == "dialog:open" || op == "dialog:save")
        return file_dialog(window, std::move(pending), op, args);
    if (op == "opener:open_url") {
        auto url = arg_text(args, "url");
        if (!opener_may_open(url))
            return reply(Error("only web, mail and telephone addresses can be opened this way"));
        auto opened = open_with_default(url);
        return reply(opened.is_error() ? Reply(opened.error()) : Reply(Answer(Json(nullptr))));
    }
    if (op == "opener:reveal") {
        auto path = arg_text(args, "path");
        if (path.empty() || path.front() != '/')
            return reply(Error("a file to show needs its whole path"));
        gchar* folder = g_path_get_dirname(path.c_str());
        gchar* uri = g_filename_to_uri(folder, nullptr, nullptr);
        g_free(folder);
        Result<void> opened = uri ? open_with_default(uri) : Result<void>(Error("the path cannot be shown"));
        g_free(uri);
        return reply(opened.is_error() ? Reply(opened.error()) : Reply(Answer(Json(nullptr))));
    }
    if (op == "autostart:enable" || op == "autostart:disable") {
        auto done = op == "autostart:enable" ? shell.autostart_enable() : shell.autostart_disable();
        return reply(done.is_error() ? Reply(done.error()) : Reply(Answer(Json(nullptr))));
    }
    if (op == "autostart:is_enabled")
        return reply(Answer(Json(shell.autostart_enabled())));
    if (op == "notification:permission" || op == "notification:request")
        return reply(Answer(Json("granted")));
    if (op == "notification:notify") {
        Notification note { config.product_name, "brambletide", arg_text(args, "title"), arg_text(args, "body"), "" };
        auto sent = shell.notify(note, {});
        return reply(sent.is_error() ? Reply(sent.error()) : Reply(Answer(Json(nullptr))));
    }
    if (op == "process:restart") {
        reply(Answer(Json(nullptr)));
        shell.restart();
        return;
    }
    if (op.rfind("updater:", 0) == 0)
        return updater_operation(shell, op, std::move(pending));
    (void)app;
    reply(Error(fmt::format("the window shell has no operation {}", op)));
}

// ---- the handler of each web view ----

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data)
{
    auto* window = static_cast<GtkShell::Window*>(data);
    GtkShell& shell = *window->shell;
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    // Only the application's own pages are answered.
    if (!on_own_page(window->view)) {
        pending->send(Error("this page may not ask the application for anything"));
        return TRUE;
    }
    gchar* text = jsc_value_to_json(value, 0);
    auto message = json_parse(text ? text : "");
    g_free(text);
    if (!message || !message->is_object()) {
        pending->send(Error("the window shell could not read that request"));
        return TRUE;
    }
    Json args = message->contains("args") ? (*message)["args"] : Json::object();
    if (auto op = json_string(*message, "op")) {
        shell_operation(shell, *window, *op, args, pending);
        return TRUE;
    }
    auto cmd = json_string(*message, "cmd");
    App* app = shell.app();
    if (!cmd || !app) {
        pending->send(Error("the window shell could not read that request"));
        return TRUE;
    }
    GtkShell* shell_ptr = &shell;
    Request request { *cmd, window->label, std::move(args),
        [shell_ptr, pending](Reply answer) { answer_on_window(*shell_ptr, pending, std::move(answer)); } };
    if (!invoke_gate(*app, std::move(request)))
        pending->send(Error(command_not_found_sentence(*cmd)));
    return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // Windows are the application's to make; links meant to leave it go to the opener.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    char const* uri = webkit_uri_request_get_uri(request);
    if (stay_in_app_on_navigation(uri ? uri : ""))
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    return TRUE;
}

struct ScriptDialogReply {
    WebKitScriptDialog* dialog;
};

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data)
{
    auto type = webkit_script_dialog_get_dialog_type(dialog);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM)
        return FALSE;
    auto* window = static_cast<GtkShell::Window*>(data);
    bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
    GtkWidget* native = gtk_message_dialog_new(window->window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
        webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(native), app_config().product_name.c_str());
    auto* held = new ScriptDialogReply { webkit_script_dialog_ref(dialog) };
    g_signal_connect_data(native, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer user) {
        auto* reply = static_cast<ScriptDialogReply*>(user);
        if (webkit_script_dialog_get_dialog_type(reply->dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
            webkit_script_dialog_confirm_set_confirmed(reply->dialog, response == GTK_RESPONSE_OK);
        webkit_script_dialog_close(reply->dialog);
        gtk_widget_destroy(GTK_WIDGET(d));
    }),
        held,
        [](gpointer user, GClosure*) {
            auto* reply = static_cast<ScriptDialogReply*>(user);
            webkit_script_dialog_unref(reply->dialog);
            delete reply;
        },
        GConnectFlags(0));
    gtk_widget_show(native);
    return TRUE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data)
{
    auto* window = static_cast<GtkShell::Window*>(data);
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request) && window_may(window->label, "notification:request"))
        webkit_permission_request_allow(request);
    else
        webkit_permission_request_deny(request);
    return TRUE;
}

}

void bridge_connect(GtkShell&, GtkShell::Window& window)
{
    WebKitUserScript* script = webkit_user_script_new(bridge_script(window.label).c_str(),
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(window.content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(window.content, "bridge", nullptr);
    g_signal_connect(window.content, "script-message-with-reply-received::bridge", G_CALLBACK(on_bridge_message),
        &window);
    g_signal_connect(window.view, "decide-policy", G_CALLBACK(on_decide_policy), &window);
    g_signal_connect(window.view, "script-dialog", G_CALLBACK(on_script_dialog), &window);
    g_signal_connect(window.view, "permission-request", G_CALLBACK(on_permission_request), &window);
}
