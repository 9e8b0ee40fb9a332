/*
 * Pins down the rules that decide how a built app is started and opened: which addresses are
 * local, which start commands are accepted, what wins when several ways to open are recorded, and
 * when packages must be installed first. The launcher tests then cover the script written into the
 * project folder, from its file name and quoting to its permissions. Most tests walk a table of
 * cases, and those that need files make a fresh temporary folder for each case, so no case sees
 * another's files.
 */
#include "vorn_fixture.h"

#include "vorn/launcher.h"
#include "vorn/rules.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

TEST(VornRules, LocalAddresses)
{
    struct Case {
        char const* url;
        bool local;
        uint16_t port;
    };
    // The scheme is required and its case does not matter. Without a port the scheme supplies it,
    // 80 or 443; a written port may have a plus and leading zeros, so +0080 gives 80, but must lie
    // in 1 to 65535. A user name before the host makes the address not local.
    Case const cases[] = {
        { "http://localhost", true, 80 },
        { "https://127.0.0.1/x", true, 443 },
        { "HTTP://LOCALHOST:3000/", true, 3000 },
        { "http://[::1]:8080", true, 8080 },
        { "http://localhost:+0080", true, 80 },
        { "http://localhost:0", false, 0 },
        { "http://localhost:65536", false, 0 },
        { "http://localhost:", false, 0 },
        { "http://localhost:-1", false, 0 },
        { "http://localhost:8a", false, 0 },
        { "http://user@localhost:80", false, 0 },
        { "http://example.com", false, 0 },
        { "ftp://localhost", false, 0 },
        { "localhost:80", false, 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        auto r = vorn_app_find_url(c.url);
        EXPECT_EQ(r.local, c.local);
        // For an address that is not local the port in the table is only a filler, so it is not
        // compared.
        if (c.local) {
            EXPECT_EQ(r.port, c.port);
        }
    }
}

TEST(VornRules, StartCommands)
{
    char const* refused = "Its start command is not one Brambletide runs. Press Something is wrong and say Open it does not work.";
    struct Case {
        std::string start;
        std::string answer;
    };
    // Blanks around the command are trimmed, and the program name matches in any case and with
    // .EXE. The row of 196 letters makes a command of 201 characters, refused for its length
    // alone; the others fail on shell characters, a path that climbs out, a second line or a
    // program that is not accepted.
    Case const cases[] = {
        { "node server.js --port 3000", "node server.js --port 3000" },
        { "  NODE.EXE server.js ", "NODE.EXE server.js" },
        { "python3 -m http.server 8000", "python3 -m http.server 8000" },
        { "npm install && npm start", refused },
        { "node ../other/x.js", refused },
        { "sh run.sh", refused },
        { "./run.sh", refused },
        { "node " + std::string(196, 'a'), refused },
        { "node a.js\nnode b.js", refused },
        { "node $HOME", refused },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.start);
        TempDir tmp;
        auto r = vorn_app_start_command(tmp.path(), Json { { "start", c.start } });
        EXPECT_EQ(r.is_error() ? r.error().sentence() : r.value(), c.answer);
    }
    TempDir tmp;
    EXPECT_EQ(vorn_app_start_command(tmp.path(), nullptr).error().sentence(),
        "There is nothing to start yet: the first task makes it. Press Build next.");
    // A start script of nothing but blanks counts as no start script.
    write_text(tmp / "package.json", R"({"scripts":{"start":"   "}})");
    EXPECT_TRUE(vorn_app_start_command(tmp.path(), nullptr).is_error());
    write_text(tmp / "package.json", R"({"scripts":{"start":"node s.js"}})");
    // The answer is npm start, not the script's own text, so npm is what runs node s.js.
    EXPECT_EQ(vorn_app_start_command(tmp.path(), nullptr).value(), "npm start");
}

TEST(VornRules, HowTheResultOpens)
{
    char const* not_web = "Its address is not a web address. Press Something is wrong and say so.";
    struct Case {
        char const* name;
        char const* app;
        char const* check;
        std::string answer; // "url:<url>", "file:<name>", "start", or a sentence
    };
    // An address in the app record comes first, then what the check recorded, then the app's file,
    // and the start command when none of these is there. Bracketed IPv6 is refused here although
    // vorn_app_find_url accepts it as local.
    Case const cases[] = {
        { "the address wins over the file", R"({"url":"http://localhost:3000","file":"index.html"})", "null", "url:http://localhost:3000" },
        { "the check's address comes before the app's file", R"({"file":"index.html"})", R"({"open":{"how":"url","what":"http://localhost:5000"}})", "url:http://localhost:5000" },
        { "a blank around how matches nothing", "null", R"({"open":{"how":" url","what":"http://localhost:5000"}})",
            "Claude has not said how to open it yet. Press Build next or Check it first." },
        { "capitals are kept", R"({"url":"HTTP://LocalHost:3000/A"})", "null", "url:HTTP://LocalHost:3000/A" },
        { "an ampersand is refused", R"({"url":"http://localhost:3000/?a=1&b=2"})", "null", not_web },
        { "another scheme is refused", R"({"url":"file:///etc/passwd"})", "null", not_web },
        { "bracketed IPv6 is refused", R"({"url":"http://[::1]:3000"})", "null", not_web },
        { "a picture in capitals", R"({"file":"PIC.PNG"})", "null", "file:PIC.PNG" },
        { "a name that is only its dot", R"({"file":".png"})", "null", "That file is not a page or a picture, so it is not opened from here." },
        { "another extension", R"({"file":"notes.txt"})", "null", "That file is not a page or a picture, so it is not opened from here." },
        { "outside the project", R"({"file":"../outside.png"})", "null", "The file to open is not in the project." },
        { "a start command", R"({"start":"node s.js"})", "null", "start" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        auto folder = tmp / "p";
        // Every file named in the table exists, so a refusal comes from the name or the place and
        // not from a missing file. The name .png has no extension by the filesystem library's
        // rules: the dot begins the name itself.
        write_text(folder / "PIC.PNG", "x");
        write_text(folder / ".png", "x");
        write_text(folder / "notes.txt", "x");
        write_text(folder / "index.html", "x");
        write_text(tmp / "outside.png", "x");
        Json board { { "app", json_parse(c.app).value() }, { "check", json_parse(c.check).value() } };
        auto r = vorn_app_how_open(folder, board);
        // The prefix keeps the kind of result in the comparison, so a file can never pass for an
        // address. Only the file's name is kept because the temporary folder differs on each run.
        std::string got;
        if (r.is_error())
            got = r.error().sentence();
        else if (auto const* u = std::get_if<OpenUrl>(&r.value()))
            got = "url:" + u->url;
        else if (auto const* f = std::get_if<OpenFile>(&r.value()))
            got = "file:" + f->path.filename().string();
        else
            got = "start";
        EXPECT_EQ(got, c.answer);
    }
}

TEST(VornRules, PackageInstallNeeded)
{
    struct Case {
        char const* package;
        bool node_modules_file;
        bool needed;
    };
    // An empty dependency list needs no install, while development dependencies alone do. In the
    // second case node_modules is a plain file, which does not count as installed packages, so the
    // install is still needed.
    Case const cases[] = {
        { R"({"dependencies":{}})", false, false },
        { R"({"dependencies":{"x":"1"}})", true, true },
        { R"({"devDependencies":{"x":"1"}})", false, true },
        { "not json", false, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.package);
        TempDir tmp;
        write_text(tmp / "package.json", c.package);
        if (c.node_modules_file)
            write_text(tmp / "node_modules", "");
        EXPECT_EQ(vorn_app_needs_install(tmp.path()), c.needed);
    }
}

TEST(VornLauncher, NamesAndScript)
{
    struct Case {
        std::string name;
        std::string stem;
        std::string display;
    };
    // The stem is lowercased, loses the apostrophe and turns a run of blanks into one dash; the
    // display name keeps its capitals and both blanks. Each is cut at 60: 30 + 1 + 29 for the
    // stem, 30 + 2 + 28 for the display name.
    Case const cases[] = {
        { "!!!", "the-app", "the app" },
        { "Caf\xC3\xA9 Bob's  Box", "caf\xC3\xA9-bobs-box", "Caf\xC3\xA9 Bobs  Box" },
        { std::string(30, 'a') + "  " + std::string(40, 'b'), std::string(30, 'a') + "-" + std::string(29, 'b'),
            std::string(30, 'a') + "  " + std::string(28, 'b') },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(launcher_stem(c.name), c.stem);
        EXPECT_EQ(launcher_display_name(c.name), c.display);
    }
    // The address sits in single quotes, so its apostrophe is dropped, as it would end the string
    // early. The command is split at blanks and each word quoted, which keeps the shell from
    // expanding the star. The page opens from a background job after five seconds, because the
    // server holds the foreground.
    EXPECT_EQ(launcher_script("Box", std::string("http://localhost:3000/it's"), "node  server.js --name=a*b"),
        "#!/bin/sh\n"
        "# Made by Brambletide. Double-click (or run) to open Box.\n"
        "cd \"$(dirname \"$0\")\" || exit 1\n"
        "echo \"Starting Box... Keep this window open while you use it. Close it to stop.\"\n"
        "( sleep 5; open 'http://localhost:3000/its' 2>/dev/null || xdg-open 'http://localhost:3000/its' ) &\n"
        "'node' 'server.js' '--name=a*b'\n");
}

TEST(VornLauncher, WritesOnceAndOnlyWithACommand)
{
    VornRig rig(R"({"name":"Recipe Box"})");
    // Reads app.json again on each call, so the record written between the calls is seen; text
    // that does not parse becomes a null app.
    auto board = [&] { return Json { { "project", rig.record() }, { "app", json_parse(read_text(rig / ".vorn/app.json")).value_or(Json(nullptr)) } }; };
    EXPECT_TRUE(vorn_launcher(rig.dir, board()).is_null());
    write_text(rig / ".vorn/app.json", R"({"start":"node s.js","url":"https://example.com"})");
    auto answer = vorn_launcher(rig.dir, board());
    EXPECT_EQ(json_compact(answer), R"({"file":"open-recipe-box.sh","url":"https://example.com"})");
    auto script = rig / "open-recipe-box.sh";
    // The address is not a local one, so the script has no delayed opening, though the answer
    // still carries the address.
    EXPECT_EQ(read_text(script).find("sleep 5"), std::string::npos);
    EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, fs::perms(0755));
    // The changed mode serves as a marker: had the second call set up the script again, it would
    // be back at 0755.
    fs::permissions(script, fs::perms(0700));
    (void)vorn_launcher(rig.dir, board());
    EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, fs::perms(0700));
}
