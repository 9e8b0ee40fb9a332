#pragma once

// The fourteen requests a phone socket answers itself, in its own flow: typing into a
// console, keys, sizing, opening a console's output, marking what the phone shows, the chat
// view, answering an ask, notification choices and Web Push, and the sessions list.
// Thread: the socket's strand (one request at a time per socket).

#include "base/json.h"
#include "base/result.h"
#include "phone/store.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class GatewayState;
class PhoneHost;

// What the socket keeps between requests and the commands change.
struct PhoneSocketView {
    std::optional<std::string> open_session;
    std::optional<std::string> fit_session;
    // The place of the last output chunk inside the replay of the open session: chunks at or
    // before it are already in the replay.
    uint64_t replay_seq { 0 };
};

struct CommandOutcome {
    Result<Json> result;
    // Only for `open`: the replay sent right after the reply.
    std::optional<std::string> replay;
};

// Answers one of the requests above: checks the phone's level, then runs the body the request
// table names for it.
CommandOutcome phone_command(GatewayState& gateway, std::shared_ptr<PhoneHost const> const& host, uint64_t socket_id,
    Phone const& phone, std::string const& name, Json const& args, PhoneSocketView& view);

// A message as written into a console: control characters dropped (tab and line feed kept),
// at most 20000 characters, line feeds as CR, wrapped as a bracketed paste.
std::string say_text_clean(std::string_view text);
// The bytes of a key name; none for a name outside the table.
std::optional<std::string> key_sequence(std::string_view name);
// Whether the request's "session", "id" and "template" arguments are names the computer knows.
bool phone_args_names_ok(Json const& args);

// What one request body works with.
struct PhoneCommandCall {
    GatewayState& gateway;
    std::shared_ptr<PhoneHost const> const& host;
    uint64_t socket_id;
    Phone const& phone;
    Json const& args;
    PhoneSocketView& view;
};

// The bodies, named by the request table (phone/requests.cpp); the level is checked before.
CommandOutcome command_say(PhoneCommandCall const& call);
CommandOutcome command_key(PhoneCommandCall const& call);
CommandOutcome command_fit(PhoneCommandCall const& call);
CommandOutcome command_unfit(PhoneCommandCall const& call);
CommandOutcome command_close(PhoneCommandCall const& call);
CommandOutcome command_open(PhoneCommandCall const& call);
CommandOutcome command_look(PhoneCommandCall const& call);
CommandOutcome command_chat(PhoneCommandCall const& call);
CommandOutcome command_answer(PhoneCommandCall const& call);
CommandOutcome command_notify(PhoneCommandCall const& call);
CommandOutcome command_push_on(PhoneCommandCall const& call);
CommandOutcome command_push_off(PhoneCommandCall const& call);
CommandOutcome command_push_key(PhoneCommandCall const& call);
CommandOutcome command_sessions(PhoneCommandCall const& call);
