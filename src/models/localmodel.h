#pragma once

// The local model servers: llama.cpp's llama-server run for local entries, started on demand,
// shared through leases (a console, a job or a worker holds one while it runs), stopped when
// unused for 15 minutes, at quit or on request.
// Thread: any, internally locked (the server table and the set of starts under way, never
// both at once).

#include "base/events.h"
#include "base/json.h"
#include "base/result.h"
#include "models/models.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

struct LocalServer {
    std::chrono::steady_clock::time_point last_use;
    std::set<std::string> users;
    std::optional<int> pid; // absent for a server found answering that we did not start
    std::optional<int> exit_status; // the wait status once reaped
    bool ready { false };
};

class LocalModels {
public:
    LocalModels(std::filesystem::path data_dir, EventEmitter events, SteadyClock clock = {});

    std::filesystem::path const data_dir;
    EventEmitter const events;
    std::chrono::steady_clock::time_point now() const;
    // The loading wait's limit and poll; tests shorten them.
    std::chrono::milliseconds load_limit { std::chrono::seconds(300) };
    std::chrono::milliseconds start_poll { 300 };

    std::mutex servers_mutex;
    std::map<std::string, LocalServer> servers;
    std::mutex starting_mutex;
    std::set<std::string> starting;
    // Under `starting_mutex`: the server process of a start under way, once spawned, and the
    // reason a stop or quit gave for ending a start under way.
    std::map<std::string, int> starting_pids;
    std::map<std::string, std::string> stop_asked;
    // Leases of an entry whose server is being (re)started, handed to its new record.
    std::map<std::string, std::set<std::string>> carried_users;

private:
    SteadyClock m_clock;
};

// Publishes the registry once for the process; a later publication is ignored.
void local_models_publish(std::shared_ptr<LocalModels> registry);
std::shared_ptr<LocalModels> local_models();
bool local_models_set_up();

Result<void> local_model_ensure(LocalModels& lm, std::string const& entry_id);
void local_model_acquire(std::string const& entry_id, std::string const& user);
void local_model_release(std::string const& user);
void local_model_acquire(LocalModels& lm, std::string const& entry_id, std::string const& user);
void local_model_release(LocalModels& lm, std::string const& user);
void local_model_touch(LocalModels& lm, std::string const& entry_id);
void local_model_stop(LocalModels& lm, std::string const& entry_id, std::string const& why);
void local_models_stop_all(LocalModels& lm);
// One round of the idle thread: stops unused servers and notices ended ones.
void local_models_idle_round(LocalModels& lm);
// The body of the thread "local-models".
void local_models_idle_loop(std::shared_ptr<LocalModels> lm);
// "starting", "running", "outside", "stopped" or "" for an entry's row.
std::string local_model_state(Entry const& entry);

// The outside program and its plumbing.
std::optional<std::filesystem::path> llama_server_find();
std::vector<std::string> llama_server_args(LocalRun const& run, std::string const& alias);
struct LocalHttpAnswer {
    uint16_t status { 0 };
    std::string body;
};
std::optional<LocalHttpAnswer> http_get_local(std::string const& address, int read_timeout_s);
std::optional<std::string> chat_template_fix(Json const& props);
std::string llama_log_excerpt(std::filesystem::path const& log);
// The desktop data folder's "Brambletide models", where downloads go by default.
std::filesystem::path default_models_folder();
