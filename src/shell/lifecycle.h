#pragma once

// The application's own sequences around the windows: bringing them forward, the tray, quitting,
// the end of the event loop and the diagnostics report.
// Thread: the window thread, except where a function says otherwise.

#include "base/result.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

struct App;

// Shows, unminimises and focuses the application's windows through the show_windows hook
// (the configured windows when it is empty). Thread: any.
void bring_windows_forward(App& app);

// A second launch of the desktop application: the running one only comes forward.
void single_instance_raise(App& app);

// The tray icon with "Show Brambletide" and "Quit (ends all sessions)".
Result<void> tray_setup(App& app);

// Logs "quit (<source>)", saves the screens layout, stops local models, ends every console
// and asks the window shell to end the event loop with 0. Thread: any.
void quit_sequence(App& app, std::string_view source);

// A logout or a shutdown (SIGTERM) or the end of the desktop session (SIGHUP), named by
// `signal`: the program quits as the tray's Quit does, once the main page has written its
// pending save (it is sent "quit-asked" and answers with quit_app), or QUIT_PAGE_WAIT later
// without it. A second signal quits at once. Thread: any.
inline constexpr std::chrono::milliseconds QUIT_PAGE_WAIT { 2500 };
void quit_on_signal(App& app, char const* signal);

// Runs once when the event loop has ended: stops what the application started that would
// otherwise outlive it.
void on_app_exit(App& app);

// The lines of a text file, split at line feeds (a carriage return before one is dropped,
// a last line without one counts); bytes that are not UTF-8 become U+FFFD. A file that cannot
// be opened has no lines.
std::vector<std::string> read_text_lines(std::filesystem::path const& path);

// The newest `count` lines of the log and, when it has fewer, of its rotated copy before them.
std::vector<std::string> last_log_lines(std::filesystem::path const& log_file, size_t count);

// The plain-text report for support, lines joined with line feeds.
std::string diagnostics_report(App& app);

