// Claude Code's files as the application changes them: the global hooks, folder trust, the
// session files' rules, and the rewrite that keeps Claude Code's own concurrent changes.

#include "claude/claudefile.h"
#include "claude/globalhooks.h"
#include "claude/sessionfiles.h"
#include "claude/trust.h"
#include "test_env.h"
#include "base/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// Has the two marks is_our_hook looks for, the program's name and --hook, but not the existence
// check that hook_command puts in front. The tests only store and compare this text and never run
// it.
std::string const OURS = "'/opt/Brambletide/brambletide' --hook";

// The file must exist and hold valid JSON, because the parse result is used unchecked. Tests that
// leave broken content in place compare the raw text instead.
Json settings_json(fs::path const& path)
{
    return *json_parse(read_text(path));
}

// Files a rewrite left behind in a folder.
int temporary_files(fs::path const& dir)
{
    // Looks only at the folder itself and not below it, so a test has to ask about each folder a
    // rewrite may have used.
    int n = 0;
    for (auto const& e : fs::directory_iterator(dir))
        n += e.path().filename().string().ends_with(".tmp") ? 1 : 0;
    return n;
}

}

TEST(GlobalHooks, CommandIsQuotedForAShell)
{
    // If the file is missing, the bracket test succeeds, the part after || is skipped and the
    // status is 0. If it exists, the test fails, the program runs, and its status becomes that of
    // the whole line.
    EXPECT_EQ(hook_command("/usr/bin/brambletide"), "[ ! -e '/usr/bin/brambletide' ] || '/usr/bin/brambletide' --hook");
    // A single quote cannot be escaped inside single quotes, so each one closes the string, adds
    // an escaped quote and opens it again.
    EXPECT_EQ(hook_command("/a b/it's"), "[ ! -e '/a b/it'\\''s' ] || '/a b/it'\\''s' --hook");
    EXPECT_EQ(hook_command("C:\\x\\brambletide"), "[ ! -e 'C:\\x\\brambletide' ] || 'C:\\x\\brambletide' --hook");
    // The command is stored in JSON, whose text is UTF-8, so a byte that is not valid there
    // becomes the replacement character, three bytes long.
    EXPECT_EQ(hook_command("/a/\xff"), "[ ! -e '/a/\xEF\xBF\xBD' ] || '/a/\xEF\xBF\xBD' --hook");

    // Run by a shell, as Claude Code runs it: with the program file gone it says nothing and
    // succeeds; a program that is there runs with --hook and its exit status counts. Either
    // way the entry is still the program's own.
    TempDir dir;
    // The space and the quote in the name put the quoting through a real shell, not just a text
    // comparison.
    auto program = dir.path() / "it's brambletide";
    struct Case {
        char const* script; // the program file's content, or null for none
        int status;
        char const* out;
    };
    Case const cases[] = {
        { nullptr, 0, "" },
        { "#!/bin/sh\necho \"ran $1\"\nexit 3\n", 3, "ran --hook\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.script ? c.script : "gone");
        // On the first round there is nothing to remove, which is not an error. The null case
        // relies on the file being absent.
        fs::remove(program);
        if (c.script) {
            write_text(program, c.script);
            fs::permissions(program, fs::perms::owner_all);
        }
        SpawnOptions options;
        // Captured so that a complaint from the shell, such as one about a missing program, would
        // fail the test.
        options.err = Stdio::Pipe;
        auto ran = run_process({ "/bin/sh", "-c", hook_command(program.string()) }, options);
        ASSERT_FALSE(ran.is_error());
        EXPECT_EQ(ran.value().status, c.status);
        EXPECT_EQ(ran.value().out, c.out);
        EXPECT_EQ(ran.value().err, "");
        Json group = { { "hooks", Json::array({ Json { { "type", "command" }, { "command", hook_command(program.string()) } } }) } };
        EXPECT_TRUE(is_our_hook(group));
    }
}

TEST(GlobalHooks, RecognisedByCommandText)
{
    struct Case {
        char const* group;
        bool ours;
    };
    // Name and flag are both needed, in either case, and one matching entry among several is
    // enough. The last three rows carry the right text in the wrong shape: a string as entry, an
    // object in place of the hooks array, and an array in place of the group.
    static Case const cases[] = {
        { R"({"hooks":[{"type":"command","command":"\"/x/BrambleTide\" --HOOK"}]})", true },
        { R"({"hooks":[{"command":"other"},{"command":"/y/brambletide --hook"}]})", true },
        { R"({"hooks":[{"command":"/y/brambletide"}]})", false },
        { R"({"hooks":[{"command":"/y/bt --hook"}]})", false },
        { R"({"hooks":["brambletide --hook"]})", false },
        { R"({"hooks":{"command":"brambletide --hook"}})", false },
        { R"([{"command":"brambletide --hook"}])", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.group);
        EXPECT_EQ(is_our_hook(*json_parse(c.group)), c.ours);
    }
    auto stale = *json_parse(R"([{"hooks":[{"command":"'/old/brambletide' --hook"}]}])");
    // Stale means the program's own entry with a command other than the wanted one. The same text
    // is not stale, and another program's hook does not count even though it also ends in --hook.
    EXPECT_TRUE(hooks_stale(OURS, stale));
    EXPECT_FALSE(hooks_stale("'/old/brambletide' --hook", stale));
    EXPECT_FALSE(hooks_stale(OURS, *json_parse(R"([{"hooks":[{"command":"other --hook"}]}])")));
}

TEST(GlobalHooks, WriteKeepsOtherEntriesAndPresenceFollows)
{
    TempDir dir;
    auto path = dir / ".claude/settings.json";

    // No folder, no file: created with the eleven events, no backup.
    ASSERT_FALSE(hooks_write(path, OURS, true).is_error());
    auto value = settings_json(path);
    EXPECT_EQ(value["hooks"].size(), 11u);
    EXPECT_FALSE(fs::exists(path.string() + ".brambletide-backup"));
    EXPECT_TRUE(global_hooks_present(path));
    // Kept for the backup check: this is the text just before the first change to a file that
    // already existed.
    auto installed = read_text(path);
    ASSERT_FALSE(hooks_write(path, OURS, false).is_error());
    // Removing the hooks also removes the emptied "hooks" object, so nothing of the install is
    // left behind.
    EXPECT_EQ(settings_json(path), Json::object());
    EXPECT_FALSE(global_hooks_present(path));
    // The first change of an existing file made the backup; it is never replaced.
    auto backup = path.string() + ".brambletide-backup";
    EXPECT_EQ(read_text(backup), installed);

    // An event that is not an array stays and gets nothing; presence is then false.
    write_text(path, R"({"hooks":{"PreToolUse":{"x":1},"Custom":[]}})");
    ASSERT_FALSE(hooks_write(path, OURS, true).is_error());
    value = settings_json(path);
    EXPECT_EQ(value["hooks"]["PreToolUse"], (Json { { "x", 1 } }));
    // Empty event arrays are dropped on the way, even those for an event the install does not use.
    EXPECT_FALSE(value["hooks"].contains("Custom"));
    EXPECT_FALSE(global_hooks_present(path));

    // An install made before PermissionRequest and StopFailure were heard is enough.
    write_text(path, "  \n");
    ASSERT_FALSE(hooks_write(path, OURS, true).is_error());
    value = settings_json(path);
    // These two events may be missing without presence turning false, while the lack of PreToolUse
    // above was enough to do so.
    value["hooks"].erase("PermissionRequest");
    value["hooks"].erase("StopFailure");
    write_text(path, json_pretty(value));
    EXPECT_TRUE(global_hooks_present(path));
    // Several writes later the backup still holds the text from the first one.
    EXPECT_EQ(read_text(backup), installed);
}

TEST(GlobalHooks, SettingsRead)
{
    TempDir dir;
    auto path = dir / "settings.json";
    // A missing file and one of only white space both read as an empty object, so a first install
    // needs no special case.
    EXPECT_EQ(claude_settings_read(path).value(), Json::object());
    write_text(path, " \n\t");
    EXPECT_EQ(claude_settings_read(path).value(), Json::object());
    write_text(path, "{,}");
    auto bad = claude_settings_read(path);
    ASSERT_TRUE(bad.is_error());
    // Only the start and end of the sentence are compared; the parser's own reason stands between
    // the brackets.
    EXPECT_TRUE(bad.error().sentence().starts_with(path.string() + " is not valid JSON ("));
    EXPECT_TRUE(bad.error().sentence().ends_with("); not touching it"));
    fs::create_directory(dir / "folder.json");
    // A read that fails must come back as an error and not as empty settings, or a later write
    // would replace content nobody had seen.
    auto unreadable = claude_settings_read(dir / "folder.json");
    ASSERT_TRUE(unreadable.is_error());
    EXPECT_EQ(unreadable.error().sentence(), "read " + (dir / "folder.json").string() + ": Is a directory");
}

TEST(ClaudeFile, ChangesMadeMeanwhileAreKept)
{
    TempDir dir;
    auto path = dir / ".claude.json";
    write_text(path, R"({"numStartups":1})");
    ::chmod(path.c_str(), 0600);
    int calls = 0;
    ClaudeFileWrite how;
    // The callback can run more than once for one rewrite, so it has to build its result from the
    // text it is given and not from an earlier call.
    how.change = [&](std::optional<std::string> const& text) -> Result<Json> {
        auto value = *json_parse(*text);
        if (++calls == 1) // Claude Code writes the file while ours is being prepared
            write_text(path, R"({"numStartups":2,"tipsHistory":{}})");
        value["ours"] = true;
        return value;
    };
    ASSERT_FALSE(claude_file_rewrite(path, how).is_error());
    // The first result was built on numStartups 1 and is thrown away once the file is found
    // changed. The second call gets the new text, so the final file holds numStartups 2,
    // tipsHistory and the added key.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(settings_json(path), (Json { { "numStartups", 2 }, { "tipsHistory", Json::object() }, { "ours", true } }));
    // The abandoned first attempt must not leave its temporary file behind either.
    EXPECT_EQ(temporary_files(dir.path()), 0);
    struct stat st;
    ::stat(path.c_str(), &st);
    // Replacing the file must carry over its mode; with default permissions, other accounts might
    // be able to read it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Names a rewrite once used for its temporary file, planted in advance as a hard link to a file
// elsewhere and as a named pipe: the rewrite never writes through them nor waits on them.
TEST(ClaudeFile, PlantedTemporaryNamesAreNotUsed)
{
    // The two kinds fail differently. Writing through the hard link would change outside.txt,
    // while opening a pipe that has no reader would block, so for the pipe the check is that the
    // call returns at all.
    for (bool pipe : { false, true }) {
        SCOPED_TRACE(pipe ? "named pipe" : "hard link");
        TempDir dir;
        auto path = dir / ".claude.json";
        write_text(path, R"({"numStartups":1})");
        auto outside = dir / "outside.txt";
        write_text(outside, "keep");
        for (auto const* name : { ".claude.json.brambletide-tmp", ".claude.json.tmp" }) {
            if (pipe)
                ASSERT_EQ(::mkfifo((dir / name).c_str(), 0600), 0);
            else
                fs::create_hard_link(outside, dir / name);
        }
        ASSERT_FALSE(claude_trust_folder(path, "/work/a").is_error());
        EXPECT_EQ(read_text(outside), "keep");
        EXPECT_TRUE(settings_json(path)["projects"]["/work/a"]["hasTrustDialogAccepted"].get<bool>());
    }
}

// A link at the file's place is followed only to a regular file.
TEST(ClaudeFile, LinkToAnythingButARegularFileIsRefused)
{
    TempDir dir;
    auto path = dir / ".claude.json";
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    // Neither target can be read to its end: /dev/zero never stops, and a pipe without a writer
    // blocks when opened. The kind of file therefore has to be known before any reading starts.
    for (auto const& target : { std::string("/dev/zero"), (dir / "pipe").string() }) {
        SCOPED_TRACE(target);
        // Removes the link and not what it points at; on the first round there is none yet.
        fs::remove(path);
        fs::create_symlink(target, path);
        auto written = claude_trust_folder(path, "/work/a");
        ASSERT_TRUE(written.is_error());
        EXPECT_NE(written.error().sentence().find("not to a regular file"), std::string::npos) << written.error().sentence();
    }
    // A /proc file passes for a regular file, but reading it is refused.
    fs::remove(path);
    fs::create_symlink("/proc/self/pagemap", path);
    EXPECT_TRUE(claude_trust_folder(path, "/work/a").is_error());
}

TEST(Trust, Reader)
{
    TempDir dir;
    auto file = dir / ".claude.json";
    // With no file, nothing is trusted.
    EXPECT_FALSE(claude_trusted_folders(file, "/home/p/app"));
    write_text(file, R"({"projects":{
        "/home/p/app":{"hasTrustDialogAccepted":true},
        "/srv/x/":{"hasTrustDialogAccepted":true},
        "C:\\w":{"hasTrustDialogAccepted":true},
        "/no":{"hasTrustDialogAccepted":false},
        "/str":{"hasTrustDialogAccepted":"true"},
        "/missing":{}}})");
    struct Case {
        char const* folder;
        bool trusted;
    };
    // Trust covers the folder and everything below it, but only at a path boundary: /home/p/app
    // covers /home/p/app/src and not /home/p/apple, and never its parent /home/p. Trailing slashes
    // and the direction of slashes make no difference. Only the boolean true counts, not the
    // string "true".
    static Case const cases[] = {
        { "/home/p/app", true }, { "/home/p/app/", true }, { "/home/p/app/src", true }, { "/home/p/apple", false },
        { "/srv/x", true }, { "C:/w/sub", true }, { "C:\\w", true }, { "/no", false }, { "/str", false },
        { "/missing", false }, { "/home/p", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(claude_trusted_folders(file, c.folder), c.trusted);
    }
    // The root needs its own check: it consists of nothing but the slash that other keys may have
    // dropped, and still has to cover every absolute path.
    write_text(file, R"({"projects":{"/":{"hasTrustDialogAccepted":true}}})");
    EXPECT_TRUE(claude_trusted_folders(file, "/anything/below"));
    write_text(file, "not json");
    EXPECT_FALSE(claude_trusted_folders(file, "/"));
}

TEST(Trust, Writer)
{
    TempDir dir;
    auto file = dir / ".claude.json";
    ASSERT_FALSE(claude_trust_folder(file, "/home/p/app").is_error());
    // Compared as exact text, which fixes the two-space indent and the lack of a final newline.
    EXPECT_EQ(read_text(file), "{\n  \"projects\": {\n    \"/home/p/app\": {\n      \"hasTrustDialogAccepted\": true\n    }\n  }\n}");

    // The entry with a trailing slash is the same folder, so it is updated in place, without a
    // second key, and its allowedTools stay. The value 5 for "/q" is not an object and is replaced
    // by one.
    write_text(file, R"({"a":1,"projects":{"/home/p/app/":{"allowedTools":[],"hasTrustDialogAccepted":false},"/q":5}})");
    ASSERT_FALSE(claude_trust_folder(file, "/home/p/app").is_error());
    ASSERT_FALSE(claude_trust_folder(file, "/q").is_error());
    EXPECT_EQ(settings_json(file), *json_parse(R"({"a":1,"projects":{
        "/home/p/app/":{"allowedTools":[],"hasTrustDialogAccepted":true},"/q":{"hasTrustDialogAccepted":true}}})"));

    struct Case {
        char const* content;
        char const* sentence;
    };
    // Unlike claude_settings_read, which takes a blank file as an empty object, this writer
    // refuses an empty one. An array is valid JSON but has no place for a projects entry, so it
    // gets a different sentence.
    static Case const refusals[] = {
        { "", "Claude's settings file did not read as JSON; it was left alone" },
        { "{", "Claude's settings file did not read as JSON; it was left alone" },
        { "[]", "Claude's settings file is not what was expected; it was left alone" },
    };
    for (auto const& c : refusals) {
        SCOPED_TRACE(c.content);
        write_text(file, c.content);
        auto r = claude_trust_folder(file, "/x");
        ASSERT_TRUE(r.is_error());
        EXPECT_EQ(r.error().sentence(), c.sentence);
        EXPECT_EQ(read_text(file), c.content);
    }
}

TEST(SessionFiles, PhotoRule)
{
    struct Case {
        char const* folder;
        char const* rule; // nullptr: none
    };
    static Case const cases[] = {
        { "/home/me/.config/Brambletide/phone-photos", "Read(//home/me/.config/Brambletide/phone-photos/**)" },
        { "/home/me/photos///", "Read(//home/me/photos/**)" },
        { "C:\\Users\\me\\photos", "Read(//c/Users/me/photos/**)" },
        { "\\\\?\\D:\\p", "Read(//d/p/**)" },
        { "/home/[me]/p", nullptr },
        { "/home/me (1)/p", nullptr },
        { "relative/p", nullptr },
        { "//server/share", nullptr },
        { "", nullptr },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.folder);
        auto rule = photos_read_rule(c.folder);
        EXPECT_EQ(rule.has_value(), c.rule != nullptr);
        // The expectation above does not stop the test, so both sides are checked before either is
        // used.
        if (rule && c.rule) {
            EXPECT_EQ(*rule, c.rule);
        }
    }
}

TEST(SessionFiles, AnswerAddressJoinsThePermissionRequestGroup)
{
    auto value = session_hooks_value(OURS, "http://127.0.0.1:9/ask/tok", std::nullopt);
    for (auto const& [name, groups] : value["hooks"].items()) {
        SCOPED_TRACE(name);
        ASSERT_EQ(groups.size(), 1u);
        // The HTTP hook is added to the existing group beside the command and not as a second
        // group, so each event keeps exactly one group.
        EXPECT_EQ(groups[0]["hooks"].size(), name == "PermissionRequest" ? 2u : 1u);
    }
    // Index 1 means the HTTP hook comes after the command. The compact text fixes the order of the
    // keys as well as their values.
    EXPECT_EQ(json_compact(value["hooks"]["PermissionRequest"][0]["hooks"][1]),
        R"({"type":"http","url":"http://127.0.0.1:9/ask/tok","timeout":600,"headers":{"X-Brambletide-Tab":"$BRAMBLETIDE_TAB"},"allowedEnvVars":["BRAMBLETIDE_TAB"]})");
    EXPECT_EQ(session_permissions(std::nullopt)["allow"], Json::array({ "mcp__brambletide" }));
}

// With the global hooks installed a console gets the plain file: its permission requests
// must still reach the answer server, so the plain file carries the HTTP hook too (and, with
// the token in it, is owner-only).
TEST(SessionFiles, ThePlainFileCarriesTheAnswerHook)
{
    struct Case {
        char const* name;
        std::optional<std::string> address;
        std::string plain;
        mode_t mode;
    };
    // The plain file leaves out the command hook, which the global settings already supply, and
    // carries only the HTTP one. Without an address there is no "hooks" key at all. A mode of 0
    // means that the permissions are not checked for that row.
    Case const cases[] = {
        { "with an answer server", "http://127.0.0.1:9/ask/tok",
            R"({"hooks":{"PermissionRequest":[{"hooks":[{"type":"http","url":"http://127.0.0.1:9/ask/tok","timeout":600,"headers":{"X-Brambletide-Tab":"$BRAMBLETIDE_TAB"},"allowedEnvVars":["BRAMBLETIDE_TAB"]}],"matcher":"*"}]},"permissions":)"
                + json_compact(session_permissions(std::nullopt)) + "}",
            0600 },
        { "without one", std::nullopt, R"({"permissions":)" + json_compact(session_permissions(std::nullopt)) + "}", 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_FALSE(session_files_write(dir.path(), OURS, c.address, std::nullopt).is_error());
        auto plain = json_parse(read_text(dir / "session-plain.json"));
        ASSERT_TRUE(plain);
        EXPECT_EQ(json_compact(*plain), c.plain);
        struct stat st;
        ASSERT_EQ(::stat((dir / "session-plain.json").c_str(), &st), 0);
        if (c.mode) {
            EXPECT_EQ(st.st_mode & 0777, c.mode);
        }
    }
}

// A person who keeps Claude Code's files in their dotfiles links them from the home folder:
// both writers change the file the link points at and leave the link a link.
TEST(ClaudeFile, LinkedFilesStayLinked)
{
    TempDir dir;
    fs::create_directories(dir / "dotfiles");
    fs::create_directories(dir / "home" / ".claude");
    auto real_settings = dir / "dotfiles" / "settings.json";
    auto settings = dir / "home" / ".claude" / "settings.json";
    write_text(real_settings, R"({"theme":"dark"})");
    ::chmod(real_settings.c_str(), 0640);
    // A relative link is resolved from the folder that holds it, home/.claude, and not from the
    // current folder, so a writer that joins the paths wrongly would miss the file.
    fs::create_symlink("../../dotfiles/settings.json", settings);

    ASSERT_FALSE(hooks_write(settings, OURS, true).is_error());
    EXPECT_TRUE(fs::is_symlink(settings));
    auto value = settings_json(real_settings);
    EXPECT_EQ(value["theme"], "dark");
    EXPECT_EQ(value["hooks"].size(), 11u);
    EXPECT_TRUE(global_hooks_present(settings));
    struct stat st;
    ::stat(real_settings.c_str(), &st);
    // The mode comes from the file behind the link, and 0640 differs from the 0600 used in the
    // other test, so a fixed mode would be noticed.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // The one-time backup stays at the settings path, holding the file as it was.
    EXPECT_EQ(read_text(settings.string() + ".brambletide-backup"), R"({"theme":"dark"})");
    // Both folders are checked, since the temporary file could have been made beside the link or
    // beside its target.
    EXPECT_EQ(temporary_files(dir / "home" / ".claude"), 0);
    EXPECT_EQ(temporary_files(dir / "dotfiles"), 0);

    auto real_claude_json = dir / "dotfiles" / "claude.json";
    auto claude_json = dir / "home" / ".claude.json";
    write_text(real_claude_json, R"({"numStartups":3})");
    // An absolute link this time, so both forms are covered.
    fs::create_symlink(real_claude_json, claude_json);
    ASSERT_FALSE(claude_trust_folder(claude_json, "/home/p/app").is_error());
    EXPECT_TRUE(fs::is_symlink(claude_json));
    EXPECT_TRUE(claude_trusted_folders(claude_json, "/home/p/app"));
    EXPECT_EQ(settings_json(real_claude_json)["numStartups"], 3);

    // A dangling link: the file is made where the link points.
    auto dangling = dir / "home" / "other.json";
    fs::create_symlink(dir / "dotfiles" / "later.json", dangling);
    ASSERT_FALSE(claude_trust_folder(dangling, "/x").is_error());
    EXPECT_TRUE(fs::is_symlink(dangling));
    // Read at the target's own path, which shows that the new file was made there and not in place
    // of the link.
    EXPECT_TRUE(claude_trusted_folders(dir / "dotfiles" / "later.json", "/x"));
}

// Too deep to hand on: refused like any file that is not JSON, and left alone.
TEST(ClaudeFile, DeepFilesAreLeftAlone)
{
    TempDir dir;
    // The trust entry stands before the deep part and is valid in itself. A reader that stopped as
    // soon as it found the entry would accept the file, so the checks below show that the whole
    // text is judged first.
    auto deep = "{\"projects\":{\"/a\":{\"hasTrustDialogAccepted\":true}},\"x\":" + std::string(48000, '[')
        + std::string(48000, ']') + "}";
    auto settings = dir / "settings.json";
    write_text(settings, deep);
    auto read = claude_settings_read(settings);
    ASSERT_TRUE(read.is_error());
    // The file is 48000 arrays deep against a limit of 256, and the reason given is the depth, not
    // a syntax error.
    EXPECT_EQ(read.error().sentence(), settings.string() + " is not valid JSON (nested more than 256 levels deep); not touching it");
    EXPECT_TRUE(hooks_write(settings, OURS, true).is_error());
    EXPECT_FALSE(global_hooks_present(settings));
    EXPECT_EQ(read_text(settings), deep);

    auto claude_json = dir / ".claude.json";
    write_text(claude_json, deep);
    // The reader has no way to report an error, so a file it cannot accept means not trusted.
    EXPECT_FALSE(claude_trusted_folders(claude_json, "/a"));
    auto trusted = claude_trust_folder(claude_json, "/a");
    ASSERT_TRUE(trusted.is_error());
    EXPECT_EQ(trusted.error().sentence(), "Claude's settings file did not read as JSON; it was left alone");
    EXPECT_EQ(read_text(claude_json), deep);
}
