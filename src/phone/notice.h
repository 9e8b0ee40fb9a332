#pragma once

// Notices to phones: which paired phones take a notice, and the fan-out that sends it to
// each of them in turn on a thread of its own. The push test goes straight to one phone.
// Thread: the deciding runs on the caller's thread; sending on the notice's own thread, or
// on the caller's for the test.

#include "base/result.h"
#include "phone/store.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

class PhoneService;

struct Notice {
    std::string kind;
    std::string session;
    std::string name;
    std::string place;
    std::optional<std::string> text;
};

// Picks the takers, logs each skipped phone once per kind and run, and starts the fan-out
// when there are takers and the gateway runs. Answers the takers' ids.
std::vector<std::string> phone_notify_decide(std::shared_ptr<PhoneService> phone, Notice const& notice);
void phone_push_fanout(std::shared_ptr<PhoneService> phone, std::vector<Phone> takers, Notice notice);

// Whether Tailscale's status (its standard output) says a phone at `tail_ip` is offline.
bool tailscale_says_offline(std::string const& status_json, std::string const& tail_ip);

// The push test to one phone: the result's sentence, or the failure's.
Result<std::string> phone_push_test_run(std::shared_ptr<PhoneService> phone, std::string const& id);
bool phone_id_text_valid(std::string const& id);
