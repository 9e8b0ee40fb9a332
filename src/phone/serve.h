#pragma once

// The gateway's serve task in its least form: the host guard, GET /api/hello, POST
// /api/pair, POST /api/leave and the phone page's files, answered one request at a time on a
// thread of its own until the server is closed. The phone socket comes with the full gateway.
// Thread: its own ("phone-gateway").

#include "base/result.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class HttpServer;
class PhoneHost;
struct GatewayState;
struct HeaderLine;

// Starts the task; `ended` runs on the task's thread once serving has stopped.
Result<void> phone_gateway_serve(std::shared_ptr<HttpServer> server, std::shared_ptr<GatewayState> gateway,
    std::shared_ptr<PhoneHost> host, std::function<void()> ended);

// Whether a Host or Origin name is this computer's: a loopback name with the gateway's port,
// or the stored phone address's host.
bool host_name_of(std::string const& text, uint16_t port, std::string const& address);
bool origin_check(std::vector<HeaderLine> const& headers, uint16_t port, std::string const& address);
