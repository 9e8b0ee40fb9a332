/*
 * Checks how the argument list, with the program's name first, picks the start mode and the
 * minimized flag. One loop puts each row through both functions, because they follow different
 * rules: the mode depends on the first argument alone, the flag is found at later positions too.
 */
#include "shell/mode.h"

#include <gtest/gtest.h>

TEST(Mode, FirstArgumentAlonePicks)
{
    struct Case {
        std::vector<std::string> args;
        Mode mode;
        bool minimized;
    };
    // Matching is exact, so "--Hook", "-hook" and "--hook=1" all fall back to Desktop, as does
    // "--hook" in second place.
    static Case const cases[] = {
        { { "bt" }, Mode::Desktop, false },
        { { "bt", "--hook" }, Mode::Hook, false },
        { { "bt", "--hook", "x", "y" }, Mode::Hook, false },
        { { "bt", "--browser" }, Mode::Browser, false },
        { { "bt", "--keep", "1", "-", "sleep", "9" }, Mode::Keep, false },
        { { "bt", "--minimized", "--keep" }, Mode::Desktop, true },
        { { "bt", "--minimized", "--hook" }, Mode::Desktop, true },
        { { "bt", "--Hook" }, Mode::Desktop, false },
        { { "bt", "-hook" }, Mode::Desktop, false },
        { { "bt", "--hook=1" }, Mode::Desktop, false },
        { { "bt", "--minimized" }, Mode::Desktop, true },
        { { "bt", "x", "y", "--minimized" }, Mode::Desktop, true },
        { { "--minimized" }, Mode::Desktop, false }, // the program's own name is no argument
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(choose_mode(c.args), c.mode);
        EXPECT_EQ(started_minimized(c.args), c.minimized);
    }
}
