// The page commands of the application shell: the ones the dispatcher answers itself
// (app_info, toast, ui_log, the dispatcher's side of models_download_cancel and
// history_set_config), the UI stores, the screen windows, focus and the tray's tooltip, the
// opener, the folder queries, quitting and diagnostics.

#include "shell/cmd_shell.h"

#include "base/applog.h"
#include "base/program_path.h"
#include "base/text.h"
#include "claude/globalhooks.h"
#include "claude/paths.h"
#include "app/app.h"
#include "app/app_state.h"
#include "shell/lifecycle.h"
#include "shell/setup.h"
#include "shell/stores.h"
#include "shell/folders.h"
#include "shell/focus.h"
#include "shell/opener.h"
#include "shell/screens.h"
#include "base/files.h"
#include "app/window_shell.h"

#include <fmt/format.h>
#include <sys/stat.h>

namespace {

// What a start-up problem leaves out, said to the person in the banner.
std::string startup_problem_missing(std::string const& problem)
{
    // One row pairs the words a problem text starts with and the sentence shown for it.
    struct Area {
        char const* name;
        char const* missing;
    };
    // Each name must equal the words before the colon in the problem text, character for
    // character. A problem worded differently gets the general sentence at the end, not an error.
    static constexpr Area AREAS[] = {
        { "hook server", "sessions send no events, so their status highlights stay as they are; it is tried again until it starts" },
        { "browser tools", "sessions started now have no browser, worker or model tools; it is tried again until it starts" },
        { "phone answers", "permission requests cannot be answered from the phone or the vorn board; it is tried again until it starts" },
        { "session hooks", "sessions started now send no events, so their status highlights stay as they are" },
        { "log file", "nothing is written to the log" },
    };
    // The separator is part of the match: "log file: disk full" finds the last row, while "log
    // files missing" finds none.
    for (auto const& area : AREAS)
        if (problem.starts_with(std::string(area.name) + ": "))
            return area.missing;
    return "some of the program may not work";
}

// A page chooses its log level, but only as a short word of letters: anything else would let
// a page write what looks like another line's level or time.
std::string page_log_level(std::string const& asked)
{
    // Characters other than ASCII letters are dropped, not refused: "warn" and "w-arn 1" both give
    // "WARN".
    std::string level;
    for (char c : asked) {
        if (c >= 'a' && c <= 'z')
            level += static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z')
            level += c;
        // Sixteen letters is the longest level; what follows is ignored.
        if (level.size() == 16)
            break;
    }
    // An asked level without a single letter, such as "42", falls back to INFO.
    return level.empty() ? "INFO" : level;
}

// Runs as the callback that the toast command hands to notify. It raises the windows first and
// then tells the pages which session was meant, with a null id when the notice belonged to none.
void toast_clicked(App& app, std::optional<std::string> const& action, std::optional<std::string> const& session)
{
    // An empty optional compares unequal to a string too, so a callback without an action also
    // stops here.
    if (action != "default")
        return;
    app_log("INFO", "notification clicked -> " + (session ? cut_chars(*session, 8) : std::string("-")));
    bring_windows_forward(app);
    app.shell.emit("toast-clicked", Json { { "id", session ? Json(*session) : Json(nullptr) } });
}

}


namespace {

// --- screens ---

Reply screens_info(Call const& call)
{
    auto screens = TRY(call.screens());
    // The windows and monitors are asked before the layout lock is taken, for the reason given in
    // screens_open: a window question may wait for the window thread, whose handler takes that
    // lock.
    auto& shell = call.shell();
    Json open = Json::array();
    for (auto const* label : { "screen2", "screen3" })
        if (shell.window_exists(label))
            open.push_back(label);
    auto monitors = shell.monitors();
    // An empty monitor list counts as one monitor, so the page is never told zero.
    size_t monitor_count = monitors.empty() ? 1 : monitors.size();

    Json answer = Json::object();
    answer["me"] = call.label;
    // Held until the return, so the shown panels, the set and the caller's own values all come
    // from one state of the layout.
    std::lock_guard lock(screens->layout);
    Json shown = Json::object();
    for (auto const& [label, panel] : screens->shown)
        shown[label] = panel;
    answer["shown"] = shown;
    answer["open"] = open;
    Json set = Json::array();
    for (auto const& one : screens->screens)
        set.push_back(Json { { "on", one.on }, { "tab", one.tab } });
    answer["set"] = set;
    // A caller without a slot of its own still gets tab, width and collapsed, as null, so the
    // answer has the same keys for each window.
    if (auto index = screen_index(call.label)) {
        auto const& own = screens->screens[*index];
        answer["tab"] = own.tab;
        answer["width"] = own.width;
        answer["collapsed"] = own.collapsed;
    } else {
        answer["tab"] = nullptr;
        answer["width"] = nullptr;
        answer["collapsed"] = nullptr;
    }
    answer["monitors"] = monitor_count;
    return Answer(answer);
}

// The calling window takes a panel. The claim is made under the lock; the title and the event
// follow once it is released, since window calls may wait for a thread that wants the same lock.
Reply screens_claim(Call const& call)
{
    auto panel = TRY(call.need<std::string>("panel"));
    auto screens = TRY(call.screens());
    auto index = screen_index(call.label);
    {
        std::lock_guard lock(screens->layout);
        // claim answers with the reason when it refuses and with nothing when it succeeds. A
        // refusal leaves before keep(), the title and the event.
        if (auto refused = screens->claim(call.label, panel))
            return Error(*refused);
        // keep() is called with the layout lock held, here and at its other uses in these
        // commands.
        if (index)
            screens->keep();
    }
    if (index)
        call.shell().window_set_title(call.label, "Brambletide - " + panel_title(panel));
    call.shell().emit("screens-changed", nullptr);
    return Answer(Json(nullptr));
}

// Turns the page's screen number into a slot: 2 gives 0 and 3 gives 1. Other numbers are an error,
// so the result can index screens->screens without a further check.
Result<size_t> screen_number(Call const& call)
{
    auto n = TRY(call.need<uint8_t>("n"));
    if (n != 2 && n != 3)
        return Error("there is a second and a third screen");
    return static_cast<size_t>(n - 2);
}

// Takes one of two ways. A window that exists is sent a message to show the panel and is brought
// forward; otherwise the panel is noted as the slot's tab and the window is placed and focused.
// Without a panel the slot's tab stays as it was.
Reply screens_open(Call const& call)
{
    auto index = TRY(screen_number(call));
    auto panel = TRY(call.opt<std::string>("panel"));
    auto screens = TRY(call.screens());
    auto& shell = call.shell();
    auto label = screen_label(index);
    // Asked before the lock: a window question may wait for the window thread, whose event
    // handler takes the same lock.
    bool exists = shell.window_exists(label);
    if (panel) {
        if (!is_movable_panel(*panel))
            return Error(*panel + " stays in the main window");
        std::lock_guard lock(screens->layout);
        // A panel held by main or by this same screen may be shown here; one held by the other
        // screen is refused.
        if (auto held_by = screens->holder(*panel); held_by && *held_by != "main" && *held_by != label)
            return Error(panel_title(*panel) + " is on another screen already");
        // The tab is set just for a window that is yet to be placed. An open one learns of the
        // panel from the message below.
        if (!exists)
            screens->screens[index].tab = *panel;
    }
    if (exists) {
        // The layout lock ended with the block above, so the relay and the window calls run
        // without it.
        if (panel)
            screens_mail_relay(*call.app, "main", { label }, Json { { "k", "show" }, { "panel", *panel } });
        bring_forward(shell, label);
        return Answer(Json(nullptr));
    }
    auto opened = TRY(screens_place_panel(*call.app, index, true));
    shell.window_focus(opened);
    return Answer(Json(nullptr));
}

// An open window is only asked to close here; this command then changes neither the layout nor
// sends an event itself. Without a window there is nothing to ask, so the slot is switched off
// directly.
Reply screens_close(Call const& call)
{
    auto index = TRY(screen_number(call));
    auto screens = TRY(call.screens());
    auto label = screen_label(index);
    auto& shell = call.shell();
    if (shell.window_exists(label)) {
        shell.window_close(label);
        return Answer(Json(nullptr));
    }
    {
        std::lock_guard lock(screens->layout);
        // Reached for a slot that may still be marked on although its window does not exist.
        screens->screens[index].on = false;
        screens->keep();
    }
    shell.emit("screens-changed", nullptr);
    return Answer(Json(nullptr));
}

// A label without a window is no error: the answer is null either way.
Reply screens_focus(Call const& call)
{
    auto label = TRY(call.need<std::string>("label"));
    if (call.shell().window_exists(label))
        bring_forward(call.shell(), label);
    return Answer(Json(nullptr));
}

// Stores the shared state and tells both screens that there is a new one. The event carries no
// data: a window fetches the state with screens_state, giving the version it has.
Reply screens_put(Call const& call)
{
    auto state = TRY(call.need<std::string>("state"));
    auto screens = TRY(call.screens());
    {
        std::lock_guard lock(screens->layout);
        // The version and the state change under one lock, so a reader cannot get the new number
        // with the old text.
        ++screens->version;
        screens->state = std::move(state);
    }
    call.shell().emit_to("screen2", "screens-state", nullptr);
    call.shell().emit_to("screen3", "screens-state", nullptr);
    return Answer(Json(nullptr));
}

// Answers null when the caller has nothing to fetch. With version 5 stored, have=5 gives null,
// while have=4 gives the state with v=5.
Reply screens_state(Call const& call)
{
    auto have = TRY(call.need<uint64_t>("have"));
    auto screens = TRY(call.screens());
    std::lock_guard lock(screens->layout);
    // Version 0 stands for no state put yet, as screens_put raises the number before it stores.
    if (screens->version == 0 || screens->version == have)
        return Answer(Json(nullptr));
    return Answer(Json { { "v", screens->version }, { "state", screens->state } });
}

Reply screens_send(Call const& call)
{
    auto to = TRY(call.need<std::string>("to"));
    auto msg = TRY(call.need_value("msg"));
    // The value is not used; a call made without the screens ends here with their error.
    TRY(call.screens());
    std::vector<std::string> addressed;
    // The sender's label goes to the relay separately from the list of addressed windows.
    if (to == "others") {
        addressed = app_window_labels(*call.app);
    } else if (to == "main" || screen_index(to)) {
        // A known window that is not open leaves the list empty, and the command still succeeds.
        // Just an unknown name is an error.
        if (call.shell().window_exists(to))
            addressed.push_back(to);
    } else {
        return Error("no window is called " + to);
    }
    screens_mail_relay(*call.app, call.label, addressed, msg);
    return Answer(Json(nullptr));
}

// Empties the caller's own mailbox. Reading and erasing happen under one lock, so a second call
// gets an empty list instead of the same messages again.
Reply screens_take(Call const& call)
{
    auto screens = TRY(call.screens());
    Json list = Json::array();
    std::lock_guard lock(screens->layout);
    if (auto it = screens->mail.find(call.label); it != screens->mail.end()) {
        // Moving leaves the stored messages hollow, which is fine because the whole entry is
        // erased next.
        for (auto& message : it->second)
            list.push_back(std::move(message));
        screens->mail.erase(it);
    }
    return Answer(list);
}

// Remembers the rail's width and fold for the calling screen. A window without a slot is answered
// with null and changes nothing.
Reply screens_rail(Call const& call)
{
    auto width = TRY(call.need<uint32_t>("width"));
    auto collapsed = TRY(call.need<bool>("collapsed"));
    auto screens = TRY(call.screens());
    auto index = screen_index(call.label);
    if (!index)
        return Answer(Json(nullptr));
    // Widths outside the range are pulled to its nearest end, not refused.
    auto clamped = std::clamp(static_cast<uint32_t>(width), RAIL_MIN, RAIL_MAX);
    std::lock_guard lock(screens->layout);
    auto& one = screens->screens[*index];
    // Compares the clamped width: a page that keeps reporting one above RAIL_MAX matches the
    // stored RAIL_MAX from the second time on, and keep() is not called again.
    if (one.width != clamped || one.collapsed != collapsed) {
        one.width = clamped;
        one.collapsed = collapsed;
        screens->keep();
    }
    return Answer(Json(nullptr));
}

// --- focus and tray ---

Reply attention(Call const& call)
{
    auto critical = TRY(call.need<bool>("critical"));
    auto& shell = call.shell();
    // No request is made while one of the application's windows is already in front, or when there
    // is no main window to mark.
    if (!shell.window_exists("main") || app_has_focus(shell))
        return Answer(Json(nullptr));
    shell.window_request_attention("main", critical);
    return Answer(Json(nullptr));
}

Reply window_focused(Call const& call)
{
    return Answer(Json(app_has_focus(call.shell())));
}

Reply tray_status(Call const& call)
{
    auto tooltip = TRY(call.need<std::string>("tooltip"));
    call.shell().tray_set_tooltip(tooltip);
    return Answer(Json(nullptr));
}

// --- opener ---

Reply open_logs(Call const& call)
{
    auto state = TRY(call.state());
    auto log_file = state->data_dir / "logs" / "brambletide.log";
    // Opens the folder that holds the log, not the log file itself.
    TRY(open_with_system(log_file.parent_path().string()));
    return Answer(Json(nullptr));
}

// Writes the reminder as an .ics file in the data folder and has the system open it. The steps
// depend on each other: the folder must exist before the write, and the file must be complete
// before another program reads it.
Reply reminder_calendar(Call const& call)
{
    auto state = TRY(call.state());
    auto id = TRY(call.need<std::string>("id"));
    auto ics = TRY(call.need<std::string>("ics"));
    // Has to pass before the id becomes part of a file name and the text reaches the disk.
    TRY(reminder_check(id, ics));
    auto folder = state->data_dir / "calendar";
    auto file = folder / (id + ".ics");
    TRY(make_dirs(folder, 0777));
    TRY(write_file_atomic(file, ics));
    app_log("INFO", "reminder " + id + " handed to the calendar");
    TRY(open_with_system(file.string()));
    return Answer(Json(nullptr));
}

// --- stores ---

Reply store_load_cmd(Call const& call)
{
    auto state = TRY(call.state());
    return Answer(store_load(state->data_dir));
}

Reply store_save_cmd(Call const& call)
{
    auto state = TRY(call.state());
    auto value = TRY(call.need_value("value"));
    // The sentence tells the person what was lost; not_saved_when_full builds the reply from it
    // and the error.
    if (auto saved = store_save(state->data_dir, value); saved.is_error())
        return not_saved_when_full("The window's sessions were not saved", saved.release_error());
    return Answer(Json(nullptr));
}

Reply kv_load_cmd(Call const& call)
{
    auto state = TRY(call.state());
    auto name = TRY(call.need<std::string>("name"));
    // The inner TRY passes a failed load on to the page as an error.
    return Answer(TRY(kv_load(state->data_dir, name)));
}

Reply kv_save_cmd(Call const& call)
{
    auto state = TRY(call.state());
    auto name = TRY(call.need<std::string>("name"));
    auto value = TRY(call.need_value("value"));
    if (auto saved = kv_save(state->data_dir, name, value); saved.is_error())
        return not_saved_when_full("The setting was not saved", saved.release_error());
    return Answer(Json(nullptr));
}

// --- folder queries (pool; they never fail: a path that names nothing answers as missing) ---

Reply list_dirs_cmd(Call const& call)
{
    return Answer(list_dirs(TRY(call.need<std::string>("path"))));
}

Reply folder_status_cmd(Call const& call)
{
    return Answer(folder_status(TRY(call.need<std::string>("path"))));
}

Reply paths_resolve_cmd(Call const& call)
{
    auto cwd = TRY(call.need<std::string>("cwd"));
    auto candidates = TRY(call.need<std::vector<std::string>>("candidates"));
    return Answer(paths_resolve(cwd, candidates));
}

}

// Ties each command name to its handler. The strings are what callers use: a handler can be
// renamed freely, a string cannot without changing the pages that call it.
void bind_shell_commands(CommandRegistry& registry)
{
    registry.bind("store_load", store_load_cmd);
    registry.bind("store_save", store_save_cmd);
    registry.bind("kv_load", kv_load_cmd);
    registry.bind("kv_save", kv_save_cmd);

    registry.bind("screens_info", screens_info);
    registry.bind("screens_claim", screens_claim);
    registry.bind("screens_open", screens_open);
    registry.bind("screens_close", screens_close);
    registry.bind("screens_focus", screens_focus);
    registry.bind("screens_put", screens_put);
    registry.bind("screens_state", screens_state);
    registry.bind("screens_send", screens_send);
    registry.bind("screens_take", screens_take);
    registry.bind("screens_rail", screens_rail);

    registry.bind("attention", attention);
    registry.bind("window_focused", window_focused);
    registry.bind("tray_status", tray_status);

    registry.bind("open_logs", open_logs);
    registry.bind("reminder_calendar", reminder_calendar);

    registry.bind("list_dirs", list_dirs_cmd);
    registry.bind("folder_status", folder_status_cmd);
    registry.bind("paths_resolve", paths_resolve_cmd);

    // Gathers what the page shows about the program in one answer. Values that may not exist, such
    // as the claude path, the hook port and the start-up error, are sent as null, so their keys
    // are present in any case.
    registry.bind("app_info", [](Call const& call) -> Reply {
        auto state = TRY(call.state());
        auto settings = claude_settings_path();
        auto claude = claude_cli_path();
        Json info = Json::object();
        info["version"] = BT_VERSION;
        info["data_dir"] = display_form(state->data_dir.string());
        info["exe"] = running_program_path();
        info["claude"] = claude ? Json(display_form(claude->string())) : Json(nullptr);
        // Read once into a local, so the test and the port below speak of the same endpoint even
        // if it changes meanwhile.
        auto hook_endpoint = state->hook_endpoint_now();
        info["hook_port"] = hook_endpoint ? Json(hook_endpoint->port) : Json(nullptr);
        info["global_hooks"] = global_hooks_present(settings);
        info["user_settings"] = display_form(settings.string());
        auto error = state->startup_error_now();
        info["startup_error"] = error ? Json(*error) : Json(nullptr);
        Json problems = Json::array();
        // Each problem travels with the sentence on what it leaves out, so the page needs no table
        // of its own.
        for (auto const& problem : state->startup_problems_now())
            problems.push_back(Json { { "text", problem }, { "missing", startup_problem_missing(problem) } });
        info["startup_problems"] = problems;
        info["autostart_managed"] = true;
        info["log_file"] = display_form((state->data_dir / "logs" / "brambletide.log").string());
        info["os"] = "linux";
        return Answer(info);
    });

    // A session has at most one notice on the desktop: a newer one replaces it, and
    // {session, withdraw: true} takes it away once it is no longer true.
    registry.bind("toast", [](Call const& call) -> Reply {
        auto session = TRY(call.opt<std::string>("session"));
        auto withdraw = TRY(call.opt<bool>("withdraw"));
        // Decided before title and body are read, so a withdrawal need not carry them. One without
        // a session, or with an empty one, does nothing and still succeeds.
        if (withdraw && *withdraw) {
            if (session && !session->empty())
                call.shell().notify_withdraw(*session);
            return Answer(nullptr);
        }
        auto title = TRY(call.need<std::string>("title"));
        auto body = TRY(call.need<std::string>("body"));
        // A notice without a session carries an empty string in the session's place.
        Notification note { "Brambletide", "brambletide", title, body, "Open", session.value_or("") };
        // The callback can run after this command has returned, so it captures the App pointer and
        // a copy of the session, not the call. The App must outlive the notice.
        App* app = call.app;
        TRY(call.shell().notify(note, [app, session](std::optional<std::string> action) {
            toast_clicked(*app, action, session);
        }));
        return Answer(nullptr);
    });

    registry.bind("ui_log", [](Call const& call) -> Reply {
        auto level = TRY(call.need<std::string>("level"));
        auto msg = TRY(call.need<std::string>("msg"));
        // The prefix marks the line as coming from a page.
        app_log(page_log_level(level), "ui    " + msg);
        return Answer(nullptr);
    });

    registry.bind("models_download_cancel", [](Call const& call) -> Reply {
        auto id = TRY(call.need<std::string>("id"));
        // The hook may be unset; the command then succeeds without doing anything.
        if (call.app->hooks.models_download_cancel)
            call.app->hooks.models_download_cancel(id);
        return Answer(nullptr);
    });

    registry.bind("history_set_config", [](Call const& call) -> Reply {
        TRY(call.state());
        auto enabled = TRY(call.need<bool>("enabled"));
        auto keep_days = TRY(call.need<uint32_t>("keepDays"));
        // Without a hook the settings are just logged. With one, a failed save returns before the
        // log line, so the log does not report a change that was not kept.
        if (call.app->hooks.history_set_config)
            if (auto set = call.app->hooks.history_set_config(enabled, keep_days); set.is_error())
                return not_saved_when_full("The local history settings were not saved", set.release_error());
        app_log("INFO", fmt::format("hist  config enabled={} keep_days={}", enabled ? "true" : "false", keep_days));
        return Answer(nullptr);
    });

    // Bound although it can only fail, so that a page asking for it gets this sentence.
    registry.bind("voice_typing", [](Call const&) -> Reply {
        return Error("an app cannot start dictation on this system");
    });

    registry.bind("path_is_dir", [](Call const& call) -> Reply {
        auto path = TRY(call.need<std::string>("path"));
        struct stat st;
        // The order matters: the text is checked before c_str(), because a NUL byte inside would
        // cut the path short and test another one. stat follows links, so a link to a folder
        // counts as a folder.
        bool is_dir = !path.empty() && path_text_usable(path) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        return Answer(is_dir);
    });

    registry.bind("quit_app", [](Call const& call) -> Reply {
        quit_sequence(*call.app, "ui");
        return Answer(nullptr);
    });

    registry.bind("diagnostics", [](Call const& call) -> Reply {
        // Stops with an error when the state is not available, before the report is built.
        TRY(call.state());
        return Answer(diagnostics_report(*call.app));
    });
}
