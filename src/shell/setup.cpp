#include "shell/setup.h"

#include "app/app.h"
#include "app/app_state.h"
#include "app/window_shell.h"
#include "base/applog.h"
#include "base/datadir.h"
#include "base/files.h"
#include "base/program_path.h"
#include "base/text.h"
#include "base/retry.h"
#include "base/threads.h"
#include "browser/bridge.h"
#include "browser/hub.h"
#include "browser/launch.h"
#include "claude/globalhooks.h"
#include "claude/hookevent.h"
#include "claude/hookserver.h"
#include "claude/paths.h"
#include "claude/sessionfiles.h"
#include "console/outbox.h"
#include "console/pty.h"
#include "jobs/jobs.h"
#include "jobs/setup_jobs.h"
#include "models/jobmodel.h"
#include "models/setup_models.h"
#include "phone/answer_server.h"
#include "models/workertools.h"
#include "phone/gateway.h"
#include "phone/mod.h"
#include "phone/setup_phone.h"
#include "shell/autostart.h"
#include "shell/awake.h"
#include "shell/lifecycle.h"
#include "shell/screens.h"
#include "shell/sweep.h"
#include "turns/setup_turns.h"
#include "turns/turns.h"
#include "usage/setup_usage.h"
#include "vorn/vorn.h"
#include "web/app_config.h"

#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The main window, built hidden: only bringing the windows forward shows it, so a start with
// --minimized leaves nothing but the tray.
Result<void> main_window(SetupContext& ctx)
{
    auto const& config = app_config();
    if (config.windows.empty())
        return Error("no main window in the configuration");
    if (!ctx.app.shell.window_exists(config.windows.front().label))
        TRY(ctx.app.shell.window_build(config.windows.front()));
    return {};
}

// The data folder holds tokens and session details: owner only. A failure shows in the steps
// that write into it.
Result<void> data_folder(SetupContext& ctx)
{
    (void)make_dirs(ctx.data_dir, 0700);
    ctx.state->data_dir = ctx.data_dir;
    return {};
}

// The screens layout, with the window events and the bringing forward that work on it.
Result<void> screens_layout(SetupContext& ctx)
{
    install_screens(ctx.app, Screens::load(ctx.data_dir));
    return {};
}

Result<void> log_file(SetupContext& ctx)
{
    auto opened = log_open(ctx.data_dir / "logs" / "brambletide.log");
    if (opened.is_error())
        ctx.log_problem = opened.error().sentence();
    if (auto screens = ctx.app.screens(); screens && screens->set_aside_line)
        app_log("WARN", *screens->set_aside_line);
    return {};
}

Result<void> path_note_line(SetupContext& ctx)
{
    if (ctx.inputs.path_note)
        app_log("INFO", *ctx.inputs.path_note);
    return {};
}

Result<void> start_line(SetupContext& ctx)
{
    auto claude = claude_cli_path();
    app_log("INFO", fmt::format("start Brambletide {} exe={} claude={} minimized={}", BT_VERSION, running_program_path(),
                        claude ? "found " + json_quote(display_form(claude->string())) : std::string("none"),
                        ctx.inputs.minimized ? "true" : "false"));
    return {};
}

Result<void> log_file_error(SetupContext& ctx)
{
    if (ctx.log_problem)
        ctx.startup_errors.push_back("log file: " + *ctx.log_problem);
    return {};
}

// The phone gateway when phone access is on, and keeping the computer awake in line with it.
Result<void> phone_gateway(SetupContext& ctx)
{
    auto phone = ctx.state->phone;
    if (!phone)
        return {};
    phone->control->awake_set(
        [weak = std::weak_ptr<PhoneService>(phone)] {
            if (auto held = weak.lock())
                awake_sync(phone_gateway_port(*held) ? Gateway::Running : Gateway::Stopped,
                    phone_store_snapshot(held->gateway->store()).awake);
        },
        [] { return awake_held(); });
    phone_gateway_start_at_setup(ctx, phone);
    phone->control->awake_sync();
    return {};
}

Result<void> photo_rule(SetupContext& ctx)
{
    ctx.photo_rule = photos_read_rule(ctx.data_dir / "phone-photos");
    return {};
}

// Claude Code's global hooks follow the program when it moves; they are never installed here.
Result<void> global_hooks(SetupContext&)
{
    global_hooks_refresh();
    return {};
}

// The per-session settings files that every console passes to Claude Code.
Result<void> session_files(SetupContext& ctx)
{
    auto written = session_files_write(ctx.data_dir, hook_command(running_program_path()), ctx.answer_address, ctx.photo_rule);
    if (written.is_error())
        ctx.startup_errors.push_back("session hooks: " + written.error().sentence());
    else
        ctx.state->session_hooks = written.value();
    // An answer server that could not start is tried again; once it listens, the files name
    // it, for the sessions started from then on.
    auto phone = ctx.state->phone;
    if (!phone || ctx.answer_address || written.is_error())
        return {};
    auto retry = spawn_retry_thread("answerretry",
        [phone, data_dir = ctx.data_dir, photo_rule = ctx.photo_rule, state = ctx.state, events = ctx.app.events()] {
            auto address = answer_server_start(*phone);
            if (address.is_error())
                return false;
            auto again = session_files_write(data_dir, hook_command(running_program_path()), address.value(), photo_rule);
            if (again.is_error())
                app_log("WARN", "phone: the session files do not name the hook for answers: " + again.error().sentence());
            else
                app_log("INFO", "phone: the hook for answers is listening");
            if (state->startup_mended("phone answers"))
                events.emit("startup-changed", Json::object());
            return true;
        });
    if (retry.is_error())
        app_log("WARN", "phone: the hook for answers will not be tried again: " + retry.error().sentence());
    return {};
}

// Session browsers: the profiles and MCP files of the last run are gone at every start.
Result<void> session_browser(SetupContext& ctx)
{
    std::error_code ec;
    fs::remove_all(ctx.data_dir / "browser" / "profiles", ec);
    fs::remove_all(ctx.data_dir / "browser" / "mcp", ec);
    ctx.app.hooks.on_exit.push_back([] { browser_temps_remove_all(); });
    auto hub = std::make_shared<BrowserHub>(ctx.data_dir, ctx.app.events());
    browser_idle_pace_from_env(*hub);
    ctx.state->browser_hub = hub;
    ctx.app.provide(hub);
    if (browser_idle_start(hub).is_error())
        return Error("browser idle thread");
    return {};
}

// A turn left open when the program ended (its console ended with it) is closed, with the
// changes its folder shows now, by its session's edits thread, off the start path.
void close_cut_off_turns(SetupContext& ctx, std::shared_ptr<HookContext> const& context)
{
    if (!ctx.state->turn_store)
        return;
    // The thread holds the consoles' map itself (made by an earlier step), never the state,
    // whose fields the later steps are still setting while it runs.
    auto started = spawn_named_thread("turns-cut-off", [context, sessions = ctx.state->sessions, folder = ctx.state->turn_store->folder(), run_ms = now_ms()] {
        std::set<std::string> keys;
        for (auto const& list : turns_load_all(folder))
            for (auto const& turn : list)
                if (turn.open() && turn.started_ms < run_ms)
                    keys.insert(turn.session);
        for (auto const& key : keys) {
            if (sessions && session_taken(*sessions, key))
                continue;
            hook_close_cut_off_turns(*context, key, run_ms);
        }
    });
    if (started.is_error())
        app_log("WARN", "turn  open turns of the last run stay open: " + started.error().sentence());
}

// The hook intake server and its endpoint file.
Result<void> hook_server(SetupContext& ctx)
{
    auto context = std::make_shared<HookContext>();
    context->emitter = ctx.app.events();
    if (ctx.state->usage) {
        context->usage_scan_one = usage_refresh_one(ctx.state->usage, ctx.app.events());
        context->usage_scan_all = usage_refresh_all(ctx.state->usage, ctx.app.events());
    }
    context->edits_thread = turns_edits_body(*ctx.state, ctx.app.events());
    if (ctx.state->phone)
        context->asks = phone_hook_asks(ctx.state->phone->gateway);
    auto keep = [state = ctx.state](Endpoint const& endpoint) {
        state->hook_endpoint_set(HookEndpoint { endpoint.token, endpoint.pid, endpoint.port });
    };
    close_cut_off_turns(ctx, context);
    auto started = hook_server_start(context);
    if (!started.is_error()) {
        keep(started.value());
        return {};
    }
    ctx.startup_errors.push_back("hook server: " + started.error().sentence());
    // A cause that passes (a full disk, a folder made writable again, a port set free) must not
    // leave the sessions without hooks for the whole run: try again until it starts.
    auto retry = spawn_retry_thread("hookretry", [context, keep, state = ctx.state, events = ctx.app.events()] {
        auto again = hook_server_start(context);
        if (again.is_error())
            return false;
        keep(again.value());
        app_log("INFO", fmt::format("hook endpoint 127.0.0.1:{}", again.value().port));
        if (state->startup_mended("hook server"))
            events.emit("startup-changed", Json::object());
        return true;
    });
    if (retry.is_error())
        app_log("WARN", "hook  the hook server will not be tried again: " + retry.error().sentence());
    return {};
}

Result<void> endpoint_line(SetupContext& ctx)
{
    if (auto endpoint = ctx.state->hook_endpoint_now()) {
        app_log("INFO", fmt::format("hook endpoint 127.0.0.1:{}", endpoint->port));
        return {};
    }
    std::string list;
    for (auto const& e : ctx.startup_errors)
        list += (list.empty() ? "" : ", ") + json_quote(e);
    app_log("WARN", "hook endpoint failed: [" + list + "]");
    return {};
}

// The consoles' registry and output queue, and what quitting and diagnostics ask of them.
// A job whose model text names a configured entry ("entry/model") runs on it: the models
// subsystem prepares the entry (its local server leased for the run) and jobs start the child.
Result<void> job_model_routing(SetupContext& ctx)
{
    auto jobs = ctx.app.get<JobsState>();
    if (!jobs)
        return {};
    jobs->set_model_routing(
        [](std::filesystem::path const& data_dir, std::string const& model, std::string const& lease) -> std::optional<Result<ModelRoute>> {
            auto found = job_model_entry(data_dir, model);
            if (!found)
                return std::nullopt;
            auto prepared = job_model_prepare(*found, lease);
            if (prepared.is_error())
                return Result<ModelRoute>(prepared.release_error());
            auto run = prepared.release_value();
            return Result<ModelRoute>(ModelRoute { found->entry.id, run.model, run.settings_text, run.secret_env });
        },
        [](std::string const& lease) { job_model_release(lease); });
    return {};
}

// The tool bridge hands the other-model tools to the workers, which are up only now.
Result<void> worker_tools(SetupContext& ctx)
{
    auto hub = ctx.state->browser_hub;
    auto workers = ctx.state->workers;
    if (!hub || !workers)
        return {};
    hub->set_worker_tools([workers](std::string const& session_id, std::optional<std::filesystem::path> const& folder,
                              std::string const& tool, Json const& args) {
        auto answer = worker_tool_call(workers, session_id, folder, tool, args);
        return WorkerToolReply { std::move(answer.text), answer.error };
    });
    return {};
}

Result<void> consoles(SetupContext& ctx)
{
    ctx.state->sessions = std::make_shared<PtySessions>();
    ctx.state->outbox = std::make_shared<Outbox>();
    ctx.app.hooks.sessions_kill_all = [sessions = ctx.state->sessions] { sessions_kill_all(*sessions); };
    ctx.app.hooks.running_consoles = [sessions = ctx.state->sessions] { return session_ids(*sessions); };
    if (ctx.state->phone)
        ctx.state->phone->gateway->running_consoles_set([weak = std::weak_ptr<PtySessions>(ctx.state->sessions)] {
            auto held = weak.lock();
            return held ? session_ids(*held) : std::vector<std::string> {};
        });
    return {};
}

// The application state, registered once every state it holds exists.
Result<void> application_state(SetupContext& ctx)
{
    ctx.state->startup_problems_set(ctx.startup_errors);
    ctx.app.manage_state(ctx.state);
    return {};
}

// Without the tray a hidden application could not be reached, so it is required.
Result<void> tray(SetupContext& ctx)
{
    return tray_setup(ctx.app);
}

// Start at login is switched on once, on the first run of an installed copy (or an
// AppImage), never by a run from a build folder; a person who switches it off later keeps it
// off. An entry naming another copy (a clone's build, before the package was installed) is
// made to name the program that runs now, as the hooks are.
Result<void> start_at_login(SetupContext& ctx)
{
    auto program = hook_program_path();
    if (runs_from_build_folder(running_program_path()) && !std::getenv("APPIMAGE"))
        return {};
    struct stat st;
    auto marker = ctx.data_dir / "autostart-initialised";
    if (::lstat(marker.c_str(), &st) != 0) {
        (void)ctx.app.shell.autostart_enable();
        (void)write_file_atomic(marker, "1");
        return {};
    }
    auto refreshed = autostart_refresh(program);
    if (refreshed.is_error())
        app_log("WARN", "start at login: the entry could not be rewritten: " + refreshed.error().sentence());
    else if (refreshed.value())
        app_log("INFO", "start at login: the entry names the program that runs now");
    return {};
}

// What writes cut off by the end of an earlier run left behind, removed on a thread of its
// own once the window is up: nothing of it is on the start path.
Result<void> stale_temporary_files(SetupContext& ctx)
{
    static constexpr auto AFTER_START = std::chrono::milliseconds(1500);
    auto swept = spawn_named_thread("tmp-sweep", [data_dir = ctx.data_dir, home = home_dir(), since = process_start_ms()] {
        std::this_thread::sleep_for(AFTER_START);
        auto removed = stale_temps_sweep(data_dir, home, since) + browser_temps_sweep();
        app_log("INFO", fmt::format("files {} stale temporary file(s) of an earlier run removed", removed));
    });
    if (swept.is_error())
        app_log("WARN", "files stale temporary files are left: " + swept.error().sentence());
    return {};
}

// The secondary windows that were on last time are rebuilt (hidden with --minimized); then,
// unless minimised, every window is brought forward.
Result<void> windows(SetupContext& ctx)
{
    screens_restore(ctx.app, !ctx.inputs.minimized);
    if (!ctx.inputs.minimized)
        bring_windows_forward(ctx.app);
    return {};
}

// The start, in order. Each step begins when the one before it is done; the phone store,
// answer server, local models, workers, tool bridge, turns, history, edits, usage, jobs and
// the phone gateway's start join at their places as their subsystems arrive.
constexpr NamedSetupStep STEPS[] = {
    { "main window", main_window },
    { "data folder", data_folder },
    { "screens layout", screens_layout },
    { "log file", log_file },
    { "PATH note", path_note_line },
    { "start line", start_line },
    { "log file error", log_file_error },
    { "phone store and gateway state", setup_phone },
    { "answer server", setup_answer_server },
    { "photo rule", photo_rule },
    { "global hooks", global_hooks },
    { "session files", session_files },
    { "session browser", session_browser },
    { "tool bridge", setup_tool_bridge },
    { "turns, history and edits", setup_turns },
    { "local models", setup_models },
    { "worker tools", worker_tools },
    { "usage", setup_usage },
    { "vorn asks watcher", setup_vorn },
    { "consoles", consoles },
    { "hook server", hook_server },
    { "endpoint line", endpoint_line },
    { "jobs", setup_jobs },
    { "job model routing", job_model_routing },
    { "phone gateway", phone_gateway },
    { "application state", application_state },
    { "tray", tray },
    { "start at login", start_at_login },
    { "stale temporary files", stale_temporary_files },
    { "windows", windows },
};

}

Result<void> app_setup(App& app, StartInputs const& inputs)
{
    SetupContext ctx { app, inputs, app_data_dir(), {}, std::make_shared<AppState>(), {}, {}, {} };
    return run_setup_steps(ctx, STEPS);
}
