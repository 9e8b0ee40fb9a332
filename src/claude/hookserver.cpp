#include "claude/hookserver.h"

#include "base/applog.h"
#include "base/files.h"
#include "base/random.h"
#include "base/threads.h"
#include "claude/hookevent.h"
#include "net/http_server.h"

#include <openssl/crypto.h>
#include <strings.h>
#include <unistd.h>

namespace fs = std::filesystem;

std::string hook_token()
{
    return uuid4_hex();
}

bool hook_token_passes(std::vector<HttpHeader> const& headers, std::string_view token)
{
    bool pass = false;
    for (auto const& h : headers) {
        if (strcasecmp(h.name.c_str(), "X-Brambletide-Token") != 0)
            continue;
        if (h.value.size() == token.size() && CRYPTO_memcmp(h.value.data(), token.data(), token.size()) == 0)
            pass = true;
    }
    return pass;
}

HttpServer::Options hook_server_options(std::string const& token)
{
    // Any local user can reach the port: a request without the token is refused from its
    // head, before its body costs anything, and no connection may hold the server for long.
    HttpServer::Options options;
    options.body_limit = HOOK_BODY_LIMIT; // the handler reads no more; the hook command sends no more
    options.head_seconds = 5;
    options.idle_seconds = 10;
    options.max_connections = 64;
    options.screen = [token](HttpHead const& head) { return hook_token_passes(head.headers, token) ? 0 : 403; };
    return options;
}

void hook_serve(std::unique_ptr<HttpServer> server, std::string token, std::shared_ptr<HookContext> context)
{
    while (true) {
        auto received = server->receive();
        if (received.is_error())
            return;
        auto request = received.release_value();
        if (!hook_token_passes(request->headers(), token)) {
            request->respond(403);
            continue;
        }
        if (request->method() != "POST" || request->url() != "/hook") {
            request->respond(404);
            continue;
        }
        // When no thread starts, the body goes with the request, which answers 500.
        auto started = spawn_named_thread("hook", [request = std::move(request), context]() mutable {
            hook_handle(std::move(request), context);
        });
        if (started.is_error())
            app_log("WARN", "hook: no thread for an event: " + started.error().sentence());
    }
}

Result<Endpoint> hook_server_start(std::shared_ptr<HookContext> context)
{
    auto path = endpoint_path();
    Endpoint endpoint;
    endpoint.token = hook_token();
    auto server = TRY(HttpServer::bind("127.0.0.1", 0, hook_server_options(endpoint.token)));
    if (server->address().empty())
        return Error("no ip listen address");
    endpoint.port = server->port();
    endpoint.pid = static_cast<uint32_t>(::getpid());

    auto folder = path.parent_path();
    if (!folder.empty()) {
        auto made = make_dirs(folder);
        if (made.is_error())
            return Error("mkdir " + folder.string() + ": " + made.error().sentence());
    }
    // The file carries the token: a fresh owner-only file renamed over the old one, so an
    // existing file with wider bits or a planted link never receives it.
    auto written = write_private_file_atomic(path, endpoint_text(endpoint));
    if (written.is_error())
        return Error("write " + path.string() + ": " + written.error().sentence());

    auto started = spawn_named_thread("hookserver", [server = std::move(server), token = endpoint.token, context]() mutable {
        hook_serve(std::move(server), token, context);
    });
    if (started.is_error())
        return Error("thread: " + started.error().sentence());
    return endpoint;
}
