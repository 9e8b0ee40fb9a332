// bt-harness: the real setup sequence on the recording window shell, driven by one JSON
// request per line on standard input:
//   {"id":1,"window":"main","cmd":"store_save","args":{...}}
// and answering one JSON line per answer and per event on standard output:
//   {"id":1,"ok":<value>}  {"id":1,"err":"<sentence>"}  {"id":1,"bytes":"<base64>"}
//   {"event":"<name>","to":"<label or *>","payload":<value>}
// Lines with "harness" instead of "cmd" act on the recording shell itself:
//   {"id":2,"harness":"calls"}                         the shell calls recorded so far
//   {"id":3,"harness":"focus","label":"main","focused":true}
//   {"id":4,"harness":"tray_click","item":"quit"}
//   {"id":5,"harness":"notify_fails","sentence":"..."}    next notifications fail ("" again succeed)
//   {"id":6,"harness":"notify_finish","action":"default"}  oldest notification clicked (no action: closed)
//   {"id":7,"harness":"window","label":"screen2","event":"moved","x":10,"y":20,"w":800,"h":600}
//       changes the window's state by the fields given ("visible", "minimized", "maximized"
//       too) and delivers the event ("moved", "resized", "close", "destroyed", or none)
//   {"id":8,"harness":"windows"}                       every window with its state
//   {"id":9,"harness":"clock","advance_ms":3100}       moves the screens' clock forward
// It ends when its input ends, after every request has been answered.
// `bt-harness --hook` is the hook command, as the program's own --hook is, so that the hook
// files the harness writes (which name the running program) work in tests; `--browser` is
// likewise the session's browser MCP server named by the MCP files it writes.

#include "base/json.h"
#include "browser/browsermcp.h"
#include "claude/hook.h"
#include "app/app.h"
#include "base/process.h"
#include "shell/commands_bind.h"
#include "shell/lifecycle.h"
#include "app/dispatcher.h"
#include "app/recording_shell.h"
#include "shell/screens.h"
#include "shell/setup.h"

#include <atomic>
#include <chrono>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

std::mutex g_out_mutex;
std::mutex g_pending_mutex;
std::condition_variable g_pending_cv;
int g_pending = 0;

void write_text(std::string const& text)
{
    std::lock_guard lock(g_out_mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void write_line(Json const& line)
{
    write_text(json_compact(line) + "\n");
}

std::atomic<int64_t> g_clock_offset_ms { 0 };

Json window_verb(RecordingShell& shell, Json const& request)
{
    auto label = request.value("label", "main");
    RecordingShell::WindowChange change;
    if (request.contains("x") && request.contains("y"))
        change.position = Point { request.value("x", 0), request.value("y", 0) };
    if (request.contains("w") && request.contains("h"))
        change.size = Size { request.value("w", 0), request.value("h", 0) };
    if (auto v = json_bool(request, "visible"))
        change.visible = *v;
    if (auto v = json_bool(request, "minimized"))
        change.minimized = *v;
    if (auto v = json_bool(request, "maximized"))
        change.maximized = *v;
    shell.change_window(label, change);
    auto event = request.value("event", "");
    if (event == "moved")
        shell.deliver(label, WindowEvent::Kind::Moved);
    else if (event == "resized")
        shell.deliver(label, WindowEvent::Kind::Resized);
    else if (event == "close")
        shell.deliver(label, WindowEvent::Kind::CloseRequested);
    else if (event == "destroyed")
        shell.deliver(label, WindowEvent::Kind::Destroyed);
    else if (!event.empty())
        return Json { { "err", "the harness does not know the window event " + event } };
    return Json { { "ok", nullptr } };
}

std::string base64(std::string const& data)
{
    static char const* const table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        uint32_t n = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
        out += table[n >> 18]; out += table[(n >> 12) & 63]; out += table[(n >> 6) & 63]; out += table[n & 63];
    }
    if (i + 1 == data.size()) {
        uint32_t n = uint8_t(data[i]) << 16;
        out += table[n >> 18]; out += table[(n >> 12) & 63]; out += "==";
    } else if (i + 2 == data.size()) {
        uint32_t n = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
        out += table[n >> 18]; out += table[(n >> 12) & 63]; out += table[(n >> 6) & 63]; out += '=';
    }
    return out;
}

void answer(Json const& id, Reply const& reply)
{
    if (reply.is_error()) {
        write_line({ { "id", id }, { "err", reply.error().sentence() } });
    } else if (auto const* bytes = std::get_if<Bytes>(&reply.value())) {
        write_line({ { "id", id }, { "bytes", base64(bytes->data) } });
    } else {
        // Written around the answer's own text: a long answer is not copied into the line.
        write_text("{\"id\":" + json_compact(id) + ",\"ok\":" + json_compact(std::get<Json>(reply.value())) + "}\n");
    }
}

}

int main(int argc, char** argv)
{
    if (argc == 2 && std::string(argv[1]) == "--hook") {
        hook_main();
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "--browser") {
        browser_mcp_main();
        return 0;
    }
    std::signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();
    bool minimized = false;
    for (int i = 1; i < argc; ++i)
        minimized = minimized || std::string(argv[i]) == "--minimized";

    RecordingShell shell([](std::string const& to, std::string const& event, Json const& payload) {
        write_line({ { "event", event }, { "to", to }, { "payload", payload } });
    });
    App app(shell);
    shell.set_window_event_handler([&app](WindowEvent const& event) {
        return app.hooks.window_event ? app.hooks.window_event(event) : true;
    });
    bind_all_commands(app.registry);
    auto setup = app_setup(app, StartInputs { std::nullopt, minimized });
    if (setup.is_error()) {
        std::fprintf(stderr, "error while running Brambletide: %s\n", setup.error().sentence().c_str());
        return 1;
    }
    if (auto screens = app.screens()) {
        screens->set_clock([] {
            return std::chrono::steady_clock::now() + std::chrono::milliseconds(g_clock_offset_ms.load());
        });
    }
    write_line({ { "ready", true } });

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty())
            continue;
        auto parsed = page_request_parse(line);
        if (parsed.is_error()) {
            write_line({ { "err", parsed.error().sentence() } });
            continue;
        }
        Json const request_value = parsed.release_value();
        Json const* request = &request_value;
        Json id = request->value("id", Json(nullptr));
        if (auto verb = json_string(*request, "harness")) {
            if (*verb == "calls")
                write_line({ { "id", id }, { "ok", shell.calls() } });
            else if (*verb == "focus")
                shell.set_focused(request->value("label", "main"), request->value("focused", true)),
                    write_line({ { "id", id }, { "ok", nullptr } });
            else if (*verb == "notify_fails")
                shell.set_notify_fails(request->value("sentence", "")), write_line({ { "id", id }, { "ok", nullptr } });
            else if (*verb == "notify_finish")
                write_line({ { "id", id },
                    { "ok", shell.finish_notification(json_string(*request, "action")) } });
            else if (*verb == "tray_click")
                shell.click_tray_item(request->value("item", "")), write_line({ { "id", id }, { "ok", nullptr } });
            else if (*verb == "window") {
                auto out = window_verb(shell, *request);
                out["id"] = id;
                write_line(out);
            } else if (*verb == "windows")
                write_line({ { "id", id }, { "ok", shell.windows() } });
            else if (*verb == "clock")
                g_clock_offset_ms += request->value("advance_ms", int64_t(0)), write_line({ { "id", id }, { "ok", nullptr } });
            else
                write_line({ { "id", id }, { "err", "the harness does not know " + *verb } });
            continue;
        }
        auto cmd = json_string(*request, "cmd").value_or("");
        {
            std::lock_guard lock(g_pending_mutex);
            ++g_pending;
        }
        Request req {
            cmd,
            json_string(*request, "window").value_or("main"),
            request->contains("args") ? (*request)["args"] : Json::object(),
            [id](Reply reply) {
                answer(id, reply);
                std::lock_guard lock(g_pending_mutex);
                --g_pending;
                g_pending_cv.notify_all();
            },
        };
        if (!invoke_gate(app, std::move(req))) {
            answer(id, Error(command_not_found_sentence(cmd)));
            std::lock_guard lock(g_pending_mutex);
            --g_pending;
        }
    }
    {
        std::unique_lock lock(g_pending_mutex);
        g_pending_cv.wait(lock, [] { return g_pending == 0; });
    }
    // The end of input is the end of the event loop: what the exit stops is stopped here too.
    on_app_exit(app);
    std::fflush(stdout);
    _exit(0); // detached service threads may still run; nothing of theirs needs unwinding
}
