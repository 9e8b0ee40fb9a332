/*
 * Checks how the data folder is chosen: BRAMBLETIDE_DATA_DIR, then XDG_CONFIG_HOME, then HOME, and
 * the account's own folder when HOME is empty. Each variable is set for one scope and then put
 * back, so later tests keep their temporary folders.
 */
#include "base/datadir.h"
#include "test_env.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

TEST(DataDir, Rules)
{
    struct Case {
        // Null unsets the variable, which is not the same as "": an unset one falls through to the
        // next rule.
        char const* data_dir;
        char const* xdg;
        char const* home;
        char const* expected;
    };
    static Case const cases[] = {
        { "/x/y", "/cfg", "/home/p", "/x/y" },
        { "", "/cfg", "/home/p", "" }, // set, even empty, and valid UTF-8: taken unchanged
        { "/bad\xff", "/cfg", "/home/p", "/cfg/Brambletide" },
        { nullptr, "/cfg", "/home/p", "/cfg/Brambletide" },
        { nullptr, "relative/cfg", "/home/p", "/home/p/.config/Brambletide" },
        { nullptr, "", "/home/p", "/home/p/.config/Brambletide" },
        { nullptr, nullptr, "/home/p", "/home/p/.config/Brambletide" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.expected);
        ScopedEnv d("BRAMBLETIDE_DATA_DIR", c.data_dir);
        ScopedEnv x("XDG_CONFIG_HOME", c.xdg);
        ScopedEnv h("HOME", c.home);
        EXPECT_EQ(app_data_dir().string(), c.expected);
    }
}

TEST(DataDir, EmptyHomeFallsBackToTheAccount)
{
    ScopedEnv d("BRAMBLETIDE_DATA_DIR", nullptr);
    ScopedEnv x("XDG_CONFIG_HOME", nullptr);
    ScopedEnv h("HOME", "");
    // The expected folder comes from the user database, which does not depend on HOME.
    struct passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(app_data_dir(), std::filesystem::path(pw->pw_dir) / ".config" / "Brambletide");
}
