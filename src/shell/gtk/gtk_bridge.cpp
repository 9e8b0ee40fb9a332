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
#include "web/app_config.h"
#include "web/row_lines.h"
#include "shell/gtk/gtk_guard.h"
#include "shell/gtk/gtk_stream.h"

#include <libsoup/soup.h>

#include <fmt/format.h>
#include <algorithm>
#include <cstring>
#include <mutex>

// Builds the script that bridge_connect adds to each web view. Four values are spliced in as JSON
// literals: the raw command names, the route's address, the row-lines type and the window's label;
// quoting keeps a character in one of them from ending its literal early. The rest is the page's
// half of a contract with the C++ below: post sends {cmd, args} or {op, args} to on_bridge_message
// and unpack reads the {k, v} that PendingReply::send writes, while fetchRaw calls
// bridge_raw_request. A change to either half needs the same change in the other.
std::string bridge_script(std::string const& label)
{
    // These names become the page's rawCommands set, and bridge_raw_request checks against the
    // same function, so a command the page sends by fetch is one the route accepts.
    Json raw_list = Json::array();
    for (auto const& name : raw_answer_commands())
        raw_list.push_back(name);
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
  // A request goes as its JSON text: a message that is an object is built again, member by
  // member, in the application's own script engine, whose object shapes for it pile up over
  // hours of typing (one request a key press).
  const post = (message) => {
    if (!handler) return Promise.reject(new Error("this page is not in a Brambletide window"));
    let text;
    try {
      text = JSON.stringify(message);
    } catch (e) {
      return Promise.reject(e);
    }
    return handler.postMessage(text).then(unpack, failure);
  };
  // Commands that answer raw bytes come by a fetch of the page's own origin, whose answer is
  // the bytes themselves: no base64, no JSON, nothing to decode on the page's thread.
  const rawCommands = new Set()JS" + json_compact(raw_list) + R"JS();
  const rawRoute = )JS" + json_quote(std::string(PAGE_ORIGIN) + "/" + RAW_ROUTE) + R"JS(;
  const rowLinesType = )JS" + json_quote(ROW_LINES_MIME) + R"JS(;
  const fetchOwn = window.fetch.bind(window);
  // A long answer of rows (a whole-file diff) comes as lines: its object with the rows left
  // empty, then one row a line (a long list: "[]", then one item a line). They are read a slice at a time, giving the thread back between
  // slices, so the page goes on answering the person while 100,000 rows are read. The answer is
  // the same object the message bridge gives.
  const SLICE_BYTES = 65536;
  const SLICE_MS = 4;
  const giveWay = () => new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => { channel.port1.close(); resolve(); };
    channel.port2.postMessage(null);
  });
  // A diff row sent as [kind, left no, right no, left text, right text]: an absent side has a
  // null number and no text, and a right text equal to the left one is left out. An unchanged
  // line numbered one past the last row that had each side comes as its text alone; `last`
  // holds those numbers. An unchanged line with the same number on both sides has one side
  // object for both (a million rows make a third fewer objects for the page to collect).
  const unpackRow = (v, last) => {
    if (typeof v === "string") {
      last.left += 1;
      last.right += 1;
      const left = { no: last.left, text: v };
      return { kind: "same", left, right: last.left === last.right ? left : { no: last.right, text: v } };
    }
    if (v[1] !== null) last.left = v[1];
    if (v[2] !== null) last.right = v[2];
    if (v[0] === "same" && v.length === 4 && v[1] !== null && v[1] === v[2]) {
      const side = { no: v[1], text: v[3] };
      return { kind: "same", left: side, right: side };
    }
    return {
      kind: v[0],
      left: v[1] === null ? null : { no: v[1], text: v[3] },
      right: v[2] === null ? null : { no: v[2], text: v.length > 4 ? v[4] : v[3] },
    };
  };
  const readRowLines = async (buffer) => {
    const bytes = new Uint8Array(buffer);
    const decoder = new TextDecoder();
    let end = bytes.indexOf(10);
    if (end < 0) end = bytes.length;
    const answer = JSON.parse(decoder.decode(bytes.subarray(0, end)));
    // A list comes with "[]" as its head and its items as they are.
    const list = Array.isArray(answer);
    // Rows that are diff rows: not a list's items, nor the pieces of a long text.
    const diff = !list && !(answer && typeof answer.pieces === "string");
    const rows = list ? answer : [];
    const last = { left: 0, right: 0 };
    let at = end + 1;
    let since = performance.now();
    let read = false;
    while (at < bytes.length) {
      // A line feed is never part of a UTF-8 sequence, so a slice ends on a whole character.
      end = bytes.indexOf(10, Math.min(bytes.length, at + SLICE_BYTES));
      if (end < 0) end = bytes.length;
      const slice = JSON.parse("[" + decoder.decode(bytes.subarray(at, end)).replaceAll("\n", ",") + "]");
      for (const row of slice) rows.push(diff && (typeof row === "string" || Array.isArray(row)) ? unpackRow(row, last) : row);
      at = end + 1;
      read = true;
      if (performance.now() - since > SLICE_MS) {
        await giveWay();
        since = performance.now();
        read = false;
      }
    }
    // What the caller does with the answer runs in a task of its own, not after the last slice.
    if (read) await giveWay();
    // Only an answer whose rows were left empty has rows to put back; an answer in pieces
    // gets its text back whole.
    if (answer && typeof answer.pieces === "string") {
      answer[answer.pieces] = rows.join("");
      delete answer.pieces;
      delete answer.rows;
    } else if (!list && answer && Array.isArray(answer.rows)) answer.rows = rows;
    return answer;
  };
  let serial = 0;
  const fetchRaw = async (cmd, args) => {
    serial += 1;
    const url = rawRoute + "?cmd=" + encodeURIComponent(cmd) + "&args=" + encodeURIComponent(JSON.stringify(args)) + "&n=" + serial;
    const res = await fetchOwn(url, { cache: "no-store" }).catch(failure);
    if (!res.ok) throw new Error(await res.text());
    const type = res.headers.get("content-type") || "";
    if (type.startsWith("application/json")) return res.json();
    if (type.startsWith(rowLinesType)) {
      const buffer = await res.arrayBuffer();
      // When a long answer's last byte reached the page, for the benches that time what the page
      // then makes of it (one mark a command, the newest).
      const mark = "bt answer arrived: " + cmd;
      performance.clearMarks(mark);
      performance.mark(mark);
      return readRowLines(buffer);
    }
    return res.arrayBuffer();
  };
  // A raw answer the page expects to be small ({small: true}) comes as a message instead: each
  // fetch leaves the engine memory of its own behind until the next full collection, and a
  // few hundred bytes in base64 cost nothing to decode.
  const invoke = (cmd, args, how) => {
    const name = String(cmd);
    const given = args === undefined ? {} : args;
    const small = !!(how && how.small);
    return rawCommands.has(name) && !small ? fetchRaw(name, given) : post({ cmd: name, args: given });
  };
  const api = Object.freeze({
    label: )JS" + json_quote(label) + R"JS(,
    invoke,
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
    // Null once the request has been answered; send and the destructor both test it, which is what
    // keeps the answer to one.
    WebKitScriptMessageReply* reply;
    // Held with a reference of our own because send needs it to build the JavaScript value,
    // perhaps long after the message handler has returned.
    JSCContext* context;

    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r))
        , context(JSC_CONTEXT(g_object_ref(c)))
    {
    }
    // A copy would release the same two references a second time; sharing goes through PendingPtr
    // instead.
    PendingReply(PendingReply const&) = delete;
    // Runs when the last PendingPtr goes, on whatever thread drops it, for example when a command
    // discards its answer callback without calling it. The page's promise is then rejected rather
    // than left waiting for good.
    ~PendingReply()
    {
        // An unanswered request (its body never answered) still releases its handles on the
        // window thread.
        if (!reply)
            return;
        // The posted function runs after this object is gone, so it takes the two pointers by
        // value and must not capture `this`.
        auto* r = reply;
        auto* c = context;
        post_to_main([r, c] {
            webkit_script_message_reply_return_error_message(r, "the request was not answered");
            webkit_script_message_reply_unref(r);
            g_object_unref(c);
        });
    }

    // Must run on the window thread; a second call does nothing. An error rejects the page's
    // promise with its sentence. A value goes in an envelope whose `k` tells unpack how to read
    // `v`: the three bytes "abc" travel as {"k":"bytes","v":"YWJj"} and reach the page as an
    // ArrayBuffer of length 3.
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
                // Plain JSON is wrapped too, so an answer that happens to have a member `k` of its
                // own is not taken for encoded bytes: unpack looks at the outer object alone.
                wrapped = Json { { "k", "json" }, { "v", std::get<Json>(answer.value()) } };
            }
            auto text = json_compact(wrapped);
            JSCValue* value = jsc_value_new_from_json(context, text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
        // Cleared after the references are dropped, so that a later send or the destructor finds
        // nothing left to answer or release.
        reply = nullptr;
        context = nullptr;
    }
};

using PendingPtr = std::shared_ptr<PendingReply>;

// Commands may answer on another thread, while the WebKit and script engine calls in send belong
// on the window thread. The posted function holds its own PendingPtr, so the request stays alive
// until it has run.
void answer_on_window(GtkShell& shell, PendingPtr pending, Reply reply)
{
    shell.run_on_window_thread([pending, reply = std::move(reply)] { pending->send(reply); });
}

// Judges the address the view has at the moment of the call, not the one it was created with, so
// the answer can change after a navigation. A view without an address counts as foreign. The
// message bridge and the raw route both ask this before doing anything for a page.
bool on_own_page(WebKitWebView* view)
{
    char const* uri = webkit_web_view_get_uri(view);
    return uri && on_own_origin(uri);
}

// ---- the shell's own operations ----

// ---- the handler of each web view ----

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data)
{
    // bridge_connect passed this pointer when it connected the signal. The handler returns TRUE on
    // its refusals as well, because TRUE tells WebKit that the reply is taken care of, now or
    // later.
    auto* window = static_cast<GtkShell::Window*>(data);
    GtkShell& shell = *window->shell;
    // Made before the first check, so that the refusals below can answer through it and a path
    // that forgets to answer is still covered by its destructor.
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    // Only the application's own pages are answered.
    if (!on_own_page(window->view)) {
        pending->send(Error("this page may not ask the application for anything"));
        return TRUE;
    }
    // Comes after the origin check, so a message from a foreign page is not reported to the shell.
    shell.page_scripts_running();
    // The page's bridge sends its request as JSON text; a request posted as an object is read
    // as the same JSON.
    gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
    // Bounded before any recursive walk: a page cannot nest its way into a stack overflow.
    auto message = page_request_parse(text ? text : "");
    g_free(text);
    if (message.is_error()) {
        pending->send(message.release_error());
        return TRUE;
    }
    // A reference into `message`, which has to stay in place while the fields are read. A request
    // without `args` is treated as if it had sent an empty object.
    Json const& fields = message.value();
    Json args = fields.contains("args") ? fields["args"] : Json::object();
    // Looked at before `cmd`, so a message carrying both is a shell operation. The answer goes
    // straight to send without the hop that commands get below, which means an operation has to
    // call back on the window thread.
    if (auto op = json_string(fields, "op")) {
        shell_operation(shell, *window, *op, args, [pending](Reply const& answer) { pending->send(answer); });
        return TRUE;
    }
    auto cmd = json_string(fields, "cmd");
    App* app = shell.app();
    // A message with neither `op` nor `cmd` ends here, and so does a command that comes while the
    // shell has no App attached.
    if (!cmd || !app) {
        pending->send(Error("the window shell could not read that request"));
        return TRUE;
    }
    GtkShell* shell_ptr = &shell;
    // The label is taken from the window that owns the view, whatever the message says. The
    // callback keeps `pending` alive for as long as the command holds it, so the command can
    // answer much later; it also holds a bare pointer to the shell, which must outlive it.
    Request request { *cmd, window->label, std::move(args),
        [shell_ptr, pending](Reply answer) { answer_on_window(*shell_ptr, pending, std::move(answer)); } };
    // False means the gate did not take the command. The request has been moved away by then, so
    // the sentence uses `cmd`, which was copied into it and is still whole here.
    if (!invoke_gate(*app, std::move(request)))
        pending->send(Error(command_not_found_sentence(*cmd)));
    return TRUE;
}

// Sorts WebKit's three kinds of decision: responses are left to WebKit, new windows are refused,
// and navigations go to stay_in_app_on_navigation. Returning TRUE promises that the decision has
// been used or ignored, so a new branch must do one of the two before it returns.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // Windows are the application's to make; links meant to leave it go to the opener.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // The cast relies on the two returns above: with responses and new windows gone, a navigation
    // action is the one kind left.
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

// What an open native dialog needs to answer the page. It owns one reference to the script dialog
// and is itself owned by the "response" connection, whose cleanup function deletes it.
struct ScriptDialogReply {
    WebKitScriptDialog* dialog;
};

// Shows the page's alert and confirm as GTK dialogs without a nested event loop: it returns at
// once, and the page's script stays blocked until the script dialog is closed in the response
// handler. Other kinds, such as prompt, return FALSE and get WebKit's own handling.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data)
{
    auto type = webkit_script_dialog_get_dialog_type(dialog);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM)
        return FALSE;
    auto* window = static_cast<GtkShell::Window*>(data);
    bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
    // The page's text is passed as an argument to "%s", not as the format itself, so a message
    // such as "50% done" is shown as written.
    GtkWidget* native = gtk_message_dialog_new(window->window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
        webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(native), app_config().product_name.c_str());
    // The extra reference is what lets the answer come after this function has returned; without
    // it WebKit would treat the dialog as finished on return.
    auto* held = new ScriptDialogReply { webkit_script_dialog_ref(dialog) };
    // Connected with a cleanup function because the dialog may be destroyed along with its parent
    // window, with no response at all. Destroying it disconnects the handler, and the cleanup then
    // drops the reference and frees `held` on that path too.
    g_signal_connect_data(native, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer user) {
        auto* reply = static_cast<ScriptDialogReply*>(user);
        guarded("a page dialog's answer", [&] {
            // An alert has no result to set, so the kind is checked again. For a confirm, OK alone
            // counts as yes; Cancel and closing the dialog with its window button both give the
            // page false.
            if (webkit_script_dialog_get_dialog_type(reply->dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
                webkit_script_dialog_confirm_set_confirmed(reply->dialog, response == GTK_RESPONSE_OK);
        });
        // Lets the page's script go on, so it has to follow the setting of the result. It also has
        // to precede the destroy, after which `reply` may be freed.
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

// Decides at once, without asking the person. `allow` starts from the notification case, and a
// kind of request that no condition here names, such as location or camera, is denied.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data)
{
    auto* window = static_cast<GtkShell::Window*>(data);
    // Both halves must hold: the request is for notifications, and the window with this label has
    // been given that permission.
    bool allow = WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request) && window_may(window->label, "notification:request");
#if WEBKIT_CHECK_VERSION(2, 42, 0)
    // The compose box's "Quote clipboard" and the quote pill read text another program copied;
    // WebKit asks for each such read. The views show only our own stored pages.
    allow = allow || WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request);
#endif
    if (allow)
        webkit_permission_request_allow(request);
    else
        webkit_permission_request_deny(request);
    return TRUE;
}

}

// ---- the raw-answer route ----

namespace {

// One fetch of the raw-answer route waiting for its command's answer; finished once, on the
// window thread. Dropped unanswered, it still finishes with an error.
class RawRequest {
public:
    // Takes a reference of its own, since the command usually answers after bridge_raw_request has
    // returned. send_body or the destructor gives it back.
    explicit RawRequest(WebKitURISchemeRequest* request)
        : m_request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)))
    {
    }
    RawRequest(RawRequest const&) = delete;
    ~RawRequest()
    {
        if (!m_request)
            return;
        // Copied out because the posted function outlives this object; the reference passes to
        // that function, which releases it after finishing.
        auto* request = m_request;
        post_to_main([request] {
            // A named variable because finish takes the reply by reference. The error becomes a
            // response with status 400, which fetchRaw turns into a thrown Error with this text.
            Reply unanswered = Error("the request was not answered");
            finish(request, unanswered);
            g_object_unref(request);
        });
    }

    // How a JSON answer is written: one value, or row lines (web/row_lines.h).
    enum class Form {
        // The default: JSON goes out as application/json and the page reads it in one step.
        Whole,
        // The page recognises this form by its content type and reads it slice by slice in
        // readRowLines.
        RowLines,
        TextPieces, // row lines of the pieces of its `html`
    };

    // An answer as the response carries it: status, type and body.
    struct Body {
        // Stays 200 except for an error answer, which sets 400; the page tells the two apart by
        // res.ok.
        int status { 200 };
        // A bare pointer that travels with the body to another thread, so it must point to text
        // that lasts, as the string literals here do.
        char const* mime { "application/octet-stream" };
        std::string text;
    };

    // Written out on the thread that made the answer, so that a long one never holds the
    // window thread while it is turned into text.
    static Body body_of(Reply& answer, Form form = Form::Whole)
    {
        // The reply is spent afterwards: its bytes or JSON may have been moved into the result, so
        // a caller must not read it again.
        Body out;
        if (answer.is_error()) {
            out.status = 400;
            out.mime = "text/plain; charset=utf-8";
            out.text = answer.error().sentence();
        } else if (auto* bytes = std::get_if<Bytes>(&answer.value())) {
            // Asked for row lines, a command answers bytes only when it wrote them itself.
            if (form == Form::RowLines)
                out.mime = ROW_LINES_MIME;
            // Moved, so a long answer is not copied. In the other two forms the type stays
            // application/octet-stream, and the page gets an ArrayBuffer.
            out.text = std::move(bytes->data);
        } else if (form == Form::RowLines) {
            out.mime = ROW_LINES_MIME;
            out.text = row_lines(std::get<Json>(answer.value()));
        } else if (form == Form::TextPieces) {
            out.mime = ROW_LINES_MIME;
            // The page's half of this is in readRowLines: where the head object has a `pieces`
            // member, that names the member to restore, and the rows are joined in order to make
            // its text.
            out.text = row_lines(text_pieces(std::move(std::get<Json>(answer.value())), "html", 65536));
        } else {
            out.mime = "application/json";
            out.text = json_compact(std::get<Json>(answer.value()));
        }
        return out;
    }

    // For short answers made on the window thread, such as the refusals in bridge_raw_request. A
    // command's answer is turned into a Body first and goes through send_body.
    void send(Reply answer) { send_body(body_of(answer)); }

    // Window thread only. The first call finishes the request, gives back the reference and clears
    // the pointer; later calls, and the destructor, then do nothing.
    void send_body(Body body)
    {
        if (!m_request)
            return;
        finish(m_request, std::move(body));
        g_object_unref(m_request);
        m_request = nullptr;
    }

private:
    static void finish(WebKitURISchemeRequest* request, Reply& answer) { finish(request, body_of(answer)); }

    // Static, so that the destructor's posted function can use it when no RawRequest exists any
    // more.
    static void finish(WebKitURISchemeRequest* request, Body prepared)
    {
        int status = prepared.status;
        char const* mime = prepared.mime;
        std::string body = std::move(prepared.text);
        // Read before the next line moves the text into the stream; taken afterwards, the length
        // given to WebKit could be 0 for a full body.
        auto size = gint64(body.size());
        GInputStream* stream = piece_stream_new(std::move(body));
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
        webkit_uri_scheme_response_set_status(response, guint(status), nullptr);
        webkit_uri_scheme_response_set_content_type(response, mime);
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        // The type is set among the headers too, because fetchRaw picks its way of reading the
        // body from the content-type header.
        soup_message_headers_append(headers, "Content-Type", mime);
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        webkit_uri_scheme_response_set_http_headers(response, headers); // the response owns them now
        webkit_uri_scheme_request_finish_with_response(request, response);
        // The request holds the response by now and the response its stream, so our own references
        // can go while the body is still being read.
        g_object_unref(response);
        g_object_unref(stream);
    }

    WebKitURISchemeRequest* m_request;
};

// The value of `key` in the request's query, decoded.
std::optional<std::string> query_value(WebKitURISchemeRequest* request, char const* key)
{
    char const* uri = webkit_uri_scheme_request_get_uri(request);
    // An address without a query gives no value, the same result as a missing key.
    char const* mark = uri ? std::strchr(uri, '?') : nullptr;
    if (!mark)
        return std::nullopt;
    // Undoes the percent encoding of encodeURIComponent: "?cmd=a&args=%7B%7D&n=3" yields "{}" for
    // args. A plus sign stays a plus sign, which fits the page's side, where a space is sent as
    // %20. A query that cannot be parsed gives null and so no value.
    GHashTable* params = g_uri_parse_params(mark + 1, -1, "&", G_URI_PARAMS_NONE, nullptr);
    if (!params)
        return std::nullopt;
    auto const* value = static_cast<char const*>(g_hash_table_lookup(params, key));
    std::optional<std::string> out;
    if (value)
        out = value;
    // The value found belongs to the table, which is why it is copied into `out` before this.
    g_hash_table_unref(params);
    return out;
}

}

// Serves the page's fetchRaw. The checks run from the cheapest outwards: who asks, whether the
// request can be read, whether the command may use this route, and last the command gate. Each
// refusal is sent at once through `pending`.
void bridge_raw_request(GtkShell& shell, WebKitURISchemeRequest* request)
{
    // Gated as the message bridge is: only a view of one of the application's windows showing
    // its own page is answered, and the window's label is the shell's, never the page's.
    auto pending = std::make_shared<RawRequest>(request);
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    GtkShell::Window* window = view ? shell.window_of(view) : nullptr;
    App* app = shell.app();
    if (!window || !app || !on_own_page(view))
        return pending->send(Error("this page may not ask the application for anything"));
    auto cmd = query_value(request, "cmd");
    // Missing arguments are read as an empty object, and what is sent goes through the same parser
    // as the message bridge's requests.
    auto args_text = query_value(request, "args");
    auto args = page_request_parse(args_text ? *args_text : "{}");
    if (!cmd)
        return pending->send(Error("the window shell could not read that request"));
    if (args.is_error())
        return pending->send(args.release_error());
    // A command outside this list is refused here even if the message bridge would run it, since
    // the page is to use this route for raw answers alone.
    auto const& raw = raw_answer_commands();
    if (std::find(raw.begin(), raw.end(), *cmd) == raw.end())
        return pending->send(Error(command_not_found_sentence(*cmd)));
    // The pieces list is looked at first, so a command on both lists is sent as text pieces; one
    // on neither is sent whole.
    auto const& lined = row_line_commands();
    auto const& pieced = text_piece_commands();
    auto form = std::find(pieced.begin(), pieced.end(), *cmd) != pieced.end() ? RawRequest::Form::TextPieces
        : std::find(lined.begin(), lined.end(), *cmd) == lined.end()          ? RawRequest::Form::Whole
                                                                              : RawRequest::Form::RowLines;
    // In the callback below, body_of runs in the capture list, so the text is made on the thread
    // that answers, before anything is posted; the window thread just finishes the request with
    // it.
    GtkShell* shell_ptr = &shell;
    Request call { *cmd, window->label, args.release_value(), [shell_ptr, pending, form](Reply answer) {
                      shell_ptr->run_on_window_thread(
                          [pending, body = RawRequest::body_of(answer, form)]() mutable { pending->send_body(std::move(body)); });
                  } };
    // Tells the command that row lines are wanted, so it may write them itself and answer with
    // bytes. Text pieces leave it off, because there the cutting is done in body_of.
    call.row_lines = form == RawRequest::Form::RowLines;
    if (!invoke_gate(*app, std::move(call)))
        pending->send(Error(command_not_found_sentence(*cmd)));
}

// Ties one window's view to the handlers above. They get the address of `window` as their data, so
// it must not move or be freed while its view and content manager can still send signals.
void bridge_connect(GtkShell&, GtkShell::Window& window)
{
    // Injected at document start so that window.__brambletide exists before the page's own scripts
    // look for it, and in the top frame only, so embedded frames do not get the api object.
    WebKitUserScript* script = webkit_user_script_new(bridge_script(window.label).c_str(),
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(window.content, script);
    webkit_user_script_unref(script);
    // The name must match in three places: here, in the signal detail below, and in
    // messageHandlers.bridge in the script. If one differs, page requests go unanswered or are
    // rejected.
    webkit_user_content_manager_register_script_message_handler_with_reply(window.content, "bridge", nullptr);
    g_signal_connect(window.content, "script-message-with-reply-received::bridge", G_CALLBACK((c_entry<on_bridge_message, TRUE>)),
        &window);
    g_signal_connect(window.view, "decide-policy", G_CALLBACK((c_entry<on_decide_policy>)), &window);
    g_signal_connect(window.view, "script-dialog", G_CALLBACK((c_entry<on_script_dialog>)), &window);
    g_signal_connect(window.view, "permission-request", G_CALLBACK((c_entry<on_permission_request>)), &window);
}
