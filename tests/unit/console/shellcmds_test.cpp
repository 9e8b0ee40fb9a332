/*
 * Runs the handling of background shell commands and session deletion against real files and
 * processes. Transcripts written below HOME tell the code which task ids a session has, which
 * command each one ran and where its output goes. From there the tests read pieces of the output
 * files, stop process trees below a live console, and move a session's files to the trash. The
 * transcript has to be written before a task is asked for, and a console has to be running before
 * its commands can be stopped.
 */
#include "console/pty.h"
#include "console/shellcmds.h"
#include "console/trash.h"
#include "test_env.h"

#include <chrono>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path projects()
{
    return fs::path(std::getenv("HOME")) / ".claude" / "projects";
}

// A transcript in which Claude Code started background commands with these task ids.
void transcript_with_shells(std::string const& session, std::vector<std::pair<std::string, std::string>> const& shells,
    fs::path const& output_dir)
{
    // Each shell gives two lines: the assistant's tool call with the command, and the user line
    // with the task id and the output path. The command and the task id stand in different lines,
    // so a reader has to join them.
    std::string text;
    int n = 0;
    for (auto const& [task, command] : shells) {
        // The call and its result are tied together by this id, counted up so that it is unique
        // within the transcript.
        auto use = "toolu_" + std::to_string(++n);
        Json call = { { "type", "assistant" }, { "timestamp", "2026-01-01T00:00:00Z" },
            { "message", { { "content", Json::array({ { { "type", "tool_use" }, { "id", use }, { "name", "Bash" },
                                              { "input", { { "command", command }, { "run_in_background", true } } } } }) } } } };
        Json result = { { "type", "user" }, { "timestamp", "2026-01-01T00:00:01Z" },
            { "message", { { "content", Json::array({ { { "type", "tool_result" }, { "tool_use_id", use },
                                            { "content", "Output is being written to: " + (output_dir / (task + ".output")).string() } } }) } } },
            { "toolUseResult", { { "backgroundTaskId", task } } } };
        text += json_compact(call) + "\n" + json_compact(result) + "\n";
    }
    write_text(projects() / "-work-project" / (session + ".jsonl"), text);
}

}

TEST(ShellCommands, Matching)
{
    struct Case { char const* line; char const* command; bool match; };
    // A command line matches in one of two ways. If it names the output file, the command text
    // does not matter, as in the first case. Otherwise the text quoted after eval and before "' <
    // /dev/null" is compared, with both shell spellings of an inner quote undone and outer blanks
    // ignored. The fifth case holds that closing text twice, and the last one ends the command. An
    // empty command does not match.
    Case const cases[] = {
        { "sleep 5 > /x/tasks/t1.output", "anything", true },
        { "/bin/bash -c -l eval 'npm run dev' < /dev/null", "npm run dev", true },
        { "bash -c eval 'echo '\"'\"'hi'\"'\"'' < /dev/null", "echo 'hi'", true },
        { "bash -c eval 'echo '\\''hi'\\''' < /dev/null", "echo 'hi'", true },
        { "bash -c eval '  npm test  ' < /dev/null && x' < /dev/null", "npm test  ' < /dev/null && x", true },
        { "bash -c eval 'npm run dev' < /dev/null", "npm run build", false },
        { "bash -c 'npm run dev' < /dev/null", "npm run dev", false },
        { "bash -c eval 'npm run dev'", "npm run dev", false },
        { "bash -c eval 'x' < /dev/null", "", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(shell_matches(c.line, "t1.output", c.command), c.match);
    }
}

TEST(ShellCommands, LogPieces)
{
    TempDir dir;
    auto tasks = dir / "tasks";
    fs::create_directories(tasks);
    std::string big(2 << 20, 'b');
    // One different byte at the very end lets the last check prove that the tail really reaches
    // the end of the file.
    big[big.size() - 1] = 'E';
    write_text(tasks / "small1.output", std::string(100 * 1024, 's'));
    write_text(tasks / "big1.output", big);
    // A named pipe nobody writes to would hang a plain read.
    ASSERT_EQ(::mkfifo((tasks / "pipe1.output").c_str(), 0600), 0);
    fs::create_directories(tasks / "dir1.output");
    // No file is written for gone1, so it stands for a command whose output file is not there.
    transcript_with_shells("log-session", { { "small1", "a" }, { "big1", "b" }, { "gone1", "c" }, { "pipe1", "e" }, { "dir1", "f" } }, tasks);
    // This output path lies directly in the temporary folder and not in one named tasks. The case
    // for out1 expects it to be treated as if the transcript named no path, while the equally
    // absent gone1 counts as missing.
    transcript_with_shells("elsewhere", { { "out1", "d" } }, dir.path());

    auto piece = [](std::string const& task, std::optional<uint64_t> from) {
        auto r = shell_log_read(task == "out1" ? "elsewhere" : "log-session", task, from);
        // Errors become a JSON string, so that one table can hold both good answers and refusals.
        if (r.is_error())
            return Json(r.error().sentence());
        auto v = r.release_value();
        // Comparing the length keeps megabytes of text out of a failure message.
        v["data"] = v["data"].get<std::string>().size(); // the length of the Base64 text
        return v;
    };
    // Base64 turns each started group of 3 bytes into 4 characters: 102400 bytes give 34134
    // groups, so 136536 characters.
    auto b64 = [](uint64_t n) { return (n + 2) / 3 * 4; };
    struct Case { char const* task; std::optional<uint64_t> from; Json expected; };
    // Without an offset at most the last 262144 bytes come back, so big1 starts at 2097152 -
    // 262144 = 1835008 and is marked as cut. With an offset up to 1048576 bytes follow from there.
    // An offset equal to the size gives an empty piece, while one past the end, as after a file
    // became shorter, falls back to the tail without the cut mark.
    Case const cases[] = {
        { "small1", std::nullopt, { { "data", b64(102400) }, { "from", 0 }, { "size", 102400 }, { "cut", false }, { "missing", false } } },
        { "big1", std::nullopt, { { "data", b64(262144) }, { "from", (2 << 20) - 262144 }, { "size", 2 << 20 }, { "cut", true }, { "missing", false } } },
        { "big1", 1000, { { "data", b64(1048576) }, { "from", 1000 }, { "size", 2 << 20 }, { "cut", false }, { "missing", false } } },
        { "big1", 2 << 20, { { "data", 0 }, { "from", 2 << 20 }, { "size", 2 << 20 }, { "cut", false }, { "missing", false } } },
        { "big1", (2 << 20) + 5, { { "data", b64(262144) }, { "from", (2 << 20) - 262144 }, { "size", 2 << 20 }, { "cut", false }, { "missing", false } } },
        { "gone1", std::nullopt, { { "data", 0 }, { "from", 0 }, { "size", 0 }, { "cut", false }, { "missing", true } } },
        { "pipe1", std::nullopt, Json("the output of this command is not a regular file, so it is not read") },
        { "dir1", 0, Json("the output of this command is not a regular file, so it is not read") },
        { "out1", std::nullopt, Json("Claude did not say where this command writes its output") },
        { "nosuch", std::nullopt, Json("this session has no such background shell") },
        { "bad-id", std::nullopt, Json("not a background shell") },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.task);
        EXPECT_EQ(json_compact(piece(c.task, c.from)), json_compact(c.expected));
    }
    auto tail = shell_log_read("log-session", "big1", std::nullopt);
    ASSERT_FALSE(tail.is_error());
    // 262144 leaves a remainder of 1 when divided by 3, so the last group holds only the byte 'E'
    // (0x45), which is "RQ==" in Base64.
    EXPECT_TRUE(tail.value()["data"].get<std::string>().ends_with("RQ==")); // ...'E'
}

// Stops five tasks in one call and then looks at the process table, because a good answer alone
// does not prove that the child processes are gone.
TEST(ShellCommands, StopEndsTheMatchingTree)
{
    TempDir dir;
    auto tasks = dir / "tasks";
    fs::create_directories(tasks);
    auto marker_file = (tasks / "run1.output").string();
    // done1 is in the transcript but never started below, so it stands for a command that has
    // already ended.
    transcript_with_shells("stop-session", { { "run1", "sleep 300" }, { "twice1", "sleep 301" }, { "done1", "true" } }, tasks);

    auto sessions = std::make_shared<PtySessions>();
    auto generations = std::make_shared<PtyGenerations>();
    // The output and the end of this console are of no interest here, so both callbacks drop what
    // they get.
    auto out = std::make_shared<std::function<void(std::string const&, std::string_view)>>([](auto const&, auto) { });
    auto end = std::make_shared<std::function<void(std::string const&, std::optional<uint32_t>)>>([](auto const&, auto) { });
    // The console: one background command whose command line names its output file (with a
    // child of its own), and the same wrapped command running twice side by side.
    std::string script = "sh -c 'sleep 300; : " + marker_file + "' & "
                         "sh -c \"eval 'sleep 301' < /dev/null\" & sh -c \"eval 'sleep 301' < /dev/null\" & wait";
    ASSERT_FALSE(pty_spawn(sessions, generations, { "stop-session", "/bin/sh", { "-c", script }, dir.path().string(), {}, 80, 24 }, out, end)
                     .is_error());
    // The shells need a moment to start their children; a process table read too early would lack
    // them.
    std::this_thread::sleep_for(400ms);
    auto pid = shell_console_pid(*sessions, "stop-session");
    ASSERT_FALSE(pid.is_error());
    EXPECT_EQ(shell_console_pid(*sessions, "other").error().sentence(),
        "this session's console is not open in Brambletide, so its commands cannot be stopped from here");

    // The answers come in the order of the ids, one for each, and a refused id does not keep the
    // others from being handled. twice1 is refused because two processes fit it and nothing tells
    // which one is meant.
    auto results = shell_stop_tasks("stop-session", pid.value(), { "run1", "twice1", "done1", "bad-id", "nosuch" });
    ASSERT_FALSE(results.is_error()) << results.error().sentence();
    EXPECT_EQ(json_compact(results.value()), json_compact(Json::parse(R"([
        {"task":"run1","ok":true,"message":""},
        {"task":"twice1","ok":false,"message":"Claude is running this same command more than once; stop it in the console"},
        {"task":"done1","ok":false,"message":"this command is not running any more"},
        {"task":"bad-id","ok":false,"message":"not a background shell"},
        {"task":"nosuch","ok":false,"message":"this session has no such background shell"}])")));
    auto table = procs_list();
    ASSERT_FALSE(table.is_error());
    int sleeps300 = 0, sleeps301 = 0;
    for (auto const& e : procs_descendants(table.value(), pid.value())) {
        // The comparison is with the whole command line, so the shells around the sleeps, whose
        // lines also contain these words, are not counted.
        sleeps300 += e.command == "sleep 300";
        sleeps301 += e.command == "sleep 301";
    }
    EXPECT_EQ(sleeps300, 0);
    // Both copies must have survived, as the refusal may not end either of them.
    EXPECT_EQ(sleeps301, 2);
    sessions_kill_all(*sessions);
    // This table was taken while the console was alive, so its parent links still lead from the
    // console to the sleeps. In a new table they could already hang below another parent.
    procs_kill_tree(pid.value(), table.value());
}

// Transcripts lie below HOME and the turns files below the data folder, so a deletion has to clear
// two places.
TEST(SessionDelete, TrashAndTurns)
{
    TempDir data;
    AppState state;
    state.data_dir = data.path();
    state.sessions = std::make_shared<PtySessions>();
    auto folder = projects() / "-work-del";
    write_text(folder / "del-1.jsonl", "{}\n");
    write_text(folder / "del-1" / "inner.txt", "x");
    write_text(folder / "del-2.jsonl", "{}\n");
    write_text(folder / "del-2", "a plain file named like the folder");
    write_text(data / "turns" / "del-1.json", "[]");
    write_text(data / "turns" / "none-1.json", "[]");

    struct Case { char const* id; int count; };
    // The count covers the transcript and its folder, not the turns file: del-1 has all three and
    // gives 2. An id with nothing to trash gives 0 and is no error, and neither is one with path
    // parts.
    Case const cases[] = { { "del-1", 2 }, { "del-2", 1 }, { "none-1", 0 }, { "../del-2", 0 } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        auto r = session_delete(state, c.id);
        ASSERT_FALSE(r.is_error()) << r.error().sentence();
        EXPECT_EQ(r.value(), c.count);
    }
    EXPECT_FALSE(fs::exists(folder / "del-1.jsonl"));
    EXPECT_FALSE(fs::exists(folder / "del-1"));
    EXPECT_FALSE(fs::exists(folder / "del-2.jsonl"));
    EXPECT_TRUE(fs::exists(folder / "del-2")) << "a plain file is not the transcript's folder";
    EXPECT_FALSE(fs::exists(data / "turns" / "del-1.json"));
    // This file goes although no transcript of that id exists.
    EXPECT_FALSE(fs::exists(data / "turns" / "none-1.json"));
    // The desktop's trash is in the user's data folder, XDG_DATA_HOME.
    auto trash = fs::path(std::getenv("XDG_DATA_HOME")) / "Trash" / "files";
    EXPECT_TRUE(fs::exists(trash / "del-1.jsonl"));
    EXPECT_TRUE(fs::exists(trash / "del-1" / "inner.txt"));

    // A running console of the session is refused and nothing is touched.
    write_text(folder / "run-1.jsonl", "{}\n");
    auto out = std::make_shared<std::function<void(std::string const&, std::string_view)>>([](auto const&, auto) { });
    auto end = std::make_shared<std::function<void(std::string const&, std::optional<uint32_t>)>>([](auto const&, auto) { });
    // The console is registered in the same table that session_delete gets through the state,
    // under the session's id; that is how it is found to be running.
    ASSERT_FALSE(pty_spawn(state.sessions, std::make_shared<PtyGenerations>(), { "run-1", "/bin/sh", { "-c", "sleep 30" }, "/", {}, 80, 24 }, out, end)
                     .is_error());
    EXPECT_EQ(session_delete(state, "run-1").error().sentence(), "the session is still running here - it has to be closed first");
    EXPECT_TRUE(fs::exists(folder / "run-1.jsonl"));
    // Without this the sleep could outlive the test.
    sessions_kill_all(*state.sessions);
}
