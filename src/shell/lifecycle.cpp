/*
 * Brings the windows forward, builds the tray menu, ends the program and writes the support
 * report. The ways to quit meet in quit_sequence, which runs the saving and stopping hooks and
 * then asks the shell to exit. A signal first goes through quit_on_signal, which gives the page
 * time to save, and two atomics shared by both functions make the page's answer and the end of the
 * wait count as one quit. The report is put together from the application's state, its hooks and
 * the tail of the log, which the line readers here supply.
 */
#include "shell/lifecycle.h"

#include "base/files.h"
#include "base/applog.h"
#include "base/program_path.h"
#include "base/text.h"
#include "base/threads.h"
#include "claude/globalhooks.h"
#include "claude/paths.h"
#include "app/app.h"
#include "app/app_state.h"
#include "shell/setup.h"
#include "app/window_shell.h"
#include "web/app_config.h"

#include <fmt/format.h>
#include <atomic>
#include <thread>
#include <sys/stat.h>

namespace fs = std::filesystem;

void bring_windows_forward(App& app)
{
    if (app.hooks.show_windows) {
        app.hooks.show_windows();
        return;
    }
    for (auto const& window : app_config().windows) {
        app.shell.window_show(window.label);
        app.shell.window_unminimize(window.label);
        app.shell.window_focus(window.label);
    }
}

void single_instance_raise(App& app)
{
    bring_windows_forward(app);
}

Result<void> tray_setup(App& app)
{
    // The menu handler outlives this call, so it keeps a pointer to the App, which must live as
    // long as the tray does.
    App* handle = &app;
    return app.shell.tray_build("main", "Brambletide",
        { { "show", "Show Brambletide" }, { "quit", "Quit (ends all sessions)" } },
        [handle](std::string const& item) {
            if (item == "show")
                bring_windows_forward(*handle);
            else if (item == "quit")
                quit_sequence(*handle, "tray");
        });
}

namespace {

// The signal that asked for the quit, while the page writes its save.
std::atomic<char const*> g_signal_quit { nullptr };
// Consulted only once a signal has asked for the quit; the first caller of quit_sequence to set it
// goes on and later ones return.
std::atomic<bool> g_quit_started { false };

}

void quit_on_signal(App& app, char const* signal)
{
    char const* none = nullptr;
    // Only the first signal finds the pointer null and stores its name. The pointer itself is
    // kept, here and in the waiting thread, so `signal` must be a string that lives on, such as a
    // literal.
    if (!g_signal_quit.compare_exchange_strong(none, signal)) {
        // Without this reset, quit_sequence would return at once if the first signal's quit had
        // already begun.
        g_quit_started = false; // a second signal: at once, whatever the first one waits for
        quit_sequence(app, signal);
        return;
    }
    app_log("INFO", fmt::format("{}: quitting once the window has saved", signal));
    app.shell.emit_to("main", "quit-asked", Json::object());
    App* handle = &app;
    // The wait gets its own thread so the caller is free meanwhile. If the page has answered by
    // the end of it, quit_sequence finds g_quit_started set and returns.
    auto waited = spawn_named_thread("quit-wait", [handle, signal] {
        std::this_thread::sleep_for(QUIT_PAGE_WAIT);
        quit_sequence(*handle, signal);
    });
    // With no thread to end the wait, a page that never answers would keep the program running, so
    // it quits now.
    if (waited.is_error())
        quit_sequence(app, signal);
}

void quit_sequence(App& app, std::string_view source)
{
    if (auto signal = g_signal_quit.load()) {
        // Asked by a signal: the page's answer and the wait's end are one quit, whichever
        // comes first.
        if (g_quit_started.exchange(true))
            return;
        // The page's answer arrives as "ui"; the log should name the signal that was the cause.
        if (source == "ui")
            source = signal;
    }
    app_log("INFO", fmt::format("quit ({})", source));
    // Each step reports its own failures; the sequence always reaches the exit.
    auto step = [](std::function<void()> const& fn) {
        if (!fn)
            return;
        try {
            fn();
        } catch (...) {
        }
    };
    // The layout is saved first, before the steps that stop models and sessions.
    step(app.hooks.screens_save_now);
    step(app.hooks.local_models_stop_all);
    step(app.hooks.sessions_kill_all);
    app.shell.exit(0);
}

void on_app_exit(App& app)
{
    for (auto const& fn : app.hooks.on_exit) {
        // Each function has its own try, so one that throws does not stop those after it.
        try {
            if (fn)
                fn();
        } catch (...) {
        }
    }
}

std::vector<std::string> read_text_lines(fs::path const& path)
{
    std::vector<std::string> lines;
    auto opened = open_regular_file(path);
    if (opened.is_error())
        return lines;
    // Kept outside the block callback, so a line that crosses a 65536-byte block boundary is put
    // together whole.
    std::string line;
    auto finish = [&](bool had_line_feed) {
        // "a\r\n" gives "a", while a last "b\r" with no line feed keeps its carriage return up to
        // display_form.
        if (had_line_feed && !line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(display_form(line));
        line.clear();
    };
    (void)read_blocks(opened.value().fd.get(), 65536, [&](std::string_view block) {
        for (char c : block) {
            if (c == '\n')
                finish(true);
            else
                line += c;
        }
        return true;
    });
    // Text that ends in a line feed gets no extra empty line, and a read that fails partway still
    // yields the lines gathered so far.
    if (!line.empty())
        finish(false);
    return lines;
}

std::vector<std::string> last_log_lines(fs::path const& log_file, size_t count)
{
    auto lines = read_text_lines(log_file);
    // The rotated copy is read only when needed. With count 200, 150 lines here and 1000 in the
    // copy make 1150, oldest first, and the erase below drops the first 950.
    if (lines.size() < count) {
        auto older = read_text_lines(fs::path(log_file.string() + ".1"));
        older.insert(older.end(), lines.begin(), lines.end());
        lines = std::move(older);
    }
    if (lines.size() > count)
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
    return lines;
}

std::string diagnostics_report(App& app)
{
    // May be null, so each line that uses it carries its own fallback; the report must come out
    // even when startup failed.
    auto state = app.state();
    std::vector<std::string> out;
    out.push_back(fmt::format("Brambletide {} (release)", BT_VERSION));
    out.push_back("exe: " + running_program_path());
    out.push_back("system: linux");
    auto claude = claude_cli_path();
    out.push_back("claude: " + (claude ? display_form(claude->string()) : std::string("NOT FOUND")));
    std::string key_place = "unavailable (job secrets are not set up in this build)";
    // An empty hook leaves the text above; a hook that fails puts its reason in the report.
    if (app.hooks.sealing_key_place) {
        auto place = app.hooks.sealing_key_place();
        key_place = place.is_error() ? "unavailable (" + place.error().sentence() + ")" : place.value();
    }
    out.push_back("job secrets kept by: " + key_place);
    out.push_back("hook endpoint: "
        + (state && state->hook_endpoint_now() ? fmt::format("127.0.0.1:{}", state->hook_endpoint_now()->port)
                                               : std::string("NOT RUNNING")));
    out.push_back("session hooks file: "
        + (state && state->session_hooks ? display_form(state->session_hooks->string()) : std::string("MISSING")));
    bool hooks = global_hooks_present(claude_settings_path());
    out.push_back(std::string("global hooks installed: ") + (hooks ? "true" : "false"));
    out.push_back("startup error: " + (state ? state->startup_error_now().value_or("none") : std::string("none")));
    out.push_back(app.hooks.phone_line ? app.hooks.phone_line() : std::string("phone access: off"));
    std::string consoles = "[";
    if (app.hooks.running_consoles) {
        bool first = true;
        for (auto const& id : app.hooks.running_consoles()) {
            consoles += (first ? "" : ", ") + json_quote(id);
            first = false;
        }
    }
    out.push_back("running consoles: " + consoles + "]");
    out.push_back("");
    out.push_back("---- last 200 log lines ----");
    if (auto path = log_path()) {
        for (auto& line : last_log_lines(*path, 200))
            out.push_back(std::move(line));
    }
    std::string report;
    // Line feeds go between lines only, so the report does not end in one.
    for (size_t i = 0; i < out.size(); ++i)
        report += (i ? "\n" : "") + out[i];
    return report;
}
