/*
 * Drives an App built on a RecordingShell, so the exit code and window state are recorded and the
 * test can go on after a quit. Each test calls one lifecycle function and reads the effects back
 * from a captured list or counter, the shell's record or the log file.
 */
#include "shell/lifecycle.h"

#include "base/applog.h"
#include "app/app.h"
#include "app/recording_shell.h"
#include "test_env.h"

#include <gtest/gtest.h>

TEST(Quit, StepsRunInOrderAndAFailingStepDoesNotStopTheExit)
{
    TempDir dir;
    ASSERT_FALSE(log_open(dir / "app.log").is_error());
    RecordingShell shell;
    App app(shell);
    std::vector<std::string> order;
    app.hooks.screens_save_now = [&] { order.push_back("screens"); };
    app.hooks.local_models_stop_all = [&] {
        order.push_back("models");
        // The throw comes after the push, so "models" is still listed, and "consoles" after it
        // shows that the exception stayed inside its own step.
        throw std::runtime_error("a model server would not stop");
    };
    app.hooks.sessions_kill_all = [&] { order.push_back("consoles"); };
    quit_sequence(app, "tray");
    EXPECT_EQ(order, (std::vector<std::string> { "screens", "models", "consoles" }));
    EXPECT_EQ(shell.exit_code(), 0);
    auto log = read_text(dir / "app.log");
    EXPECT_NE(log.find("INFO  quit (tray)\n"), std::string::npos) << log;
    log_close_for_tests();
}

TEST(Quit, ExitStepsRunOnceEachInOrder)
{
    RecordingShell shell;
    App app(shell);
    std::vector<int> order;
    // The second step throws an int, which is no std::exception; a handler for that type alone
    // would keep step 3 from running.
    app.hooks.on_exit = { [&] { order.push_back(1); }, [&] { throw 7; }, [&] { order.push_back(3); } };
    on_app_exit(app);
    EXPECT_EQ(order, (std::vector<int> { 1, 3 }));
}

TEST(Windows, ForwardUsesTheHookWhenThereIsOne)
{
    RecordingShell shell;
    App app(shell);
    ASSERT_FALSE(shell.window_build(WindowSpec { "main", "index.html", "Brambletide" }).is_error());
    bring_windows_forward(app);
    EXPECT_TRUE(shell.window_visible("main"));
    EXPECT_TRUE(shell.window_focused("main"));
    int hooked = 0;
    // The hook is set only now, so the call above had to show and focus "main" without it.
    app.hooks.show_windows = [&] { ++hooked; };
    single_instance_raise(app);
    EXPECT_EQ(hooked, 1);
}
