#pragma once

// The hook intake server: HTTP on 127.0.0.1 at a port the system chooses, protected by a
// token that is new at every start and reaches the hook command only through the endpoint
// file. Each accepted event is handled on a "hook" thread of its own.
// Thread: the serve loop on "hookserver"; the handlers on "hook" threads.

#include "base/result.h"
#include "claude/hook_lean.h"
#include "net/http_server.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct HookContext;

// 32 lower-case hexadecimal digits: a random version-4 UUID without hyphens.
std::string hook_token();

// Binds the server, writes the endpoint file (owner only) and starts the "hookserver" thread.
// The error is the text that follows "hook server: " among the start-up errors.
Result<Endpoint> hook_server_start(std::shared_ptr<HookContext> context);

// The server's limits: the token screened from the request head (403 at once without it),
// bodies capped at what the hook command sends, few connections, short waits.
HttpServer::Options hook_server_options(std::string const& token);

// The serve loop; returns when the server can serve no more.
void hook_serve(std::unique_ptr<HttpServer> server, std::string token, std::shared_ptr<HookContext> context);

// The token test: a header named X-Brambletide-Token (any ASCII case) whose value equals the
// token exactly, compared in constant time.
bool hook_token_passes(std::vector<HttpHeader> const& headers, std::string_view token);
