// Whether the application is in front, asking for attention, the tray tooltip, and bringing
// the windows forward.

#include "rig.h"

#include "shell/focus.h"

// Checks how the application judges whether it is in front and what depends on that. The first
// test sets visibility and focus of main and screen2, then compares the window_focused reply with
// whether an attention request reached the shell. The others cover the commands reserved for main,
// and the order in which show_windows raises whatever windows exist.
TEST(Focus, AttentionOnlyWhenNoWindowIsInFront)
{
    struct Case {
        char const* name;
        bool main_visible;
        bool main_focused;
        bool screen_visible;
        bool screen_focused;
        bool asked;
    };
    // A window is in front when it is both visible and focused. The third row has focus on two
    // hidden windows and the last has two visible ones without focus, so both must ask.
    Case const cases[] = {
        { "main in front", true, true, false, false, false },
        { "a screen in front", false, false, true, true, false },
        { "focused but hidden", false, true, false, true, true },
        { "all hidden", false, false, false, false, true },
        { "visible, not focused", true, false, true, false, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        ASSERT_EQ(rig.result("screens_open", { { "n", 2 }, { "panel", "git" } }), Json(nullptr));
        RecordingShell::WindowChange main_state, screen_state;
        main_state.visible = c.main_visible;
        screen_state.visible = c.screen_visible;
        rig.shell.change_window("main", main_state);
        rig.shell.change_window("screen2", screen_state);
        rig.shell.set_focused("main", c.main_focused);
        rig.shell.set_focused("screen2", c.screen_focused);
        // The reply is about the whole application, not the caller: screen2 gets true while main
        // is the one in front.
        EXPECT_EQ(rig.result("window_focused", Json::object(), "screen2"), !c.asked);
        ASSERT_EQ(rig.result("attention", { { "critical", true } }), Json(nullptr));
        auto calls = rig.shell.calls();
        auto asked = std::find_if(calls.begin(), calls.end(), [](Json const& j) { return j["call"] == "window_request_attention"; });
        EXPECT_EQ(asked != calls.end(), c.asked);
        if (asked != calls.end()) {
            // The request goes to main even when main is hidden, and passes the critical flag on.
            EXPECT_EQ(*asked, (Json { { "call", "window_request_attention" }, { "label", "main" }, { "critical", true } }));
        }
    }
}

TEST(Focus, GateAndTooltip)
{
    Rig rig;
    EXPECT_EQ(rig.result("attention", { { "critical", false } }, "screen3"), (Json { { "error", "this is the main window's to do" } }));
    EXPECT_EQ(rig.result("tray_status", { { "tooltip", "2 sessions" } }, "screen2"), (Json { { "error", "this is the main window's to do" } }));
    ASSERT_EQ(rig.result("tray_status", { { "tooltip", "2 sessions, 1 asks" } }), Json(nullptr));
    EXPECT_EQ(rig.shell.calls().back(), (Json { { "call", "tray_set_tooltip" }, { "tooltip", "2 sessions, 1 asks" } }));
}

TEST(Focus, ShowWindowsOrder)
{
    struct Case {
        char const* name;
        bool with_main;
        std::vector<char const*> screens;
        std::vector<std::string> expected;
    };
    // The screens are built as 3, 2 but shown as 2, 3, so the order does not depend on which was
    // built first. Screens are only shown, while main is also unminimised and focused at the end,
    // which leaves it in front. A window that does not exist gets no call.
    Case const cases[] = {
        { "main only", true, {}, { "window_unminimize:main", "window_show:main", "window_focus:main" } },
        { "both screens", true, { "screen3", "screen2" },
            { "window_show:screen2", "window_show:screen3", "window_unminimize:main", "window_show:main", "window_focus:main" } },
        { "only a screen", false, { "screen3" }, { "window_show:screen3" } },
        { "nothing", false, {}, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingShell shell;
        if (c.with_main)
            (void)shell.window_build(WindowSpec { "main" });
        for (auto const* label : c.screens)
            (void)shell.window_build(WindowSpec { label });
        show_windows(shell);
        std::vector<std::string> requests;
        // The builds above are recorded as well, so they are left out of the comparison.
        for (auto const& call : shell.calls())
            if (call["call"] != "window_build")
                requests.push_back(call["call"].get<std::string>() + ":" + call["label"].get<std::string>());
        EXPECT_EQ(requests, c.expected);
    }
}
