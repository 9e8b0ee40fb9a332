/*
 * Starts and stops the loopback server that phones reach, and builds the state the phone panel
 * shows. A start binds the stored port, hands the server to the serving code and fills the running
 * slot; a stop empties the slot and closes the server. Each server gets its own generation number,
 * so one that ends late cannot empty the slot of its successor. The slot has one mutex and the
 * last error another; where both are held, the slot's is taken first.
 */
#include "phone/mod.h"

#include "base/applog.h"
#include "base/process.h"
#include "base/text.h"
#include "base/utf8.h"
#include "net/http_server.h"
#include "phone/host.h"
#include "phone/phone_text.h"
#include "phone/serve.h"
#include "phone/store.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fmt/format.h>

PhoneService::PhoneService()
    : gateway(std::make_shared<GatewayState>())
    , control(std::make_shared<PhoneControl>())
{
}

PhoneService::~PhoneService() = default;

void PhoneControl::awake_set(std::function<void()> sync, std::function<bool()> held)
{
    // Stored without a lock, so this must be finished before another thread can ask.
    m_awake_sync = std::move(sync);
    m_awake_held = std::move(held);
}

void PhoneControl::awake_sync()
{
    if (m_awake_sync)
        m_awake_sync();
}

bool PhoneControl::awake_held()
{
    return m_awake_held ? m_awake_held() : false;
}

std::optional<std::string> PhoneControl::error()
{
    // The error has its own mutex, so reading it does not wait for a start that holds the phone
    // mutex while it binds.
    std::lock_guard lock(m_error_mutex);
    return m_error;
}

std::shared_ptr<HttpServer> PhoneControl::running_server()
{
    // The caller shares ownership, so the server object outlives a stop that empties the slot
    // meanwhile.
    std::lock_guard lock(m_phone_mutex);
    return m_running ? m_running->server : nullptr;
}

void PhoneControl::answer_server_keep(std::shared_ptr<HttpServer> server)
{
    std::lock_guard lock(m_phone_mutex);
    m_answer_server = std::move(server);
}

bool PhoneControl::first_time(std::string const& said)
{
    std::lock_guard lock(m_said_once_mutex);
    // Checking and marking are one step under the lock: if two threads bring the same text, just
    // one gets true.
    return m_said_once.insert(said).second;
}

std::optional<uint16_t> phone_gateway_port(PhoneService& phone)
{
    std::lock_guard lock(phone.control->m_phone_mutex);
    if (phone.control->m_running)
        return phone.control->m_running->port;
    return std::nullopt;
}

Result<uint16_t> phone_gateway_start(PhoneService& phone, std::shared_ptr<PhoneHost> host)
{
    auto& control = *phone.control;
    std::lock_guard lock(control.m_phone_mutex);
    // A start while the gateway runs succeeds with the existing port; the new host is not used.
    if (control.m_running)
        return control.m_running->port;
    auto port = phone_store_snapshot(phone.gateway->store()).port;
    HttpServer::Options options;
    options.body_limit = 64 * 1024;
    options.max_connections = 32;
    // The port the listener got, for the Host and Origin checks (0 asks the system for one).
    auto bound_port = std::make_shared<std::atomic<uint16_t>>(port);
    options.screen = [gateway = phone.gateway, bound_port](HttpHead const& head) {
        return phone_gateway_screen(head, *gateway, bound_port->load());
    };
    // Only a paired phone's connections are kept from strangers: anyone may load the page.
    options.known = [gateway = phone.gateway](HttpHead const& head) {
        return phone_gateway_known(head, *gateway);
    };
    auto bound = HttpServer::bind("127.0.0.1", port, options);
    if (bound.is_error()) {
        auto why = bound.error().sentence();
        if (why.starts_with("bind: "))
            why = why.substr(6);
        auto message = fmt::format("Port {} on this computer cannot be used ({}). Choose another port.", port, why);
        app_log("WARN", fmt::format("phone: gateway not started: 127.0.0.1:{}: {}", port, why));
        std::lock_guard error_lock(control.m_error_mutex);
        control.m_error = message;
        return Error(message);
    }
    std::shared_ptr<HttpServer> server(bound.release_value());
    // The screen callback was handed over before the port was known and reads it through this
    // shared value. It must be set before serving starts, or with a stored port of 0 the first
    // requests would be checked against 0.
    bound_port->store(server->port());
    auto generation = ++control.m_generations;
    // A weak pointer, so the callback does not keep the control block alive once its service is
    // gone.
    std::weak_ptr<PhoneControl> weak = phone.control;
    // When serving ends by itself, the slot forgets the gateway: `running` then tells the
    // truth and a later start binds again.
    auto ended = [weak, generation] {
        auto held = weak.lock();
        if (!held)
            return;
        // A start holds this mutex until the slot is filled, so a server that ends at once waits
        // here and then finds its own entry. The callback must therefore not run on the starting
        // thread inside the serve call, as this mutex cannot be locked twice. If generation 1 ends
        // after 2 has started, the numbers differ and the slot stays.
        std::lock_guard slot_lock(held->m_phone_mutex);
        if (held->m_running && held->m_running->generation == generation)
            held->m_running.reset();
    };
    auto started = phone_gateway_serve(server, phone.gateway, std::move(host), ended);
    if (started.is_error()) {
        // The slot is still empty here, so a later stop would not find this server; it has to be
        // closed now.
        server->close();
        auto message = fmt::format("Port {} on this computer cannot be used ({}). Choose another port.", port, started.error().sentence());
        app_log("WARN", fmt::format("phone: gateway not started: {}", started.error().sentence()));
        std::lock_guard error_lock(control.m_error_mutex);
        control.m_error = message;
        return Error(message);
    }
    app_log("INFO", fmt::format("phone: gateway listening on 127.0.0.1:{}", port));
    {
        std::lock_guard error_lock(control.m_error_mutex);
        control.m_error.reset();
    }
    control.m_running = RunningGateway { port, generation, server };
    return port;
}

void phone_gateway_stop(PhoneService& phone)
{
    // The server is taken out under the lock but closed after it is released. The ended callback
    // needs the same mutex, so closing under it could block for good if the close waits for that
    // callback.
    std::optional<RunningGateway> taken;
    {
        std::lock_guard lock(phone.control->m_phone_mutex);
        taken.swap(phone.control->m_running);
    }
    if (!taken)
        return;
    taken->server->close();
    app_log("INFO", "phone: gateway stopped");
}

// The first name that is valid UTF-8 is chosen, and only then checked for being blank. With a
// `computername` of three spaces the program is asked, even if `hostname` holds a good name. When
// nothing gives a name, a fixed phrase stands in, so the result is not empty.
std::string computer_name_from(std::optional<std::string> computername, std::optional<std::string> hostname,
    std::function<std::optional<std::string>()> const& run_hostname)
{
    std::optional<std::string> chosen;
    if (computername && is_valid_utf8(*computername))
        chosen = computername;
    else if (hostname && is_valid_utf8(*hostname))
        chosen = hostname;
    std::string name;
    if (chosen && !unicode_trim(*chosen).empty()) {
        name = *chosen;
    } else if (auto out = run_hostname()) {
        name = unicode_trim(from_code_points(code_points(*out)));
    }
    if (name.empty())
        name = "this computer";
    auto cps = code_points(name);
    // The limit counts code points, so a long name is not cut inside a character's bytes.
    if (cps.size() > 60)
        cps.resize(60);
    return from_code_points(cps);
}

std::string computer_name()
{
    static std::once_flag once;
    static std::string name;
    // The first caller may have to wait for the program, and others arriving meanwhile wait with
    // it. The result is kept for the whole run, so a renamed computer shows its old name until the
    // next start.
    std::call_once(once, [] {
        auto env = [](char const* key) -> std::optional<std::string> {
            char const* v = std::getenv(key);
            return v ? std::optional<std::string>(v) : std::nullopt;
        };
        name = computer_name_from(env("COMPUTERNAME"), env("HOSTNAME"), []() -> std::optional<std::string> {
            auto ran = run_process({ "hostname" }, SpawnOptions {}, std::chrono::seconds(5));
            if (ran.is_error())
                return std::nullopt;
            return ran.value().out;
        });
    });
    return name;
}

Json phone_state_json(PhoneService& phone, std::string const& pc)
{
    auto record = phone_store_snapshot(phone.gateway->store());
    auto connected = phone_connected_ids(*phone.gateway);
    Json phones = Json::array();
    for (auto const& p : record.phones) {
        Json j = Json::object();
        j["id"] = p.id;
        j["name"] = p.name;
        j["level"] = phone_level_name(p.level);
        j["created_ms"] = p.created_ms;
        j["seen_ms"] = p.seen_ms;
        // The binary search is right only while the connected ids arrive in ascending order.
        j["connected"] = std::binary_search(connected.begin(), connected.end(), p.id);
        j["notified"] = p.push.has_value();
        j["notify"] = phone_notify_json(p.notify);
        phones.push_back(std::move(j));
    }
    Json state = Json::object();
    state["enabled"] = record.enabled;
    state["port"] = record.port;
    state["address"] = record.address;
    state["address_manual"] = record.address_manual;
    // This takes the phone mutex, so the state must not be built by code that already holds it.
    state["running"] = phone_gateway_port(phone).has_value();
    {
        auto error = phone.control->error();
        state["error"] = error ? Json(*error) : Json(nullptr);
    }
    auto key_notice = phone.control->push_key() ? phone.control->push_key()->notice() : std::nullopt;
    state["push_key_notice"] = key_notice ? Json(*key_notice) : Json(nullptr);
    auto until = pairing_until(phone.gateway->store(), now_ms());
    state["pairing_until"] = until ? Json(*until) : Json(nullptr);
    state["pc"] = pc;
    state["phones"] = std::move(phones);
    state["awake"] = record.awake;
    state["awake_held"] = phone.control->awake_held();
    auto pairs = phone.gateway->looking();
    // Removing duplicates only compares neighbours, so the pairs are sorted first. Two equal pairs
    // of session and name then become one entry.
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    Json looking = Json::array();
    for (auto const& [session, name] : pairs) {
        Json j = Json::object();
        j["session"] = session;
        j["name"] = name;
        looking.push_back(std::move(j));
    }
    state["looking"] = std::move(looking);
    return state;
}
