/*
 * Takes tool calls over local HTTP and answers them as JSON. setup_tool_bridge binds a port and,
 * if that fails, leaves a retry thread to do it later. The server's own thread runs bridge_main,
 * which turns each request's token into a session and gives the call its own thread. There
 * bridge_reply sends the names in WORKER_TOOLS to the hub's worker entry and the others to
 * browser_tool_run. The threads share ownership of the hub, so it lives as long as they need it.
 */
#include "browser/bridge.h"

#include "app/app.h"
#include "app/app_state.h"
#include "app/setup_context.h"
#include "base/applog.h"
#include "base/retry.h"
#include "base/threads.h"
#include "base/utf8.h"
#include "browser/browser.h"
#include "browser/hub.h"
#include "net/http_server.h"

#include <fmt/format.h>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

namespace {

constexpr std::string_view WORKER_TOOLS[] = { "model_list", "model_ask", "worker_start", "worker_result", "worker_stop" };

// Judges a request by its head alone. bridge_main tests the same conditions again because it needs
// the session itself, not just whether there is one.
bool head_passes(BrowserHub const& hub, std::string const& method, std::string const& url, std::vector<HttpHeader> const& headers)
{
    auto token = bridge_token_header(headers);
    if (!token || !hub.token_session(*token))
        return false;
    return method == "POST" && url == "/call";
}

void bridge_main(std::unique_ptr<HttpServer> server, std::shared_ptr<BrowserHub> hub)
{
    for (;;) {
        auto received = server->receive();
        // An error from receive ends the loop, and with it the server's thread.
        if (received.is_error())
            return;
        auto request = received.release_value();
        auto token = bridge_token_header(request->headers());
        auto session = token ? hub->token_session(*token) : std::nullopt;
        // An unknown token, another method and another address all get the same 403, so the answer
        // does not tell which was wrong.
        if (!session || request->method() != "POST" || request->url() != "/call") {
            request->respond(403);
            continue;
        }
        // When no thread starts, the request goes unanswered and is answered 500.
        (void)spawn_unnamed_thread([request = std::move(request), hub, session = *session]() mutable {
            // The body is read on the call's own thread, so a slow sender, or a tool waiting for a
            // person's answer, holds up this call and not the accepting loop.
            auto body = request->read_body(BRIDGE_BODY_LIMIT);
            auto reply = bridge_reply(*hub, session, body);
            request->respond(200, { { "Content-Type", "application/json" } }, json_compact(reply));
        });
    }
}

}

std::optional<std::string> bridge_token_header(std::vector<HttpHeader> const& headers)
{
    for (auto const& h : headers)
        if (strcasecmp(h.name.c_str(), "X-Brambletide-Browser") == 0)
            return h.value;
    return std::nullopt;
}

Json bridge_reply(BrowserHub& hub, std::string const& session_id, std::string const& body)
{
    Json parsed;
    // A body that is not valid UTF-8 or not JSON leaves the tool name empty. The call still goes
    // on to browser_tool_run and gets a reply object, not an HTTP error.
    if (is_valid_utf8(body))
        if (auto p = json_parse(body))
            parsed = *p;
    // The type is checked before get, which throws on anything but a string; {"tool": 5} gives an
    // empty name.
    std::string tool = parsed.is_object() && parsed.value("tool", Json()).is_string() ? parsed["tool"].get<std::string>() : "";
    Json args = parsed.is_object() && parsed.contains("args") ? parsed["args"] : Json();
    Json reply = Json::object();
    for (auto name : WORKER_TOOLS) {
        if (tool != name)
            continue;
        auto entry = hub.worker_tools();
        // The hub may hold no worker entry; the caller then gets a sentence to read instead of a
        // broken call.
        if (!entry) {
            reply["ok"] = false;
            reply["text"] = "The other-model tools are not available in this build of Brambletide.";
            return reply;
        }
        std::optional<std::filesystem::path> folder;
        if (auto f = hub.session_folder(session_id))
            folder = std::filesystem::path(*f);
        auto answer = entry(session_id, folder, tool, args);
        reply["ok"] = !answer.error;
        reply["text"] = answer.text;
        // A success carries "image" even when it is null, and a failure leaves the key out; the
        // browser tools' reply below keeps the same shape.
        if (!answer.error)
            reply["image"] = Json();
        return reply;
    }
    auto answer = browser_tool_run(hub, session_id, tool, args);
    reply["ok"] = answer.ok;
    reply["text"] = answer.text;
    // A missing browser is known by its exact text: browser_ready answers NO_BROWSER_SENTENCE
    // unchanged, and adding words to it on the way would silence the browser-missing event.
    if (answer.ok)
        reply["image"] = answer.image ? Json(*answer.image) : Json();
    else if (answer.text == NO_BROWSER_SENTENCE)
        hub.emitter().emit("browser-missing", Json { { "id", session_id } });
    return reply;
}

void browser_idle_pace_from_env(BrowserHub& hub)
{
    char const* text = std::getenv("BRAMBLETIDE_BROWSER_IDLE_MS");
    if (!text)
        return;
    unsigned long check = 0, limit = 0;
    // Both numbers must be read and the check be above zero, or the pace stays as it was; a zero
    // check would make browser_idle_main loop without sleeping. "200,1000" looks every 200 ms and
    // ends a browser idle for more than 1000 ms.
    if (std::sscanf(text, "%lu,%lu", &check, &limit) == 2 && check > 0) {
        hub.idle_check = std::chrono::milliseconds(check);
        hub.idle_limit = std::chrono::milliseconds(limit);
    }
}

Result<void> browser_idle_start(std::shared_ptr<BrowserHub> const& hub)
{
    return spawn_named_thread("browser-idle", [hub] { browser_idle_main(hub); });
}

namespace {

// The bridge's server and its thread; answers the port.
Result<uint16_t> tool_bridge_start(std::shared_ptr<BrowserHub> const& hub)
{
    // Any local user can reach the port: a request without a registered token is refused
    // from its head, and no connection may hold the server for long.
    HttpServer::Options options;
    options.body_limit = BRIDGE_BODY_LIMIT;
    options.head_seconds = 5;
    options.idle_seconds = 10;
    options.max_connections = 64;
    // The screen holds the hub weakly, so the server's options do not keep it alive; with the hub
    // gone, every head gets 403.
    options.screen = [weak = std::weak_ptr<BrowserHub>(hub)](HttpHead const& head) {
        auto h = weak.lock();
        return h && head_passes(*h, head.method, head.url, head.headers) ? 0 : 403;
    };
    // Port 0 lets the system pick a free port, which is why it is read back below.
    auto server = TRY(HttpServer::bind("127.0.0.1", 0, std::move(options)));
    if (server->address().empty())
        return Error("no ip listen address");
    // Must be read before the server moves into the thread's closure, which leaves `server` null.
    auto port = server->port();
    auto started = spawn_named_thread("browser-server", [server = std::move(server), hub]() mutable { bridge_main(std::move(server), hub); });
    if (started.is_error())
        return Error(fmt::format("thread: {}", started.error().sentence()));
    return port;
}

}

Result<void> setup_tool_bridge(SetupContext& ctx)
{
    auto hub = ctx.state->browser_hub;
    if (!hub)
        return {};
    auto keep = [state = ctx.state](uint16_t port) {
        state->bridge_port_set(port);
    };
    auto started = tool_bridge_start(hub);
    if (!started.is_error()) {
        keep(started.value());
        return {};
    }
    // A failed bind does not fail the setup: it is listed as a startup error and the function
    // still returns success.
    ctx.startup_errors.push_back(fmt::format("browser tools: {}", started.error().sentence()));
    // Sessions started once it listens get their tools; the ones before stay without.
    auto retry = spawn_retry_thread("bridgeretry", [hub, keep, state = ctx.state, events = ctx.app.events()] {
        auto again = tool_bridge_start(hub);
        if (again.is_error())
            return false;
        // The port is stored before the event goes out, so whoever reacts to startup-changed finds
        // it in place.
        keep(again.value());
        if (state->startup_mended("browser tools"))
            events.emit("startup-changed", Json::object());
        return true;
    });
    if (retry.is_error())
        app_log("WARN", "browser tools: not tried again: " + retry.error().sentence());
    return {};
}
