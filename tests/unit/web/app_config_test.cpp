/*
 * Pins down what the main window looks like and which addresses and operations the app accepts.
 * The page policy, the navigation guard, the own-origin rule, the per-window permissions and the
 * opener's schemes are each checked against a table of inputs, where near misses matter more than
 * plain hits. The guard test also needs the log: it opens one first, runs the table, then reads
 * the file back to count refusals. Widening a rule in the app means changing its table here too.
 */
#include "web/app_config.h"

#include "base/applog.h"
#include "test_env.h"

#include <gtest/gtest.h>

TEST(AppConfig, OneHiddenMainWindowAndThePolicy)
{
    auto const& config = app_config();
    ASSERT_EQ(config.windows.size(), 1u);
    auto const& main = config.windows.front();
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.page, "index.html");
    EXPECT_EQ(main.title, "Brambletide");
    EXPECT_EQ(std::pair(main.width, main.height), std::pair(1320, 840));
    EXPECT_EQ(std::pair(main.min_width, main.min_height), std::pair(760, 480));
    EXPECT_FALSE(main.visible);
    EXPECT_EQ(content_security_policy(),
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
        "img-src 'self' data: blob: https: http:; font-src 'self' data:; connect-src 'self'; "
        "object-src 'none'; frame-src 'none'; base-uri 'self'; form-action 'none'");
    EXPECT_EQ(page_address("index.html"), "brambletide://localhost/index.html");
}

TEST(NavigationGuard, OnlyTheOwnOriginAndAboutBlank)
{
    TempDir dir;
    // The log has to be open before the loop, because the refusals counted below are read back
    // from this file.
    ASSERT_FALSE(log_open(dir / "app.log").is_error());
    struct Case {
        char const* address;
        bool allowed;
    };
    int refused = 0;
    for (auto const& c : std::initializer_list<Case> {
             { "brambletide://localhost", true },
             { "brambletide://localhost/", true },
             { "brambletide://localhost/index.html?x=1", true },
             { "brambletide://localhost#top", true },
             { "BRAMBLETIDE://LocalHost/index.html", true },
             { "about:blank", true },
             { "about:blank#x", false },
             { "about:srcdoc", false },
             { "brambletide://localhost:8080/index.html", false },
             { "brambletide://localhostile/index.html", false },
             { "brambletide://localhost.evil.com/", false },
             { "https://example.com/", false },
             { "file:///etc/passwd", false },
             { "", false },
             // The raw-answer route is for a page's fetch, never a place to go.
             { "brambletide://localhost/__bt/invoke?cmd=console_next&args={}", false },
             { "brambletide://localhost/__bt/invoke", false },
         }) {
        EXPECT_EQ(stay_in_app_on_navigation(c.address), c.allowed) << c.address;
        // Ten of the addresses above are refused, so the log must hold ten refusal lines.
        refused += c.allowed ? 0 : 1;
    }
    auto log = read_text(dir / "app.log");
    size_t lines = 0;
    // The searched text ends in a line feed right after "refused", so a line with the address
    // added at its end would not be counted.
    for (size_t at = log.find("WARN  the window was asked to leave the app; refused\n"); at != std::string::npos;
         at = log.find("WARN  the window was asked to leave the app; refused\n", at + 1))
        ++lines;
    EXPECT_EQ(lines, static_cast<size_t>(refused));
    EXPECT_EQ(log.find("example.com"), std::string::npos) << "the address is not logged";
    log_close_for_tests();
}

TEST(OwnOrigin, OneRuleForPagesBridgeAndGuard)
{
    struct Case {
        char const* address;
        bool own;
    };
    // Scheme and host compare without regard to case, and the host must end at the end of the text
    // or at "/", "?" or "#". A port, an "@" or one more letter makes it another origin. The rule
    // differs from the guard's in both directions: about:blank is not own here, and the
    // __bt/invoke route is.
    for (auto const& c : std::initializer_list<Case> {
             { "brambletide://localhost", true },
             { "brambletide://localhost/__bt/invoke?cmd=x", true },
             { "Brambletide://LOCALHOST/index.html", true },
             { "brambletide://localhost?x", true },
             { "brambletide://localhost#x", true },
             { "brambletide://localhost:1/", false },
             { "brambletide://localhost@evil/", false },
             { "brambletide://localhostx/", false },
             { "brambletide://other/index.html", false },
             { "brambletide:/localhost/index.html", false },
             { "about:blank", false },
             { "", false },
         })
        EXPECT_EQ(on_own_origin(c.address), c.own) << c.address;
}

TEST(WindowPermissions, MainWindowOnlyFamilies)
{
    struct Case {
        char const* operation;
        bool main;
        bool screen;
    };
    // The rows fall into three groups: allowed to main and the screen windows, allowed to main
    // alone, and refused to both. Being in a permitted family is not enough: window:set_title
    // passes while window:show does not, and process:restart passes for main while process:exit
    // does not.
    for (auto const& c : std::initializer_list<Case> {
             { "event:emit", true, true },
             { "window:set_title", true, true },
             { "dialog:open", true, true },
             { "opener:open_url", true, true },
             { "tray:set_tooltip", true, true },
             { "autostart:enable", true, false },
             { "notification:notify", true, false },
             { "process:restart", true, false },
             { "updater:check", true, false },
             { "window:show", false, false },
             { "window:close", false, false },
             { "window:create", false, false },
             { "process:exit", false, false },
             { "fs:read", false, false },
         }) {
        EXPECT_EQ(window_may("main", c.operation), c.main) << c.operation;
        EXPECT_EQ(window_may("screen2", c.operation), c.screen) << c.operation;
        EXPECT_EQ(window_may("screen3", c.operation), c.screen) << c.operation;
        // Labels are matched with case, so "Main" gets nothing, not even event:emit.
        EXPECT_FALSE(window_may("Main", c.operation)) << c.operation;
    }
}

TEST(WindowPermissions, OpenerSchemes)
{
    for (auto const* ok : { "https://x.org/", "http://x", "HTTPS://X", "mailto:a@b.c", "tel:+123" })
        EXPECT_TRUE(opener_may_open(ok)) << ok;
    for (auto const* no : { "file:///etc/passwd", "/etc/passwd", "javascript:alert(1)", "ftp://x", "", "httpx://y" })
        EXPECT_FALSE(opener_may_open(no)) << no;
}
