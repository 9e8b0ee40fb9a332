/*
 * Sets up a running application for the screens tests. The constructor writes the layout file if
 * one is given, opens the log, binds the commands, loads and installs the state and last builds
 * the main window. Tests then act through call() or result(), which go through the gate, or on the
 * state directly under its layout mutex. They read the outcome from the saved file, the log and
 * what the shell recorded.
 */
#pragma once

// An application on the recording shell with the screens state of a temporary data folder,
// a clock the test moves by hand, and commands called as a window would call them.

#include "base/applog.h"
#include "app/app.h"
#include "shell/commands_bind.h"
#include "app/recording_shell.h"
#include "shell/screens.h"
#include "shell/lifecycle.h"
#include "shell/window_events.h"
#include "test_env.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>

struct Rig {
    // Members are destroyed in reverse order, so the folder goes last and the shell outlives the
    // app that refers to it.
    TempDir dir;
    RecordingShell shell;
    App app { shell };
    std::chrono::steady_clock::time_point clock_now { std::chrono::steady_clock::now() };
    std::shared_ptr<Screens> screens;

    explicit Rig(std::string const& layout_file = {})
    {
        // Has to come before Screens::load, which reads this file.
        if (!layout_file.empty())
            write_text(dir / "screens.json", layout_file);
        (void)log_open(dir / "logs" / "brambletide.log");
        bind_all_commands(app.registry);
        // The clock function holds this, as does the event handler below, so a Rig must stay where
        // it was built.
        screens = Screens::load(dir.path(), [this] { return clock_now; });
        install_screens(app, screens);
        shell.set_window_event_handler([this](WindowEvent const& event) { return app.hooks.window_event(event); });
        WindowSpec main;
        main.label = "main";
        main.visible = true;
        (void)shell.window_build(main);
    }
    ~Rig() { log_close_for_tests(); }

    void advance(std::chrono::milliseconds by) { clock_now += by; }

    Reply call(std::string const& cmd, Json args = Json::object(), std::string const& label = "main")
    {
        // The responder shares ownership of the promise, so the promise lives as long as the
        // responder does.
        auto answer = std::make_shared<std::promise<Reply>>();
        auto future = answer->get_future();
        bool handled = invoke_gate(app, Request { cmd, label, std::move(args), [answer](Reply reply) { answer->set_value(std::move(reply)); } });
        EXPECT_TRUE(handled) << cmd;
        if (!handled)
            return Error("not handled");
        EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready) << cmd;
        return future.get();
    }

    // The answer's JSON, or {"error": sentence}.
    Json result(std::string const& cmd, Json args = Json::object(), std::string const& label = "main")
    {
        auto reply = call(cmd, std::move(args), label);
        if (reply.is_error())
            return Json { { "error", reply.error().sentence() } };
        // std::get throws when the answer is not JSON, so raw answers need call() instead.
        return std::get<Json>(reply.value());
    }

    Json file() const
    {
        auto parsed = json_parse(read_text(dir / "screens.json"));
        // Text that does not parse reads as null.
        return parsed ? *parsed : Json(nullptr);
    }

    std::string log() const { return read_text(dir / "logs" / "brambletide.log"); }

    std::vector<std::string> event_names() const
    {
        std::vector<std::string> names;
        // Gives "event@window", so one comparison checks both what was sent and to whom.
        for (auto const& e : shell.events())
            names.push_back(e["event"].get<std::string>() + "@" + e["to"].get<std::string>());
        return names;
    }

    std::vector<std::string> calls_named(std::string const& prefix) const
    {
        std::vector<std::string> out;
        for (auto const& c : shell.calls()) {
            auto name = c["call"].get<std::string>();
            // A recorded call without a label comes out as its name with a bare colon.
            if (name.starts_with(prefix))
                out.push_back(name + ":" + c.value("label", ""));
        }
        return out;
    }
};
