/*
 * Carries out the phone panel's commands against the shared PhoneService. A handler reads its
 * arguments, where TRY returns the first error at once, then fetches the service, changes the
 * store or the gateway, and often answers with the whole new state so the panel can redraw. Work
 * that may take long is bound as blocking: one function collects what it needs from the Call into
 * a small struct, and a second one runs with that struct alone. Changes to paired phones are saved
 * before their sockets are told, so a phone that reconnects meets the new record.
 */
#include "phone/cmd_phone.h"

#include "app/app.h"
#include "app/dispatcher.h"
#include "base/applog.h"
#include "base/files.h"
#include "base/text.h"
#include "base/threads.h"
#include "phone/action_window.h"
#include "phone/address.h"
#include "phone/host.h"
#include "phone/link.h"
#include "phone/mod.h"
#include "phone/notice.h"
#include "phone/qr.h"
#include "phone/store.h"
#include "phone/tailscale.h"

#include <algorithm>
#include <fmt/format.h>

namespace {

Json state_of(PhoneService& phone)
{
    return phone_state_json(phone, computer_name());
}

void awake_sync(PhoneService& phone)
{
    phone.control->awake_sync();
}

// Each start of the gateway gets a host of its own, so both phone_enable_cmd and phone_set_cmd
// build a new one.
std::shared_ptr<PhoneHost> new_host(Call const& call, std::shared_ptr<PhoneService> const& phone)
{
    return std::make_shared<PhoneHost>(phone, call.app->events(), call.app);
}

// With the store lock held: the rules every save of the settings keeps.
void settle_settings(PhoneRecord& record)
{
    // A port below 1024, 0 included, is replaced and not refused: asking for 80 stores 8790, while
    // 1024 stays as it is.
    if (record.port < 1024)
        record.port = 8790;
    record.address = phone_address_normalize(record.address);
}

Reply phone_state_cmd(Call const& call)
{
    auto phone = TRY(call.need_state<PhoneService>());
    return Answer(state_of(*phone));
}

// Switching on starts the gateway before anything is saved, so a failed start returns its error
// with the stored switch unchanged. Switching off stops the gateway first and then saves.
Reply phone_enable_cmd(Call const& call)
{
    auto on = TRY(call.need<bool>("on"));
    auto phone = TRY(call.need_state<PhoneService>());
    auto& store = phone->gateway->store();
    if (on) {
        TRY(phone_gateway_start(*phone, new_host(call, phone)));
    } else {
        phone_gateway_stop(*phone);
        // A code still on show ends with the access it was meant for.
        pairing_code_clear(store);
        // The port is copied into the thread, which therefore needs neither the store nor this
        // call. The reply does not wait for the thread, and the result of starting it is ignored,
        // so switching off goes on regardless.
        auto port = phone_store_snapshot(store).port;
        (void)spawn_unnamed_thread([port] { tailscale_serve_off(port); });
    }
    auto saved = phone_store_change(store, [&](PhoneRecord& record) {
        record.enabled = on;
        settle_settings(record);
    });
    if (saved.is_error()) {
        // The switch stays as the file has it.
        if (on)
            phone_gateway_stop(*phone);
        return saved.release_error();
    }
    app_log("INFO", fmt::format("phone: access switched {}", on ? "on" : "off"));
    // Comes after the save, when the store already holds the new switch.
    awake_sync(*phone);
    return Answer(state_of(*phone));
}

// Only the arguments given are changed; the others keep their stored values. All of them are read
// before the store is touched, so a wrong type in one leaves everything as it was.
Reply phone_set_cmd(Call const& call)
{
    auto port = TRY(call.opt<uint16_t>("port"));
    auto address = TRY(call.opt<std::string>("address"));
    auto awake = TRY(call.opt<bool>("awake"));
    auto phone = TRY(call.need_state<PhoneService>());
    auto& store = phone->gateway->store();
    auto old_port = phone_store_snapshot(store).port;
    uint16_t new_port = old_port;
    auto changed = phone_store_change(store, [&](PhoneRecord& record) {
        if (port)
            record.port = *port;
        if (awake)
            record.awake = *awake;
        if (address) {
            // Text that is blank after trimming clears the mark, which is how the panel gives up
            // an address entered by hand.
            record.address_manual = !trim(*address).empty();
            record.address = *address;
        }
        settle_settings(record);
        // Copied after settle_settings, because the port stored can differ from the one asked for.
        // With 8790 stored, asking for 80 gives 8790 again, and the gateway is not restarted.
        new_port = record.port;
    });
    if (changed.is_error())
        return not_saved_when_full("The phone settings were not saved", changed.release_error());
    // Only a changed port on a running gateway needs a restart. A new address or awake choice
    // leaves it running, and with access off the new port simply waits in the store for the next
    // start.
    if (new_port != old_port && phone_gateway_port(*phone)) {
        phone_gateway_stop(*phone);
        TRY(phone_gateway_start(*phone, new_host(call, phone)));
    }
    awake_sync(*phone);
    return Answer(state_of(*phone));
}

// Needs a running gateway and a stored address, since the link is built from that address and is
// of no use while nothing answers there.
Reply phone_pair_start_cmd(Call const& call)
{
    auto phone = TRY(call.need_state<PhoneService>());
    if (!phone_gateway_port(*phone))
        return Error("Switch Phone access on first.");
    auto record = phone_store_snapshot(phone->gateway->store());
    if (record.address.empty())
        return Error("Brambletide does not know the address the phone opens yet. Tailscale gives it once it is connected, or enter one under Advanced.");
    auto shown = pairing_code_show(phone->gateway->store(), now_ms());
    app_log("INFO", "phone: a pairing code is shown (2 minutes)");
    // The code stands after "#": a browser keeps that part to itself and does not send it with the
    // page request, so the page's own script has to read it.
    auto url = record.address + "/#pair=" + shown.code;
    auto svg = TRY(qr_svg(url));
    Json answer = Json::object();
    answer["code"] = shown.code;
    answer["url"] = url;
    answer["svg"] = svg;
    answer["until_ms"] = shown.until_ms;
    return Answer(answer);
}

Reply phone_pair_cancel_cmd(Call const& call)
{
    auto phone = TRY(call.need_state<PhoneService>());
    pairing_code_clear(phone->gateway->store());
    return Answer(Json(nullptr));
}

Reply phone_level_cmd(Call const& call)
{
    auto id = TRY(call.need<std::string>("id"));
    auto value = TRY(call.need_value("level"));
    auto level = phone_level_from_value(value);
    if (!level)
        return Error(invalid_arg_sentence("level", call.cmd, "the level is view, reply or full"));
    auto phone = TRY(call.need_state<PhoneService>());
    auto& store = phone->gateway->store();
    auto found = phone_find(store, id);
    if (!found)
        return Error("That phone is not paired any more.");
    // The level it has already changes nothing: ending its sockets would only leave the phone
    // away while it reconnects, and a question asked meanwhile would not be held for it.
    if (found->level == *level)
        return Answer(state_of(*phone));
    // The phone is looked up again inside the change. If it was removed since phone_find, no entry
    // matches and no level is set.
    TRY(phone_store_change(store, [&](PhoneRecord& record) {
        for (auto& p : record.phones)
            if (p.id == id)
                p.level = *level;
    }));
    app_log("INFO", fmt::format("phone: level of {} set to {}", id, phone_level_log_name(*level)));
    // Its sockets end; the phone reconnects and its next hello carries the new level.
    phone_notice(*phone->gateway, id, "level");
    return Answer(state_of(*phone));
}

// Without an id every phone is removed. An id that matches no phone removes nothing and is still
// answered with the current state.
Reply phone_remove_cmd(Call const& call)
{
    auto id = TRY(call.opt<std::string>("id"));
    auto phone = TRY(call.need_state<PhoneService>());
    auto& store = phone->gateway->store();
    if (!id) {
        size_t n = 0;
        TRY(phone_store_change(store, [&](PhoneRecord& record) {
            // Counted before the clear, for the log line below.
            n = record.phones.size();
            record.phones.clear();
        }));
        app_log("INFO", fmt::format("phone: removed all {} phone(s)", n));
    } else {
        TRY(phone_store_change(store, [&](PhoneRecord& record) { std::erase_if(record.phones, [&](Phone const& p) { return p.id == *id; }); }));
        app_log("INFO", "phone: removed " + *id);
    }
    // Sent only after the save succeeded; a failed save returns above and leaves the sockets
    // alone. An empty id addresses every phone, matching the branch that cleared them all.
    phone_notice(*phone->gateway, id, "removed");
    return Answer(state_of(*phone));
}

Reply phone_sessions_cmd(Call const& call)
{
    auto list = TRY(call.need_value("list"));
    auto roots = TRY(call.need<std::vector<std::string>>("roots"));
    auto phone = TRY(call.need_state<PhoneService>());
    phone_sessions_set(*phone->gateway, list, std::move(roots));
    return Answer(Json(nullptr));
}

Reply phone_past_cmd(Call const& call)
{
    auto list = TRY(call.need_value("list"));
    auto phone = TRY(call.need_state<PhoneService>());
    phone_past_set(*phone->gateway, list);
    return Answer(Json(nullptr));
}

// Passes the page's result on under the id of the request it belongs to. `result` is required even
// when `ok` is false.
Reply phone_done_cmd(Call const& call)
{
    auto id = TRY(call.need<uint64_t>("id"));
    auto ok = TRY(call.need<bool>("ok"));
    auto result = TRY(call.need_value("result"));
    window_asks_answer(id, ok, std::move(result));
    return Answer(Json(nullptr));
}

// Everything but `text` is required. What phone_notify_decide returns is dropped, so the page gets
// null whatever was decided.
Reply phone_notify_cmd(Call const& call)
{
    Notice notice;
    notice.kind = TRY(call.need<std::string>("kind"));
    notice.session = TRY(call.need<std::string>("session"));
    notice.name = TRY(call.need<std::string>("name"));
    notice.place = TRY(call.need<std::string>("place"));
    notice.text = TRY(call.opt<std::string>("text"));
    auto phone = TRY(call.need_state<PhoneService>());
    (void)phone_notify_decide(phone, notice);
    return Answer(Json(nullptr));
}

// The blocking step does not see the Call, so the struct holds a share of the service and keeps it
// alive until the run ends.
struct LinkWork {
    std::shared_ptr<PhoneService> phone;
    bool setup { false };
};

// Holds a copy of the address taken when the command came in; a change of settings during the test
// does not affect it.
struct TestWork {
    std::string address;
};

struct PushTestWork {
    std::shared_ptr<PhoneService> phone;
    std::string id;
};

}

void bind_phone_commands(CommandRegistry& registry)
{
    registry.bind("phone_state", phone_state_cmd);
    registry.bind("phone_enable", phone_enable_cmd);
    registry.bind("phone_set", phone_set_cmd);
    registry.bind("phone_pair_start", phone_pair_start_cmd);
    registry.bind("phone_pair_cancel", phone_pair_cancel_cmd);
    registry.bind("phone_level", phone_level_cmd);
    registry.bind("phone_remove", phone_remove_cmd);
    registry.bind("phone_sessions", phone_sessions_cmd);
    registry.bind("phone_past", phone_past_cmd);
    registry.bind("phone_done", phone_done_cmd);
    registry.bind("phone_notify", phone_notify_cmd);
    registry.bind_blocking<LinkWork>(
        "phone_link",
        [](Call const& call) -> Result<LinkWork> {
            auto setup = TRY(call.need<bool>("setup"));
            auto phone = TRY(call.need_state<PhoneService>());
            return LinkWork { phone, setup };
        },
        [](LinkWork& work) -> Reply { return Answer(phone_link_run(work.phone, work.setup)); });
    // A failed test is not a failed command: the answer arrives normally with `ok` false and
    // `text` saying why. phone_push_test below differs, as its TRY turns a failure into an error
    // reply.
    registry.bind_blocking<TestWork>(
        "phone_test",
        [](Call const& call) -> Result<TestWork> {
            auto phone = TRY(call.need_state<PhoneService>());
            return TestWork { phone_store_snapshot(phone->gateway->store()).address };
        },
        [](TestWork& work) -> Reply {
            auto [ok, text] = phone_test_run(work.address);
            Json answer = Json::object();
            answer["ok"] = ok;
            answer["text"] = text;
            return Answer(answer);
        });
    registry.bind_blocking<PushTestWork>(
        "phone_push_test",
        [](Call const& call) -> Result<PushTestWork> {
            auto id = TRY(call.need<std::string>("id"));
            // Only the form of the id is checked here, not whether such a phone is paired.
            if (!phone_id_text_valid(id))
                return Error("That is not a phone.");
            auto phone = TRY(call.need_state<PhoneService>());
            return PushTestWork { phone, id };
        },
        [](PushTestWork& work) -> Reply { return Answer(Json(TRY(phone_push_test_run(work.phone, work.id)))); });
}
