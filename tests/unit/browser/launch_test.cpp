/*
 * Tests how a browser is found, started, spoken to and shut down, with shell and Python scripts or
 * a pair of pipes standing in for a real one. A launch builds a command line, gives the process a
 * profile and a temporary folder, and clears both when the start fails. Once running, the link
 * matches replies to callers by id, and the hub decides per session whether a site may be opened
 * or a tool may run. The bridge takes a tool request as JSON and passes it to the browser tools or
 * to the worker entry set on the hub.
 */
#include "browser/bridge.h"
#include "browser/browser.h"
#include "browser/cdp.h"
#include "browser/hub.h"
#include "browser/launch.h"
#include "browser/slots.h"

#include "base/fd.h"
#include "base/files.h"
#include "net/http_server.h"
#include "test_env.h"

#include <csignal>
#include <fmt/format.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

TEST(BrowserNames, StemShortIdAndStatus)
{
    // A stem with nothing left after the dropped characters falls back to "session", so a profile
    // name is not empty. Both bytes of the é further down are dropped, and the length ends at 64.
    EXPECT_EQ(session_stem(""), "session");
    EXPECT_EQ(session_stem("./.."), "session");
    EXPECT_EQ(session_stem("ab cd/ef"), "abcdef");
    EXPECT_EQ(session_stem(std::string(100, 'a')), std::string(64, 'a'));
    EXPECT_EQ(session_stem("x-y_z9"), "x-y_z9");
    EXPECT_EQ(session_stem("h\xc3\xa9llo"), "hllo");
    EXPECT_EQ(browser_short_id("abc"), "abc");
    EXPECT_EQ(browser_short_id("0123456789"), "01234567");
    // The short id counts characters: eight of two bytes each stay, 16 bytes in all, and the two
    // letters after them go.
    EXPECT_EQ(browser_short_id("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9zz"), "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");
    // These are raw wait statuses. The exit code sits in the second byte, so 1 << 8 means exit 1,
    // while a killing signal stands in the low bits as it is.
    EXPECT_EQ(exit_status_text(1 << 8), "exit status: 1");
    EXPECT_EQ(exit_status_text(SIGKILL), "signal: 9 (SIGKILL)");
}

TEST(BrowserNames, CommandLine)
{
    struct Case {
        char const* exe;
        char const* headless;
    };
    // The file name picks the flag: both names that begin with chrome-headless-shell get the plain
    // one, and the full browsers get the new mode.
    static Case const cases[] = {
        { "/x/chrome-headless-shell", "--headless" },
        { "/x/chrome-headless-shell-old.bin", "--headless" },
        { "/usr/bin/chromium", "--headless=new" },
        { "/opt/google-chrome", "--headless=new" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.exe);
        auto args = browser_arguments(c.exe, "/p/prof");
        EXPECT_EQ(args.front(), c.headless);
        EXPECT_EQ(args[1], "--remote-debugging-pipe");
        EXPECT_EQ(args[2], "--user-data-dir=/p/prof");
        EXPECT_EQ(args.back(), "about:blank");
    }
}

TEST(BrowserLaunch, FailureTextCollectsWhatTheBrowserSaid)
{
    TempDir dir;
    auto profile = dir / "prof";
    fs::create_directories(profile / "inner");
    write_text(dir / "prof.said", "  first   line \n\n second\tline  \n");
    EXPECT_EQ(launch_failure(dir / "prof.said", profile, "it broke"), "it broke; it said: first line second line");
    // Reading the text also clears up: the profile goes with the folder inside it, and so does the
    // file of what was said. A caller that still needs either must read it first.
    EXPECT_FALSE(fs::exists(profile));
    EXPECT_FALSE(fs::exists(dir / "prof.said"));
    EXPECT_EQ(launch_failure(dir / "missing.said", profile, "it broke"), "it broke");
    std::string long_text;
    for (int i = 0; i < 250; ++i)
        long_text += "\xc3\xa9 ";
    write_text(dir / "long.said", long_text);
    auto text = launch_failure(dir / "long.said", profile, "m");
    EXPECT_EQ(text.substr(0, 13), "m; it said: \xc3");
    // The quoted text stops at 300 characters, not bytes: 150 letters of two bytes and 150 spaces
    // make 450 bytes. The opening "m; it said: " adds 12, so the 13 bytes checked above end in the
    // first half of a letter.
    EXPECT_EQ(text.size(), std::string("m; it said: ").size() + 150 * 2 + 150);
}

TEST(BrowserCandidates, NamedDownloadedAndOnPath)
{
    TempDir dir;
    auto bin = dir / "bin";
    auto make_exe = [](fs::path const& p) {
        write_text(p, "#!/bin/sh\n");
        ::chmod(p.c_str(), 0755);
    };
    make_exe(bin / "google-chrome-stable");
    fs::create_symlink(bin / "google-chrome-stable", bin / "google-chrome");
    make_exe(dir / "snapbin" / "snap");
    // This name on the path leads to a program called snap and must not be offered. The link
    // google-chrome leads to a browser, so it is listed beside its target.
    fs::create_symlink(dir / "snapbin" / "snap", bin / "chromium-browser");
    make_exe(dir / "data" / "browser" / "chromium" / "chrome-linux64" / "chrome-headless-shell");
    fs::create_directories(dir / "data" / "browser" / "chromium" / "empty");
    ScopedEnv path("PATH", bin.c_str());
    ScopedEnv unset("BRAMBLETIDE_BROWSER", nullptr);
    auto list = browser_candidates(dir / "data");
    // The order matters: a downloaded browser comes before those on the path. The folder named
    // empty holds no program and adds nothing.
    std::vector<fs::path> want { dir / "data" / "browser" / "chromium" / "chrome-linux64" / "chrome-headless-shell",
        bin / "google-chrome-stable", bin / "google-chrome" };
    EXPECT_EQ(list, want);
    {
        // A program named in the variable replaces the whole list, the downloaded one included.
        ScopedEnv named("BRAMBLETIDE_BROWSER", (bin / "google-chrome").c_str());
        EXPECT_EQ(browser_candidates(dir / "data"), std::vector<fs::path> { bin / "google-chrome" });
    }
    {
        // A folder is not a program, so this setting is passed over and the usual list comes back.
        ScopedEnv named("BRAMBLETIDE_BROWSER", bin.c_str());
        EXPECT_EQ(browser_candidates(dir / "data"), want);
    }
}

TEST(BrowserLaunch, AProgramThatEndsAtOnceFailsWithWhatItSaid)
{
    TempDir dir;
    auto fake = dir / "fake-browser";
    write_text(fake, "#!/bin/sh\necho 'no display here' >&2\nexit 1\n");
    ::chmod(fake.c_str(), 0755);
    auto frames = std::make_shared<FrameSlot>();
    auto launched = browser_launch("sess", fake, dir / "data", EventEmitter(), frames);
    ASSERT_TRUE(launched.is_error());
    EXPECT_EQ(launched.error().sentence(), "the browser (" + fake.string() + ") ended at once (exit status: 1); it said: no display here");
    // The profiles folder itself stays and only its contents go; is_empty would throw if the
    // folder were missing.
    EXPECT_TRUE(fs::is_empty(dir / "data" / "browser" / "profiles"));
}

namespace {

// The browser's side of the two pipes, played by the test.
struct FakeBrowser {
    UniqueFd in;  // what the link writes
    UniqueFd out; // what the link reads
    std::shared_ptr<CdpLink> link;

    FakeBrowser()
    {
        // Pipe a carries commands from the link to the browser and pipe b carries replies back.
        // The link gets the write end of a and the read end of b. The close-on-exec flag keeps a
        // program started meanwhile from holding an end open, which would hide the end of file
        // from the other side.
        int a[2], b[2];
        EXPECT_EQ(::pipe2(a, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(b, O_CLOEXEC), 0);
        in.reset(a[0]);
        out.reset(b[1]);
        auto started = CdpLink::start(UniqueFd(a[1]), UniqueFd(b[0]), [](Json const&) { return std::nullopt; });
        link = started.value();
    }
    std::string read_message()
    {
        std::string text;
        char c;
        // A message ends with a zero byte. Reading one byte at a time takes nothing from the
        // message after it, and a closed pipe ends the loop with whatever has arrived.
        while (::read(in.get(), &c, 1) == 1 && c != '\0')
            text.push_back(c);
        return text;
    }
    void send(std::string const& text)
    {
        std::string framed = text + std::string(1, '\0');
        ASSERT_TRUE(write_all(out.get(), framed));
    }
};

}

TEST(CdpLink, RepliesFindTheirCallersAndAClosedLinkAnswersAtOnce)
{
    FakeBrowser browser;
    std::thread peer([&] {
        auto first = *json_parse(browser.read_message());
        auto second = *json_parse(browser.read_message());
        // Answered in the other order, with an event between.
        browser.send(R"({"method":"Page.loadEventFired","params":{}})");
        browser.send(fmt::format(R"({{"id":{},"error":{{"message":"nope"}}}})", second["id"].get<uint64_t>()));
        browser.send(fmt::format(R"({{"id":{},"result":{{"v":1}}}})", first["id"].get<uint64_t>()));
    });
    CdpReply a, b;
    std::thread first([&] { a = browser.link->call("A.one"); });
    // The pause lets A.one be written before B.two, since the peer takes the first message it
    // reads for A's. Without it the two replies could go to the wrong calls.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    b = browser.link->call("B.two", Json::object(), std::string("S"));
    first.join();
    peer.join();
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.result, Json({ { "v", 1 } }));
    EXPECT_FALSE(b.ok);
    EXPECT_EQ(b.error, "nope");

    // The time limit names the command.
    auto late = browser.link->call("C.slow", Json::object(), std::nullopt, std::chrono::milliseconds(100));
    // The limit is shown in whole seconds, so 100 ms reads as 0.
    EXPECT_EQ(late.error, "The browser did not answer (C.slow) within 0 s.");

    // Once the browser's end of the pipe is gone, a waiting call and every later one fail
    // with the closed sentence at once.
    std::thread waiting([&] { a = browser.link->call("D.wait"); });
    // The pause gives D.wait time to be sent and to start waiting, so that the closing pipe meets
    // a call under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Only the browser's write end closes. Its read end stays open, so the link can learn of the
    // closing from the end of file on its reading side alone.
    browser.out.reset();
    waiting.join();
    EXPECT_EQ(a.error, "The browser closed.");
    auto before = std::chrono::steady_clock::now();
    auto after = browser.link->call("E.after");
    EXPECT_EQ(after.error, "The browser closed.");
    // The bound is generous for slow machines; it shows that a call on a closed link does not sit
    // waiting for a reply.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_TRUE(browser.link->closed());
}

// A message past the link's limit (64 MiB) ends the link: the waiting call and every later
// one hear that the browser closed. A large message under it, read in many pieces, comes whole.
TEST(CdpLink, AMessagePastTheLimitEndsTheLink)
{
    // The peer may still be writing when the link closes its read end. By default that signal
    // would kill the whole test program; ignored, it turns into a failed write that ends the loop
    // below.
    std::signal(SIGPIPE, SIG_IGN);
    FakeBrowser browser;
    std::string const big(10 * 1024 * 1024, 'x');
    std::thread peer([&] {
        auto first = *json_parse(browser.read_message());
        browser.send(fmt::format(R"({{"id":{},"result":{{"v":"{}"}}}})", first["id"].get<uint64_t>(), big));
        (void)browser.read_message();
        std::string const chunk(1024 * 1024, 'y');
        // This opens a message that never gets its closing zero byte, so the link has to act on
        // the amount gathered, not on a finished message.
        std::string head = R"({"method":"Runtime.consoleAPICalled","params":{"args":[{"value":")";
        EXPECT_TRUE(write_all(browser.out.get(), head));
        // The 64 pieces of 1 MiB alone make the limit exactly, and the opening text before them
        // carries the total past it. The loop stops early once a write fails.
        for (int i = 0; i < 64 && write_all(browser.out.get(), chunk); ++i) { }
    });
    auto whole = browser.link->call("A.big");
    ASSERT_TRUE(whole.ok) << whole.error;
    EXPECT_EQ(whole.result["v"].get<std::string>().size(), big.size());
    // The peer reads this call before it starts the flood, so the call is already under way when
    // the link ends.
    auto ended = browser.link->call("B.wait");
    EXPECT_EQ(ended.error, "The browser closed.");
    EXPECT_TRUE(browser.link->closed());
    browser.in.reset();
    browser.out.reset();
    peer.join();
}

// A launch keeps the browser's temporary files in a folder of its own, gone with a failed start.
TEST(BrowserLaunch, TheBrowsersTemporaryFolderIsItsOwnAndGoesWithIt)
{
    TempDir dir;
    auto tmp = dir / "tmp";
    fs::create_directories(tmp);
    ScopedEnv tmpdir("TMPDIR", tmp.c_str());
    EXPECT_EQ(browser_temp_parent(), tmp);
    auto fake = dir / "fake-browser";
    // The script makes a folder inside its temporary folder, so the clean-up has to remove
    // contents as well. It names the place only if that worked, which proves that the folder
    // existed and could be written to.
    write_text(fake, "#!/bin/sh\nmkdir \"$TMPDIR/org.chromium.Chromium.abc\" && echo \"in $TMPDIR\" >&2\nexit 1\n");
    ::chmod(fake.c_str(), 0755);
    auto launched = browser_launch("sess", fake, dir / "data", EventEmitter(), std::make_shared<FrameSlot>());
    ASSERT_TRUE(launched.is_error());
    auto said = launched.error().sentence();
    // The folder's name goes on after "btb-", so only the part up to there is looked for.
    auto at = said.find("it said: in " + (tmp / "btb-").string());
    EXPECT_NE(at, std::string::npos) << said;
    EXPECT_TRUE(fs::is_empty(tmp));

    // A parent whose path leaves no room for the browser's socket under it is not used.
    auto deep = tmp / std::string(60, 'd');
    // Linux limits a socket's path to 108 bytes with its closing zero, and these sixty extra
    // characters use up too much of that. The choice then falls back to /tmp.
    fs::create_directories(deep);
    ScopedEnv long_tmpdir("TMPDIR", deep.c_str());
    EXPECT_EQ(browser_temp_parent(), fs::path("/tmp"));
}

TEST(BrowserHub, QuestionsTokensAndStops)
{
    TempDir dir;
    std::vector<std::pair<std::string, Json>> events;
    auto hub = std::make_shared<BrowserHub>(dir.path(), EventEmitter([&](std::string const& n, Json const& p) { events.emplace_back(n, p); }));
    hub->session_bind("s1", "tok-1", "/w");
    EXPECT_EQ(hub->token_session("tok-1").value_or(""), "s1");
    // A token must match exactly: another case or a mere beginning of it finds no session.
    EXPECT_FALSE(hub->token_session("TOK-1"));
    EXPECT_FALSE(hub->token_session("tok-"));

    // Answered twice: the first answer counts.
    hub->question_wait = std::chrono::seconds(20);
    std::optional<std::string> refusal;
    std::thread asker([&] { refusal = site_permission(*hub, "s1", "https://Example.com/x"); });
    // The asking thread may not have put its question yet, and an answer to a number not yet asked
    // returns false. The loop therefore tries until question 1 exists.
    while (true) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (hub->question_answer(1, false))
            break;
    }
    EXPECT_FALSE(hub->question_answer(1, true));
    asker.join();
    EXPECT_EQ(refusal.value_or(""), "The person did not allow example.com in this session's browser. Do not try it again; ask them, or go on without it.");

    // No answer in time; and the asking switched off opens without a question.
    hub->question_wait = std::chrono::milliseconds(50);
    EXPECT_EQ(site_permission(*hub, "s1", "https://example.org/").value_or(""),
        "The person was asked whether example.org may be opened in this session's browser and did not answer in time. "
        "Tell them what you wanted there; try again when they say so.");
    // The second question ended with its time limit, so its number can no longer be answered.
    EXPECT_FALSE(hub->question_answer(2, true));
    hub->set_ask(false);
    EXPECT_FALSE(site_permission(*hub, "s1", "https://example.org/"));
    // An empty result means the site may be opened. This link-local address is refused even with
    // the asking switched off.
    EXPECT_TRUE(site_permission(*hub, "s1", "http://169.254.169.254/").has_value());
    // Each of the two questions sends one event when it is put and one marked gone when it ends,
    // by answer or by time. The calls made with the asking off add none.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(json_compact(events[0].second), R"({"id":"s1","site":"example.com","ask":1})");
    EXPECT_EQ(json_compact(events[1].second), R"({"id":"s1","site":"example.com","ask":1,"gone":true})");

    // Stop holds for every call, a close too, until the person lets the browser run again;
    // no browser means nothing to close.
    hub->stop_mark("s1");
    // Two rounds show that the mark is not used up by the first call it refuses.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(browser_tool_run(*hub, "s1", "browser_close", Json()).text, "The person stopped this session's browser with Stop. Ask them before you open it again.");
    EXPECT_TRUE(hub->stop_lift("s1"));
    // Lifting reports whether there was a stop to lift, so the second call returns false.
    EXPECT_FALSE(hub->stop_lift("s1"));
    auto closed = browser_tool_run(*hub, "s1", "browser_close", Json());
    EXPECT_TRUE(closed.ok);
    EXPECT_EQ(closed.text, "There was no browser open.");
    EXPECT_FALSE(browser_end_now(*hub, "s1", "Stopped"));
}

TEST(BrowserHub, NoBrowserFoundAndAFileOutsideTheFolder)
{
    TempDir dir;
    int missing_events = 0;
    auto hub = std::make_shared<BrowserHub>(dir.path(), EventEmitter([&](std::string const& n, Json const&) { missing_events += n == "browser-missing"; }));
    hub->session_bind("s1", "tok", (dir / "w").string());
    // The path leads to a folder that does not exist, so a browser installed on the test machine
    // cannot change the result.
    ScopedEnv path("PATH", (dir / "nothing").c_str());
    ScopedEnv unset("BRAMBLETIDE_BROWSER", nullptr);
    auto reply = bridge_reply(*hub, "s1", R"({"tool":"browser_open","args":{"url":"http://localhost/"}})");
    EXPECT_EQ(json_compact(reply), json_compact(Json { { "ok", false }, { "text", NO_BROWSER_SENTENCE } }));
    EXPECT_EQ(missing_events, 1);
    reply = bridge_reply(*hub, "s1", R"({"tool":"browser_open","args":{"url":"file:///etc/passwd"}})");
    EXPECT_EQ(reply["text"], "This browser opens files of this session's folder only. Read another file with your own file tools.");
    // The count stays at 1: the file is refused before a browser is looked for, or the missing
    // browser would have been reported again.
    EXPECT_EQ(missing_events, 1);
    EXPECT_EQ(std::string(NO_BROWSER_SENTENCE).size(), 153u);
}

TEST(BrowserLaunch, AFailureAfterTheStartEndsTheBrowserAndRemovesItsProfile)
{
    TempDir dir;
    // A browser that speaks the pipe but refuses to attach to its page.
    auto fake = dir / "fake-browser";
    // The script reads commands from descriptor 3 and writes replies to 4, each message ended by a
    // zero byte. It lists one page and then refuses to attach to it, so the launch fails after the
    // first exchanges have worked. It ends by itself when the launch lets go of the pipe and the
    // read comes back empty.
    write_text(fake, R"(#!/usr/bin/env python3
import json, os
buf = b""
while True:
    chunk = os.read(3, 65536)
    if not chunk:
        break
    buf += chunk
    while b"\0" in buf:
        raw, buf = buf.split(b"\0", 1)
        m = json.loads(raw)
        if m["method"] == "Target.getTargets":
            r = {"id": m["id"], "result": {"targetInfos": [{"type": "page", "targetId": "T1"}]}}
        elif m["method"] == "Target.attachToTarget":
            r = {"id": m["id"], "error": {"message": "No target with given id found"}}
        else:
            r = {"id": m["id"], "result": {}}
        os.write(4, json.dumps(r).encode() + b"\0")
)");
    ::chmod(fake.c_str(), 0755);
    auto launched = browser_launch("sess", fake, dir / "data", EventEmitter(), std::make_shared<FrameSlot>());
    ASSERT_TRUE(launched.is_error());
    // The browser's own message becomes the error of the launch, with nothing added about how the
    // process ended.
    EXPECT_EQ(launched.error().sentence(), "No target with given id found");
    auto profiles = dir / "data" / "browser" / "profiles";
    // The profile may be removed after the launch has returned, so the test looks again for up to
    // 20 seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::is_empty(profiles) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(fs::is_empty(profiles));
}

// The five other-model tools go to the entry the workers set on the hub, with the session's
// folder; their answers come back in the bridge's shape; names that only look alike go to the
// browser.
TEST(ToolBridge, WorkerToolsGoToTheirEntry)
{
    TempDir dir;
    auto hub = std::make_shared<BrowserHub>(dir.path(), EventEmitter([](std::string const&, Json const&) {}));
    // Without an entry the name is still known as a worker tool: the answer is this sentence and
    // not the browser's.
    EXPECT_EQ(json_compact(bridge_reply(*hub, "s1", R"({"tool":"model_list"})")),
        R"({"ok":false,"text":"The other-model tools are not available in this build of Brambletide."})");

    hub->session_bind("s1", "tok", (dir / "w").string());
    std::vector<std::string> calls;
    // The folder is optional because a session may not be bound: s2 below never is, and its call
    // records "none".
    hub->set_worker_tools([&](std::string const& session, std::optional<std::filesystem::path> const& folder, std::string const& tool, Json const& args) {
        calls.push_back(session + "|" + (folder ? folder->string() : "none") + "|" + tool + "|" + json_compact(args));
        // The second field marks a failure. It turns into ok false in the bridge's reply, which
        // then carries no image member.
        if (tool == "worker_stop")
            return WorkerToolReply { "No worker w9 in this session.", true };
        return WorkerToolReply { "answer of " + tool, false };
    });
    struct Case {
        char const* body;
        char const* session;
        char const* reply;
        char const* call; // what the entry was given, or nullptr when it was not called
    };
    // The temporary folder's path is known only at run time, so the table writes F for it and the
    // loop puts the real path in.
    std::string folder = (dir / "w").string();
    // Missing arguments reach the entry as null, and an array is passed on unchanged, so the entry
    // has to cope with arguments that are not an object. The last two names differ by a capital
    // and by a closing space, and neither counts as a worker tool.
    for (auto const& c : std::initializer_list<Case> {
             { R"({"tool":"model_list","tab":"other"})", "s1", R"({"ok":true,"text":"answer of model_list","image":null})", "s1|F|model_list|null" },
             { R"({"tool":"worker_start","args":{"task":"look"}})", "s1", R"({"ok":true,"text":"answer of worker_start","image":null})",
                 R"(s1|F|worker_start|{"task":"look"})" },
             { R"({"tool":"worker_stop","args":{"id":"w9"}})", "s1", R"({"ok":false,"text":"No worker w9 in this session."})", R"(s1|F|worker_stop|{"id":"w9"})" },
             { R"({"tool":"model_ask","args":[1]})", "s2", R"({"ok":true,"text":"answer of model_ask","image":null})", "s2|none|model_ask|[1]" },
             { R"({"tool":"Model_list"})", "s1", nullptr, nullptr },
             { R"({"tool":"worker_result "})", "s1", nullptr, nullptr },
         }) {
        SCOPED_TRACE(c.body);
        calls.clear();
        if (!c.call) {
            // Not a worker tool: the browser's own refusal of a name it does not know.
            ScopedEnv path("PATH", (dir / "nothing").c_str());
            ScopedEnv unset("BRAMBLETIDE_BROWSER", nullptr);
            auto reply = bridge_reply(*hub, c.session, c.body);
            EXPECT_EQ(reply["ok"], false);
            EXPECT_TRUE(calls.empty());
            continue;
        }
        EXPECT_EQ(json_compact(bridge_reply(*hub, c.session, c.body)), c.reply);
        std::string want = c.call;
        // The three characters "|F|" are replaced together with their bars, so an F elsewhere is
        // left alone. The row for s2 has none and is compared as it stands.
        if (auto at = want.find("|F|"); at != std::string::npos)
            want.replace(at, 3, "|" + folder + "|");
        // Comparing the whole list also shows that the entry was called exactly once.
        EXPECT_EQ(calls, std::vector<std::string> { want });
    }
}
