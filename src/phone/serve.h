#pragma once

// The gateway's serve task: the host guard in front of everything (in the server's screen), GET /api/hello, POST
// /api/pair, POST /api/leave, the phone socket at GET /ws and the phone page's files. Requests
// are taken one at a time on a thread of its own until the server is closed; each phone
// socket then runs on its own connection's strand. Closing the server is the stop: every
// phone socket is told "off".
// Thread: its own ("phone-gateway").

#include "base/result.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class HttpServer;
class PhoneHost;
class GatewayState;
struct HeaderLine;
struct HttpHead;
struct Phone;
class PhoneStore;

// Starts the task; `ended` runs on the task's thread once serving has stopped.
Result<void> phone_gateway_serve(std::shared_ptr<HttpServer> server, std::shared_ptr<GatewayState> gateway,
    std::shared_ptr<PhoneHost> host, std::function<void()> ended);

// The gateway's checks that need only a request's head, made before any body is read: the
// Host of every request (421), the methods of the four routes (405), the Origin of pairing,
// leaving and the socket (403), and the socket's handshake (400). 0 lets the request go on.
int phone_gateway_screen(HttpHead const& head, GatewayState& gateway, uint16_t port);
// Whether a request comes from a paired phone (its cookie names one, with its key).
bool phone_gateway_known(HttpHead const& head, GatewayState& gateway);

// Whether a Host or Origin name is this computer's: a loopback name with the gateway's port,
// or the stored phone address's host.
bool host_name_of(std::string const& text, uint16_t port, std::string const& address);
bool origin_check(std::vector<HeaderLine> const& headers, uint16_t port, std::string const& address);

// Learns a phone's Tailscale address from the forwarding header at a socket's upgrade.
void phone_tail_learn(PhoneStore& store, std::vector<HeaderLine> const& headers, Phone const& phone);
