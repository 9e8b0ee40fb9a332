/*
 * Checks the rules that decide which addresses the browser opens. address_site takes the host out
 * of an address and site_kind sorts it; normalize_address turns typed text into an address or a
 * refusal; file_url_inside and file_address_outside compare file addresses with the session's
 * folder. The first two tests work on text alone, while the last needs real files and a symbolic
 * link in a temporary directory.
 */
#include "browser/site.h"

#include "test_env.h"

#include <gtest/gtest.h>

TEST(SiteRules, SitesAndHowTheyAreJudged)
{
    struct Case {
        char const* address;
        char const* site; // "" for none
        SiteKind kind;
    };
    // The site is the host in lower case, without user, port, brackets or final dot. Unusual
    // spellings fall on the stricter side: 127.1 is not taken as Local, while the metadata address
    // is found in each spelling here. In 169.254.43518 the last number fills two bytes, and 43518
    // is 169 * 256 + 254; in octal, 0251 is 169 and 0376 is 254.
    static Case const cases[] = {
        { "http://user:pw@localhost:3000/x", "localhost", SiteKind::Local },
        { "HTTP://LOCALHOST./", "localhost", SiteKind::Local },
        { "http://[::1]:3000/", "::1", SiteKind::Local },
        { "http://app.localhost/", "app.localhost", SiteKind::Local },
        { "http://127.0.0.1:5173/", "127.0.0.1", SiteKind::Local },
        { "http://0.0.0.0/", "0.0.0.0", SiteKind::Local },
        { "http://127.1/", "127.1", SiteKind::Internet },
        { "http://127.000.000.001/", "127.000.000.001", SiteKind::Internet },
        { "http://10.0.0.5/", "10.0.0.5", SiteKind::Internet },
        { "http://printer.local/", "printer.local", SiteKind::Internet },
        { "https://Example.COM/a?b#c", "example.com", SiteKind::Internet },
        { "http://169.254.169.254/latest/meta-data", "169.254.169.254", SiteKind::Never },
        { "http://169.254.1.1/", "169.254.1.1", SiteKind::Never },
        { "http://[fe80::1]/", "fe80::1", SiteKind::Never },
        { "http://[fd00:ec2::254]/", "fd00:ec2::254", SiteKind::Never },
        { "http://100.100.100.200/", "100.100.100.200", SiteKind::Never },
        { "http://metadata.google.internal/", "metadata.google.internal", SiteKind::Never },
        // Other spellings of the metadata address are judged by the address they make.
        { "http://169.254.43518/", "169.254.43518", SiteKind::Never },
        { "http://0xa9fea9fe/", "0xa9fea9fe", SiteKind::Never },
        { "http://0251.0376.0251.0376/", "0251.0376.0251.0376", SiteKind::Never },
        { "http://[::ffff:169.254.169.254]/", "::ffff:169.254.169.254", SiteKind::Never },
        { "http://[::ffff:a9fe:a9fe]/", "::ffff:a9fe:a9fe", SiteKind::Never },
        { "ftp://example.com/", "", SiteKind::Local },
        { "about:blank", "", SiteKind::Local },
        { "file:///etc/passwd", "", SiteKind::Local },
        { "http:///nohost", "", SiteKind::Local },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.address);
        auto site = address_site(c.address);
        EXPECT_EQ(site.value_or(""), c.site);
        // An address without a site is judged too, and counts as Local, so a caller cannot take
        // Local to mean that there is a host.
        EXPECT_EQ(site_kind(site), c.kind);
    }
}

TEST(SiteRules, NormalizeAddress)
{
    struct Case {
        char const* text;
        char const* address;
        char const* refusal;
    };
    // A bare name gets https, but localhost and [::1] get http. The colon in localhost:5173 starts
    // a port, not a scheme. Blanks around the text are dropped, and letter case is kept.
    static Case const cases[] = {
        { "  localhost:5173/x ", "http://localhost:5173/x", "" },
        { "example.com", "https://example.com", "" },
        { "HTTP://Example.com", "HTTP://Example.com", "" },
        { "about:blank", "about:blank", "" },
        { "FILE:///tmp/a.html", "FILE:///tmp/a.html", "" },
        { "[::1]:8080", "http://[::1]:8080", "" },
        { "", "", "Give the address to open." },
        { "   ", "", "Give the address to open." },
        { "ftp://example.com/", "", "This browser opens http and https addresses, and files of this session's folder, not ftp://example.com/." },
        { "javascript:alert(1)", "", "This browser opens http and https addresses, and files of this session's folder, not javascript:alert(1)." },
        { "view-source:http://x", "", "This browser opens http and https addresses, and files of this session's folder, not view-source:http://x." },
        { "about:config", "", "This browser opens http and https addresses, and files of this session's folder, not about:config." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto n = normalize_address(c.text);
        EXPECT_EQ(n.address.value_or(""), c.address);
        EXPECT_EQ(n.refusal, c.refusal);
    }
}

TEST(SiteRules, FilesInsideTheSessionFolder)
{
    TempDir dir;
    auto proj = dir / "proj";
    write_text(proj / "a b.html", "x");
    // The name projects begins with proj, so comparing the paths as plain strings would wrongly
    // put this file inside the folder.
    write_text(dir / "projects" / "x.html", "x");
    // The link leads back out: proj/up/projects/x.html looks as if it were inside, but resolves to
    // the file next to the folder.
    std::filesystem::create_directory_symlink(dir.path(), proj / "up");
    std::string const folder = proj.string();
    struct Case {
        std::string address;
        bool inside;
    };
    // The path is decoded before it is looked up, so a%20b.html finds "a b.html", and the query
    // and fragment are ignored. The file must exist, and a %00 is refused.
    Case const cases[] = {
        { "file://" + (proj / "a%20b.html").string(), true },
        { "FILE://" + (proj / "a%20b.html").string() + "?q#h", true },
        { "file://" + (proj / "missing.html").string(), false },
        { "file://" + (proj / "a%00b.html").string(), false },
        { "file://" + (dir / "projects" / "x.html").string(), false },
        { "file://" + (proj / "up" / "projects" / "x.html").string(), false },
        { "file://" + (proj / ".." / "projects" / "x.html").string(), false },
        { "file:" + (proj / "a%20b.html").string(), false },
        { "http://localhost/", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(file_url_inside(c.address, folder), c.inside);
    }
    // Without a session folder no file is inside.
    EXPECT_FALSE(file_url_inside("file://" + (proj / "a%20b.html").string(), std::nullopt));
    EXPECT_TRUE(file_address_outside(std::string("file:///etc/passwd"), folder));
    EXPECT_TRUE(file_address_outside(std::string("  File:///etc/passwd"), folder));
    // This is not the opposite of file_url_inside: a web address is neither inside nor outside,
    // and no address at all is not outside either.
    EXPECT_FALSE(file_address_outside(std::string("https://example.com/"), folder));
    EXPECT_FALSE(file_address_outside(std::nullopt, folder));
}
