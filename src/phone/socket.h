#pragma once

// One phone's WebSocket from the upgrade to its end: the greeting, the gateway's news, the
// console output of the opened session, the phone's requests and the replies of its actions,
// all handled one at a time on the socket's strand. A phone that reads slowly falls behind
// on the news (and is told so) instead of making the computer buffer without bound.
// Thread: the socket's strand; the news and the action replies arrive from any thread.

#include "phone/store.h"

#include <chrono>
#include <memory>

class GatewayState;
class PhoneHost;
class HttpRequest;

// Answers the upgrade request and runs the socket until it ends.
void phone_socket_start(HttpRequest& request, std::shared_ptr<GatewayState> gateway, std::shared_ptr<PhoneHost const> host,
    Phone phone);

// The keep-alive period; shortened by tests through BRAMBLETIDE_PHONE_PING_MS.
std::chrono::milliseconds phone_ping_period();
