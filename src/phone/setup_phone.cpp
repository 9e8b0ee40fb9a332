#include "phone/setup_phone.h"

#include "app/app.h"
#include "app/app_state.h"
#include "app/setup_context.h"
#include "base/threads.h"
#include "jobs/secrets.h"
#include "phone/answer_server.h"
#include "phone/board_asks.h"
#include "phone/host.h"
#include "phone/mod.h"
#include "phone/store.h"

#include <fmt/format.h>
#include <set>

namespace {

// The push key is kept sealed by the jobs' secret store.
PushSealing phone_push_sealing()
{
    return PushSealing {
        [](std::string const& plain) { return secret_seal(plain); },
        [](std::string const& sealed) { return secret_open(sealed); },
        []() -> Result<void> {
            TRY(sealing_key_place());
            return {};
        },
    };
}

}

Result<void> setup_phone(SetupContext& ctx)
{
    auto phone = std::make_shared<PhoneService>();
    phone->gateway->store_set(phone_store_load(ctx.data_dir));
    phone->control->data_dir_set(ctx.data_dir);
    phone->control->push_key_set(std::make_shared<PushKeyCell>(ctx.data_dir, phone_push_sealing()));
    // A stored key is read at once, in the background: a damaged one is replaced (and the
    // phone panel says so) before any phone needs it.
    std::error_code ec;
    if (std::filesystem::exists(ctx.data_dir / "push-key.json", ec)) {
        auto cell = phone->control->push_key();
        (void)spawn_named_thread("push-key", [cell] { (void)cell->get(); });
    }
    ctx.state->phone = phone;
    ctx.app.provide(phone);
    // The vorn board shows and answers the same asks; its setup step takes this door.
    ctx.app.provide<BoardAsks>(phone_board_asks(phone->gateway));
    ctx.app.hooks.phone_line = [phone] { return phone_diagnostics_line(*phone); };
    return {};
}

Result<void> setup_answer_server(SetupContext& ctx)
{
    auto phone = ctx.state->phone;
    if (!phone)
        return {};
    auto started = answer_server_start(*phone);
    if (started.is_error()) {
        // No answer address yet: the session files step tries again.
        ctx.startup_errors.push_back("phone answers: " + started.error().sentence());
        return {};
    }
    ctx.answer_address = started.release_value();
    return {};
}

Result<std::string> answer_server_start(PhoneService& phone)
{
    auto server = TRY(ask_server_start(phone.gateway));
    phone.control->answer_server_keep(server.server);
    return server.address;
}

void phone_gateway_start_at_setup(SetupContext& ctx, std::shared_ptr<PhoneService> const& phone)
{
    if (phone_store_snapshot(phone->gateway->store()).enabled)
        (void)phone_gateway_start(*phone, std::make_shared<PhoneHost>(phone, ctx.app.events(), &ctx.app));
}

std::string phone_diagnostics_line(PhoneService& phone)
{
    auto port = phone_gateway_port(phone);
    if (!port)
        return "phone access: off";
    auto paired = phone_store_snapshot(phone.gateway->store()).phones.size();
    auto record = phone_store_snapshot(phone.gateway->store());
    std::set<std::string> names;
    for (auto const& id : phone_connected_ids(*phone.gateway))
        for (auto const& p : record.phones)
            if (p.id == id)
                names.insert(p.name);
    auto connected = names.size();
    return fmt::format("phone access: on (127.0.0.1:{}), {} paired, {} connected", *port, paired, connected);
}
