#pragma once

#include "base/result.h"

#include <memory>
#include <string>

struct SetupContext;
class PhoneService;

// The phone store (read from phones.json) and the gateway's shared state around it, held by
// the application state from here on whether or not phone access is on.
Result<void> setup_phone(SetupContext& ctx);
// The answer server for Claude Code's permission requests; its address goes into the
// per-session settings files written after it.
Result<void> setup_answer_server(SetupContext& ctx);
// Starts the answer server and keeps it with the phone service; answers its address.
Result<std::string> answer_server_start(PhoneService& phone);
// Starts the gateway when phone access is on; the outcome is in the log and the panel.
void phone_gateway_start_at_setup(SetupContext& ctx, std::shared_ptr<PhoneService> const& phone);
// The diagnostics line about phone access.
std::string phone_diagnostics_line(PhoneService& phone);
