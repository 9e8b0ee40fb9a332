#pragma once

// The one application state, built once at the end of setup. Its plain fields never change
// after setup; every shared part locks inside itself.
// Thread: any.

#include "base/locked.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class PtySessions;
class Outbox;
class JobsState;
class WorkersState;
class TurnStore;
class HistoryStore;
class EditStore;
class UsageState;
class PhoneService;
class BrowserHub;

struct HookEndpoint {
    std::string token;
    uint32_t pid { 0 };
    uint16_t port { 0 };
};

// What session_remote last read of a session's transcript: the status found (none before
// any matching record) and how many bytes of complete lines were read.
struct RemoteStatus {
    bool active { false };
    std::optional<std::string> url;
    uint64_t at_ms { 0 };
};

struct RemoteStatusEntry {
    std::optional<RemoteStatus> status;
    uint64_t offset { 0 };
};

struct AppState {
    std::filesystem::path data_dir;
    std::optional<std::filesystem::path> session_hooks;
    // Set by setup, or later by the thread that retries a hook server that could not start.
    Locked<std::optional<HookEndpoint>> hook_endpoint;
    std::optional<HookEndpoint> hook_endpoint_now()
    {
        std::lock_guard lock(hook_endpoint.mutex);
        return hook_endpoint.value;
    }
    std::optional<std::string> startup_error;
    std::optional<uint16_t> bridge_port;

    std::shared_ptr<PtySessions> sessions;
    std::shared_ptr<Locked<std::map<std::string, uint64_t>>> console_generations
        = std::make_shared<Locked<std::map<std::string, uint64_t>>>();
    std::shared_ptr<Outbox> outbox;
    std::shared_ptr<JobsState> jobs;
    std::shared_ptr<WorkersState> workers;
    std::shared_ptr<TurnStore> turn_store;
    std::shared_ptr<HistoryStore> history_store;
    std::shared_ptr<EditStore> edit_store;
    std::shared_ptr<UsageState> usage;
    std::shared_ptr<PhoneService> phone;
    std::shared_ptr<BrowserHub> browser_hub;
    std::shared_ptr<Locked<std::map<std::string, RemoteStatusEntry>>> remote_status
        = std::make_shared<Locked<std::map<std::string, RemoteStatusEntry>>>();
};
