#pragma once

// The phone panel's Tailscale report and the address test from this computer.
// Thread: blocking; run on the pool.

#include "base/json.h"
#include "phone/tailscale.h"

#include <memory>
#include <string>
#include <utility>

class PhoneService;

Json tailscale_link_json(TailscaleStatus const& status);
// Runs the status (and the Serve set-up when asked), keeps the stored address in line with
// Tailscale's unless the person typed one, and answers the panel state with `link`.
Json phone_link_run(std::shared_ptr<PhoneService> phone, bool setup);
// Asks the stored address's /api/hello as a phone would: (reaches this app, sentence).
std::pair<bool, std::string> phone_test_run(std::string const& address);
