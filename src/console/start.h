#pragma once

// Starting a Claude Code console (its command line, settings files and environment) and
// what happens when it ends.

#include "base/events.h"
#include "base/result.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct AppState;
class BrowserHub;
class Outbox;
class PhoneService;
class WorkersState;

// The model entry a console runs on.
struct RunsOn {
    std::string entry;
    std::string model;
    std::string label;
};

// Inserts the two texts just before the first "--", or appends them when there is none.
void session_args_insert(std::vector<std::string>& args, std::string const& flag, std::string const& value);

// The form of an argument list in the log: the prompt and names left out.
std::string session_args_log_form(std::vector<std::string> const& args);

std::filesystem::path runs_on_path(std::filesystem::path const& data_dir, std::string const& session_id);

// The file given with --settings when the console does not run on a model entry.
std::optional<std::filesystem::path> session_settings_file(AppState const& state);

// 32 lower-case hexadecimal digits of a fresh random version-4 UUID.
std::string bridge_token();

// A console id longer than this is refused before anything is started.
inline constexpr size_t CONSOLE_ID_LIMIT = 256;
inline constexpr char const* CONSOLE_ID_TOO_LONG = "That console id is too long (more than 256 bytes).";

Result<void> session_start(EventEmitter const& events, AppState& state, std::string const& id, std::string const& cwd,
    std::vector<std::string> args, uint16_t cols, uint16_t rows, std::optional<RunsOn> const& runs_on);

// What a console's end releases, copied from the state at its start: the end holds these,
// never the whole state.
struct SessionEnd {
    std::filesystem::path data_dir;
    std::shared_ptr<WorkersState> workers;
    std::shared_ptr<PhoneService> phone;
    std::shared_ptr<BrowserHub> browser_hub;
    std::shared_ptr<Outbox> outbox;
    static SessionEnd of(AppState const& state);
};

// The console's end: releases what the session holds and, last, emits pty-exit.
void session_exit(EventEmitter const& events, SessionEnd const& end, std::string const& id, std::optional<uint32_t> code);
