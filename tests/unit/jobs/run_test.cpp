/*
 * Takes jobs through saving, scheduling, running and recording, using temporary directories, a
 * clock the test sets and shell scripts in place of claude. A Rig owns the jobs state and collects
 * the records it sends while runs go on in the background; tests start work and then wait in
 * finals until enough runs have ended. To look at a run in progress, a test uses a script that
 * loops until a gate file exists, and creates that file to let the run go. The other tests check
 * the parts around a run: reading the answer, building the command line, ending the child process
 * and working out what a git review should cover.
 */
#include "../git/git_fixture.h"
#include "keyring_fixture.h"
#include "test_env.h"
#include "base/applog.h"
#include "jobs/child.h"
#include "jobs/cmd_jobs.h"
#include "jobs/jobs.h"
#include "jobs/review.h"
#include "jobs/run.h"
#include "jobs/scheduler.h"
#include "jobs/secrets.h"

#include <condition_variable>
#include <fcntl.h>
#include <fmt/format.h>
#include <set>
#include <thread>
#include <sys/stat.h>
#include <csignal>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// A jobs state whose clock the test sets and whose runs' records it collects.
struct Rig {
    // Holds jobs.json and the run records; the other directory is the one the jobs work in.
    TempDir data;
    TempDir folder;
    // Guards events, which the state's callback fills while a test may be waiting in finals.
    std::mutex mutex;
    std::condition_variable changed;
    // Kept in order of arrival. A run first sends a record with status "running" and, unless its
    // job is deleted meanwhile, a finished one later.
    std::vector<RunRecord> events;
    // Stands still until a test moves it, so due times can be worked out exactly. It is atomic
    // because the clock may be read while the test changes it.
    std::atomic<uint64_t> now { 1700000000000 };
    // While this is empty a run still starts, but ends at once with an error record. Tests that
    // need a successful run set it to a script first.
    std::optional<fs::path> claude;
    // Declared last, so this reference is dropped first, while the members used by the callbacks
    // still exist.
    std::shared_ptr<JobsState> state;

    Rig()
    {
        // The callbacks and the clock hold a pointer to this Rig, so it has to stay where it is
        // and outlast the runs it starts.
        state = std::make_shared<JobsState>(
            data.path(), [this] { return claude; },
            [this](RunRecord const& r) {
                std::lock_guard lock(mutex);
                events.push_back(r);
                changed.notify_all();
            },
            std::vector<Job> {});
        state->set_clock([this] { return now.load(); });
    }

    // Waits until `count` runs have sent their final event.
    std::vector<RunRecord> finals(size_t count)
    {
        // Counts run from the start of the Rig, not from the last call: after a second run a test
        // asks for finals(2) and gets both records. After 60 seconds it returns whatever has
        // arrived, so callers check the size before they index.
        std::unique_lock lock(mutex);
        // The condition is tested before waiting, so runs that ended before this call are not
        // missed.
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return finished(count); });
        std::vector<RunRecord> out;
        for (auto const& e : events)
            if (e.status != "running")
                out.push_back(e);
        return out;
    }
    // Reads events without locking, so the caller must hold the mutex, as the wait in finals does.
    bool finished(size_t count)
    {
        size_t n = 0;
        for (auto const& e : events)
            n += e.status != "running";
        return n >= count;
    }

    // The job matches each minute unless another schedule is given, and has been handled up to
    // now. Nothing is due until the test moves the clock or sets last_handled_ms back.
    Job job(std::string const& id, std::string const& cron = "* * * * *")
    {
        Job j;
        j.id = id;
        j.name = "job " + id;
        j.folder = folder.path().string();
        j.prompt = "do it";
        j.cron = cron;
        j.enabled = true;
        j.notify = "always";
        j.timeout_min = 1;
        j.last_handled_ms = now;
        return j;
    }
    // Puts the job straight into the list, past the checks of job_save. That is how the scheduler
    // test gets a job with a schedule that does not parse.
    void add(Job j)
    {
        state->with_jobs([&](std::vector<Job>& jobs) {
            jobs.push_back(std::move(j));
            return 0;
        });
    }
};

// Gives the outcome of a child that printed a well-formed answer. The keys in extra replace the
// defaults, so {"is_error":true} turns the same answer into a failed one.
ChildOutcome answered(std::string result, int code = 0, std::string extra = "")
{
    Json j = { { "type", "result" }, { "result", result }, { "is_error", false }, { "session_id", "s-1" }, { "total_cost_usd", 0.25 },
        { "num_turns", 3 } };
    if (!extra.empty())
        j.update(Json::parse(extra));
    return { j.dump(), "", code, false };
}

}

// The cases fix an order of precedence: a timeout beats a STATUS line, and is_error gives "error"
// even with exit code 0. Otherwise the STATUS line decides, and a word other than "attention"
// counts as "ok". That line is taken out of the report, along with blank lines at the end.
TEST(ClaudeAnswer, StatusSummaryAndReport)
{
    Job job;
    job.timeout_min = 7;
    struct Case {
        std::string name;
        ChildOutcome outcome;
        std::string status;
        // The text after the STATUS dash when attention is asked for, else the first line that is
        // not blank, without heading marks.
        std::string summary;
        std::string report;
        // Output that is not JSON is cut to 400 characters: "oops " is 5 and 395 of the 500 x's
        // follow. A missing exit code is worded as None, a present one as Some(2).
        std::optional<std::string> error;
    };
    // Fifty lines, the first a heading of 150 letters. The summary must be 140 letters, so the
    // marks are dropped before the cut, while the report keeps all the lines and loses just the
    // last newline.
    std::string fifty;
    for (int i = 0; i < 50; ++i)
        fifty += (i == 0 ? "## " + std::string(150, 'h') : "line " + std::to_string(i)) + "\n";
    Case const cases[] = {
        { "attention with dash and stars", answered("Found a leak.\n\n**STATUS: Attention \xe2\x80\x93 fix the key**\n"), "attention",
            "fix the key", "Found a leak.", std::nullopt },
        { "any other word is ok", answered("# Title\nbody\nStatus: done"), "ok", "Title", "# Title\nbody", std::nullopt },
        { "no status line keeps the last line", answered("first\r\nlast line\n\n"), "ok", "first", "first\nlast line", std::nullopt },
        { "only blank lines", answered("\n  \n"), "ok", "", "", std::nullopt },
        { "fifty lines", answered(fifty), "ok", std::string(140, 'h'), fifty.substr(0, fifty.size() - 1), std::nullopt },
        { "not json with code 2", { "oops " + std::string(500, 'x'), "", 2, false }, "error", "", "",
            "oops " + std::string(395, 'x') },
        { "no output with code 2", { "", "", 2, false }, "error", "", "", "claude exited with code Some(2) and no output" },
        { "killed before output", { "", "", std::nullopt, true }, "timeout", "stopped after 7 min (timeout)", "",
            "claude exited with code None and no output" },
        { "is_error with code 0", answered("it broke", 0, R"({"is_error":true})"), "error", "it broke", "it broke", "it broke" },
        { "timeout beats STATUS ok", { answered("done\nSTATUS: ok - fine").out, "", std::nullopt, true }, "timeout",
            "stopped after 7 min (timeout)", "done", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        RunRecord r;
        read_claude_answer(r, c.outcome, job, false, {});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.summary, c.summary);
        EXPECT_EQ(r.report, c.report);
        EXPECT_EQ(r.error, c.error);
    }
    RunRecord r;
    read_claude_answer(r, answered("x"), job, false, {});
    EXPECT_EQ(r.session_id, "s-1");
    EXPECT_EQ(r.cost_usd, 0.25);
    EXPECT_EQ(r.turns, 3u);
    EXPECT_EQ(r.exit_code, 0);
    RunRecord on_entry;
    // The same answer with the fourth argument true: the cost of 0.25 is in the output but must
    // not be recorded.
    read_claude_answer(on_entry, answered("x"), job, true, {});
    EXPECT_FALSE(on_entry.cost_usd);

    // Every secret value is hidden, short ones too.
    RunRecord secret;
    // The value is replaced in the report and in the summary alike. The empty one has to be passed
    // over, since an empty text would match at each position.
    read_claude_answer(secret, answered("key abc and longsecret\nSTATUS: attention - abc leaked"), job, false,
        { { "SHORT", "abc" }, { "LONG", "longsecret" }, { "EMPTY", "" } });
    EXPECT_EQ(secret.report, "key [secret] and [secret]");
    EXPECT_EQ(secret.summary, "[secret] leaked");
}

// The first four arguments are the same for each job and the fifth is the system prompt, so the
// table lists just what follows. The "--" before the prompt ends the options, so a prompt that
// starts with a hyphen is still read as a prompt.
TEST(JobCommandLine, FromThePermissions)
{
    auto base = [] {
        Job j;
        j.name = "n";
        return j;
    };
    struct Case {
        std::string name;
        Job job;
        std::vector<std::string> tail; // after the system prompt
    };
    Job tools = base();
    tools.permissions.read = true;
    tools.permissions.edit = true;
    // The blank entry must vanish; it may not turn into a Bash rule of its own.
    tools.permissions.commands = { "git log *", "  " };
    Job full = tools;
    // Full auto replaces the list of allowed tools: this job has the same permissions as the one
    // above, yet no --allowedTools is expected.
    full.permissions.full_auto = true;
    Job money = base();
    money.max_cost = 2.5;
    money.model = "claude-opus-4";
    Job free = base();
    // Zero means no limit, so no budget option may appear.
    free.max_cost = 0;
    Job denied = base();
    // An entry already written as Bash(...) is kept as it is, while a bare command is wrapped: "rm
    // *" becomes Bash(rm *).
    denied.permissions.deny = { "Bash(git diff --output*)", "rm *" };
    Case const cases[] = {
        { "tools", tools, { "--allowedTools", "Read,Glob,Grep,Edit,Write,Bash(git log *)", "--", "go" } },
        { "full auto", full, { "--permission-mode", "auto", "--", "go" } },
        { "nothing", base(), { "--", "go" } },
        { "budget and model", money, { "--model", "claude-opus-4", "--max-budget-usd", "2.5", "--", "go" } },
        { "no budget", free, { "--", "go" } },
        { "deny list", denied, { "--disallowedTools", "Bash(git diff --output*),Bash(rm *)", "--", "go" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto args = job_command_line(c.job, "go", std::nullopt);
        // Stops the test here if arguments are missing, because the next lines index the fifth one
        // and step past it.
        ASSERT_GE(args.size(), 5u);
        EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 4),
            (std::vector<std::string> { "-p", "--output-format", "json", "--append-system-prompt" }));
        EXPECT_EQ(args[4], unattended_system_prompt("n"));
        EXPECT_EQ(std::vector<std::string>(args.begin() + 5, args.end()), c.tail);
    }
    // With a route, the command line gets the route's model name, "qwen", instead of the job's
    // "local/qwen", and the route's settings text is passed on unchanged.
    ModelRoute route { "local", "qwen", R"({"env":{"A":"b"}})", {} };
    money.model = "local/qwen";
    // The prompt "-rf" looks like an option on purpose: it must come after the "--".
    auto routed = job_command_line(money, "-rf", route);
    EXPECT_EQ(std::vector<std::string>(routed.begin() + 5, routed.end()),
        (std::vector<std::string> { "--model", "qwen", "--max-budget-usd", "2.5", "--settings", R"({"env":{"A":"b"}})", "--", "-rf" }));
    EXPECT_NE(unattended_system_prompt("Nightly").find("as the scheduled job \"Nightly\" for Brambletide."), std::string::npos);
}

TEST(ClaudeChild, TimeLimitEndsTheWholeGroup)
{
    TempDir dir;
    auto pidfile = dir.path() / "bg.pid";
    // The shell starts a sleeper in the background, notes its process id and waits for it, so the
    // time limit has to end both. Killing the shell alone would leave the sleeper running for 300
    // seconds.
    auto ran = claude_child_run("/bin/sh", dir.path(), { "-c", "sleep 300 & echo $! > " + pidfile.string() + "; echo started; wait" }, {}, 1);
    ASSERT_FALSE(ran.is_error()) << ran.error().sentence();
    EXPECT_TRUE(ran.value().timed_out);
    EXPECT_FALSE(ran.value().exit_code);
    auto bg = std::stoi(read_text(pidfile));
    // The background sleeper was in the child's group: it ends (a zombie until reaped counts).
    auto alive = [&] {
        // Signal 0 sends nothing and just asks whether the process exists. A zombie still exists,
        // which is why its state is read next.
        if (::kill(bg, 0) != 0)
            return false;
        auto stat = read_text("/proc/" + std::to_string(bg) + "/stat");
        // In this file the state letter follows the process name in parentheses; Z is a zombie and
        // X is dead.
        return stat.find(") Z") == std::string::npos && stat.find(") X") == std::string::npos;
    };
    // The sleeper is the shell's child, not the test's, so it cannot be waited for. The test polls
    // for up to ten seconds, as a killed process needs a moment to go.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (alive() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(alive());
    // Once the call has returned, no child may be left to take.
    EXPECT_TRUE(job_child_take_all().empty());

    struct Case {
        std::string script;
        std::string out;
        // Empty when a signal ended the child, as there is no exit code then.
        std::optional<int32_t> code;
    };
    // A byte that is not valid UTF-8 gives empty output but keeps exit code 3. The third script
    // prints "1--two": the job marker is 1, the tab variable is empty and the later of two values
    // for one name wins.
    Case const cases[] = {
        { "printf 'ok'", "ok", 0 },
        { "printf '\\377'; exit 3", "", 3 },
        { "echo \"$BRAMBLETIDE_JOB-$BRAMBLETIDE_TAB-$MY_SECRET\"", "1--two\n", 0 },
        { "kill -9 $$", "", std::nullopt },
    };
    // Set in the parent so that the empty value seen by the child proves it was taken out, not
    // merely never there.
    ScopedEnv tab("BRAMBLETIDE_TAB", "tab-1");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.script);
        auto r = claude_child_run("/bin/sh", dir.path(), { "-c", c.script }, { { "MY_SECRET", "one" }, { "MY_SECRET", "two" } }, 30);
        ASSERT_FALSE(r.is_error());
        EXPECT_EQ(r.value().out, c.out);
        EXPECT_EQ(r.value().exit_code, c.code);
        EXPECT_FALSE(r.value().timed_out);
    }
    // A program that cannot be started is an error, not an outcome with an exit code. The end of
    // the sentence is left out of the comparison because it may depend on the system.
    auto missing = claude_child_run("/no/such/claude", dir.path(), {}, {}, 5);
    ASSERT_TRUE(missing.is_error());
    EXPECT_TRUE(missing.error().sentence().starts_with("start /no/such/claude: ")) << missing.error().sentence();
}

TEST(JobSave, ChecksInOrderAndKeepsSealedValues)
{
    Rig rig;
    TempDir key_home;
    // Set before the first secret is sealed and kept until the end, so sealing and opening work
    // with the same directory, one that belongs to this test.
    ScopedEnv data_env("BRAMBLETIDE_DATA_DIR", key_home.path().c_str());
    // No keyring here: the key file serves.
    PrivateKeyring bus(WithKeyring::No);
    // Starts from an input that job_save accepts and replaces whole top-level keys, so a case
    // lists just what it makes wrong.
    auto input = [&](Json changes) {
        Json j = { { "id", nullptr }, { "name", "Nightly" }, { "folder", rig.folder.path().string() }, { "prompt", "check" },
            { "cron", "0 9 * * *" }, { "enabled", true }, { "permissions", Json::object() }, { "notify", "attention" },
            { "timeout_min", 10 }, { "secrets", Json::array() } };
        j.update(changes);
        return j;
    };
    struct Case {
        std::string name;
        Json changes;
        std::string error;
    };
    // A path that exists but is not a directory, which must be refused with the same sentence as a
    // missing one.
    auto file = rig.folder.path() / "file";
    write_text(file, "");
    // The first case is wrong in two ways, and the sentence about the schedule must win over the
    // one about the name. Secret names are trimmed before they are checked and quoted: " MY-KEY "
    // is reported as "MY-KEY".
    Case const cases[] = {
        { "bad schedule first", { { "cron", "bad" }, { "name", " " } }, "a schedule needs 5 fields: minute hour day month weekday" },
        { "blank name", { { "name", "  " } }, "a job needs a name and an instruction" },
        { "blank prompt", { { "prompt", "\n" } }, "a job needs a name and an instruction" },
        { "empty folder", { { "folder", "" } }, "folder does not exist: " },
        { "folder is a file", { { "folder", file.string() } }, "folder does not exist: " + file.string() },
        { "hyphen in a secret name", { { "secrets", Json::array({ { { "name", " MY-KEY " }, { "value", "v" } } }) } },
            "secret name \"MY-KEY\" must be letters, digits or _ (it becomes an environment variable)" },
        { "a name the run needs", { { "secrets", Json::array({ { { "name", "PATH" }, { "value", "v" } } }) } },
            "secret name \"PATH\" is one the run itself needs; give the secret another name" },
        { "a loader name", { { "secrets", Json::array({ { { "name", "LD_PRELOAD" }, { "value", "v" } } }) } },
            "secret name \"LD_PRELOAD\" is one the run itself needs; give the secret another name" },
        { "model like an option", { { "model", "--dangerously-skip-permissions" } },
            "the model \"--dangerously-skip-permissions\" cannot begin with \"-\"" },
        { "wrong type", { { "enabled", "yes" } }, "invalid args `input` for command `job_save`: `enabled` must be true or false" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = job_save(*rig.state, input(c.changes));
        EXPECT_EQ(r.is_error() ? r.error().sentence() : "", c.error);
    }
    // A refused save must leave no trace, either in memory or on disk.
    EXPECT_TRUE(rig.state->jobs_copy().empty());
    EXPECT_FALSE(fs::exists(rig.data.path() / "jobs.json"));

    TempDir logs;
    (void)log_open(logs.path() / "log");
    // This input is accepted but tidied: the name and the secret's name are trimmed, a time limit
    // of 0 becomes 1, a cost of 0 becomes no limit, kind stays empty and the secret without a name
    // is dropped.
    auto id = job_save(*rig.state, input({ { "name", "  Nightly  " }, { "timeout_min", 0 }, { "max_cost", 0 }, { "kind", "Review" },
                                               { "secrets", Json::array({ { { "name", " TOKEN " }, { "value", "s3cret value" } },
                                                                { { "name", "" }, { "value", "x" } } }) } }))
                  .value();
    // The length of a UUID written with hyphens.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_NE(read_text(logs.path() / "log").find("job   saved " + id), std::string::npos);
    log_close_for_tests();
    auto saved = rig.state->job_copy(id).value();
    EXPECT_EQ(saved.name, "Nightly");
    EXPECT_EQ(saved.timeout_min, 1u);
    EXPECT_FALSE(saved.max_cost);
    EXPECT_FALSE(saved.kind);
    ASSERT_EQ(saved.secrets.size(), 1u);
    EXPECT_EQ(saved.secrets[0].name, "TOKEN");
    // The value must come back from the sealed text, while the next check makes sure that the
    // plain text is not in jobs.json.
    EXPECT_EQ(secret_open(saved.secrets[0].sealed).value(), "s3cret value");
    EXPECT_EQ(read_text(rig.data.path() / "jobs.json").find("s3cret"), std::string::npos);

    // Editing: an empty value keeps the sealed text, an unknown name with no value is dropped.
    rig.now = rig.now + 5000;
    auto again = job_save(*rig.state, input({ { "id", id }, { "timeout_min", 500 }, { "max_cost", 1.5 },
                                                  { "secrets", Json::array({ { { "name", "TOKEN" }, { "value", "" } },
                                                                   { { "name", "OTHER" }, { "value", "" } } }) } }))
                     .value();
    EXPECT_EQ(again, id);
    auto edited = rig.state->job_copy(id).value();
    EXPECT_EQ(edited.secrets.size(), 1u);
    EXPECT_EQ(edited.secrets[0].sealed, saved.secrets[0].sealed);
    // The limit of 500 is cut to 240, the upper end of a range whose lower end is the 1 seen
    // above.
    EXPECT_EQ(edited.timeout_min, 240u);
    EXPECT_EQ(edited.max_cost, 1.5);
    // An edit keeps the time of creation but moves the handled time to the moment of saving, 5000
    // ms later here, so times before the edit do not fall due.
    EXPECT_EQ(edited.created_ms, saved.created_ms);
    EXPECT_EQ(edited.last_handled_ms, saved.last_handled_ms + 5000);
    // Leaving the row out removes the secret; an id that names nothing makes a new job.
    ASSERT_FALSE(job_save(*rig.state, input({ { "id", id } })).is_error());
    EXPECT_TRUE(rig.state->job_copy(id).value().secrets.empty());
    auto fresh = job_save(*rig.state, input({ { "id", "not-there" } })).value();
    EXPECT_NE(fresh, "not-there");
    EXPECT_EQ(rig.state->jobs_copy().size(), 2u);

    // Switching on moves last_handled_ms even when on already; off leaves it.
    rig.now = rig.now + 1000;
    ASSERT_FALSE(job_enable(*rig.state, id, true).is_error());
    EXPECT_EQ(rig.state->job_copy(id)->last_handled_ms, rig.now.load());
    rig.now = rig.now + 1000;
    ASSERT_FALSE(job_enable(*rig.state, id, false).is_error());
    // The clock moved on by 1000 since the job was switched on, and the handled time must still be
    // the earlier one.
    EXPECT_EQ(rig.state->job_copy(id)->last_handled_ms, rig.now.load() - 1000);
    EXPECT_EQ(job_enable(*rig.state, "nope", true).error().sentence(), "no such job");

    auto rows = jobs_view_json(*rig.state);
    // Row 0 is the edited job, now switched off, so it has no next time. Row 1 is the one made for
    // the unknown id. The rows carry names of secrets but not the time of creation.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0]["next_ms"].is_null());
    EXPECT_EQ(rows[0]["schedule"], "daily at 09:00");
    EXPECT_EQ(rows[1]["secret_names"], Json::array());
    EXPECT_FALSE(rows[1]["next_ms"].is_null());
    EXPECT_FALSE(rows[0].contains("created_ms"));

    // Deleting an id that names nothing succeeds, unlike enabling or running one.
    ASSERT_FALSE(job_delete(*rig.state, "nope").is_error());
    ASSERT_FALSE(job_delete(*rig.state, id).is_error());
    EXPECT_EQ(rig.state->jobs_copy().size(), 1u);
}

TEST(JobRun, RefusalsAndRecordsWithoutClaude)
{
    Rig rig;
    rig.add(rig.job("a"));
    EXPECT_EQ(job_run_now(*rig.state, "zzz").error().sentence(), "no such job");
    // Started while its entry is held: refused, nothing started.
    ASSERT_TRUE(rig.state->running_try_add("a", 1));
    EXPECT_EQ(job_run_now(*rig.state, "a").error().sentence(), "this job is already running");
    rig.state->running_remove("a");

    // No claude is set, yet the start itself succeeds: the failure is reported through the run's
    // record, not by this call.
    ASSERT_FALSE(job_run_now(*rig.state, "a").is_error());
    auto finals = rig.finals(1);
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0].status, "error");
    EXPECT_EQ(finals[0].error, "claude CLI not found on PATH");
    EXPECT_EQ(finals[0].trigger, "manual");
    // Even a run that fails at once sends its "running" record first.
    EXPECT_EQ(rig.events.front().status, "running");
    // This works without waiting only because the entry is removed before the final event goes
    // out. The record on disk has to be there by then too.
    EXPECT_TRUE(rig.state->running_copy().empty());
    EXPECT_EQ(job_runs_list(rig.data.path(), "a", 5).size(), 1u);
}

TEST(JobRun, ARunThatEndsAfterItsJobIsDeletedLeavesNoRecord)
{
    Rig rig;
    TempDir bin;
    auto gate = bin.path() / "gate";
    // The script waits for the gate file and then prints the smallest answer needed, so the test
    // decides when a run ends.
    write_text(bin.path() / "claude", "#!/bin/sh\nwhile [ ! -e " + gate.string() + " ]; do sleep 0.05; done\necho '{\"result\":\"done\"}'\n");
    fs::permissions(bin.path() / "claude", fs::perms::owner_all);
    rig.claude = bin.path() / "claude";
    rig.add(rig.job("gone"));
    rig.add(rig.job("kept"));
    // A record of an earlier run of the job that is deleted goes with it.
    ASSERT_FALSE(job_run_now(*rig.state, "gone").is_error());
    // Opens the gate for the first run; it is removed again below so that the next two runs are
    // held.
    write_text(gate, "");
    ASSERT_EQ(rig.finals(1).size(), 1u);
    ASSERT_EQ(job_runs_list(rig.data.path(), "gone", 5).size(), 1u);
    fs::remove(gate);

    ASSERT_FALSE(job_run_now(*rig.state, "gone").is_error());
    ASSERT_FALSE(job_run_now(*rig.state, "kept").is_error());
    // Deletes the job while its run is held at the gate, so the run cannot have written its final
    // record before.
    ASSERT_FALSE(job_delete(*rig.state, "gone").is_error());
    EXPECT_FALSE(fs::exists(job_runs_dir(rig.data.path(), "gone")));
    write_text(gate, "");
    // The deleted job's run was ended with it and reports nothing: only the kept job's run ends.
    auto finals = rig.finals(2);
    // The first of the two is the earlier run of the deleted job, as finals counts from the start
    // of the Rig. The second must belong to the kept job.
    ASSERT_EQ(finals.size(), 2u);
    EXPECT_EQ(finals[1].job_id, "kept");
    // Checked again after the gate was opened, because a run that still wrote its record would
    // bring the directory back.
    EXPECT_FALSE(fs::exists(job_runs_dir(rig.data.path(), "gone")));
    EXPECT_TRUE(job_runs_list(rig.data.path(), "gone", 5).empty());
    EXPECT_EQ(job_runs_list(rig.data.path(), "kept", 5).size(), 1u);
}

TEST(JobRun, ARunIsRecordedFromItsStartAndACutOffRunIsClosedLater)
{
    Rig rig;
    TempDir bin;
    auto gate = bin.path() / "gate";
    write_text(bin.path() / "claude", "#!/bin/sh\nwhile [ ! -e " + gate.string() + " ]; do sleep 0.05; done\necho '{\"result\":\"done\"}'\n");
    fs::permissions(bin.path() / "claude", fs::perms::owner_all);
    rig.claude = bin.path() / "claude";
    rig.add(rig.job("a"));
    ASSERT_FALSE(job_run_now(*rig.state, "a").is_error());
    // The entry is there as soon as job_run_now returns, and its value identifies this run.
    auto started = rig.state->running_copy().at("a");
    // Tells whether a record belongs to a run in progress. Both the job and the start time must
    // match, so an old record of a job that is running again is not taken for the current run.
    auto going = [&](std::string const& id, uint64_t ms) {
        auto running = rig.state->running_copy();
        return running.count(id) && running.at(id) == ms;
    };
    // While it runs its record is on disk already (the "running" event comes after it is
    // written), and closing cut-off runs passes it over.
    auto during = job_runs_list(rig.data.path(), "a", 5);
    // Polls for up to ten seconds, 400 times 25 ms.
    for (int i = 0; during.empty() && i < 400; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        during = job_runs_list(rig.data.path(), "a", 5);
    }
    // Opens the gate before the next check can end the test, so the script does not go on waiting.
    if (during.size() != 1u)
        write_text(gate, "");
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(during[0].status, "running");
    EXPECT_EQ(run_records_close_cut_off(rig.data.path(), started + 10, going), 0u);
    write_text(gate, "");
    ASSERT_EQ(rig.finals(1).size(), 1u);
    auto after = job_runs_list(rig.data.path(), "a", 5);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].status, "ok");

    // A record left running by a run that ended with the program: finished as cut off, the
    // rest of it kept; a finished record is left alone.
    auto cut = job_runs_list(rig.data.path(), "a", 1).front();
    // The id is the start time as text. One second later than the real run makes this record the
    // newest, so it comes first in the list below.
    cut.id = std::to_string(started + 1000);
    cut.started_ms = started + 1000;
    cut.finished_ms = 0;
    cut.status = "running";
    cut.summary.clear();
    cut.session_id = "s-1";
    ASSERT_FALSE(run_record_write(rig.data.path(), cut).is_error());
    // The job has no running entry by now, so the record counts as cut off and the time passed in
    // becomes its finish time.
    EXPECT_EQ(run_records_close_cut_off(rig.data.path(), started + 5000, going), 1u);
    auto closed = job_runs_list(rig.data.path(), "a", 5);
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_EQ(closed[0].status, "error");
    EXPECT_EQ(closed[0].summary, "The run was cut off when Brambletide ended.");
    EXPECT_EQ(closed[0].finished_ms, started + 5000);
    EXPECT_EQ(closed[0].session_id, "s-1");
    EXPECT_EQ(closed[1].status, "ok");
    // The closed record is no longer "running", so a second pass finds nothing to do.
    EXPECT_EQ(run_records_close_cut_off(rig.data.path(), started + 6000, going), 0u);
}

TEST(JobScheduler, DueCatchUpAndTheLimit)
{
    Rig rig;
    // A run that lasts until the test lets it go: a stand-in for claude that waits on a fifo.
    TempDir bin;
    auto gate = bin.path() / "gate";
    write_text(bin.path() / "claude", "#!/bin/sh\nwhile [ ! -e " + gate.string() + " ]; do sleep 0.05; done\necho '{\"result\":\"done\"}'\n");
    fs::permissions(bin.path() / "claude", fs::perms::owner_all);
    rig.claude = bin.path() / "claude";

    // 09:00 UTC daily, last handled yesterday 09:00; the pass at 09:00:15 starts it.
    setenv("TZ", "UTC", 1);
    // Schedules are matched in local time, so the zone must be UTC for the sums below to hold.
    tzset();
    uint64_t day = 86400000;
    // The whole-number division cuts the time down to midnight UTC, and nine hours are added to
    // that.
    uint64_t nine = 1700000000000 / day * day + 9 * 3600000;
    rig.now = nine + 15000;
    auto daily = rig.job("daily", "0 9 * * *");
    // The search looks strictly after this time, so today's 09:00 is the one time due.
    daily.last_handled_ms = nine - day;
    rig.add(daily);
    auto off = rig.job("off", "* * * * *");
    off.enabled = false;
    // Long overdue, but the job is switched off: the pass must neither start it nor move this
    // value.
    off.last_handled_ms = 0;
    rig.add(off);
    // Minute 61 does not parse. The pass has to get over such a job and still deal with the
    // others.
    auto broken = rig.job("broken", "61 * * * *");
    broken.last_handled_ms = 0;
    rig.add(broken);

    job_scheduler_pass(rig.state);
    // The handled time becomes the scheduled 09:00:00, not the 09:00:15 at which the pass ran.
    EXPECT_EQ(rig.state->job_copy("daily")->last_handled_ms, nine);
    EXPECT_EQ(rig.state->job_copy("off")->last_handled_ms, 0u);
    EXPECT_TRUE(rig.state->running_copy().contains("daily"));
    // Twenty seconds later nothing is due.
    rig.now = rig.now + 20000;
    auto written = read_text(rig.data.path() / "jobs.json");
    job_scheduler_pass(rig.state);
    // Still just the daily job, whose next time is tomorrow.
    EXPECT_EQ(rig.state->running_copy().size(), 1u);

    // Two more jobs fall due: one starts (two running), the third is skipped but handled.
    auto second = rig.job("second", "* * * * *");
    // The clock stands at 09:00:35, so this is 08:59:35 and one time, 09:00:00, is due.
    second.last_handled_ms = rig.now - 60000;
    auto third = rig.job("third", "* * * * *");
    third.last_handled_ms = rig.now - 60000;
    rig.add(second);
    rig.add(third);
    TempDir logs;
    (void)log_open(logs.path() / "log");
    job_scheduler_pass(rig.state);
    EXPECT_EQ(rig.state->running_copy().size(), 2u);
    EXPECT_NE(read_text(logs.path() / "log").find("job   job third due but skipped (already running or 2 jobs busy)"), std::string::npos);
    // The skipped job is marked as handled, so a later pass does not start it for the minute it
    // missed.
    EXPECT_GT(rig.state->job_copy("third")->last_handled_ms, rig.now - 60000);
    log_close_for_tests();

    // Let both runs end.
    write_text(gate, "go");
    auto finals = rig.finals(2);
    ASSERT_EQ(finals.size(), 2u);
    EXPECT_EQ(finals[0].status, "ok");
    // The two runs may end in either order, so they are looked up in a set instead of by position.
    std::set<std::string> triggers;
    for (auto const& f : finals)
        triggers.insert(f.job_id + ":" + f.trigger);
    EXPECT_TRUE(triggers.contains("daily:schedule"));

    // Closed for three days, opened at noon: one catch-up run for today's 09:00.
    Rig later;
    // Three days after nine plus three hours is noon. Three times were missed, but the job may run
    // once, for the latest of them.
    later.now = nine + 3 * day + 3 * 3600000;
    auto sleepy = later.job("sleepy", "0 9 * * *");
    sleepy.last_handled_ms = nine;
    later.add(sleepy);
    job_scheduler_pass(later.state);
    EXPECT_EQ(later.state->job_copy("sleepy")->last_handled_ms, nine + 3 * day);
    auto caught = later.finals(1);
    ASSERT_EQ(caught.size(), 1u);
    EXPECT_EQ(caught[0].trigger, "catch-up");

    // Exactly two minutes late is on schedule; a millisecond more is a catch-up.
    struct Case {
        uint64_t late;
        std::string trigger;
    };
    Case const cases[] = { { 120000, "schedule" }, { 120001, "catch-up" } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.late);
        Rig edge;
        edge.now = nine + c.late;
        auto j = edge.job("edge", "0 9 * * *");
        // One second before nine, so nine itself is due and the clock is exactly "late"
        // milliseconds past it.
        j.last_handled_ms = nine - 1000;
        edge.add(j);
        job_scheduler_pass(edge.state);
        EXPECT_EQ(edge.finals(1).at(0).trigger, c.trigger);
    }

    // An every-minute job handled 100 days ago stops at the step limit, then reaches now.
    Rig far;
    far.now = nine;
    auto busy = far.job("busy", "* * * * *");
    busy.last_handled_ms = nine - 100 * day;
    far.add(busy);
    job_scheduler_pass(far.state);
    // A hundred days hold 144000 minutes. The first pass stops after 100001 of them, and the
    // second covers the remaining 43999 and reaches nine.
    EXPECT_EQ(far.state->job_copy("busy")->last_handled_ms, nine - 100 * day + 100001 * 60000ull);
    // The first run has to end before the second pass, or that pass would find the job already
    // running and start nothing.
    far.finals(1);
    job_scheduler_pass(far.state);
    EXPECT_EQ(far.state->job_copy("busy")->last_handled_ms, nine);
    far.finals(2);
}

// Each preparation returns a prompt and a state text. Handing that state to the next call is what
// tells new work from work already reviewed; nullopt means there was no earlier review.
TEST(ReviewPrepare, WhatIsNewSinceTheLastReview)
{
    TestRepo repo;
    auto dir = repo.dir.string();
    auto prompt = review_instruction();

    // One commit, no upstream: all commits of the repository.
    auto first = review_prepare(dir, prompt, std::nullopt);
    ASSERT_FALSE(first.is_error()) << first.error().sentence();
    auto& one = std::get<ReviewPrepared>(first.value());
    EXPECT_NE(one.prompt.find("\n\nChanges to review:\n- All 1 commit(s) of this repository."), std::string::npos) << one.prompt;

    write_text(repo.dir / "b.txt", "b\n");
    git(repo.dir, { "add", "b.txt" });
    git(repo.dir, { "commit", "-m", "b" });
    auto second = std::get<ReviewPrepared>(review_prepare(dir, prompt, std::nullopt).value());
    auto head = trim(git(repo.dir, { "rev-parse", "HEAD" }));
    auto parent = trim(git(repo.dir, { "rev-parse", "HEAD~1" }));
    // Without an earlier review, a repository with two commits gives just the latest one, from its
    // parent on. Hashes are cut to ten characters in the prompt, while the state begins with the
    // full hash.
    EXPECT_NE(second.prompt.find(fmt::format("- 1 commit(s) from {} to {}.", parent.substr(0, 10), head.substr(0, 10))),
        std::string::npos)
        << second.prompt;
    EXPECT_EQ(second.state.substr(0, head.size()), head);

    // Nothing changed since: nothing new; the index is untouched by the snapshot.
    auto index_before = read_text(repo.dir / ".git" / "index");
    EXPECT_TRUE(std::holds_alternative<ReviewNothingNew>(review_prepare(dir, prompt, second.state).value()));
    EXPECT_EQ(read_text(repo.dir / ".git" / "index"), index_before);

    // Uncommitted work is reported once; the same tree again is not.
    write_text(repo.dir / "c.txt", "new\n");
    // The new file is not even added to git, but it counts as uncommitted work. HEAD has not
    // moved, so the prompt must not mention commits.
    auto dirty = std::get<ReviewPrepared>(review_prepare(dir, prompt, second.state).value());
    EXPECT_NE(dirty.prompt.find("- Uncommitted work in the working tree."), std::string::npos);
    EXPECT_EQ(dirty.prompt.find("commit(s)"), std::string::npos);
    EXPECT_TRUE(std::holds_alternative<ReviewNothingNew>(review_prepare(dir, prompt, dirty.state).value()));

    struct Case {
        std::string last;
        bool treated_as_first;
    };
    // A state text without the expected shape is handled like no earlier review: the range starts
    // at the parent again.
    Case const cases[] = { { "oneword", true }, { "a b c", true } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.last);
        auto r = std::get<ReviewPrepared>(review_prepare(dir, prompt, c.last).value());
        EXPECT_NE(r.prompt.find(fmt::format("from {}", parent.substr(0, 10))), std::string::npos);
    }

    // A folder without a repository and a repository without commits each get a sentence of their
    // own.
    TempDir plain;
    EXPECT_EQ(review_prepare(plain.path().string(), prompt, std::nullopt).error().sentence(), "this folder is not inside a git repository");
    TestRepo empty(false);
    EXPECT_EQ(review_prepare(empty.dir.string(), prompt, std::nullopt).error().sentence(), "this repository has no commits yet");
}

TEST(ReviewStart, OneJobPerRepositoryFoundAgain)
{
    Rig rig;
    TestRepo repo;
    auto dir = repo.dir.string();
    auto id = review_start(*rig.state, dir).value();
    // Waits for the first run to end, since a job that is still running would refuse a second
    // start.
    rig.finals(1);
    // The slash at the end names the same folder, so the existing job must be found.
    auto again = review_start(*rig.state, dir + "/").value();
    EXPECT_EQ(again, id);
    rig.finals(2);
    auto jobs = rig.state->jobs_copy();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].name, "Review: repo");
    // Switched off, so the scheduler passes it over and it runs when a review is asked for.
    EXPECT_FALSE(jobs[0].enabled);
    EXPECT_EQ(jobs[0].permissions.commands, review_commands());
    EXPECT_EQ(jobs[0].permissions.deny, git_writing_denied());
    EXPECT_EQ(review_start(*rig.state, "/no/such/repo").error().sentence(), "folder does not exist: /no/such/repo");

    // Judge jobs: reused for the same folder written another way, never for another case.
    auto judge = judge_job_create(*rig.state, "Judge", dir, "compare", {}).value();
    // The second call finds the first job again and gives it the new prompt.
    EXPECT_EQ(judge_job_create(*rig.state, "Judge", dir + "/.", "compare again", {}).value(), judge);
    EXPECT_EQ(rig.state->job_copy(judge)->prompt, "compare again");
    EXPECT_EQ(rig.state->job_copy(judge)->permissions.deny, git_writing_denied());
    TempDir upper;
    // Two names that differ in case alone are two folders here, so they must get two jobs.
    fs::create_directories(upper.path() / "Repo");
    fs::create_directories(upper.path() / "repo");
    auto a = judge_job_create(*rig.state, "Judge", (upper.path() / "Repo").string(), "x", {}).value();
    auto b = judge_job_create(*rig.state, "Judge", (upper.path() / "repo").string(), "x", {}).value();
    EXPECT_NE(a, b);
}
