/*
 * Starts real node, python and sleep processes and checks how the vorn app functions show,
 * restart, stop and report them. The helpers find a free port, read process state from /proc and
 * turn a start's result into one line that the case tables can compare. A test typically writes an
 * app and its .vorn/app.json into an AppRig, passes board() to vorn_app_start or vorn_app_watch,
 * and polls with a time limit, since processes start and end in their own time. Running apps are
 * state shared by the whole test program, so AppRig stops them when it goes.
 */
#include "vorn_fixture.h"

#include "base/process.h"
#include "base/text.h"
#include "vorn/board.h"
#include <sys/wait.h>
#include "vorn/vornapp.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The zeroed address asks for port 0, so the kernel picks an unused one and getsockname reads it
// back. The socket is closed before returning, because the app under test has to bind that port
// itself.
uint16_t free_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Running and not a zombie.
bool alive(long pid)
{
    auto stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
    if (stat.empty())
        return false;
    // The process name stands in brackets and may itself contain blanks or brackets, so the state
    // letter is looked for after the last one: in "42 (a) b) S 1" it is the S, two places on.
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Waits for the process to be gone; false when it still runs after the limit.
bool gone_within(long pid, std::chrono::seconds limit = 20s)
{
    // A child that has ended but was not yet reaped counts as gone, since alive() answers false
    // for a zombie.
    auto end = std::chrono::steady_clock::now() + limit;
    while (alive(pid)) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Waits until the file holds a different text than `old` (a line of digits) and answers it.
long wait_pid(fs::path const& file, std::string const& old = "")
{
    auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
        auto text = read_text(file);
        // A missing final line break means the number may be half written, such as 12 of 1234. The
        // old text must be passed with its line break too, or it would look new.
        if (!text.empty() && text.back() == '\n' && text != old)
            return std::stol(text);
        std::this_thread::sleep_for(20ms);
    }
    return -1;
}

// A small web app: writes its pid, then serves on the port.
std::string server_js(uint16_t port)
{
    // The pid is written before the server listens: once the address answers, pid.txt is there,
    // but a fresh pid does not yet mean that the address answers.
    return "const fs = require('fs');\n"
           "fs.writeFileSync('pid.txt', process.pid + '\\n');\n"
           "require('http').createServer((q, r) => r.end('ok')).listen(" + std::to_string(port) + ", '127.0.0.1');\n";
}

// How long a start watches a program without an address, for one scope: short where the
// program keeps running (the start waits all of it), long where it ends (the start answers
// when it ends, and a loaded machine may take a while to run it).
struct ProgramWatch {
    explicit ProgramWatch(std::chrono::milliseconds watch) { vorn_app_set_program_watch(watch); }
    // The watch is one setting for the whole program. This sets it to 4 seconds and does not bring
    // back an earlier value, so two of these should not be nested.
    ~ProgramWatch() { vorn_app_set_program_watch(std::chrono::seconds(4)); }
    // A copy would set the 4 seconds when it went, while the first object was still in use.
    ProgramWatch(ProgramWatch const&) = delete;
    ProgramWatch& operator=(ProgramWatch const&) = delete;
};

struct AppRig : VornRig {
    // This runs before the VornRig part is destroyed, so the apps are told to stop while the rig
    // still exists. The call takes no folder, so it is not limited to this rig's app.
    ~AppRig() { vorn_app_stop_all(); }
    Json board() { return vorn_board_read_for_test(); }
    Json vorn_board_read_for_test()
    {
        // Builds as much of the board as a start is given here: the project record, the app file
        // and no check. An app.json that does not parse becomes null instead of failing the test.
        Json b = Json::object();
        b["project"] = record();
        b["app"] = json_parse(read_text(dir / ".vorn/app.json")).value_or(Json(nullptr));
        b["check"] = nullptr;
        return b;
    }
};

std::string describe(Result<VornAppOutcome> const& r)
{
    if (r.is_error())
        return r.error().sentence();
    if (auto const* u = std::get_if<OpenUrl>(&r.value()))
        return "url " + u->url;
    if (auto const* ran = std::get_if<AppRan>(&r.value()))
        return std::string("ran ") + (ran->ended ? "ended " : "running ") + (ran->ok ? "ok" : "failed");
    // What is neither an address nor a program run is described as a file, without details.
    return "file";
}

}

TEST(VornApp, WebAppStartsRestartsOnANewVersionAndStopsWithItsTree)
{
    AppRig rig;
    auto port = free_port();
    auto url = "http://127.0.0.1:" + std::to_string(port);
    write_text(rig / "server.js", server_js(port));
    write_text(rig / "package.json", R"({"scripts":{"start":"node server.js"}})");
    // This gives only the address, so the start command has to come from the scripts in
    // package.json.
    write_text(rig / ".vorn/app.json", R"({"url":")" + url + R"("})");
    rig.commit("T1: skeleton");

    // "npm start" runs node under npm (and a shell): the app is a grandchild.
    EXPECT_EQ(describe(vorn_app_start(rig.dir, rig.board())), "url " + url);
    auto first = wait_pid(rig / "pid.txt");
    ASSERT_GT(first, 0);
    EXPECT_EQ(vorn_app_running(rig.dir), url);
    EXPECT_NE(rig.log().find("vorn mode: the app was started (port " + std::to_string(port) + ")"), std::string::npos);
    // Asked again with nothing new: the running app answers.
    EXPECT_EQ(describe(vorn_app_start(rig.dir, rig.board())), "url " + url);
    EXPECT_TRUE(alive(first));

    write_text(rig / "notes.md", "newer\n");
    rig.commit("T2: more");
    vorn_app_watch(rig.dir, rig.board());
    vorn_app_watch(rig.dir, rig.board()); // flagged already: no second restart
    // The old pid is passed as it stands in the file, so the wait ends only when the restarted
    // server has written its own.
    auto second = wait_pid(rig / "pid.txt", std::to_string(first) + "\n");
    ASSERT_GT(second, 0);
    EXPECT_TRUE(gone_within(first));
    auto end = std::chrono::steady_clock::now() + 60s;
    // The new pid appears before the server listens, so the address is polled for.
    while (vorn_app_running(rig.dir) != url && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(50ms);

    EXPECT_TRUE(vorn_app_stop(rig.dir));
    EXPECT_TRUE(gone_within(second));
    EXPECT_FALSE(vorn_app_running(rig.dir));
    EXPECT_FALSE(vorn_app_stop(rig.dir));
    EXPECT_NE(rig.log().find("vorn mode: a newer version was saved; the app is started again"), std::string::npos);
}

// Undo took back what the app needs, or the newer version is broken: the running app is stopped
// too (never left answering as the app, never left marked as restarting) and the reason is kept.
TEST(VornApp, ANewerVersionThatCannotStartStopsTheApp)
{
    struct Case {
        char const* name;
        void (*change)(AppRig&);
        char const* reason;
    };
    // In the second case package.json stays but the address is gone, so npm start is run as a
    // plain program and fails on the missing server.js. In the third the file has a syntax error:
    // node parses it all before running, so not even the pid line is executed.
    Case const cases[] = {
        { "undo took the files back", [](AppRig& rig) {
             fs::remove(rig / "server.js");
             fs::remove(rig / "package.json");
             fs::remove(rig / ".vorn/app.json");
             rig.commit("Undo: Build T1");
         },
            "" },
        { "the newer version runs as a program that fails", [](AppRig& rig) {
             fs::remove(rig / "server.js");
             fs::remove(rig / ".vorn/app.json");
             rig.commit("Undo: Build T2");
         },
            "It stopped with a problem" },
        { "the newer version is broken", [](AppRig& rig) {
             write_text(rig / "server.js", "require('fs').writeFileSync('pid.txt', process.pid + '\\n');\nconst x = ;\n");
             rig.commit("T2: broken");
         },
            "It did not start: SyntaxError" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        AppRig rig;
        auto port = free_port();
        auto url = "http://127.0.0.1:" + std::to_string(port);
        write_text(rig / "server.js", server_js(port));
        write_text(rig / "package.json", R"({"scripts":{"start":"node server.js"}})");
        write_text(rig / ".vorn/app.json", R"({"url":")" + url + R"("})");
        rig.commit("T1: skeleton");
        ASSERT_EQ(describe(vorn_app_start(rig.dir, rig.board())), "url " + url);
        auto first = wait_pid(rig / "pid.txt");
        ASSERT_GT(first, 0);
        EXPECT_FALSE(vorn_app_stopped(rig.dir));

        c.change(rig);
        vorn_app_watch(rig.dir, rig.board());
        EXPECT_TRUE(gone_within(first));
        auto end = std::chrono::steady_clock::now() + 60s;
        // The outcome of the restart may not be there yet when the watch call returns.
        while (!vorn_app_stopped(rig.dir) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(50ms);
        auto stopped = vorn_app_stopped(rig.dir).value_or("");
        // An empty reason checks just the opening sentence and the blank after it, whatever words
        // follow.
        EXPECT_TRUE(stopped.starts_with(std::string(APP_STOPPED) + " " + c.reason)) << stopped;
        EXPECT_FALSE(vorn_app_running(rig.dir));
        EXPECT_EQ(vorn_app_count(), 0u);
        // Stopped on purpose, the reason is no longer news.
        vorn_app_stop(rig.dir);
        EXPECT_FALSE(vorn_app_stopped(rig.dir));
    }
}

TEST(VornApp, ProgramsAndFailures)
{
    struct Case {
        char const* name;
        char const* file;
        char const* code;
        char const* app;
        // Empty for the missing program, whose sentence is checked in parts instead.
        std::string outcome;
        bool stays;
    };
    Case const cases[] = {
        { "a program that ends well", "hello.py", "print('hello from python')\n", R"({"start":"python3 hello.py"})", "ran ended ok", false },
        { "a program that fails", "bad.py", "import sys\nsys.exit(3)\n", R"({"start":"python3 bad.py"})", "ran ended failed", false },
        { "a program that keeps running", "forever.js", "setInterval(() => {}, 1000);\n", R"({"start":"node forever.js"})", "ran running ok", true },
        { "a web app that crashes", "crash.js", "console.log('starting');\nthrow new Error('boom');\n",
            R"({"start":"node crash.js","url":"http://localhost:1"})", "It did not start: Error: boom", false },
        { "a program that is not there", "x.txt", "", R"({"start":"deno run x.ts"})", "", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramWatch watch(c.stays ? 300ms : 60s);
        AppRig rig;
        write_text(rig / c.file, c.code);
        write_text(rig / ".vorn/app.json", c.app);
        auto r = vorn_app_start(rig.dir, rig.board());
        auto got = describe(r);
        if (c.outcome.empty()) {
            EXPECT_NE(got.find("did not start ("), std::string::npos) << got;
            EXPECT_NE(got.find("Is it installed on this computer?"), std::string::npos);
            continue;
        }
        EXPECT_EQ(got, c.outcome);
        if (std::string(c.name) == "a program that ends well") {
            EXPECT_NE(std::get<AppRan>(r.value()).output.find("hello from python"), std::string::npos);
        }
        // A start that reports the end of a program must also leave nothing marked as running.
        EXPECT_EQ(vorn_app_running(rig.dir).has_value(), c.stays);
    }
}

// An app that ends without being asked to is told with its last log lines until it is started
// or stopped again; a program without an address that simply finished is not, and nor is a stop.
TEST(VornApp, AnAppThatStopsByItselfIsTold)
{
    struct Case {
        char const* name;
        bool web;
        int code;
        // True for a web app whatever its exit code; for a program only when the code is not 0.
        bool told;
    };
    Case const cases[] = {
        { "a web app that fails", true, 1, true },
        { "a web app that ends well", true, 0, true },
        { "a program that fails later", false, 2, true },
        { "a program that finishes later", false, 0, false },
    };
    ProgramWatch watch(300ms);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        AppRig rig;
        auto port = free_port();
        auto url = "http://127.0.0.1:" + std::to_string(port);
        // The script looks every 20 ms for a file named stop-now and exits with the chosen code
        // when it appears. That lets the test end the app after the start has answered, not during
        // it.
        write_text(rig / "app.js",
            "const fs = require('fs');\n"
            + std::string(c.web ? "require('http').createServer((q, r) => r.end('ok')).listen(" + std::to_string(port) + ", '127.0.0.1');\n" : "")
            + "console.log('plants loaded');\n"
              "setInterval(() => { if (fs.existsSync('stop-now')) { console.error('Error: the plant list file is damaged'); process.exit("
            + std::to_string(c.code) + "); } }, 20);\n");
        write_text(rig / ".vorn/app.json", c.web ? R"({"start":"node app.js","url":")" + url + R"("})" : std::string(R"({"start":"node app.js"})"));
        auto started = describe(vorn_app_start(rig.dir, rig.board()));
        EXPECT_EQ(started, c.web ? "url " + url : "ran running ok");
        ASSERT_TRUE(vorn_app_running(rig.dir).has_value());
        EXPECT_FALSE(vorn_app_stopped(rig.dir));
        write_text(rig / "stop-now", "x");
        auto end = std::chrono::steady_clock::now() + 30s;
        while (vorn_app_running(rig.dir) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        ASSERT_FALSE(vorn_app_running(rig.dir));
        auto stopped = vorn_app_stopped(rig.dir);
        EXPECT_EQ(stopped.has_value(), c.told);
        if (c.told) {
            EXPECT_TRUE(stopped->starts_with(std::string(APP_STOPPED_ITSELF) + "\n")) << *stopped;
            EXPECT_NE(stopped->find("plants loaded"), std::string::npos) << *stopped;
            EXPECT_NE(stopped->find("Error: the plant list file is damaged"), std::string::npos) << *stopped;
            // Started again, the note goes.
            std::filesystem::remove(rig / "stop-now");
            (void)vorn_app_start(rig.dir, rig.board());
            // Removing stop-now first matters: the script would otherwise exit at its first look
            // and could bring the note back.
            EXPECT_FALSE(vorn_app_stopped(rig.dir));
        }
    }

    // Stopped by the person: nothing to tell.
    AppRig rig;
    write_text(rig / "forever.js", "setInterval(() => {}, 1000);\n");
    write_text(rig / ".vorn/app.json", R"({"start":"node forever.js"})");
    EXPECT_EQ(describe(vorn_app_start(rig.dir, rig.board())), "ran running ok");
    EXPECT_TRUE(vorn_app_stop(rig.dir));
    EXPECT_FALSE(vorn_app_running(rig.dir));
    EXPECT_FALSE(vorn_app_stopped(rig.dir));
}

// The board reads whether the app runs while a start waits for it; when the app crashes, the
// board's read must not take away the start's answer of why.
TEST(VornApp, ACrashIsToldWhileTheBoardReadsMeanwhile)
{
    AppRig rig;
    write_text(rig / "crash.js", "throw new Error('boom');\n");
    write_text(rig / ".vorn/app.json", R"({"start":"node crash.js","url":"http://localhost:1"})");
    // Shared between the two threads, so it has to be atomic.
    std::atomic<bool> done { false };
    std::thread board([&] {
        while (!done) {
            (void)vorn_app_running(rig.dir);
            // Reading about every millisecond makes it likely that a read falls between the crash
            // and the start's own look at it.
            std::this_thread::sleep_for(1ms);
        }
    });
    auto got = describe(vorn_app_start(rig.dir, rig.board()));
    // Set before the join, as the reading loop ends only on this flag.
    done = true;
    board.join();
    EXPECT_EQ(got, "It did not start: Error: boom");
    EXPECT_FALSE(vorn_app_running(rig.dir));
}

TEST(VornApp, OnePortOneProject)
{
    AppRig a;
    AppRig b;
    auto port = free_port();
    auto url = "http://localhost:" + std::to_string(port);
    write_text(a / "server.js", server_js(port));
    write_text(a / ".vorn/app.json", R"({"start":"node server.js","url":")" + url + R"("})");
    write_text(b / ".vorn/app.json", R"({"start":"node server.js","url":")" + url + R"("})");
    ASSERT_EQ(describe(vorn_app_start(a.dir, a.board())), "url " + url);
    // The refusal is due to the running app of a; b has no server.js, so a real start would have
    // given another message.
    EXPECT_EQ(describe(vorn_app_start(b.dir, b.board())),
        "Another project's app is running at " + url + ". Stop it on that project's board first.");
}

// A program already answering at the app's address is shown only when it is this project's own
// (working in its folder); another program's page is never passed off as the app.
TEST(VornApp, AddressTakenByAnotherProgram)
{
    AppRig mine;
    AppRig other;
    auto port = free_port();
    auto url = "http://127.0.0.1:" + std::to_string(port);
    write_text(other / "server.js", server_js(port));
    for (auto* rig : { &mine, &other })
        write_text(*rig / ".vorn/app.json", R"({"start":"node server.js","url":")" + url + R"("})");
    // The server is spawned directly, not through vorn_app_start, so it runs without having been
    // started as a project's app; its working folder is what ties it to other.
    SpawnOptions options;
    options.cwd = other.dir;
    options.out = Stdio::Null;
    auto server = spawn_process({ "node", "server.js" }, options);
    ASSERT_FALSE(server.is_error());
    auto pid = server.value().pid;
    // Waits up to about 10 s, 400 tries with 25 ms between them; before the server answers, the
    // address would look free.
    for (int i = 0; i < 400 && !vorn_app_probe(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(vorn_app_probe(port));
    EXPECT_EQ(describe(vorn_app_start(mine.dir, mine.board())), ADDRESS_TAKEN);
    EXPECT_FALSE(fs::exists(mine / "pid.txt")); // nothing was started
    EXPECT_EQ(describe(vorn_app_start(other.dir, other.board())), "url " + url);
    ::kill(pid, SIGKILL);
    // The test is the parent, so it reaps the killed server; otherwise a zombie would remain.
    int status = 0;
    ::waitpid(pid, &status, 0);
}

TEST(VornApp, AppsOfADeadRunAreEnded)
{
    // A process carrying the marker of a program run that no longer exists.
    SpawnOptions options;
    options.out = Stdio::Null;
    options.env[VORN_APP_MARKER] = "999999999.1.7";
    auto child = spawn_process({ "sleep", "60" }, options);
    ASSERT_FALSE(child.is_error());
    auto pid = child.value().pid;
    // The parent goes on as soon as the exec has begun; the new environment shows in /proc only
    // once the program's loader has laid it out.
    auto marked = [pid] {
        std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
        // Entries in environ are separated by NUL bytes. Reading through stream iterators keeps
        // them, and find searches across them.
        std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return env.find(std::string(VORN_APP_MARKER) + "=999999999.1.7") != std::string::npos;
    };
    for (int i = 0; i < 2000 && !marked(); ++i)
        std::this_thread::sleep_for(5ms);
    // FAIL leaves the test at once, so the child is killed and reaped first, or it would sleep on
    // for its 60 s.
    if (!marked()) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        FAIL() << "the marker never showed in the child's environment";
    }
    // At least one, because marked processes left by other dead runs may be swept in the same
    // call.
    EXPECT_GE(vorn_app_sweep_orphans(), 1u);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // SIGKILL rules out that sleep simply ran to its end. The signal number has a meaning only
    // when WIFSIGNALED is true, hence the order.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(VornApp, ErrorSummaryAndLogTail)
{
    struct Case {
        char const* name;
        std::string log;
        std::string summary;
    };
    // In the first case the Error line wins over later ones and loses its blanks and CR, while the
    // stack, Node.js, > and ^ lines are passed over. With no such line the last useful one is
    // taken, and 300 characters are cut to 200. For npm the prefix is dropped, code lines and the
    // pointer to the full log are skipped, and the line that tells the cause is kept.
    Case const cases[] = {
        { "npm failure", "npm ERR! code 1\n   Error: cannot find module 'x'\r\n    at load (a.js:1)\nNode.js v20.1.0\n> start\n^\n",
            "Error: cannot find module 'x'" },
        { "no Error line", "first\nlast line\n\n", "last line" },
        { "nothing left", "npm warn\n> x\n", "" },
        { "long line", std::string(300, 'E'), std::string(200, 'E') },
        { "npm 9 missing package",
            "npm ERR! code E404\nnpm ERR! 404 Not Found - GET https://registry.npmjs.org/nopkg - Not found\nnpm ERR! 404\n"
            "npm ERR! 404  'nopkg@*' is not in this registry.\n\nnpm ERR! A complete log of this run can be found in:\n"
            "npm ERR!     /home/u/.npm/_logs/2026-01-01T00_00_00_000Z-debug-0.log\n",
            "404 Not Found - GET https://registry.npmjs.org/nopkg - Not found" },
        { "newer npm, no network",
            "npm error code ENOTFOUND\nnpm error syscall getaddrinfo\nnpm error errno ENOTFOUND\n"
            "npm error network request to https://registry.npmjs.org/x failed, reason: getaddrinfo ENOTFOUND registry.npmjs.org\n"
            "npm error A complete log of this run can be found in: /home/u/.npm/_logs/debug-0.log\n",
            "network request to https://registry.npmjs.org/x failed, reason: getaddrinfo ENOTFOUND registry.npmjs.org" },
        { "only the log pointer", "npm ERR! A complete log of this run can be found in:\nnpm ERR!     /tmp/x.log\n", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vorn_app_error_summary(c.log), c.summary);
    }
    VornRig rig;
    // Two-byte letters at both ends tell code points from bytes: the log has 4502 code points in
    // 4504 bytes. The last 4000 are 3999 x and the closing letter, 4001 bytes, so a cut counted in
    // bytes would fail the size check.
    std::string log = "\xC3\xA9" + std::string(4500, 'x') + "\xC3\xA9";
    write_text(rig / ".vorn/app.log", log);
    auto tail = vorn_app_log_tail(rig.dir);
    EXPECT_EQ(code_points(tail).size(), 4000u);
    EXPECT_TRUE(tail.ends_with("\xC3\xA9"));
}
