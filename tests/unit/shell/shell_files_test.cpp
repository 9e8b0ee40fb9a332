/*
 * Checks the autostart desktop entry and the reading of log lines, on real files in a temporary
 * folder. The entry test points XDG_CONFIG_HOME into that folder, so it works on an entry of its
 * own.
 */
#include "shell/autostart.h"
#include "shell/lifecycle.h"

#include "test_env.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

TEST(Autostart, ExecArgumentsAreQuotedForTheEntryFormat)
{
    struct Case {
        char const* arg;
        char const* exec;
    };
    // Escaping happens twice, once for a quoted Exec argument and once for the entry's string
    // value: one backslash becomes four, and "$" gets two in front. "%" is doubled because a
    // single one starts a field code, but it does not call for quotes.
    for (auto const& c : std::initializer_list<Case> {
             { "/opt/bt/brambletide", "/opt/bt/brambletide" },
             { "/home/a b/brambletide", "\"/home/a b/brambletide\"" },
             { "/x/$HOME/\"q\"", "\"/x/\\\\$HOME/\\\\\"q\\\\\"\"" },
             { "/x/100%", "/x/100%%" },
             { "/x/back\\slash", "\"/x/back\\\\\\\\slash\"" },
         })
        EXPECT_EQ(desktop_exec_argument(c.arg), c.exec) << c.arg;
}

TEST(Autostart, EntryIsWrittenRemovedAndRefusedForLineBreaks)
{
    TempDir dir;
    ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").c_str());
    EXPECT_EQ(autostart_entry_path(), dir / "config" / "autostart" / "brambletide.desktop");
    EXPECT_FALSE(autostart_present());
    ASSERT_FALSE(autostart_write("/opt/a b/brambletide").is_error());
    EXPECT_TRUE(autostart_present());
    auto text = read_text(autostart_entry_path());
    EXPECT_NE(text.find("\nExec=\"/opt/a b/brambletide\" --minimized\n"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    ASSERT_FALSE(autostart_remove().is_error());
    EXPECT_FALSE(autostart_present());
    EXPECT_FALSE(autostart_remove().is_error()) << "removing a missing entry is no error";
    // A line feed would end the Exec line and turn the rest into a line of its own, so the write
    // is refused and leaves no file.
    EXPECT_TRUE(autostart_write("/opt/x\nExec=evil").is_error());
    EXPECT_FALSE(autostart_present());

    // The XDG rules count a relative path as invalid, so the entry falls back to a folder named
    // .config.
    ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");
    EXPECT_EQ(autostart_entry_path().parent_path().parent_path().filename(), ".config");
}

TEST(LogLines, SplitAtLineFeedsAndKeptWhenNotUtf8)
{
    TempDir dir;
    // A carriage return is dropped only right before a line feed, so those in "mid\rdle" and the
    // unterminated "last\r" stay. Each of the two invalid bytes becomes its own U+FFFD.
    write_text(dir / "a.log", "one\r\ntwo\n\xff\xfe three\nmid\rdle\nlast\r");
    EXPECT_EQ(read_text_lines(dir / "a.log"),
        (std::vector<std::string> { "one", "two", "\xEF\xBF\xBD\xEF\xBF\xBD three", "mid\rdle", "last\r" }));
    EXPECT_TRUE(read_text_lines(dir / "missing.log").empty());
}

TEST(LogLines, TheRotatedFileFillsUpToTheCount)
{
    TempDir dir;
    std::string older, newer;
    for (int i = 0; i < 500; ++i)
        older += "old " + std::to_string(i) + "\n";
    for (int i = 0; i < 150; ++i)
        newer += "new " + std::to_string(i) + "\n";
    write_text(dir / "b.log.1", older);
    write_text(dir / "b.log", newer);
    auto lines = last_log_lines(dir / "b.log", 200);
    ASSERT_EQ(lines.size(), 200u);
    // 200 lines less the 150 new ones leave 50 for the rotated file, taken from its end: 500 - 50
    // = 450. Index 50 is then the first new line.
    EXPECT_EQ(lines.front(), "old 450");
    EXPECT_EQ(lines[50], "new 0");
    EXPECT_EQ(lines.back(), "new 149");

    std::string full;
    for (int i = 0; i < 230; ++i)
        full += "n" + std::to_string(i) + "\n";
    write_text(dir / "b.log", full);
    lines = last_log_lines(dir / "b.log", 200);
    ASSERT_EQ(lines.size(), 200u);
    EXPECT_EQ(lines.front(), "n30") << "the rotated file is not read when the log has enough";
}
