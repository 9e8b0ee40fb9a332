#pragma once

// The one application state, built once at the end of setup. Its plain fields never change
// after setup; every shared part locks inside itself, and the few values that change later
// (the hook endpoint, the start's problems, the bridge's port) sit behind its methods.
// Thread: any.

#include "base/locked.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

    // The hook server's endpoint: set by setup, or later by the thread that retries a hook
    // server that could not start.
    void hook_endpoint_set(HookEndpoint endpoint);
    std::optional<HookEndpoint> hook_endpoint_now();

    // What went wrong at start and is not mended yet, each a sentence that begins with its
    // area ("browser tools: bind: ..."). A listener that is tried again takes its own away once
    // it binds, even before setup has listed the problems.
    void startup_problems_set(std::vector<std::string> const& list);
    std::vector<std::string> startup_problems_now();
    // The problems joined with "; ", or none.
    std::optional<std::string> startup_error_now();
    // Takes away the problems of an area; true when one was open (the caller then tells the
    // pages "startup-changed", so they read them again).
    bool startup_mended(std::string const& area);

    // The tool bridge's port, once it listens (at setup, or later by its retry).
    void bridge_port_set(uint16_t port);
    std::optional<uint16_t> bridge_port_now();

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

private:
    struct StartupProblems {
        std::vector<std::string> open;
        std::vector<std::string> mended;
    };
    Locked<std::optional<HookEndpoint>> m_hook_endpoint;
    Locked<StartupProblems> m_startup_problems;
    Locked<std::optional<uint16_t>> m_bridge_port;
};
