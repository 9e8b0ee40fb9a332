/*
 * Builds everything a Claude Code console needs, starts it in a pseudo-terminal and cleans up at
 * its end. session_start checks the id, picks or writes the settings file, offers the browser
 * tools, and then passes arguments, environment and two callbacks to pty_spawn. The output
 * callback feeds the phone gateway and the outbox; the exit callback unbinds the browser token and
 * calls session_exit. What the end needs is copied into a SessionEnd before the spawn, so the
 * callbacks never refer to the AppState. Files are named from the console id, which lets the end
 * find them again.
 */
#include "console/start.h"

#include "base/applog.h"
#include "base/files.h"
#include "base/json.h"
#include "base/random.h"
#include "base/runtime.h"
#include "base/text.h"
#include "browser/hub.h"
#include "claude/globalhooks.h"
#include "claude/paths.h"
#include "console/outbox.h"
#include "console/pty.h"
#include "jobs/secrets.h"
#include "models/localmodel.h"
#include "models/models.h"
#include "models/workers.h"
#include "phone/gateway.h"
#include "app/app_state.h"
#include "base/program_path.h"

#include <fmt/format.h>

namespace fs = std::filesystem;

// The value goes in first and the flag then at the same spot, using the iterator insert returned,
// as the old one is no longer valid. With --model and m, [-n, x, --, hi] becomes [-n, x, --model,
// m, --, hi].
void session_args_insert(std::vector<std::string>& args, std::string const& flag, std::string const& value)
{
    auto at = std::find(args.begin(), args.end(), "--");
    at = args.insert(at, value);
    args.insert(at, flag);
}

// For example [-n, Plan, --model, m, --, hi] is shown as ["-n <not logged>", "--model", "m", "--
// <prompt>"].
std::string session_args_log_form(std::vector<std::string> const& args)
{
    std::vector<std::string> shown;
    for (size_t i = 0; i < args.size(); ++i) {
        auto const& a = args[i];
        // Everything after the separator is prompt text, so the walk ends here.
        if (a == "--") {
            shown.push_back("-- <prompt>");
            break;
        }
        if (a == "-n" || a == "--name" || a == "--system-prompt" || a == "--append-system-prompt") {
            shown.push_back(a + " <not logged>");
            // Steps over the flag's value, which would otherwise be logged as the next argument.
            ++i;
            continue;
        }
        shown.push_back(a);
    }
    std::string out = "[";
    for (size_t i = 0; i < shown.size(); ++i)
        out += (i ? ", " : "") + json_quote(display_form(shown[i]));
    return out + "]";
}

// session_start writes this file and session_exit removes it, so both must derive the name here.
fs::path runs_on_path(fs::path const& data_dir, std::string const& session_id)
{
    return data_dir / "runs-on" / (session_file_stem(session_id, Underscore::Drop, 64) + ".json");
}

// Without a hooks file there is none to give. When the user's global settings already hold the
// hooks, session-plain.json from the same folder takes its place.
std::optional<fs::path> session_settings_file(AppState const& state)
{
    if (!state.session_hooks)
        return std::nullopt;
    if (global_hooks_present(claude_settings_path()))
        return state.session_hooks->parent_path() / "session-plain.json";
    return *state.session_hooks;
}

std::string bridge_token()
{
    return uuid4_hex();
}

namespace {

// The runs-on settings: the session settings with the model environment merged into env.
Json runs_on_settings(std::optional<fs::path> const& session_file, Json const& model_settings)
{
    Json settings = Json::object();
    if (session_file) {
        // A file that cannot be read or is not an object counts as empty settings, and the start
        // goes on.
        if (auto read = read_json_file(*session_file); read && read->is_object())
            settings = *read;
    }
    auto env_it = settings.find("env");
    Json env = (env_it != settings.end() && env_it->is_object()) ? *env_it : Json::object();
    // The model's values replace those of the same name from the session settings; other variables
    // stay.
    for (auto const& [key, value] : model_settings.items())
        env[key] = value;
    settings["env"] = env;
    return settings;
}

// Describes a stdio server that is this same program run with --browser. Its environment tells it
// which console it serves, the local port to connect to and the token to present.
Json browser_mcp_config(std::string const& id, uint16_t port, std::string const& token)
{
    Json env = Json::object();
    env["BRAMBLETIDE_TAB"] = id;
    env["BRAMBLETIDE_BROWSER"] = fmt::format("127.0.0.1:{}", port);
    env["BRAMBLETIDE_BROWSER_TOKEN"] = token;
    Json server = Json::object();
    server["type"] = "stdio";
    server["command"] = running_program_path();
    server["args"] = Json::array({ "--browser" });
    server["env"] = env;
    Json servers = Json::object();
    servers["brambletide"] = server;
    Json config = Json::object();
    config["mcpServers"] = servers;
    return config;
}

}

// Refusals that need no side effects come first: the id's length, a console already running, a
// missing CLI. Model problems end the start with an error, while a problem with the browser tools
// is only logged.
Result<void> session_start(EventEmitter const& events, AppState& state, std::string const& id, std::string const& cwd,
    std::vector<std::string> args, uint16_t cols, uint16_t rows, std::optional<RunsOn> const& runs_on)
{
    // Output frames carry the id's length in 16 bits; a sane bound well below that.
    if (id.size() > CONSOLE_ID_LIMIT)
        return Error(CONSOLE_ID_TOO_LONG);
    auto sid = short_id(id);
    // A running console keeps its token, its files and its phone copy.
    if (state.sessions && session_taken(*state.sessions, id))
        return Error("session " + id + " is already running");

    auto claude = claude_cli_path();
    if (!claude)
        return Error(fmt::format("claude CLI not found on PATH (expected ~/.local/bin/{})", "claude"));
    auto settings_file = session_settings_file(state);
    std::vector<std::pair<std::string, std::string>> env_additions;

    if (runs_on) {
        auto found = model_entry_find(state.data_dir, runs_on->entry);
        if (found.is_error())
            return Error(fmt::format("The model entry {} is not in Settings, Models any more.", runs_on->entry));
        auto const& entry = found.value();
        std::optional<std::string> key;
        // An entry without a key is fine; a stored key that cannot be opened ends the start,
        // before any file is written.
        if (entry.key) {
            auto opened = secret_open(*entry.key);
            if (opened.is_error())
                return Error(fmt::format("The key of {} could not be read ({}). Enter it again.", entry.name, opened.error().sentence()));
            key = opened.release_value();
        }
        auto model_environment = TRY(model_env(entry, runs_on->model, key));
        auto path = runs_on_path(state.data_dir, id);
        TRY(make_dirs(path.parent_path()));
        // Only the settings part of the model environment goes into this file. The secret part
        // reaches the child through its environment below.
        auto written = write_file_atomic(path, json_pretty(runs_on_settings(settings_file, model_environment.settings)));
        if (written.is_error())
            return Error(fmt::format("write {}: {}", path.string(), written.error().sentence()));
        session_args_insert(args, "--model", runs_on->model);
        env_additions = model_environment.secret;
        if (local_models_set_up())
            local_model_acquire(entry.id, id);
        app_log("INFO", fmt::format("spawn {}: runs on {}/{}", sid, entry.id, runs_on->model));
        // The new file already contains the session settings, so it replaces them and a single
        // --settings is passed.
        settings_file = path;
    }
    if (settings_file)
        session_args_insert(args, "--settings", settings_file->string());

    std::optional<std::string> bridge;
    // Without a port or a hub the console starts without browser tools, and bridge stays empty, so
    // the exit callback has nothing to unbind.
    if (auto bridge_port = state.bridge_port_now(); bridge_port && state.browser_hub) {
        auto token = bridge_token();
        bridge = token;
        // Bound before the spawn, so the token is known to the hub by the time the child can use
        // it.
        state.browser_hub->session_bind(id, token, cwd);
        auto folder = state.data_dir / "browser" / "mcp";
        auto path = folder / (session_stem(id) + ".json");
        std::optional<std::string> problem;
        if (auto made = make_dirs(folder); made.is_error()) {
            // This file contains the token, hence the private write.
            problem = made.error().sentence();
        } else if (auto written = write_private_file_atomic(path, json_pretty(browser_mcp_config(id, *bridge_port, token)));
                   written.is_error()) {
            problem = fmt::format("write {}: {}", path.string(), written.error().sentence());
        }
        if (problem)
            app_log("WARN", fmt::format("browser tools for {}: {}", sid, *problem));
        else
            session_args_insert(args, "--mcp-config", path.string());
    }

    std::vector<std::pair<std::string, std::string>> env;
    env.emplace_back("BRAMBLETIDE_TAB", id);
    env.insert(env.end(), env_additions.begin(), env_additions.end());

    // The callbacks capture these by value, because they run on after session_start has returned.
    auto gateway = state.phone ? state.phone->gateway : nullptr;
    auto outbox = state.outbox;
    auto on_output = std::make_shared<std::function<void(std::string const&, std::string_view)>>(
        [gateway, outbox](std::string const& session_id, std::string_view bytes) {
            if (gateway)
                phone_session_output(*gateway, session_id, bytes);
            if (outbox)
                outbox_push(*outbox, session_id, bytes);
        });
    // Shared by the callback for as long as it exists; a later change to the state's pointers does
    // not reach this console.
    auto exit_state = std::make_shared<SessionEnd>(SessionEnd::of(state));
    auto on_exit = std::make_shared<std::function<void(std::string const&, std::optional<uint32_t>)>>(
        [events, exit_state, bridge](std::string const& session_id, std::optional<uint32_t> code) {
            // The token and its file name this console only: a newer start of the same id
            // has bound its own, which stays.
            if (bridge && exit_state->browser_hub && exit_state->browser_hub->session_unbind(session_id, *bridge)) {
                std::error_code ec;
                fs::remove(exit_state->data_dir / "browser" / "mcp" / (session_stem(session_id) + ".json"), ec);
            }
            session_exit(events, *exit_state, session_id, code);
        });

    // Registered before the spawn, since output can arrive before pty_spawn returns; a failed
    // spawn takes it back below.
    if (gateway)
        phone_session_put(*gateway, id, cols, rows, true);
    // Has to stay above the request, which moves args away.
    app_log("INFO", fmt::format("spawn {} cwd={} args={} size={}x{}", sid, cwd, session_args_log_form(args), cols, rows));

    PtySpawnRequest request { id, claude->string(), std::move(args), cwd, std::move(env), cols, rows };
    auto spawned = pty_spawn(state.sessions, state.console_generations, std::move(request), on_output, on_exit);
    if (spawned.is_error()) {
        app_log("WARN", fmt::format("spawn {} failed: {}", sid, spawned.error().sentence()));
        if (gateway)
            phone_session_gone(*gateway, id);
        return spawned.release_error();
    }
    return {};
}

// Copies the shared pointers, so these services live at least until the console's end has used
// them.
SessionEnd SessionEnd::of(AppState const& state)
{
    return SessionEnd { state.data_dir, state.workers, state.phone, state.browser_hub, state.outbox };
}

// Each service may be absent and is then skipped. The file removals ignore errors, as a console
// that ran on no model entry has no runs-on file.
void session_exit(EventEmitter const& events, SessionEnd const& state, std::string const& id, std::optional<uint32_t> code)
{
    app_log("INFO", fmt::format("exit  {} code={}", short_id(id), code ? std::to_string(*code) : std::string("none")));
    std::error_code ec;
    fs::remove(runs_on_path(state.data_dir, id), ec);
    if (state.workers) {
        // The permission is withdrawn before the running workers are listed and stopped.
        workers_allow_set(*state.workers, id, false);
        for (auto const& run : running_worker_ids(*state.workers, id))
            (void)worker_stop(*state.workers, run);
    }
    if (local_models_set_up())
        local_model_release(id);
    if (state.phone && state.phone->gateway)
        phone_session_gone(*state.phone->gateway, id);
    if (state.browser_hub) {
        // The task runs later on the runtime, so it holds its own pointer to the hub and its own
        // copy of the id.
        auto hub = state.browser_hub;
        Runtime::instance().spawn([hub, id] { browser_end(hub, id, "the session ended", nullptr); });
    }
    uint64_t seq = state.outbox ? outbox_end_of(*state.outbox, id) : 0;
    Json payload = Json::object();
    payload["id"] = id;
    // A child that ended without a known exit code is reported as null, not as 0.
    payload["code"] = code ? Json(*code) : Json(nullptr);
    payload["seq"] = seq;
    events.emit("pty-exit", payload);
}
