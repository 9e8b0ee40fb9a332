#pragma once

// The answer server: Claude Code posts each permission request of a session here (the HTTP
// hook of the per-session settings) and waits. A request that a connected phone allowed to
// reply, or a vorn board showing its session, may answer is held as a pending ask for up to
// 570 seconds; every other request is answered at once with no decision.
// Thread: its own ("phone-answers") takes requests; waiting requests hold no thread.

#include "base/result.h"

#include <chrono>
#include <memory>
#include <string>

class GatewayState;
class HookAsks;
class HttpServer;

struct AnswerServer {
    std::shared_ptr<HttpServer> server;
    std::string token;
    std::string address; // "http://127.0.0.1:{port}/ask/{token}"
};

// Binds 127.0.0.1 at a port the system chooses and starts serving with a new token.
Result<AnswerServer> ask_server_start(std::shared_ptr<GatewayState> gateway,
    std::chrono::milliseconds wait_limit = std::chrono::seconds(570));

// Whether a permission request of this session and tool is put to phones or the board.
bool ask_wanted(GatewayState& gateway, std::string const& session, std::string const& tool);

// The gateway's side of every hook event, for the hook handler.
std::shared_ptr<HookAsks> phone_hook_asks(std::shared_ptr<GatewayState> gateway);
