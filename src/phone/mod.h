#pragma once

// Starting and stopping the phone gateway, this computer's name for phones, and the phone
// panel's state. The running slot follows the serve task: when the task ends by itself, the
// slot is emptied and the panel says the gateway is not running.
// Thread: any; the phone lock serialises starts and stops.

#include "base/events.h"
#include "base/json.h"
#include "base/result.h"
#include "phone/gateway.h"
#include "phone/push.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

class HttpServer;
class PhoneHost;

struct RunningGateway {
    uint16_t port { 0 };
    uint64_t generation { 0 };
    std::shared_ptr<HttpServer> server; // closing it is the stop signal
};

struct PhoneControl {
    // Lent by setup, each once and before anything asks: the data folder, the install's Web
    // Push key (loaded on its first use) and the shell's keeping the computer awake.
    void data_dir_set(std::filesystem::path dir) { m_data_dir = std::move(dir); }
    void push_key_set(std::shared_ptr<PushKeyCell> key) { m_push_key = std::move(key); }
    void awake_set(std::function<void()> sync, std::function<bool()> held);

    // Empty before setup.
    std::filesystem::path const& data_dir() const { return m_data_dir; }
    // None before setup.
    std::shared_ptr<PushKeyCell> push_key() const { return m_push_key; }
    // Brings keeping the computer awake in line with the gateway and the settings now; nothing
    // before setup.
    void awake_sync();
    // Whether the shell keeps the computer awake now; false before setup.
    bool awake_held();

    // The sentence of the last start that failed; none once a start succeeded.
    std::optional<std::string> error();
    // The running gateway's server, or none.
    std::shared_ptr<HttpServer> running_server();
    // Keeps the answer server from setup to the end of the run.
    void answer_server_keep(std::shared_ptr<HttpServer> server);
    // Whether `said` is told for the first time in this run (and marks it told).
    bool first_time(std::string const& said);

private:
    friend std::optional<uint16_t> phone_gateway_port(PhoneService& phone);
    friend Result<uint16_t> phone_gateway_start(PhoneService& phone, std::shared_ptr<PhoneHost> host);
    friend void phone_gateway_stop(PhoneService& phone);

    std::filesystem::path m_data_dir;
    std::shared_ptr<PushKeyCell> m_push_key;
    std::function<void()> m_awake_sync;
    std::function<bool()> m_awake_held;

    // Serialises starts and stops.
    std::mutex m_phone_mutex;
    std::optional<RunningGateway> m_running;
    uint64_t m_generations { 0 };
    std::shared_ptr<HttpServer> m_answer_server;

    std::mutex m_error_mutex;
    std::optional<std::string> m_error;

    std::mutex m_said_once_mutex;
    std::set<std::string> m_said_once;
};

std::optional<uint16_t> phone_gateway_port(PhoneService& phone);
// The port the gateway now listens on, or the sentence for the person.
Result<uint16_t> phone_gateway_start(PhoneService& phone, std::shared_ptr<PhoneHost> host);
void phone_gateway_stop(PhoneService& phone);

std::string computer_name();
// The name rule, for tests: the environment's two names and the `hostname` program's output.
std::string computer_name_from(std::optional<std::string> computername, std::optional<std::string> hostname,
    std::function<std::optional<std::string>()> const& run_hostname);

Json phone_state_json(PhoneService& phone, std::string const& pc);
