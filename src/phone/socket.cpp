#include "phone/socket.h"

#include "base/applog.h"
#include "base/runtime.h"
#include "net/http_server.h"
#include "phone/commands.h"
#include "phone/gateway.h"
#include "phone/host.h"
#include "phone/requests.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>
#include <fmt/format.h>

namespace {

// Output is taken from the news only while less than this waits to be written, so a slow
// phone's backlog stays in the bounded news window, where it is counted and reported.
constexpr size_t SEND_HIGH_WATER = 1024 * 1024;
// Replies join the queue while it stays within this; past it a reply is answered with a
// refusal instead, except that one large answer (a picture, a long document) may still go
// behind no more than the output window.
constexpr size_t REPLY_QUEUE_LIMIT = 4 * 1024 * 1024;
// Beyond this the phone is not reading at all: the socket ends. Room for the reply queue and
// the largest single answer (a picture of 6 MiB is 8.4 MB as a data address).
constexpr size_t SEND_QUEUE_LIMIT = 16 * 1024 * 1024;
// A phone's sockets open at once; a newer one ends the oldest.
constexpr size_t SOCKETS_PER_PHONE = 4;
constexpr char const* STILL_SENDING = "The computer is still sending what this phone asked before. Try again in a moment.";
// A write the phone takes nothing of for this long ends the socket; one it reads, however
// slowly, goes on.
constexpr int SEND_SECONDS = 30;
constexpr size_t MESSAGE_LIMIT = 9437184;
constexpr int ACTIONS_AT_ONCE = 8;

class PhoneSocket : public std::enable_shared_from_this<PhoneSocket> {
public:
    PhoneSocket(std::shared_ptr<GatewayState> gateway, std::shared_ptr<PhoneHost const> host, Phone phone)
        : m_gateway(std::move(gateway))
        , m_host(std::move(host))
        , m_phone(std::move(phone))
    {
    }

    // Weak: the connection's own pending work keeps it, and it keeps this socket through its
    // handlers until it ends, so a connection torn down with its server still reports its end.
    // Set when the socket opens, before any of its other handlers runs.
    std::weak_ptr<WebSocket> ws;

    void post(std::function<void()> work)
    {
        if (auto held = ws.lock())
            held->post(std::move(work));
    }

    void start()
    {
        auto& gateway = *m_gateway;
        m_socket_id = gateway.socket_number();
        std::weak_ptr<PhoneSocket> weak = weak_from_this();
        m_receiver = gateway.events().subscribe([weak] {
            if (auto self = weak.lock())
                self->post([self] { self->drain(); });
        });
        // At most a few sockets per phone: the oldest beyond them are ended (after the lock).
        auto oldest = gateway.socket_add(m_socket_id, m_phone.id, [weak] {
                if (auto self = weak.lock())
                    self->post([self] { self->end_for("replaced: the phone opened more than 4 sockets"); });
            }, SOCKETS_PER_PHONE);
        m_registered = true;
        app_log("INFO", fmt::format("phone: \"{}\" connected ({})", m_phone.name, phone_level_label(m_phone.level)));
        for (auto const& end : oldest)
            end();
        m_host->changed();

        Json phone = Json::object();
        phone["name"] = m_phone.name;
        phone["level"] = phone_level_name(m_phone.level);
        phone["notify"] = phone_notify_json(m_phone.notify);
        phone["notified"] = m_phone.push.has_value();
        Json hello = Json::object();
        hello["ev"] = "hello";
        hello["pc"] = m_host->pc_name();
        hello["version"] = BT_VERSION;
        hello["phone"] = std::move(phone);
        send_text(json_compact(hello));
        if (m_alive) {
            send_text("{\"ev\":\"sessions\",\"list\":" + gateway.sessions_list() + "}");
        }
        if (m_alive) {
            auto list = gateway.past_list();
            if (list != "[]")
                send_text("{\"ev\":\"past\",\"list\":" + list + "}");
        }
        if (m_alive) {
            auto asks = asks_list_json(gateway.asks());
            if (!asks.empty())
                send_text(json_compact(Json { { "ev", "asks" }, { "list", asks } }));
        }
        m_stop_seen = gateway.stops();
        if (!m_alive)
            return finish();
        schedule_tick();
        drain();
    }

    void on_text(std::string text)
    {
        m_missed_pings = 0;
        auto value = json_parse_bounded(text);
        Json request = value ? *value : Json(nullptr);
        Json id = request.is_object() && request.contains("id") ? request["id"] : Json(nullptr);
        std::string name = request.is_object() && request.contains("cmd") && request["cmd"].is_string()
            ? request["cmd"].get<std::string>()
            : std::string();
        if (m_gateway->stops() != m_stop_seen) {
            m_close_reason = "off";
            return finish();
        }
        Json args = request.is_object() && request.contains("args") ? request["args"] : Json(nullptr);
        if (!phone_args_names_ok(args))
            return reply(id, Error("That is not a name the computer knows."));
        auto fresh = phone_find(m_gateway->store(), m_phone.id);
        if (!fresh) {
            send_text("{\"ev\":\"bye\",\"why\":\"removed\"}");
            m_close_reason = "removed";
            return finish();
        }
        if (phone_is_gateway_command(name)) {
            // The large answers wait their turn: one open or chat at a time in the queue.
            bool large = name == "open" || name == "chat";
            if (large && m_written < m_large_until)
                return reply(id, Error(STILL_SENDING));
            auto outcome = phone_command(*m_gateway, m_host, m_socket_id, *fresh, name, args, m_view);
            if (outcome.replay && !reply_fits(outcome.replay->size())) {
                m_view.open_session.reset();
                return reply(id, Error(STILL_SENDING));
            }
            reply(id, std::move(outcome.result));
            if (outcome.replay && m_alive) {
                if (send_binary(std::move(*outcome.replay)))
                    send_text("{\"ev\":\"replayed\"}");
            }
            if (large)
                m_large_until = m_queued_count;
            return;
        }
        if (auto allowed = phone_level_check(*fresh, name); allowed.is_error())
            return reply(id, allowed.release_error());
        if (m_in_flight->load() >= ACTIONS_AT_ONCE)
            return reply(id, Error("The computer is still busy with what this phone asked. Try again in a moment."));
        start_action(*fresh, name, id, args);
    }

    void on_alive() { m_missed_pings = 0; }

    // After each message has been written to the phone.
    void on_sent()
    {
        ++m_written;
        drain();
    }

    // Ends the socket for a reason of the computer's, which the log shows.
    void end_for(std::string reason)
    {
        if (!m_alive)
            return;
        m_close_reason = std::move(reason);
        finish();
    }

    // Once, when the connection has ended for any reason; `why` is the connection's own
    // cause, told when the socket ended for none of the reasons here ("left").
    void on_closed(std::string const& why)
    {
        if (m_cleaned)
            return;
        m_cleaned = true;
        m_alive = false;
        if (m_timer)
            Runtime::instance().cancel(m_timer);
        auto& gateway = *m_gateway;
        if (m_receiver)
            gateway.events().unsubscribe(m_receiver);
        m_receiver.reset();
        if (!m_registered)
            return;
        gateway.socket_remove(m_socket_id);
        if (auto held = std::exchange(m_view.fit_session, std::nullopt))
            m_host->fit(*held, std::nullopt);
        // The line of the end keeps its words; why a connection that "left" ended goes before it.
        if (!m_close_reason && !why.empty())
            app_log("INFO", fmt::format("phone: \"{}\": the connection ended: {}", m_phone.name, why));
        app_log("INFO", fmt::format("phone: \"{}\" disconnected ({})", m_phone.name, m_close_reason.value_or("left")));
        m_host->changed();
    }

    void drain()
    {
        auto held = ws.lock();
        while (held && m_alive && m_receiver) {
            if (held->queued_bytes() >= SEND_HIGH_WATER)
                return; // the next completed write comes back here
            auto taken = m_receiver->take();
            if (std::holds_alternative<BroadcastReceiver::Empty>(taken))
                return;
            if (std::holds_alternative<BroadcastReceiver::Lost>(taken)) {
                auto still = phone_find(m_gateway->store(), m_phone.id);
                if (!still || m_gateway->stops() != m_stop_seen) {
                    m_close_reason = "gone meanwhile";
                    return finish();
                }
                send_text("{\"ev\":\"behind\"}");
                continue;
            }
            handle_event(std::get<GatewayEvent>(taken));
        }
    }

private:
    void handle_event(GatewayEvent const& event)
    {
        switch (event.kind) {
        case GatewayEvent::Kind::Output:
            // Chunks already inside the replay of this open are not sent again.
            if (m_view.open_session && event.subject && *event.subject == *m_view.open_session && event.seq > m_view.replay_seq)
                send_binary(*event.data);
            return;
        case GatewayEvent::Kind::Json:
            send_text(*event.data);
            return;
        case GatewayEvent::Kind::Notice:
            if (!event.subject || *event.subject == m_phone.id) {
                send_text(json_compact(Json { { "ev", "bye" }, { "why", *event.data } }));
                m_close_reason = *event.data;
                finish();
            }
            return;
        }
    }

    static std::string reply_text(Json const& id, Result<Json> result)
    {
        Json r = Json::object();
        r["id"] = id;
        if (result.is_error()) {
            r["ok"] = false;
            r["error"] = result.error().sentence();
        } else {
            r["ok"] = true;
            r["result"] = result.release_value();
        }
        return json_compact(r);
    }

    void reply(Json const& id, Result<Json> result)
    {
        auto text = reply_text(id, std::move(result));
        if (!reply_fits(text.size()))
            text = reply_text(id, Error(STILL_SENDING));
        send_text(std::move(text));
    }

    // Whether a reply of this size may join the queue now.
    bool reply_fits(size_t bytes) const
    {
        auto held = ws.lock();
        if (!held)
            return true; // the send itself finds the socket gone
        auto queued = held->queued_bytes();
        return queued <= SEND_HIGH_WATER || queued + bytes <= REPLY_QUEUE_LIMIT;
    }

    void start_action(Phone const& fresh, std::string const& name, Json const& id, Json const& args)
    {
        m_in_flight->fetch_add(1);
        std::optional<std::pair<std::string, Json>> report; // the phone's name and the args as sent
        if (phone_action_reported(name))
            report.emplace(fresh.name, args);
        Json arguments = args.is_object() ? args : Json::object();
        if (name == "push_test")
            arguments["phone"] = m_phone.id;
        auto operation = m_host->start_action(name, std::move(arguments));
        std::weak_ptr<PhoneSocket> weak = weak_from_this();
        auto in_flight = m_in_flight;
        auto host = m_host;
        Runtime::instance().spawn([operation = std::move(operation), weak, in_flight, host, report, name, id] {
            operation([weak, in_flight, host, report, name, id](Result<Json> outcome) {
                if (!outcome.is_error() && report)
                    host->did(report->first, name, action_detail(name, report->second, outcome.value()));
                in_flight->fetch_sub(1);
                auto self = weak.lock();
                if (self)
                    self->post([self, id, outcome = std::move(outcome)]() mutable { self->reply(id, std::move(outcome)); });
            });
        });
    }

    static Json action_detail(std::string const& name, Json const& args, Json const& result)
    {
        auto short_text = [&](char const* key) -> std::string {
            auto v = json_text(args, key);
            return v.size() <= 400 ? v : std::string();
        };
        Json detail = Json::object();
        if (result.is_object() && result.contains("session") && result["session"].is_string())
            detail["session"] = result["session"];
        else
            detail["session"] = short_text("session");
        detail["repo"] = short_text("repo");
        detail["action"] = short_text("action");
        detail["push"] = json_bool(args, "push").value_or(false);
        detail["job"] = name == "run_job" ? short_text("id") : std::string();
        return detail;
    }

    void schedule_tick()
    {
        std::weak_ptr<PhoneSocket> weak = weak_from_this();
        m_timer = Runtime::instance().after(phone_ping_period(), [weak] {
            auto self = weak.lock();
            if (self)
                self->post([self] { self->tick(); });
        });
    }

    void tick()
    {
        if (!m_alive)
            return;
        if (m_missed_pings >= 2) {
            m_close_reason = "silent";
            return finish();
        }
        ++m_missed_pings;
        auto held = ws.lock();
        if (!held || !held->send_ping())
            m_alive = false;
        else
            ++m_queued_count;
        if (!m_alive)
            return finish();
        schedule_tick();
    }

    bool send_text(std::string text)
    {
        if (!m_alive)
            return false;
        auto held = ws.lock();
        if (!held || !held->send_text(std::move(text)))
            m_alive = false;
        else
            ++m_queued_count;
        return m_alive;
    }

    bool send_binary(std::string bytes)
    {
        if (!m_alive)
            return false;
        auto held = ws.lock();
        if (!held || !held->send_binary(std::move(bytes)))
            m_alive = false;
        else
            ++m_queued_count;
        return m_alive;
    }

    // Ends the socket: the connection closes without a close frame; on_closed follows.
    void finish()
    {
        m_alive = false;
        if (auto held = ws.lock())
            held->close();
    }

    std::shared_ptr<GatewayState> m_gateway;
    std::shared_ptr<PhoneHost const> m_host;
    Phone m_phone;
    uint64_t m_socket_id { 0 };
    std::shared_ptr<BroadcastReceiver> m_receiver;
    std::shared_ptr<std::atomic<int>> m_in_flight { std::make_shared<std::atomic<int>>(0) };
    PhoneSocketView m_view;
    uint64_t m_stop_seen { 0 };
    uint32_t m_missed_pings { 0 };
    // None while the socket ends for no reason of the computer's: it has "left".
    std::optional<std::string> m_close_reason;
    bool m_alive { true };
    bool m_registered { false };
    bool m_cleaned { false };
    uint64_t m_timer { 0 };
    // Messages handed to the connection, and those written to the phone so far; an open or a
    // chat is answered only once the last one's answer has been written.
    uint64_t m_queued_count { 0 };
    uint64_t m_written { 0 };
    uint64_t m_large_until { 0 };
};

}

std::chrono::milliseconds phone_ping_period()
{
    static std::chrono::milliseconds const period = [] {
        if (char const* v = std::getenv("BRAMBLETIDE_PHONE_PING_MS")) {
            char* end = nullptr;
            auto ms = std::strtoull(v, &end, 10);
            if (end && *end == '\0' && ms >= 50 && ms <= 30000)
                return std::chrono::milliseconds(ms);
        }
        return std::chrono::milliseconds(30000);
    }();
    return period;
}

void phone_socket_start(HttpRequest& request, std::shared_ptr<GatewayState> gateway, std::shared_ptr<PhoneHost const> host,
    Phone phone)
{
    auto socket = std::make_shared<PhoneSocket>(std::move(gateway), std::move(host), std::move(phone));
    WebSocketHandlers handlers;
    // Started from the socket's own opening: were it started from here once the socket is
    // accepted, a phone that speaks at once would have its requests handled before the socket
    // knew its connection, every send failing, and the socket would end as soon as it began.
    handlers.on_open = [socket](std::shared_ptr<WebSocket> const& ws) {
        socket->ws = ws;
        socket->start();
    };
    handlers.on_text = [socket](std::string text) { socket->on_text(std::move(text)); };
    handlers.on_alive = [socket] { socket->on_alive(); };
    handlers.on_sent = [socket] { socket->on_sent(); };
    handlers.on_close = [socket](std::string const& why) { socket->on_closed(why); };
    handlers.queue_limit = SEND_QUEUE_LIMIT;
    handlers.message_limit = MESSAGE_LIMIT;
    handlers.send_seconds = SEND_SECONDS;
    request.accept_websocket(std::move(handlers));
}
