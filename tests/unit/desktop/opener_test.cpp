// The desktop opener, the logs folder and calendar hand-overs, with a stand-in xdg-open on
// PATH that records how it was called.

#include "base/applog.h"
#include "app/app.h"
#include "shell/commands_bind.h"
#include "app/app_state.h"
#include "shell/opener.h"
#include "app/recording_shell.h"
#include "test_env.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string stubs_path()
{
    return test_source_dir().string() + "/tests/stubs";
}

// The calls the stand-in recorded, each as its list of arguments: waits (up to a generous
// bound, for a loaded machine) until at least `at_least` whole calls are in the record.
std::vector<std::vector<std::string>> recorded_calls(fs::path const& record, size_t at_least)
{
    // The whole record is parsed afresh in each round. Lines after the last "--end--" stay in
    // `current` and are dropped, so a call that is still being written is not counted. On a
    // timeout the calls found so far are returned, and the result may also hold more than
    // `at_least`, so callers check the size themselves.
    std::vector<std::vector<std::string>> calls;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        calls.clear();
        std::istringstream in(read_text(record));
        std::vector<std::string> current;
        for (std::string line; std::getline(in, line);) {
            if (line == "--end--") {
                calls.push_back(current);
                current.clear();
            } else {
                current.push_back(line);
            }
        }
        if (calls.size() >= at_least)
            break;
        std::this_thread::sleep_for(20ms);
    }
    return calls;
}

// Runs commands against a real App whose data folder lies in a temporary directory. The member
// order matters: `app` is built from `shell`, and the folder is declared first so that it outlives
// everything that points into it.
struct OpenerRig {
    TempDir dir;
    ScopedEnv path { "PATH", (stubs_path() + ":" + std::getenv("PATH")).c_str() };
    ScopedEnv record { "XDG_OPEN_RECORD", (dir / "record").c_str() };
    RecordingShell shell;
    App app { shell };

    OpenerRig()
    {
        (void)log_open(dir / "data" / "logs" / "brambletide.log");
        bind_all_commands(app.registry);
        auto state = std::make_shared<AppState>();
        // The logs and calendar folders are both expected below this path, which is why the log
        // was opened under the same "data" folder.
        state->data_dir = dir / "data";
        app.manage_state(state);
    }
    ~OpenerRig() { log_close_for_tests(); }

    // Sends a command through the gate and blocks until its reply arrives. An error is turned into
    // {"error": sentence}, so tests compare success and failure alike with one EXPECT_EQ.
    Json result(std::string const& cmd, Json args, std::string const& label = "screen2")
    {
        std::promise<Reply> answer;
        // The promise takes the reply whether the callback runs during the call or later from
        // another thread.
        EXPECT_TRUE(invoke_gate(app, Request { cmd, label, std::move(args), [&](Reply r) { answer.set_value(std::move(r)); } }));
        auto reply = answer.get_future().get();
        if (reply.is_error())
            return Json { { "error", reply.error().sentence() } };
        return std::get<Json>(reply.value());
    }
    std::string log() const { return read_text(dir / "data" / "logs" / "brambletide.log"); }
};

// The shortest text that passes the check: 15 + 2 + 13 = 30 bytes. The filler in the size cases is
// computed from this length.
std::string const MINIMAL_ICS = "BEGIN:VCALENDAR\r\nEND:VCALENDAR";

}

TEST(Opener, PassesTheTargetAsItsOneArgument)
{
    OpenerRig rig;
    // The space and the question mark must arrive unsplit and unescaped in a single argument.
    ASSERT_FALSE(open_with_system("https://example.org/a b?c=1").is_error());
    // A target that does not exist is no error here: the answer tells whether the opener could be
    // started, not whether it found anything to open.
    ASSERT_FALSE(open_with_system("/no/such/file").is_error());
    // A name that starts with a dash reaches xdg-open as a path, never as an option.
    ASSERT_FALSE(open_with_system("--help").is_error());
    // Waits for three whole calls, because open_with_system returns without waiting for the
    // program to finish.
    auto calls = recorded_calls(rig.dir / "record", 3);
    ASSERT_EQ(calls.size(), 3u);
    // The waiter threads run independently: compare the calls in sorted order.
    std::vector<std::vector<std::string>> expected {
        { (fs::current_path() / "--help").string() }, { "/no/such/file" }, { "https://example.org/a b?c=1" },
    };
    std::sort(calls.begin(), calls.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(calls, expected);
}

TEST(Opener, FinishedProgramsAreReaped)
{
    OpenerRig rig;
    ScopedEnv exit_code("XDG_OPEN_EXIT", "3");
    ASSERT_FALSE(open_with_system("/tmp").is_error());
    ASSERT_EQ(recorded_calls(rig.dir / "record", 1).size(), 1u);
    // The stand-in writes its process id after its call: wait for the whole line.
    std::string pid_line;
    // A partly written id would name some other process, so the loop accepts the text only once it
    // ends with a line feed.
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
        pid_line = read_text(rig.dir / "record.pids");
        if (pid_line.ends_with('\n'))
            break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(pid_line.ends_with('\n')) << "no process id recorded";
    // Once the waiter has reaped it, the process is gone entirely (no zombie is left).
    auto pid = static_cast<pid_t>(std::stol(pid_line));
    bool reaped = false;
    for (auto deadline = std::chrono::steady_clock::now() + 30s; !reaped && std::chrono::steady_clock::now() < deadline;) {
        reaped = ::kill(pid, 0) != 0 && errno == ESRCH;
        if (!reaped)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(reaped);
}

TEST(Opener, MissingProgram)
{
    OpenerRig rig;
    // PATH now names one folder that holds no xdg-open, so the program lookup fails with ENOENT.
    // The sentence below is the program's name followed by the system's text for that error.
    ScopedEnv empty_path("PATH", rig.dir.path().c_str());
    auto opened = open_with_system("/tmp");
    ASSERT_TRUE(opened.is_error());
    EXPECT_EQ(opened.error().sentence(), "xdg-open: No such file or directory");
    // open_logs answers the same sentence and does not create the logs folder.
    fs::remove_all(rig.dir / "data" / "logs");
    EXPECT_EQ(rig.result("open_logs", Json::object()), (Json { { "error", "xdg-open: No such file or directory" } }));
    EXPECT_FALSE(fs::exists(rig.dir / "data" / "logs"));
}

TEST(Opener, OpenLogsOpensTheLogsFolder)
{
    OpenerRig rig;
    // A command that succeeds with nothing to say answers JSON null.
    EXPECT_EQ(rig.result("open_logs", Json::object()), Json(nullptr));
    auto calls = recorded_calls(rig.dir / "record", 1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string> { (rig.dir / "data" / "logs").string() }));
}

TEST(Calendar, Checks)
{
    // An empty `error` means that the id and text are accepted.
    struct Case {
        char const* name;
        std::string id;
        std::string ics;
        char const* error;
    };
    // 65536 - 30 = 65506 bytes of filler. With the 17-byte opening line and the 13-byte end this
    // makes exactly 65536 bytes, the largest size accepted; the case with one more "x" has 65537
    // and is refused.
    std::string const filler(0x10000 - MINIMAL_ICS.size(), 'x');
    // The cases fix these rules: an id has 1 to 40 ASCII letters or digits, and it is checked
    // before the text. The text must open with the upper-case BEGIN line ended by CR LF. It must
    // also close with END:VCALENDAR, after which white space is allowed, including U+3000 and
    // U+00A0.
    Case const cases[] = {
        { "shortest text", "a1", MINIMAL_ICS, "" },
        { "40 letters and digits", std::string(39, 'a') + "Z", MINIMAL_ICS, "" },
        { "ends with a line break", "r", MINIMAL_ICS + "\r\n", "" },
        { "ends with unicode space", "r", MINIMAL_ICS + "\xE3\x80\x80\xC2\xA0\n", "" },
        { "exactly 65536 bytes", "r", "BEGIN:VCALENDAR\r\n" + filler + "END:VCALENDAR", "" },
        { "65537 bytes", "r", "BEGIN:VCALENDAR\r\n" + filler + "xEND:VCALENDAR", "not a calendar file" },
        { "41 characters", std::string(41, 'a'), MINIMAL_ICS, "bad reminder id" },
        { "empty id", "", MINIMAL_ICS, "bad reminder id" },
        { "hyphen", "a-b", MINIMAL_ICS, "bad reminder id" },
        { "underscore", "a_b", MINIMAL_ICS, "bad reminder id" },
        { "point", "a.b", MINIMAL_ICS, "bad reminder id" },
        { "slash", "../x", MINIMAL_ICS, "bad reminder id" },
        { "non-ascii letter", "\xC3\xA9t\xC3\xA9", MINIMAL_ICS, "bad reminder id" },
        { "bad id wins over bad text", "a b", "nonsense", "bad reminder id" },
        { "bare line feed", "r", "BEGIN:VCALENDAR\nEND:VCALENDAR", "not a calendar file" },
        { "only the beginning", "r", "BEGIN:VCALENDAR\r\n", "not a calendar file" },
        { "no end", "r", "BEGIN:VCALENDAR\r\nEND:VEVENT", "not a calendar file" },
        { "lower case", "r", "begin:vcalendar\r\nend:vcalendar", "not a calendar file" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = reminder_check(c.id, c.ics);
        // Accepted input is mapped to an empty string, so one comparison covers both outcomes.
        EXPECT_EQ(checked.is_error() ? checked.error().sentence() : "", c.error);
    }
}

TEST(Calendar, HandOverWritesTheFileAndOpensIt)
{
    OpenerRig rig;
    std::string const ics = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:r1\r\n"
                            "DTSTART:20270101T090000Z\r\nSUMMARY:Call\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    auto file = rig.dir / "data" / "calendar" / "r1.ics";
    // The same id is handed over twice with different texts. The second must replace the file
    // whole, with nothing left of the first and nothing appended.
    EXPECT_EQ(rig.result("reminder_calendar", { { "id", "r1" }, { "ics", "BEGIN:VCALENDAR\r\nEND:VCALENDAR" } }), Json(nullptr));
    EXPECT_EQ(rig.result("reminder_calendar", { { "id", "r1" }, { "ics", ics } }), Json(nullptr));
    EXPECT_EQ(read_text(file), ics);
    auto calls = recorded_calls(rig.dir / "record", 2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1], (std::vector<std::string> { file.string() }));
    auto log = rig.log();
    auto first = log.find("INFO  reminder r1 handed to the calendar");
    ASSERT_NE(first, std::string::npos);
    // Searching from just past the first match proves a second line: each hand-over is logged,
    // even when the id repeats.
    EXPECT_NE(log.find("INFO  reminder r1 handed to the calendar", first + 1), std::string::npos);

    // A refused check leaves no file and no line.
    EXPECT_EQ(rig.result("reminder_calendar", { { "id", "r-2" }, { "ics", ics } }), (Json { { "error", "bad reminder id" } }));
    // The id "r2" is valid, so it is the text that gets refused. That makes the absent r2.ics and
    // log line below meaningful.
    EXPECT_EQ(rig.result("reminder_calendar", { { "id", "r2" }, { "ics", "BEGIN" } }), (Json { { "error", "not a calendar file" } }));
    EXPECT_FALSE(fs::exists(rig.dir / "data" / "calendar" / "r2.ics"));
    EXPECT_EQ(rig.log().find("reminder r2"), std::string::npos);
}

TEST(Calendar, OpenerFailureComesAfterTheFileAndTheLine)
{
    OpenerRig rig;
    // With no xdg-open to be found, the last step of the hand-over fails after the earlier ones
    // have taken effect.
    ScopedEnv empty_path("PATH", rig.dir.path().c_str());
    EXPECT_EQ(rig.result("reminder_calendar", { { "id", "late" }, { "ics", MINIMAL_ICS } }),
        (Json { { "error", "xdg-open: No such file or directory" } }));
    // The file and the log line stay behind when the opener fails. An error answer therefore does
    // not mean that nothing was written.
    EXPECT_EQ(read_text(rig.dir / "data" / "calendar" / "late.ics"), MINIMAL_ICS);
    EXPECT_NE(rig.log().find("INFO  reminder late handed to the calendar"), std::string::npos);
}

TEST(Calendar, FolderThatCannotBeMade)
{
    OpenerRig rig;
    // A regular file occupies the name the folder needs, so creating the folder fails with EEXIST.
    write_text(rig.dir / "data" / "calendar", "a file in the folder's place");
    auto answer = rig.result("reminder_calendar", { { "id", "x" }, { "ics", MINIMAL_ICS } });
    // This sentence is the bare system text, without the program name that a failed xdg-open puts
    // in front.
    EXPECT_EQ(answer, (Json { { "error", "File exists" } })) << answer.dump();
}
