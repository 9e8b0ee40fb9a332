// The commands the dispatcher answers itself (app_info, toast, ui_log, the dispatcher's side of
// models_download_cancel and history_set_config, voice_typing, path_is_dir) and the page's quit
// and diagnostics.

#include "base/applog.h"
#include "base/program_path.h"
#include "base/text.h"
#include "claude/globalhooks.h"
#include "claude/paths.h"
#include "app/app.h"
#include "app/app_state.h"
#include "shell/lifecycle.h"
#include "shell/setup.h"
#include "app/window_shell.h"

#include <fmt/format.h>
#include <sys/stat.h>

namespace {

// A page chooses its log level, but only as a short word of letters: anything else would let
// a page write what looks like another line's level or time.
std::string page_log_level(std::string const& asked)
{
    // Other characters are dropped, not refused: "warn" and "wa-rn" both give "WARN", while "42"
    // leaves nothing and becomes "INFO".
    std::string level;
    for (char c : asked) {
        if (c >= 'a' && c <= 'z')
            level += static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z')
            level += c;
        // Counts the letters kept, not the characters read.
        if (level.size() == 16)
            break;
    }
    return level.empty() ? "INFO" : level;
}

// Acts on the "default" action alone; a missing action differs from it too and does nothing. The
// windows come forward before the page is told.
void toast_clicked(App& app, std::optional<std::string> const& action, std::optional<std::string> const& session)
{
    if (action != "default")
        return;
    app_log("INFO", "notification clicked -> " + (session ? cut_chars(*session, 8) : std::string("-")));
    bring_windows_forward(app);
    // The id is sent as null when the toast belonged to no session, so the key is there either
    // way.
    app.shell.emit("toast-clicked", Json { { "id", session ? Json(*session) : Json(nullptr) } });
}

}

// In each body TRY leaves with the error as the reply, so the arguments are checked before
// anything takes effect. Commands with nothing to tell answer null.
void bind_app_commands(CommandRegistry& registry)
{
    registry.bind("app_info", [](Call const& call) -> Reply {
        auto state = TRY(call.state());
        auto settings = claude_settings_path();
        auto claude = claude_cli_path();
        Json info = Json::object();
        info["version"] = BT_VERSION;
        info["data_dir"] = display_form(state->data_dir.string());
        info["exe"] = running_program_path();
        // claude, hook_port and startup_error are null when there is nothing to give; the keys
        // themselves are present in every answer.
        info["claude"] = claude ? Json(display_form(claude->string())) : Json(nullptr);
        info["hook_port"] = state->hook_endpoint ? Json(state->hook_endpoint->port) : Json(nullptr);
        info["global_hooks"] = global_hooks_present(settings);
        info["user_settings"] = display_form(settings.string());
        info["startup_error"] = state->startup_error ? Json(*state->startup_error) : Json(nullptr);
        info["autostart_managed"] = true;
        info["log_file"] = display_form((state->data_dir / "logs" / "brambletide.log").string());
        info["os"] = "linux";
        return Answer(info);
    });

    registry.bind("toast", [](Call const& call) -> Reply {
        auto title = TRY(call.need<std::string>("title"));
        auto body = TRY(call.need<std::string>("body"));
        auto session = TRY(call.opt<std::string>("session"));
        Notification note { "Brambletide", "brambletide", title, body, "Open" };
        // The callback can run after this body has returned, so it captures the App pointer and a
        // copy of the session, not the call. The App must outlive the notification.
        App* app = call.app;
        TRY(call.shell().notify(note, [app, session](std::optional<std::string> action) {
            toast_clicked(*app, action, session);
        }));
        return Answer(nullptr);
    });

    registry.bind("ui_log", [](Call const& call) -> Reply {
        auto level = TRY(call.need<std::string>("level"));
        auto msg = TRY(call.need<std::string>("msg"));
        app_log(page_log_level(level), "ui    " + msg);
        return Answer(nullptr);
    });

    registry.bind("models_download_cancel", [](Call const& call) -> Reply {
        auto id = TRY(call.need<std::string>("id"));
        // The hook may be unset; the command then does nothing and still answers null.
        if (call.app->hooks.models_download_cancel)
            call.app->hooks.models_download_cancel(id);
        return Answer(nullptr);
    });

    registry.bind("history_set_config", [](Call const& call) -> Reply {
        // The state itself is not used: this only ends the command with an error when it cannot be
        // had.
        TRY(call.state());
        auto enabled = TRY(call.need<bool>("enabled"));
        auto keep_value = TRY(call.need_value("keepDays"));
        // Only a whole, non-negative number fits: a plain conversion would wrap -1 and cut 1.5.
        bool whole = keep_value.is_number_integer()
            && (keep_value.is_number_unsigned() || keep_value.get<int64_t>() >= 0);
        // The test for a whole number must come first, because the conversion to unsigned is right
        // only for values that passed it. 4294967295, the largest 32-bit unsigned number, is
        // accepted and 4294967296 is refused.
        if (!whole || keep_value.get<uint64_t>() > 4294967295u)
            return Error("The argument keepDays of the command history_set_config is not right: "
                         "it must be a whole number from 0 to 4294967295.");
        auto keep_days = keep_value.get<uint64_t>();
        if (call.app->hooks.history_set_config)
            call.app->hooks.history_set_config(enabled, keep_days);
        // Logged whether or not a hook was there to take the new values.
        app_log("INFO", fmt::format("hist  config enabled={} keep_days={}", enabled ? "true" : "false", keep_days));
        return Answer(nullptr);
    });

    registry.bind("voice_typing", [](Call const&) -> Reply {
        // Bound all the same, so that the page gets this sentence as its answer.
        return Error("an app cannot start dictation on this system");
    });

    registry.bind("path_is_dir", [](Call const& call) -> Reply {
        auto path = TRY(call.need<std::string>("path"));
        struct stat st;
        // stat follows symbolic links, so a link to a folder counts as one. An empty, missing or
        // unreachable path answers false, not an error.
        bool is_dir = !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        return Answer(is_dir);
    });

    registry.bind("quit_app", [](Call const& call) -> Reply {
        quit_sequence(*call.app, "ui");
        return Answer(nullptr);
    });

    registry.bind("diagnostics", [](Call const& call) -> Reply {
        // Needed only as a check, as in history_set_config: without the state no report is made.
        TRY(call.state());
        return Answer(diagnostics_report(*call.app));
    });
}
