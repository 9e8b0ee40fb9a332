#include "shell/window_theme.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <optional>

namespace fs = std::filesystem;

TEST(WindowTheme, TheLookAtStartFollowsWhatThePageLastAskedFor)
{
    struct Case {
        char const* record;  // the kept choice (nullptr: none kept)
        bool state_saved;    // the page has saved its state in this folder before
        std::optional<bool> dark;
    };
    Case const cases[] = {
        { nullptr, false, true },          // a new folder: the default theme's look
        { nullptr, true, std::nullopt },   // a folder from before: the page sets it
        { "dark", true, true },
        { "light", true, false },
        { "light", false, false },
        { "system", true, std::nullopt },  // the desktop's own choice stands
        { "purple", true, std::nullopt },
        { "", false, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.record ? c.record : "(none)") + (c.state_saved ? " saved" : " new"));
        TempDir dir;
        if (c.record)
            write_text(dir / "window-theme", c.record);
        if (c.state_saved)
            write_text(dir / "state.json", "{}");
        EXPECT_EQ(window_dark_at_start(dir.path()), c.dark);
    }
}

TEST(WindowTheme, AChoiceIsKeptForTheNextStart)
{
    TempDir dir;
    write_text(dir / "state.json", "{}");
    window_theme_remember(dir.path(), "light");
    EXPECT_EQ(window_dark_at_start(dir.path()), std::optional<bool>(false));
    window_theme_remember(dir.path(), "system");
    EXPECT_EQ(window_dark_at_start(dir.path()), std::nullopt);
    window_theme_remember(dir.path(), "dark");
    EXPECT_EQ(window_dark_at_start(dir.path()), std::optional<bool>(true));
    // Anything else is not a choice and keeps the last one.
    window_theme_remember(dir.path(), "dark\nlight");
    EXPECT_EQ(read_text(dir / "window-theme"), "dark");
    // Nothing is left beside the record.
    int files = 0;
    for (auto const& entry : fs::directory_iterator(dir.path()))
        files += entry.path().filename() != "state.json";
    EXPECT_EQ(files, 1);
}
