/*
 * Carries out what a paired phone asks for over its socket. phone_command is the way in: it checks
 * the phone's level, finds the request's row and calls the function there with the gateway, the
 * host, the arguments and the socket's view. The view carries state from one call to the next: the
 * session that is open, and the one whose console was sized for the phone, which give_back returns
 * to its own size. Each function answers with JSON or an error, and command_open adds the
 * console's raw output.
 */
#include "phone/commands.h"

#include "base/applog.h"
#include "base/runtime.h"
#include "base/text.h"
#include "phone/action_helpers.h"
#include "phone/gateway.h"
#include "phone/host.h"
#include "phone/requests.h"
#include "phone/phone_text.h"
#include "phone/push.h"

#include <fmt/format.h>

namespace {

// Drops the control characters 0x00 to 0x1F except tab and LF, and also 0x7F to 0x9F. ESC is among
// them, which say_text_clean relies on.
bool is_dropped_control(uint32_t cp)
{
    return cp != '\t' && cp != '\n' && (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F));
}

// The message's characters after CR LF became LF and control characters were dropped.
std::vector<uint32_t> say_chars(std::string_view text)
{
    auto cps = code_points(text);
    std::vector<uint32_t> out;
    out.reserve(cps.size());
    for (size_t i = 0; i < cps.size(); ++i) {
        // Only the CR of a pair is handled here; a lone CR falls to the test below. So "a", CR,
        // LF, "b", CR, "c" becomes "a", LF, "bc".
        if (cps[i] == '\r' && i + 1 < cps.size() && cps[i + 1] == '\n')
            continue; // the LF that follows stays
        if (is_dropped_control(cps[i]))
            continue;
        out.push_back(cps[i]);
    }
    return out;
}

bool session_running(GatewayState& gateway, std::string const& session)
{
    return gateway.session_known(session);
}

constexpr char const* NOT_RUNNING = "This session is not running on the computer.";

// The slot is emptied before the host is called, so a second call finds nothing and does nothing.
// Calling it with no console fitted is therefore fine.
void give_back(PhoneHost const& host, std::optional<std::string>& fit_session)
{
    auto held = std::exchange(fit_session, std::nullopt);
    if (held)
        host.fit(*held, std::nullopt);
}
}

// Wraps the text in the terminal's bracketed paste marks, so a program that supports them takes it
// as one paste and not as single key presses. The text cannot end the paste early, because
// say_chars has removed every ESC.
std::string say_text_clean(std::string_view text)
{
    auto cps = say_chars(text);
    // The limit counts characters, not bytes, and is applied before the marks are added, so a
    // shortened text still gets its end mark.
    if (cps.size() > 20000)
        cps.resize(20000);
    // Has to follow say_chars, which would throw these CRs away. "a", LF, "b" goes out as "a", CR,
    // "b" between the marks.
    for (auto& cp : cps)
        if (cp == '\n')
            cp = '\r';
    return "\x1b[200~" + from_code_points(cps) + "\x1b[201~";
}

// The table is the full list of keys a phone can press. Names must match exactly, so "Enter" gives
// none, and nothing the phone sends reaches the console except through a row here.
std::optional<std::string> key_sequence(std::string_view name)
{
    static constexpr std::pair<std::string_view, std::string_view> KEYS[] = {
        { "enter", "\r" }, { "esc", "\x1b" }, { "tab", "\t" }, { "shift+tab", "\x1b[Z" }, { "ctrl+c", "\x03" },
        { "up", "\x1b[A" }, { "down", "\x1b[B" }, { "right", "\x1b[C" }, { "left", "\x1b[D" },
        { "1", "1" }, { "2", "2" }, { "3", "3" }, { "4", "4" }, { "5", "5" },
    };
    for (auto const& [n, bytes] : KEYS)
        if (n == name)
            return std::string(bytes);
    return std::nullopt;
}

// Checks only these three keys; one that is missing or not a string passes, and so does an empty
// string. Names may have up to 100 bytes of ASCII letters, digits, "-" and "_": "a-b_1" passes,
// "a/b" does not.
bool phone_args_names_ok(Json const& args)
{
    if (!args.is_object())
        return true;
    for (auto const* key : { "session", "id", "template" }) {
        auto it = args.find(key);
        if (it == args.end() || !it->is_string())
            continue;
        auto const& v = it->get_ref<std::string const&>();
        if (v.size() > 100)
            return false;
        // The test against 127 is needed because isalnum depends on the locale and may accept
        // higher bytes.
        for (unsigned char c : v)
            if (!std::isalnum(c) || c > 127)
                if (c != '-' && c != '_')
                    return false;
    }
    return true;
}

CommandOutcome command_say(PhoneCommandCall const& call)
{
    auto& gateway = call.gateway;
    auto const& host = call.host;
    auto const& phone = call.phone;
    auto const& args = call.args;
    auto session = arg_text(call.args, "session");
    if (!session_running(gateway, session))
        return { Error(NOT_RUNNING), std::nullopt };
    auto text = arg_text(args, "text");
    // The "!" rule looks at what would reach the console: a control character hidden in
    // front of the "!" cannot carry a shell command past it.
    auto seen = unicode_trim(from_code_points(say_chars(text)));
    // A bell character followed by "!ls" is seen as "!ls" here and refused below the Full level,
    // just like the plain form.
    if (seen.starts_with("!") && phone.level < PhoneLevel::Full)
        return { Error("A message that starts with ! is run as a command by the console's shell. That takes the Full level."), std::nullopt };
    if (unicode_trim(text).empty())
        return { Error("There is nothing to send."), std::nullopt };
    // A failed write returns before the log line, the report to the host and the Enter, so none of
    // them speaks of a message that did not go out.
    if (auto written = host->write(session, say_text_clean(text)); written.is_error())
        return { written.release_error(), std::nullopt };
    app_log("INFO", fmt::format("phone: \"{}\" sent a message of {} character(s) to {}", phone.name, code_points(text).size(), short_id(session)));
    host->did(phone.name, "message", Json { { "session", session } });
    // Only an explicit false holds the Enter back; without the argument it is sent. The timer
    // captures copies of the host pointer and the session id, because the call's references may be
    // gone when it fires.
    if (arg_bool(args, "enter") != std::optional<bool>(false)) {
        // The Enter follows on its own, even when the socket has ended meanwhile.
        Runtime::instance().after(std::chrono::milliseconds(150), [host, session] { (void)host->write(session, "\r"); });
    }
    return { Json::object(), std::nullopt };
}

CommandOutcome command_key(PhoneCommandCall const& call)
{
    auto& gateway = call.gateway;
    auto const& host = call.host;
    auto const& phone = call.phone;
    auto const& args = call.args;
    auto session = arg_text(call.args, "session");
    if (!session_running(gateway, session))
        return { Error(NOT_RUNNING), std::nullopt };
    auto key = arg_text(args, "key");
    auto bytes = key_sequence(key);
    if (!bytes)
        return { Error("That key cannot be sent from a phone."), std::nullopt };
    if (auto written = host->write(session, *bytes); written.is_error())
        return { written.release_error(), std::nullopt };
    // The key's name is logged only after it matched the table, so no free text from the phone
    // gets into this part of the line.
    app_log("INFO", fmt::format("phone: \"{}\" pressed {} in {}", phone.name, key, short_id(session)));
    return { Json::object(), std::nullopt };
}

CommandOutcome command_fit(PhoneCommandCall const& call)
{
    auto& gateway = call.gateway;
    auto const& host = call.host;
    auto const& phone = call.phone;
    auto const& args = call.args;
    auto& view = call.view;
    auto session = arg_text(call.args, "session");
    if (!session_running(gateway, session))
        return { Error(NOT_RUNNING), std::nullopt };
    // A missing size counts as the smallest, 20 by 8. The clamp works on 64 bits before the cast:
    // 65556 becomes 300, where casting first would wrap it to 20.
    auto cols = static_cast<uint16_t>(std::clamp<uint64_t>(arg_number(args, "cols").value_or(20), 20, 300));
    auto rows = static_cast<uint16_t>(std::clamp<uint64_t>(arg_number(args, "rows").value_or(8), 8, 120));
    // A socket holds at most one sized console. Moving to another session gives the former one
    // back; asking again for the same session only sends the new size.
    auto before = std::exchange(view.fit_session, session);
    if (before && *before != session)
        host->fit(*before, std::nullopt);
    host->fit(session, std::make_pair(cols, rows));
    app_log("INFO", fmt::format("phone: \"{}\" sized the console of {} for its screen ({}x{})", phone.name, short_id(session), cols, rows));
    return { Json::object(), std::nullopt };
}

CommandOutcome command_unfit(PhoneCommandCall const& call)
{
    give_back(*call.host, call.view.fit_session);
    return { Json::object(), std::nullopt };
}

CommandOutcome command_close(PhoneCommandCall const& call)
{
    give_back(*call.host, call.view.fit_session);
    auto& view = call.view;
    view.open_session.reset();
    return { Json::object(), std::nullopt };
}

CommandOutcome command_open(PhoneCommandCall const& call)
{
    // The sized console is given back before anything else, even if the same session is opened
    // again or the new one turns out not to run.
    give_back(*call.host, call.view.fit_session);
    auto& gateway = call.gateway;
    auto& view = call.view;
    auto session = arg_text(call.args, "session");
    auto copy = gateway.session_copy(session);
    if (!copy) {
        // Forgets the former session too, so a failed open leaves the view with none open.
        view.open_session.reset();
        return { Error(NOT_RUNNING), std::nullopt };
    }
    view.open_session = session;
    // Notes how far the copied output reaches, so that live output already contained in the copy
    // can be told from what comes after it.
    view.replay_seq = copy->seq;
    Json result = Json::object();
    result["cols"] = copy->session.cols;
    result["rows"] = copy->session.rows;
    result["cut"] = copy->session.cut;
    // The size must be read before the output is moved into the outcome on the next line.
    result["bytes"] = copy->session.output.size();
    return { std::move(result), std::move(copy->session.output) };
}

CommandOutcome command_look(PhoneCommandCall const& call)
{
    auto& gateway = call.gateway;
    auto const& host = call.host;
    auto const& phone = call.phone;
    auto socket_id = call.socket_id;
    auto session = arg_text(call.args, "session");
    if (session.size() > 80)
        return { Error("That is not a session."), std::nullopt };
    // The host is told only when look_set returns true, so repeated looks that change nothing
    // cause no further work.
    if (gateway.look_set(socket_id, session, phone.name))
        host->changed();
    return { Json::object(), std::nullopt };
}

// Does not ask whether the session is running, unlike the commands that write to a console. The
// limit is 40 when not given; 0 becomes 1 and anything above 400 becomes 400.
CommandOutcome command_chat(PhoneCommandCall const& call)
{
    auto const& host = call.host;
    auto const& args = call.args;
    auto session = arg_text(call.args, "session");
    auto asked = arg_number(args, "limit").value_or(40);
    size_t limit = asked == 0 ? 1 : std::min<uint64_t>(asked, 400);
    return { phone_chat_json(host->chat(session, limit)), std::nullopt };
}

CommandOutcome command_answer(PhoneCommandCall const& call)
{
    auto& gateway = call.gateway;
    auto const& host = call.host;
    auto const& phone = call.phone;
    auto const& args = call.args;
    auto session = arg_text(call.args, "session");
    auto how = arg_text(args, "how");
    // Checked before the question is touched, so an unknown word leaves it waiting for a proper
    // answer.
    if (how != "allow" && how != "always" && how != "deny" && how != "pick")
        return { Error("That is not an answer."), std::nullopt };
    auto id = arg_number(args, "id").value_or(0);
    auto answered = gateway.asks().answer(id, args);
    if (answered.is_error())
        return { answered.release_error(), std::nullopt };
    // The session in the log and in the report is the one that asked, as returned with the answer,
    // not the one named in the arguments.
    auto asked_by = answered.release_value();
    app_log("INFO", fmt::format("phone: \"{}\" answered what {} asked ({})", phone.name, short_id(asked_by), how));
    phone_asks_changed(gateway);
    host->did(phone.name, "answer", Json { { "session", asked_by }, { "how", how } });
    return { Json::object(), std::nullopt };
}

CommandOutcome command_notify(PhoneCommandCall const& call)
{
    auto& gateway = call.gateway;
    auto const& phone = call.phone;
    auto const& args = call.args;
    // Starts from the phone's present choices, so an argument left out keeps its value. The reply
    // carries all three, including those not sent.
    Notify choices = phone.notify;
    choices.needs = arg_bool(args, "needs").value_or(phone.notify.needs);
    choices.done = arg_bool(args, "done").value_or(phone.notify.done);
    choices.text = arg_bool(args, "text").value_or(phone.notify.text);
    (void)phone_store_update(gateway.store(), [&](PhoneRecord& record) {
        for (auto& p : record.phones) {
            if (p.id == phone.id) {
                p.notify = choices;
                return true;
            }
        }
        // Reached when the phone is no longer in the record; nothing was changed then.
        return false;
    });
    if (choices.needs != phone.notify.needs || choices.done != phone.notify.done || choices.text != phone.notify.text)
        app_log("INFO", fmt::format("phone: \"{}\" changed what it is told: needs-you {}, done {}, Claude's question {}", phone.name,
                            choices.needs, choices.done, choices.text));
    return { phone_notify_json(choices), std::nullopt };
}

CommandOutcome command_push_on(PhoneCommandCall const& call)
{
    auto& gateway = call.gateway;
    auto const& host = call.host;
    auto const& phone = call.phone;
    auto const& args = call.args;
    auto endpoint = unicode_trim(arg_text(args, "endpoint"));
    auto p256dh = unicode_trim(arg_text(args, "p256dh"));
    auto auth = unicode_trim(arg_text(args, "auth"));
    // All three values are required and limited in bytes, which bounds what one phone can put into
    // the store. Beyond the endpoint check, only their presence and length are looked at here.
    if (!push_endpoint_check(endpoint) || endpoint.size() > 2000 || p256dh.empty() || p256dh.size() > 200 || auth.empty()
        || auth.size() > 100)
        return { Error("That is not a browser's notification address."), std::nullopt };
    phone_push_set(gateway.store(), phone.id, Sub { endpoint, p256dh, auth });
    app_log("INFO", fmt::format("phone: \"{}\" asked for notifications", phone.name));
    host->changed();
    return { Json::object(), std::nullopt };
}

CommandOutcome command_push_off(PhoneCommandCall const& call)
{
    auto& gateway = call.gateway;
    auto const& host = call.host;
    auto const& phone = call.phone;
    phone_push_clear(gateway.store(), phone.id);
    app_log("INFO", fmt::format("phone: \"{}\" switched its notifications off", phone.name));
    host->changed();
    return { Json::object(), std::nullopt };
}

CommandOutcome command_push_key(PhoneCommandCall const& call)
{
    auto const& host = call.host;
    auto key = host->push_key();
    if (key.is_error())
        return { key.release_error(), std::nullopt };
    return { Json { { "key", key.release_value() } }, std::nullopt };
}

// The list is held as JSON text and parsed for each request. Text that does not parse gives an
// empty array, so the phone gets an empty list and not an error.
CommandOutcome command_sessions(PhoneCommandCall const& call)
{
    auto& gateway = call.gateway;
    auto parsed = json_parse_bounded(gateway.sessions_list());
    return { parsed ? *parsed : Json::array(), std::nullopt };
}

CommandOutcome phone_command(GatewayState& gateway, std::shared_ptr<PhoneHost const> const& host, uint64_t socket_id,
    Phone const& phone, std::string const& name, Json const& args, PhoneSocketView& view)
{
    // The level is checked before the row is used, so no command function runs for a phone that
    // may not use it. The functions rely on this; only command_say adds a level rule of its own.
    if (auto allowed = phone_level_check(phone, name); allowed.is_error())
        return { allowed.release_error(), std::nullopt };
    auto const* row = phone_request_find(name);
    // An unknown name and a known request without a command function get the same sentence.
    if (!row || !row->command)
        return { Error(NOT_FROM_PHONE_SENTENCE), std::nullopt };
    return row->command(PhoneCommandCall { gateway, host, socket_id, phone, args, view });
}
