#pragma once

// The app runner: starts the person's app from the project's start command (no shell),
// installs npm packages when they are missing, logs everything to .vorn/app.log, waits for a
// local address to answer, keeps every app it started in one process-wide table, restarts an
// app when a newer version was committed, and stops apps with their whole process tree.
//
// No app outlives the application: each app runs in a process group of its own and carries a
// marker in its environment naming this run of the program; stopping an app ends its tree, its
// group and every process with its marker, and the next start of the program ends the apps
// whose program died without its exit handler (kill -9).
// Thread: the blocking pool, restart threads and the exit handler; the table locks inside.

#include "base/json.h"
#include "base/result.h"
#include "vorn/rules.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

inline constexpr char const* VORN_APP_MARKER = "BRAMBLETIDE_VORN_APP";

struct AppRan {
    bool ended { false };
    bool ok { false };
    std::string output;
};
using VornAppOutcome = std::variant<OpenUrl, OpenFile, AppRan>;

std::string vorn_app_head(std::filesystem::path const& folder);
// When the app's address is answered by a program that is not this project's own.
inline constexpr char const* ADDRESS_TAKEN
    = "Another program on this computer already uses your app's address, so your app cannot start there. Close that program, or tell Claude with Something is wrong (below) so it picks another address.";
// The start of what the board is told when a newer version could not start and the app was stopped.
inline constexpr char const* APP_STOPPED = "Your app was stopped because its newer version could not start:";
// What the board is told, followed by the app's last log lines, when the app ended without
// being asked to.
inline constexpr char const* APP_STOPPED_ITSELF = "Your app stopped by itself.";
// Whether a program listening on the local port works inside the folder (its cwd there).
bool vorn_app_port_served_from(uint16_t port, std::filesystem::path const& folder);
bool vorn_app_probe(uint16_t port);
std::string vorn_app_log_tail(std::filesystem::path const& folder);
std::string vorn_app_error_summary(std::string_view text);
std::string vorn_app_key(std::filesystem::path const& folder);

Result<VornAppOutcome> vorn_app_start(std::filesystem::path const& folder, Json const& board);
// How long a start watches a program without an address before it answers that it runs on:
// four seconds unless set (tests set a short one where the program keeps running, a long one
// where it ends).
void vorn_app_set_program_watch(std::chrono::milliseconds watch);
// The address the folder's app answers at, "running" without one, or none; an ended app's
// entry is dropped.
std::optional<std::string> vorn_app_running(std::filesystem::path const& folder);
// Hands the app to a restart thread when a newer version was committed since it started.
// When the newer version cannot start, the running one is stopped as well and the reason kept.
void vorn_app_watch(std::filesystem::path const& folder, Json const& board);
// Why the folder's app is no longer running: stopped by a failed restart (APP_STOPPED and the
// reason) or ended by itself (APP_STOPPED_ITSELF and its last log lines), until the app is
// started or stopped again.
std::optional<std::string> vorn_app_stopped(std::filesystem::path const& folder);
// Takes the folder's app out of the table and stops it; false when none ran.
bool vorn_app_stop(std::filesystem::path const& folder);
// Empties the table and stops every app, one after another.
void vorn_app_stop_all();
// Ends the processes left by a run of the program that is gone; answers how many.
size_t vorn_app_sweep_orphans();
// How many apps the table holds (for tests).
size_t vorn_app_count();
