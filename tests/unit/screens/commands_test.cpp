// The screens commands and the window events, on the recording shell.

#include "rig.h"

#include "shell/lifecycle.h"

#include <algorithm>

using namespace std::chrono_literals;

// Sends commands and window events through a rig and checks the outcome in up to three places: the
// reply, the windows and events the recording shell kept, and the saved screens.json. A command
// without a caller label comes from main. The layout behind it all is rig.screens: shown maps a
// window label to its panel, and screens[0] and screens[1] hold the saved settings of screen2 and
// screen3. Tests that touch this state directly mostly hold the layout lock, and time moves by
// rig.advance.
TEST(ScreensCommands, OpenRefusals)
{
    struct Case {
        Json args;
        char const* error;
    };
    Rig rig;
    // Puts git on screen2 first, since the last case below is refused only while another screen
    // holds that panel.
    ASSERT_EQ(rig.result("screens_open", { { "n", 2 }, { "panel", "git" } }), Json(nullptr));
    // The number is checked before it is narrowed: 258 cut to eight bits would be 2 and pass for
    // screen2. By contrast 4 and 1 are valid numbers that name no extra screen, 1 being the main
    // window.
    Case const cases[] = {
        { { { "n", 4 } }, "there is a second and a third screen" },
        { { { "n", 1 }, { "panel", "git" } }, "there is a second and a third screen" },
        { { { "n", 258 } }, "invalid args `n` for command `screens_open`: a whole number from 0 to 255 is expected" },
        { { { "n", 2 }, { "panel", "phone" } }, "phone stays in the main window" },
        { { { "n", 3 }, { "panel", "git" } }, "Git is on another screen already" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args.dump());
        EXPECT_EQ(rig.result("screens_open", c.args), (Json { { "error", c.error } }));
    }
    // The arguments are good here; the refusal comes from the caller, as screen2 may not open
    // screens.
    EXPECT_EQ(rig.result("screens_open", { { "n", 3 } }, "screen2"), (Json { { "error", "this is the main window's to do" } }));
    EXPECT_FALSE(rig.shell.window_exists("screen3"));
}

TEST(ScreensCommands, OpenTakesThePanelFromMainAndPlacesTheWindow)
{
    Rig rig;
    // Main holds git before the open, so the open has to take the panel away from it rather than
    // find it free.
    ASSERT_EQ(rig.result("screens_claim", { { "panel", "git" } }), Json(nullptr));
    // B lies to the right of A, and its work area starts 30 pixels below its top edge, at (1920,
    // 30).
    rig.shell.set_monitors({ Monitor { "A", { 0, 0 }, { 1920, 1080 }, { 0, 0 }, { 1920, 1050 } },
        Monitor { "B", { 1920, 0 }, { 1920, 1080 }, { 1920, 30 }, { 1920, 1050 } } });
    RecordingShell::WindowChange main_place;
    // Main at (50, 50) lies on A, which leaves B for the new window. The window is therefore
    // expected at (1920, 30), the corner of B's work area, and not at B's own corner (1920, 0).
    main_place.position = Point { 50, 50 };
    rig.shell.change_window("main", main_place);

    ASSERT_EQ(rig.result("screens_open", { { "n", 2 }, { "panel", "git" } }), Json(nullptr));
    auto info = rig.result("screens_info", Json::object(), "screen2");
    // There is no entry for main any more: a panel has one holder at a time.
    EXPECT_EQ(info["shown"], (Json { { "screen2", "git" } }));
    EXPECT_EQ(info["open"], Json::array({ "screen2" }));
    EXPECT_EQ(info["tab"], "git");
    EXPECT_EQ(info["monitors"], 2);
    auto windows = rig.shell.windows();
    EXPECT_EQ(windows["screen2"]["title"], "Brambletide - Git");
    EXPECT_EQ(windows["screen2"]["x"], 1920);
    EXPECT_EQ(windows["screen2"]["y"], 30);
    EXPECT_EQ(windows["screen2"]["maximized"], true);
    EXPECT_EQ(windows["screen2"]["visible"], true);
    EXPECT_EQ(windows["screen2"]["focused"], true);
    EXPECT_EQ(rig.file()["screens"][0]["on"], true);
    EXPECT_NE(rig.log().find("INFO  screens: screen2 opened with git"), std::string::npos);

    // Opening it again neither builds a second window nor changes its saved tab: the window
    // is told to show the panel and comes forward.
    auto builds_before = rig.calls_named("window_build").size();
    // Asks for jobs while screen2 shows git. The reply is a success, but the switch is left to the
    // page in that window, which learns of it by mail.
    ASSERT_EQ(rig.result("screens_open", { { "n", 2 }, { "panel", "jobs" } }), Json(nullptr));
    EXPECT_EQ(rig.calls_named("window_build").size(), builds_before);
    EXPECT_EQ(rig.file()["screens"][0]["tab"], "git");
    EXPECT_EQ(rig.result("screens_take", Json::object(), "screen2"),
        Json::array({ Json { { "from", "main" }, { "msg", { { "k", "show" }, { "panel", "jobs" } } } } }));
}

TEST(ScreensCommands, PlaceFindsAFreePanelAndRefusesWhenNoneIsLeft)
{
    Rig rig;
    {
        // The layout is edited under its lock, and the block ends the lock before the placing
        // call.
        std::lock_guard lock(rig.screens->layout);
        rig.screens->screens[0].tab = "docs";
        rig.screens->screens[1].tab = "docs";
        // The other screen holds docs: screen3 falls back on the first free movable panel.
        rig.screens->shown["screen2"] = "docs";
        rig.screens->shown["main"] = "git";
    }
    // The index counts from 0, so 1 means screen3. The last argument says whether the window is
    // shown; with false it is built hidden.
    auto opened = screens_place_panel(rig.app, 1, false);
    ASSERT_FALSE(opened.is_error()) << opened.error().sentence();
    // Main's hold on git does not block a screen, while docs on screen2 does. The saved tab docs
    // is thus passed over and git is taken.
    EXPECT_EQ(rig.screens->shown.at("screen3"), "git"); // taken from main
    EXPECT_EQ(rig.shell.windows()["screen3"]["visible"], false);
    // Placing a screen whose window already exists succeeds again and gives the same label.
    EXPECT_TRUE(screens_place_panel(rig.app, 1, true).value() == "screen3");

    Rig full;
    {
        std::lock_guard lock(full.screens->layout);
        // Gives each movable panel a holder other than main: git goes to screen2 and the rest to
        // made-up labels such as x-docs. Nothing is left that screen3 could take.
        for (auto panel : MOVABLE_PANELS)
            full.screens->shown[std::string(panel) == "git" ? "screen2" : "x-" + std::string(panel)] = std::string(panel);
    }
    auto refused = screens_place_panel(full.app, 1, true);
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().sentence(), "every panel is on a screen already");
    EXPECT_FALSE(full.shell.window_exists("screen3"));
}

TEST(ScreensCommands, AWindowThatCannotBeBuiltFreesItsPanel)
{
    Rig rig;
    // From here the shell refuses to build screen2 and gives this text as the reason, which must
    // reach both the reply and the log.
    rig.shell.set_build_fails("screen2", "no display");
    EXPECT_EQ(rig.result("screens_open", { { "n", 2 }, { "panel", "jobs" } }), (Json { { "error", "no display" } }));
    EXPECT_NE(rig.log().find("WARN  screens: screen2 could not be opened (no display)"), std::string::npos);
    // The panel is claimed for the window before the build is known to work, so a failure has to
    // undo the claim. Otherwise jobs would stay held by a window that does not exist.
    EXPECT_EQ(rig.result("screens_info")["shown"], Json::object());
    // The screen stays on, so the next start tries again.
    EXPECT_EQ(rig.file()["screens"][0]["on"], true);
    rig.shell.set_build_fails("screen2", "");
    // Main can claim jobs, which confirms that no stale holder remains.
    ASSERT_EQ(rig.result("screens_claim", { { "panel", "jobs" } }), Json(nullptr));
}

TEST(ScreensCommands, CloseSwitchesTheScreenOff)
{
    Rig rig;
    ASSERT_EQ(rig.result("screens_open", { { "n", 3 }, { "panel", "usage" } }), Json(nullptr));
    // Queues a message that is never fetched, so that the take after the close can show the queue
    // went with the window.
    ASSERT_EQ(rig.result("screens_send", { { "to", "screen3" }, { "msg", 1 } }), Json(nullptr));
    ASSERT_EQ(rig.result("screens_close", { { "n", 3 } }), Json(nullptr));
    EXPECT_FALSE(rig.shell.window_exists("screen3"));
    EXPECT_EQ(rig.file()["screens"][1]["on"], false);
    // Closing turns the screen off but keeps its tab, so the saved choice of panel outlives the
    // window.
    EXPECT_EQ(rig.file()["screens"][1]["tab"], "usage");
    EXPECT_NE(rig.log().find("INFO  screens: screen3 was closed; that screen is off"), std::string::npos);
    // Its panel is free and its mail is gone.
    EXPECT_EQ(rig.result("screens_info")["shown"], Json::object());
    EXPECT_EQ(rig.result("screens_take", Json::object(), "screen3"), Json::array());

    // Closing a screen that has no window still switches it off and tells the pages.
    {
        std::lock_guard lock(rig.screens->layout);
        // Sets up a screen that is on in the layout but has no window, a state that a failed build
        // also leaves behind.
        rig.screens->screens[0].on = true;
    }
    auto events_before = rig.shell.events().size();
    ASSERT_EQ(rig.result("screens_close", { { "n", 2 } }), Json(nullptr));
    EXPECT_EQ(rig.file()["screens"][0]["on"], false);
    EXPECT_EQ(rig.shell.events().size(), events_before + 1);
    EXPECT_EQ(rig.shell.events().back()["event"], "screens-changed");
}

TEST(ScreensCommands, MailBetweenWindows)
{
    Rig rig;
    ASSERT_EQ(rig.result("screens_open", { { "n", 2 }, { "panel", "git" } }), Json(nullptr));

    // Only real labels and the word others are accepted as a target; all is neither.
    EXPECT_EQ(rig.result("screens_send", { { "to", "all" }, { "msg", 1 } }), (Json { { "error", "no window is called all" } }));
    auto events_before = rig.shell.events().size();
    // To oneself, and to a closed window: nothing is queued or told.
    ASSERT_EQ(rig.result("screens_send", { { "to", "main" }, { "msg", 1 } }), Json(nullptr));
    ASSERT_EQ(rig.result("screens_send", { { "to", "screen3" }, { "msg", 1 } }), Json(nullptr));
    EXPECT_EQ(rig.shell.events().size(), events_before);
    EXPECT_EQ(rig.result("screens_take"), Json::array());

    // "others" reaches every other open window; the oldest message goes past the limit.
    for (int i = 0; i < 201; ++i)
        ASSERT_EQ(rig.result("screens_send", { { "to", "others" }, { "msg", { { "i", i } } } }), Json(nullptr));
    // A null message is still a message: it is queued for main and later delivered as null, not
    // dropped as empty.
    ASSERT_EQ(rig.result("screens_send", { { "to", "others" }, { "msg", nullptr } }, "screen2"), Json(nullptr));
    auto to_screen2 = rig.result("screens_take", Json::object(), "screen2");
    // 201 messages went out, numbered 0 to 200, and a queue holds 200. Number 0 is pushed out,
    // leaving 1 at the front and 200 at the back.
    ASSERT_EQ(to_screen2.size(), 200u);
    EXPECT_EQ(to_screen2.front(), (Json { { "from", "main" }, { "msg", { { "i", 1 } } } }));
    EXPECT_EQ(to_screen2.back(), (Json { { "from", "main" }, { "msg", { { "i", 200 } } } }));
    // Taking empties the queue, so the same mail is not handed out twice.
    EXPECT_EQ(rig.result("screens_take", Json::object(), "screen2"), Json::array());
    EXPECT_EQ(rig.result("screens_take"), Json::array({ Json { { "from", "screen2" }, { "msg", nullptr } } }));
    // The event is a bare notice for the receiving window. It carries no message, so the page has
    // to call screens_take to get its mail.
    EXPECT_EQ(rig.shell.events().back(), (Json { { "event", "screens-mail" }, { "to", "main" }, { "payload", nullptr } }));
}

TEST(ScreensCommands, SharedStateVersions)
{
    Rig rig;
    // Before the first put there is no state to give, and the reply is null whatever version the
    // caller says it has.
    EXPECT_EQ(rig.result("screens_state", { { "have", 0 } }, "screen2"), Json(nullptr));
    EXPECT_EQ(rig.result("screens_state", { { "have", 7 } }, "screen2"), Json(nullptr));
    EXPECT_EQ(rig.result("screens_put", { { "state", "{\"a\":1}" } }, "screen2"), (Json { { "error", "this is the main window's to do" } }));
    ASSERT_EQ(rig.result("screens_put", { { "state", "{\"a\":1}" } }), Json(nullptr));
    ASSERT_EQ(rig.result("screens_put", { { "state", "{\"a\":2}" } }), Json(nullptr));
    // Two accepted puts make the version 2. A caller that has 2 is up to date and gets null.
    EXPECT_EQ(rig.result("screens_state", { { "have", 2 } }, "screen3"), Json(nullptr));
    EXPECT_EQ(rig.result("screens_state", { { "have", 0 } }, "screen3"), (Json { { "v", 2 }, { "state", "{\"a\":2}" } }));
    // The versions are compared for being different, not for being older: a caller claiming 9
    // while the current version is 2 still gets the full state.
    EXPECT_EQ(rig.result("screens_state", { { "have", 9 } }, "screen3"), (Json { { "v", 2 }, { "state", "{\"a\":2}" } }));
    auto names = rig.event_names();
    // Each accepted put tells both screens, so two puts give two events apiece, even though
    // neither window was opened. The refused put from screen2 told nobody.
    EXPECT_EQ(std::count(names.begin(), names.end(), "screens-state@screen2"), 2);
    EXPECT_EQ(std::count(names.begin(), names.end(), "screens-state@screen3"), 2);
}

TEST(ScreensCommands, RailIsClampedAndOnlyForScreens)
{
    Rig rig;
    struct Case {
        char const* label;
        int width;
        bool collapsed;
        uint32_t stored;
    };
    // Widths are held between 220 and 620: 100 is raised to 220, 5000 is lowered to 620 and 400 is
    // kept. The row for main comes last, so that the 400 before it shows main's 500 was not
    // stored.
    Case const cases[] = {
        { "screen2", 100, false, 220 },
        { "screen2", 5000, true, 620 },
        { "screen2", 400, false, 400 },
        { "main", 500, true, 400 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " " + std::to_string(c.width));
        // Main gets a success reply too; its call is ignored rather than refused.
        ASSERT_EQ(rig.result("screens_rail", { { "width", c.width }, { "collapsed", c.collapsed } }, c.label), Json(nullptr));
        EXPECT_EQ(rig.file()["screens"][0]["width"], c.stored);
    }
    // The last call from screen2 sent false and main's later call sent true, so false shows that
    // main changed neither value.
    EXPECT_EQ(rig.file()["screens"][0]["collapsed"], false);
    // A negative width fails as an argument and never reaches the clamp, which would have turned
    // it into 220.
    EXPECT_EQ(rig.result("screens_rail", { { "width", -1 }, { "collapsed", true } }, "screen2")["error"],
        "invalid args `width` for command `screens_rail`: a whole number from 0 to 4294967295 is expected");
}

TEST(ScreensCommands, ClaimFromAScreenRetitlesItsWindow)
{
    Rig rig;
    ASSERT_EQ(rig.result("screens_open", { { "n", 2 }, { "panel", "git" } }), Json(nullptr));
    ASSERT_EQ(rig.result("screens_claim", { { "panel", "search" } }, "screen2"), Json(nullptr));
    EXPECT_EQ(rig.shell.windows()["screen2"]["title"], "Brambletide - Search");
    EXPECT_EQ(rig.file()["screens"][0]["tab"], "search");
    // A refused claim names the holder in the error field, here screen2, so the caller can tell
    // which window has the panel.
    EXPECT_EQ(rig.result("screens_claim", { { "panel", "search" } }, "screen3"), (Json { { "error", "screen2" } }));
    // Phone belongs to main even though main has not claimed it, because that panel cannot move to
    // a screen.
    EXPECT_EQ(rig.result("screens_claim", { { "panel", "phone" } }, "screen2"), (Json { { "error", "main" } }));
    EXPECT_EQ(rig.result("screens_info")["tab"], Json(nullptr));
}

TEST(ScreensRestore, OpensTheScreensThatWereOn)
{
    // The saved tab phone may not leave the main window, so screen2 has to fall back on the first
    // free movable panel, git. Its saved place still applies. The second screen is off and must
    // stay closed.
    std::string layout = "{\"screens\":[{\"on\":true,\"tab\":\"phone\",\"place\":{\"x\":10,\"y\":20,\"w\":900,\"h\":700}},"
                         "{\"on\":false,\"tab\":\"jobs\"}]}";
    Rig rig(layout);
    // With false the windows are restored hidden, as for a start that shows nothing yet.
    screens_restore(rig.app, false);
    ASSERT_TRUE(rig.shell.window_exists("screen2"));
    EXPECT_FALSE(rig.shell.window_exists("screen3"));
    auto w = rig.shell.windows()["screen2"];
    EXPECT_EQ(w["title"], "Brambletide - Git");
    EXPECT_EQ(w["visible"], false);
    EXPECT_EQ(w["x"], 10);
    EXPECT_EQ(w["w"], 900);
    // Bringing the windows forward shows the hidden screen too, and main comes last.
    bring_windows_forward(rig.app);
    EXPECT_EQ(rig.shell.windows()["screen2"]["visible"], true);
    auto calls = rig.shell.calls();
    std::vector<std::string> tail;
    // Looks at the last four calls alone, since the restore has already recorded calls of its own.
    for (auto it = calls.end() - 4; it != calls.end(); ++it)
        tail.push_back((*it)["call"].get<std::string>() + ":" + (*it)["label"].get<std::string>());
    EXPECT_EQ(tail, (std::vector<std::string> { "window_show:screen2", "window_unminimize:main", "window_show:main", "window_focus:main" }));
}

TEST(WindowEvents, PlaceIsRememberedAndWrittenAtMostOnceInThreeSeconds)
{
    Rig rig;
    ASSERT_EQ(rig.result("screens_open", { { "n", 2 }, { "panel", "git" } }), Json(nullptr));
    // Reads the file afresh at each call, so it shows what was written and not what is in memory.
    auto saved_place = [&] { return rig.file()["screens"][0]["place"]; };
    // The window is changed before the event is delivered, so the handler finds the new place when
    // it runs.
    auto move = [&](int x, WindowEvent::Kind kind = WindowEvent::Kind::Moved) {
        RecordingShell::WindowChange change;
        change.position = Point { x, 5 };
        change.size = Size { 1000, 700 };
        rig.shell.change_window("screen2", change);
        rig.shell.deliver("screen2", kind);
    };
    // The open saved just now: the first moves stay in memory.
    move(1);
    rig.advance(1s);
    move(2, WindowEvent::Kind::Resized);
    EXPECT_EQ(saved_place(), Json(nullptr));
    // 1 s and 2.1 s make 3.1 s since the open saved, just past the interval, so the next move is
    // written.
    rig.advance(2100ms);
    move(3);
    EXPECT_EQ(saved_place(), (Json { { "x", 3 }, { "y", 5 }, { "w", 1000 }, { "h", 700 }, { "max", false } }));
    // A ten second drag, one move every 100 ms: a write about every 3 seconds.
    int writes = 0;
    Json last = saved_place();
    for (int i = 0; i < 100; ++i) {
        rig.advance(100ms);
        move(100 + i);
        if (saved_place() != last) {
            ++writes;
            last = saved_place();
        }
    }
    // A write every 3 seconds or so fits three times into 10 seconds; the fourth is leeway for
    // where the interval happens to start.
    EXPECT_GE(writes, 3);
    EXPECT_LE(writes, 4);
    // The last move sets x to 100 + 99 = 199. It falls inside a running interval, so the file
    // still has an older place while memory has the newest.
    EXPECT_NE(saved_place()["x"], 199);
    {
        std::lock_guard lock(rig.screens->layout);
        EXPECT_EQ(rig.screens->screens[0].place->x, 199);
    }
    // Any other save carries the newest place.
    screens_save_now(*rig.screens);
    EXPECT_EQ(saved_place()["x"], 199);
}

TEST(WindowEvents, MovesOfHiddenOrMinimisedWindowsAreIgnored)
{
    struct Case {
        char const* name;
        bool visible;
        bool minimized;
        bool maximized;
        bool remembered;
    };
    // The minimised window counts as visible here, so visibility alone is not enough to accept a
    // move. A maximised window is remembered, along with the flag that it was maximised.
    Case const cases[] = {
        { "minimised", true, true, false, false },
        { "hidden", false, false, false, false },
        { "visible", true, false, false, true },
        { "maximised", true, false, true, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        ASSERT_EQ(rig.result("screens_open", { { "n", 3 }, { "panel", "docs" } }), Json(nullptr));
        RecordingShell::WindowChange change;
        change.position = Point { 40, 50 };
        change.size = Size { 640, 480 };
        change.visible = c.visible;
        change.minimized = c.minimized;
        change.maximized = c.maximized;
        rig.shell.change_window("screen3", change);
        rig.advance(4s);
        rig.shell.deliver("screen3", WindowEvent::Kind::Moved);
        // Taken after the event is delivered, and declared after the rig so that it is released
        // before the rig is destroyed.
        std::lock_guard lock(rig.screens->layout);
        auto const& place = rig.screens->screens[1].place;
        EXPECT_EQ(place.has_value(), c.remembered);
        if (place) {
            EXPECT_EQ(*place, (Place { 40, 50, 640, 480, c.maximized }));
        }
    }
}

TEST(WindowEvents, ClosingMainHidesEverythingAndKeepsRunning)
{
    Rig rig;
    ASSERT_EQ(rig.result("screens_open", { { "n", 2 }, { "panel", "git" } }), Json(nullptr));
    ASSERT_EQ(rig.result("screens_open", { { "n", 3 }, { "panel", "docs" } }), Json(nullptr));
    // With the file gone, the reads further down can succeed only if the close request writes the
    // layout again.
    std::filesystem::remove(rig.dir / "screens.json");
    auto events_before = rig.shell.events().size();
    rig.shell.deliver("main", WindowEvent::Kind::CloseRequested);
    auto windows = rig.shell.windows();
    // The windows must still exist and merely be hidden; the screens stay on in the file for the
    // same reason.
    for (auto const* label : { "main", "screen2", "screen3" }) {
        SCOPED_TRACE(label);
        ASSERT_TRUE(windows.contains(label));
        EXPECT_EQ(windows[label]["visible"], false);
    }
    EXPECT_EQ(rig.file()["screens"][0]["on"], true);
    EXPECT_EQ(rig.file()["screens"][1]["on"], true);
    // No window lost its panel, so the pages have nothing to be told.
    EXPECT_EQ(rig.shell.events().size(), events_before);
    EXPECT_FALSE(rig.shell.exit_code().has_value());
}

TEST(WindowEvents, ClosingWhileQuittingKeepsTheScreenOn)
{
    Rig rig;
    ASSERT_EQ(rig.result("screens_open", { { "n", 2 }, { "panel", "git" } }), Json(nullptr));
    // This save is the only sign of quitting the test gives. The close request after it still
    // removes the window, but is not taken as the user switching the screen off.
    screens_save_now(*rig.screens);
    rig.shell.deliver("screen2", WindowEvent::Kind::CloseRequested);
    EXPECT_FALSE(rig.shell.window_exists("screen2"));
    EXPECT_EQ(rig.file()["screens"][0]["on"], true);
    EXPECT_EQ(rig.log().find("was closed"), std::string::npos);
}

TEST(WindowEvents, DestroyedForgetsOnlyOnce)
{
    Rig rig;
    ASSERT_EQ(rig.result("screens_open", { { "n", 2 }, { "panel", "git" } }), Json(nullptr));
    // Event names carry their target after the at sign, and the star stands for an event sent to
    // all windows.
    auto count_changed = [&] {
        auto names = rig.event_names();
        return std::count(names.begin(), names.end(), "screens-changed@*");
    };
    auto before = count_changed();
    // A window that goes without a close request (the window system took it) frees its panel.
    WindowEvent const destroyed { WindowEvent::Kind::Destroyed, "screen2", {}, {} };
    // The handler is called directly, without a close request before it, and has to free the panel
    // by itself.
    EXPECT_FALSE(screen_window_events(rig.app, destroyed));
    EXPECT_EQ(count_changed(), before + 1);
    EXPECT_EQ(rig.result("screens_info")["shown"], Json::object());
    // The second time there is no panel left to free, so no event follows and the count stays at
    // before + 1.
    EXPECT_FALSE(screen_window_events(rig.app, destroyed));
    EXPECT_EQ(count_changed(), before + 1);
    // Destroying the main window changes nothing.
    EXPECT_FALSE(screen_window_events(rig.app, WindowEvent { WindowEvent::Kind::Destroyed, "main", {}, {} }));
    EXPECT_EQ(count_changed(), before + 1);
}
