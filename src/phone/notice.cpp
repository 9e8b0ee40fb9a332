/*
 * Turns a notice about a session into push messages for the paired phones, and sends the test
 * message a person asks for. Deciding picks the phones that have a push subscription and want this
 * kind of notice, hands them to a background thread and returns their ids without waiting for the
 * sending. That thread asks Tailscale once, skips phones it reports as offline and sends to the
 * rest in turn. A subscription that the push service reports as gone is removed from the store, by
 * the notices and by the test alike.
 */
#include "phone/notice.h"

#include "base/applog.h"
#include "base/json.h"
#include "base/threads.h"
#include "phone/gateway.h"
#include "phone/mod.h"
#include "phone/push.h"
#include "phone/tailscale.h"

#include <fmt/format.h>

// The ids name the phones that want the notice, not those that got it: they are returned even when
// the gateway is not running or the thread could not be started.
std::vector<std::string> phone_notify_decide(std::shared_ptr<PhoneService> phone, Notice const& notice)
{
    auto record = phone_store_snapshot(phone->gateway->store());
    std::vector<Phone> takers;
    for (auto const& p : record.phones) {
        if (!p.push)
            continue;
        // Each kind other than "needs" follows the done switch.
        bool wants = notice.kind == "needs" ? p.notify.needs : p.notify.done;
        if (wants) {
            takers.push_back(p);
            continue;
        }
        // The id and kind together form the key, so one phone can get one line for "needs" and
        // another for "done" in a run, however many notices follow.
        auto said = p.id + ":" + notice.kind;
        if (phone->control->first_time(said))
            app_log("INFO", fmt::format("phone: no notification ({}) for \"{}\": {} - said once", notice.kind, p.name,
                                notice.kind == "needs" ? "it switched needs-you off"
                                                       : "it asked to be told of needs-you only (the switch \"Also when one is done\" is in the phone app, under More)"));
    }
    std::vector<std::string> ids;
    // The ids are copied out first, because the list itself is moved into the thread below.
    for (auto const& t : takers)
        ids.push_back(t.id);
    if (!takers.empty() && phone_gateway_port(*phone)) {
        // The thread may outlast this call, so it owns its list and notice and shares ownership of
        // the service.
        auto started = spawn_unnamed_thread([phone, takers = std::move(takers), notice]() mutable {
            phone_push_fanout(phone, std::move(takers), std::move(notice));
        });
        if (started.is_error())
            app_log("WARN", "phone: notifications cannot be sent: " + started.error().sentence());
    }
    return ids;
}

// True needs evidence. Output that cannot be parsed, a missing state or an address found under no
// peer gives false, and the notification is then tried.
bool tailscale_says_offline(std::string const& status_json, std::string const& tail_ip)
{
    auto value = json_parse_bounded(status_json);
    if (!value || !value->is_object())
        return false;
    auto backend = value->find("BackendState");
    // A state such as "Stopped" concerns this computer's own connection, so it counts as offline
    // for whichever address was asked about.
    if (backend != value->end() && backend->is_string() && !backend->get<std::string>().empty()
        && backend->get<std::string>() != "Running")
        return true;
    if (backend == value->end() || !backend->is_string() || backend->get<std::string>().empty())
        return false;
    auto peers = value->find("Peer");
    if (peers == value->end() || !peers->is_object())
        return false;
    for (auto const& [key, peer] : peers->items()) {
        if (!peer.is_object())
            continue;
        auto ips = peer.find("TailscaleIPs");
        if (ips == peer.end() || !ips->is_array())
            continue;
        bool listed = false;
        for (auto const& ip : *ips)
            if (ip.is_string() && ip.get<std::string>() == tail_ip)
                listed = true;
        if (!listed)
            continue;
        auto online = peer.find("Online");
        // The first peer listing the address decides. Online missing or not a boolean counts as
        // offline, unlike the doubtful cases above.
        return !(online != peer.end() && online->is_boolean() && online->get<bool>());
    }
    return false;
}

void phone_push_fanout(std::shared_ptr<PhoneService> phone, std::vector<Phone> takers, Notice notice)
{
    // The key cell is null before setup, which is treated like a key that failed to load. Without
    // a key there is nothing to sign with, so the whole round ends.
    auto key = phone->control->push_key() ? phone->control->push_key()->get() : Result<std::shared_ptr<PushKey>>(Error("none"));
    if (key.is_error()) {
        app_log("WARN", "phone: notifications cannot be sent: this install's key could not be read");
        return;
    }
    std::optional<std::string> status_text;
    // The status is fetched at most once for the round, and not at all when no taker has a
    // Tailscale address. If the program is not found the text stays absent, and no phone is
    // skipped on its account.
    bool any_tail = std::any_of(takers.begin(), takers.end(), [](Phone const& p) { return p.tail_ip.has_value(); });
    if (any_tail) {
        if (auto bin = tailscale_bin())
            status_text = tailscale_run(*bin, { "status", "--json" }, 6).out;
    }
    for (auto const& taker : takers) {
        if (taker.tail_ip && status_text && tailscale_says_offline(*status_text, *taker.tail_ip)) {
            app_log("INFO", fmt::format("phone: no notification ({}) for \"{}\": it is not on Tailscale now", notice.kind, taker.name));
            continue;
        }
        // The notice's text goes along only for phones that have it switched on; the others still
        // get kind, name, place and session.
        auto payload = push_message(notice.kind, notice.name, notice.place, taker.notify.text ? notice.text : std::nullopt, notice.session);
        auto sent = web_push_send(*key.value(), *taker.push, payload, now_seconds());
        // A failure concerns one phone, so the loop goes on to the next.
        if (sent.is_error()) {
            app_log("WARN", fmt::format("phone: a notification to \"{}\" was not sent: {}", taker.name, sent.error().sentence()));
            continue;
        }
        int status = sent.value();
        // Web Push services answer 404 or 410 for a subscription that no longer exists. Clearing
        // it makes the next decision pass over this phone until it subscribes again.
        if (status == 404 || status == 410) {
            phone_push_clear(phone->gateway->store(), taker.id);
            app_log("INFO", fmt::format("phone: \"{}\" no longer takes notifications ({}); switched off", taker.name, status));
        } else if (status >= 200 && status < 300) {
            app_log("INFO", fmt::format("phone: a notification ({}) went to \"{}\" ({})", notice.kind, taker.name, status));
        } else {
            // Refused or unanswered: not sent, whatever curl managed.
            app_log("WARN", fmt::format("phone: a notification ({}) to \"{}\" was refused ({})", notice.kind, taker.name, status));
        }
    }
}

bool phone_id_text_valid(std::string const& id)
{
    if (id.empty() || id.size() > 100)
        return false;
    // The ranges are spelled out so that the result does not depend on the locale; a letter
    // outside ASCII fails, as its bytes match none of them.
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

// A test looks neither at the phone's notice switches nor at Tailscale's status, and does not need
// the gateway to be running. It sends on the calling thread, since the person waits for the
// outcome.
Result<std::string> phone_push_test_run(std::shared_ptr<PhoneService> phone, std::string const& id)
{
    auto found = phone_find(phone->gateway->store(), id);
    if (!found)
        return Error("This phone is not paired any more.");
    if (!found->push)
        return Error("Notifications are not switched on for this phone. That is done on the phone, in its app under More.");
    auto sub = *found->push;
    // Starts out as an error and is replaced on both branches below, so a failed key and a failed
    // send share one way out.
    Result<int> sent = Error("this install's key could not be read");
    auto key = phone->control->push_key() ? phone->control->push_key()->get() : Result<std::shared_ptr<PushKey>>(Error("this install's key could not be read"));
    if (key.is_error())
        sent = Error(key.error().sentence());
    else
        sent = web_push_send(*key.value(), sub, push_message("test", "Brambletide", "", std::string("This is the test you asked for."), ""), now_seconds());
    if (sent.is_error()) {
        app_log("WARN", fmt::format("phone: a test notification to \"{}\" was not sent: {}", found->name, sent.error().sentence()));
        return Error(sent.error().sentence());
    }
    int status = sent.value();
    if (status >= 200 && status <= 202) {
        app_log("INFO", fmt::format("phone: a test notification went to \"{}\" ({})", found->name, status));
        return std::string("Sent. It should arrive within a few seconds. If it does not, look at this phone's settings: "
                           "notifications for the browser, and battery saving for it.");
    }
    if (status == 404 || status == 410) {
        // With the subscription cleared, another test stops at the check above and tells the
        // person where to switch notifications on.
        phone_push_clear(phone->gateway->store(), id);
        app_log("INFO", fmt::format("phone: \"{}\" no longer takes notifications ({}); switched off", found->name, status));
        return Error("The browser has taken its permission back. Switch notifications on again.");
    }
    app_log("WARN", fmt::format("phone: a test notification to \"{}\" was refused ({})", found->name, status));
    return Error(fmt::format("The browser's notification service refused it ({}).", status));
}
