#include "shell/setup.h"

#include "base/applog.h"
#include "base/datadir.h"
#include "base/files.h"
#include "base/program_path.h"
#include "base/text.h"
#include "browser/hub.h"
#include "claude/globalhooks.h"
#include "claude/hookevent.h"
#include "claude/hookserver.h"
#include "claude/paths.h"
#include "claude/sessionfiles.h"
#include "console/outbox.h"
#include "console/pty.h"
#include "phone/gateway.h"
#include "app/app.h"
#include "app/app_state.h"
#include "shell/lifecycle.h"
#include "shell/screens.h"
#include "app/window_shell.h"
#include "web/app_config.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

Result<void> app_setup(App& app, StartInputs const& inputs)
{
    auto& shell = app.shell;
    std::vector<std::string> startup_errors;

    // The main window, built hidden: only bringing the windows forward shows it, so a
    // start with --minimized leaves nothing but the tray.
    auto const& config = app_config();
    if (config.windows.empty())
        return Error("no main window in the configuration");
    if (!shell.window_exists(config.windows.front().label))
        TRY(shell.window_build(config.windows.front()));

    // The data folder holds tokens and session details: owner only.
    auto data_dir = app_data_dir();
    (void)make_dirs(data_dir, 0700);

    // The screens layout, with the window events and the bringing forward that work on it.
    install_screens(app, Screens::load(data_dir));

    auto log_result = log_open(data_dir / "logs" / "brambletide.log");
    if (inputs.path_note)
        app_log("INFO", *inputs.path_note);
    auto claude = claude_cli_path();
    app_log("INFO", fmt::format("start Brambletide {} exe={} claude={} minimized={}", BT_VERSION, running_program_path(),
                        claude ? "found " + json_quote(display_form(claude->string())) : std::string("none"),
                        inputs.minimized ? "true" : "false"));
    if (log_result.is_error())
        startup_errors.push_back("log file: " + log_result.error().sentence());

    // The phone gateway's state, kept from here on whether or not phone access is on.
    auto phone = std::make_shared<PhoneService>();

    // Claude Code's global hooks follow the program when it moves; they are never installed here.
    global_hooks_refresh();

    // The per-session settings files that every console passes to Claude Code.
    std::optional<std::string> answer_address; // set once the phone's answer server runs
    auto photo_rule = photos_read_rule(data_dir / "phone-photos");
    std::optional<fs::path> session_hooks;
    auto session_files = session_files_write(data_dir, hook_command(running_program_path()), answer_address, photo_rule);
    if (session_files.is_error())
        startup_errors.push_back("session hooks: " + session_files.error().sentence());
    else
        session_hooks = session_files.value();

    // Session browsers: the profiles and MCP files of the last run are gone at every start.
    std::error_code ec;
    fs::remove_all(data_dir / "browser" / "profiles", ec);
    fs::remove_all(data_dir / "browser" / "mcp", ec);
    auto browser_hub = std::make_shared<BrowserHub>(data_dir,
        EventEmitter([&shell](std::string const& event, Json const& payload) { shell.emit(event, payload); }));

    // The hook intake server and its endpoint file.
    auto hook_context = std::make_shared<HookContext>();
    hook_context->emitter = EventEmitter([&shell](std::string const& event, Json const& payload) { shell.emit(event, payload); });
    std::optional<HookEndpoint> hook_endpoint;
    auto hook_server = hook_server_start(hook_context);
    if (hook_server.is_error()) {
        startup_errors.push_back("hook server: " + hook_server.error().sentence());
        std::string list;
        for (auto const& e : startup_errors)
            list += (list.empty() ? "" : ", ") + json_quote(e);
        app_log("WARN", "hook endpoint failed: [" + list + "]");
    } else {
        auto const& endpoint = hook_server.value();
        hook_endpoint = HookEndpoint { endpoint.token, endpoint.pid, endpoint.port };
        app_log("INFO", fmt::format("hook endpoint 127.0.0.1:{}", endpoint.port));
    }

    // 25. Jobs and their scheduler.
    // 26. The phone gateway when phone access is on, and keeping the computer awake.

    // 27. The application state.
    auto state = std::make_shared<AppState>();
    state->data_dir = data_dir;
    state->session_hooks = session_hooks;
    state->hook_endpoint = hook_endpoint;
    state->sessions = std::make_shared<PtySessions>();
    state->outbox = std::make_shared<Outbox>();
    state->phone = phone;
    state->browser_hub = browser_hub;
    // Quitting ends every console; diagnostics lists them.
    app.hooks.sessions_kill_all = [sessions = state->sessions] { sessions_kill_all(*sessions); };
    app.hooks.running_consoles = [sessions = state->sessions] { return session_ids(*sessions); };
    if (!startup_errors.empty()) {
        std::string joined;
        for (auto const& e : startup_errors)
            joined += (joined.empty() ? "" : "; ") + e;
        state->startup_error = joined;
    }
    app.manage_state(state);

    // The tray: without it a hidden application could not be reached, so it is required.
    TRY(tray_setup(app));

    // Start at login is switched on once, on the first run; a person who switches it off
    // later keeps it off.
    struct stat st;
    auto marker = data_dir / "autostart-initialised";
    if (::lstat(marker.c_str(), &st) != 0) {
        (void)shell.autostart_enable();
        (void)write_file_atomic(marker, "1");
    }

    // The secondary windows that were on last time are rebuilt (hidden with --minimized);
    // then, unless minimised, every window is brought forward.
    screens_restore(app, !inputs.minimized);
    if (!inputs.minimized)
        bring_windows_forward(app);
    return {};
}
