#pragma once

#include "base/result.h"

#include <functional>
#include <filesystem>
#include <memory>

struct SetupContext;
class UsageState;
class EventEmitter;

// Loads the usage state from the data folder, keeps it for the commands and starts the first
// full scan on a thread of its own.
Result<void> setup_usage(SetupContext& ctx);

// The hook handler's refresh on "Stop": one session's transcript, or everything.
std::function<void(std::filesystem::path const&)> usage_refresh_one(std::shared_ptr<UsageState> state, EventEmitter events);
std::function<void()> usage_refresh_all(std::shared_ptr<UsageState> state, EventEmitter events);
