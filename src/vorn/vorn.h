#pragma once

// The vorn mode's state: where its plugin and its record of created projects live, and the
// door to the pending permission asks once the phone gateway hands it over.
// Thread: any, internally locked.

#include "base/events.h"
#include "base/result.h"

#include <filesystem>
#include <memory>
#include <mutex>

class BoardAsks;
struct SetupContext;

class VornState {
public:
    VornState(std::filesystem::path data_dir, std::filesystem::path claude_json, EventEmitter events);

    std::filesystem::path const& data_dir() const { return m_data_dir; }
    std::filesystem::path const& claude_json() const { return m_claude_json; }

    // The projects this program made (vorn-projects.json in the data folder): only these are
    // trusted for Claude Code without its own question.
    bool created_here(std::filesystem::path const& folder) const;
    void record_created(std::filesystem::path const& folder);

    // Connects the board to the gateway's ask store and installs the window's watcher, which
    // emits "vorn-asks" on every change of the pending asks.
    void asks_connect(std::shared_ptr<BoardAsks> asks);
    std::shared_ptr<BoardAsks> asks() const;

private:
    std::filesystem::path m_data_dir;
    std::filesystem::path m_claude_json;
    EventEmitter m_events;
    mutable std::mutex m_mutex;
    std::shared_ptr<BoardAsks> m_asks;
};

// Builds the state, connects the board to the gateway's ask store when the gateway provided
// its door (a BoardAsks), ends the apps a dead earlier run left behind, and stops every app
// at exit.
Result<void> setup_vorn(SetupContext& ctx);
