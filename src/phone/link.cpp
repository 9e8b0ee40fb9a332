/*
 * Builds the panel's answer about Tailscale and tests the phone address from this computer. The
 * link run reads the stored port, asks Tailscale, may store the address it reports, and only then
 * builds the panel state, so that state already shows the new address. The test fetches a small
 * JSON greeting with curl and compares the name in it with this computer's own. Failures of the
 * test come back as a sentence for the person.
 */
#include "phone/link.h"

#include "base/applog.h"
#include "base/process.h"
#include "phone/address.h"
#include "phone/gateway.h"
#include "phone/mod.h"
#include "phone/phone_text.h"
#include "phone/store.h"

#include <fmt/format.h>

namespace {

Json optional_text(std::optional<std::string> const& v)
{
    return v ? Json(*v) : Json(nullptr);
}

}

Json tailscale_link_json(TailscaleStatus const& status)
{
    Json j = Json::object();
    j["state"] = status.state;
    j["address"] = optional_text(status.address);
    j["serve"] = status.serve;
    j["other"] = optional_text(status.other);
    j["url"] = optional_text(status.url);
    j["problem"] = optional_text(status.problem);
    return j;
}

Json phone_link_run(std::shared_ptr<PhoneService> phone, bool setup)
{
    auto& store = phone->gateway->store();
    auto port = phone_store_snapshot(store).port;
    bool running = phone_gateway_port(*phone).has_value();
    auto status = tailscale_serve_on(port, setup, running);
    if (status.address) {
        // The store is read again because the person may have typed an address while Tailscale was
        // being asked; a typed one must not be overwritten.
        auto fresh = phone_store_snapshot(store);
        if (!fresh.address_manual && fresh.address != *status.address) {
            (void)phone_store_update(store, [&](PhoneRecord& record) {
                record.address = phone_address_normalize(*status.address);
                // A stored port below 1024, 0 included, is replaced together with the address: 80
                // becomes 8790, while 1024 stays.
                if (record.port < 1024)
                    record.port = 8790;
                return true;
            });
        }
    }
    auto state = phone_state_json(*phone, computer_name());
    state["link"] = tailscale_link_json(status);
    return state;
}

std::pair<bool, std::string> phone_test_run(std::string const& address)
{
    std::pair<bool, std::string> outcome;
    if (!address.starts_with("https://") && !address.starts_with("http://")) {
        outcome = { false, "There is no address yet. Switch Phone access on first." };
    } else {
        std::string url = address;
        // An address ending in two slashes still gets a single slash before the path.
        while (!url.empty() && url.back() == '/')
            url.pop_back();
        url += "/api/hello";
        SpawnOptions options;
        options.in = Stdio::Null;
        options.out = Stdio::Pipe;
        options.err = Stdio::Null;
        // The -q has to come first, or curl would read the user's own configuration file. With -g,
        // brackets and braces in the address are taken literally. The time and size limits keep a
        // slow or endless answer from holding the thread. An HTTP error page still ends with
        // status 0, as no option asks otherwise, so the body has to decide below.
        auto ran = run_process({ "curl", "-q", "-g", "-sS", "-m", "10", "--max-filesize", "65536", url }, options);
        if (ran.is_error()) {
            outcome = { false, "curl was not found on this computer; it is what asks the address." };
        } else if (ran.value().status != 0) {
            outcome = { false, "The address does not answer. Is Tailscale connected on this computer? The first time, Tailscale "
                               "needs up to a minute to prepare the address." };
        } else {
            auto value = json_parse_bounded(from_code_points(code_points(ran.value().out)));
            // Whatever listens at the address may have answered, so the type is checked before
            // each read; asking a non-string for its text would throw.
            auto pc = value && value->is_object() && value->contains("pc") && (*value)["pc"].is_string()
                ? std::optional<std::string>((*value)["pc"].get<std::string>())
                : std::nullopt;
            bool version = value && value->is_object() && value->contains("version") && (*value)["version"].is_string();
            if (pc && *pc == computer_name() && version) {
                outcome = { true, "The address answers and reaches this Brambletide. A phone on your Tailscale network can open it." };
            } else if (pc) {
                // The name comes from the other side, so it is limited to 40. Cutting code points
                // instead of bytes cannot split a character.
                auto cps = code_points(*pc);
                if (cps.size() > 40)
                    cps.resize(40);
                outcome = { false, fmt::format("The address reaches Brambletide on another computer ({}).", from_code_points(cps)) };
            } else {
                outcome = { false, "The address answers, but not with Brambletide: something else is set up there in Tailscale." };
            }
        }
    }
    app_log("INFO", fmt::format("phone: the address was tested from here ({})", outcome.first ? "it reaches this app" : "it does not"));
    return outcome;
}
