/*
 * Exercises the worker registry by running a real child process: a shell script named claude takes
 * the CLI's place, and its output, exit code or failure to start becomes a run's final status and
 * report. Starting a run returns before the child ends, so the tests poll the shared run table
 * under its mutex until a finish time appears, then check the copied run. Worker events are
 * gathered through an emitter with its own lock. One test needs no child and covers the hidden
 * list, its file and the id counter.
 */
#include "test_env.h"

#include "base/files.h"
#include "models/workers.h"

#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Collects the payloads of "worker" events and drops events of other names. The emitter captures
// this, so a Seen must outlive every use of the emitters it hands out.
struct Seen {
    std::mutex mutex;
    std::vector<Json> events;
    EventEmitter emitter()
    {
        return EventEmitter([this](std::string const& name, Json const& payload) {
            if (name == "worker") {
                std::lock_guard lock(mutex);
                events.push_back(payload);
            }
        });
    }
};

// A stand-in claude: records its arguments and key, then runs the given body.
fs::path stand_in(fs::path const& dir, std::string const& body)
{
    auto path = dir / "claude";
    // Arguments go one per line to "args", and the two variables joined by a slash to "env", both
    // beside the script. They are written before the body runs, so they exist even when the body
    // fails or blocks.
    write_text(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\nprintf '%s' \"$ANTHROPIC_AUTH_TOKEN/$BRAMBLETIDE_JOB\" > \"$(dirname \"$0\")/env\"\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
}

Entry gateway()
{
    Entry e;
    e.id = "gw";
    e.name = "Gateway";
    e.address = "http://127.0.0.1:4000";
    e.models.push_back(Model { "m1", "", std::nullopt, std::nullopt, std::nullopt });
    return e;
}

// Polls up to 3000 times, 10 ms apart, so about 30 seconds. The inner scope frees the lock before
// each sleep, so the run can be updated meanwhile. The id must already be in the table, since at()
// throws otherwise; a timeout records a failure and returns an empty run.
WorkerRun wait_final(WorkersState& workers, std::string const& id)
{
    for (int i = 0; i < 3000; ++i) {
        {
            std::lock_guard lock(workers.runs_mutex);
            auto const& run = workers.runs.at(id);
            if (run.finished_ms)
                return run;
        }
        std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the run did not end";
    return {};
}

}

TEST(Workers, HiddenListAndFile)
{
    TempDir dir;
    Json many = Json::array();
    for (int i = 0; i < 600; ++i)
        many.push_back("s" + std::to_string(i));
    // A number among the strings: the count of 600 below shows that it is skipped on load.
    many.push_back(7);
    write_text(dir / "workers.json", json_compact(Json { { "hidden", many } }));
    WorkersState workers(dir.path(), {}, {});
    EXPECT_EQ(workers_hidden(workers).size(), 600u);
    workers_hidden_add(workers, "new");
    auto kept = workers_hidden(workers);
    ASSERT_EQ(kept.size(), 500u);
    // Adding one to 600 names gives 601; keeping the newest 500 drops s0 to s100, so s101 comes
    // first.
    EXPECT_EQ(kept.front(), "s101");
    EXPECT_EQ(kept.back(), "new");
    auto file = json_parse(read_text(dir / "workers.json"));
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)["hidden"].size(), 500u);
    EXPECT_EQ(worker_next_id(workers), "w1");
    EXPECT_EQ(worker_next_id(workers), "w2");
}

TEST(Workers, AgentRunRecordsTheReport)
{
    TempDir dir;
    Seen seen;
    auto claude = stand_in(dir.path(),
        R"(echo '{"type":"result","is_error":false,"result":"  found it in a.c:3  ","num_turns":4,"usage":{"input_tokens":10,"cache_read_input_tokens":5,"cache_creation_input_tokens":2,"output_tokens":9}}')");
    auto workers = std::make_shared<WorkersState>(dir.path(), [claude] { return std::optional<fs::path>(claude); }, seen.emitter());
    auto run = agent_run_start(workers, "session-1", dir.path(), gateway(), "m1", "look around", 5);
    ASSERT_FALSE(run.is_error()) << run.error().sentence();
    EXPECT_EQ(run.value().id, "w1");
    auto done = wait_final(*workers, "w1");
    EXPECT_EQ(done.status, "done");
    // The spaces around the result text are trimmed.
    EXPECT_EQ(done.report, "found it in a.c:3");
    EXPECT_EQ(done.turns, 4u);
    // Input tokens include both cache counts: 10 + 5 + 2 = 17.
    EXPECT_EQ(done.tokens_in, 17u);
    EXPECT_EQ(done.tokens_out, 9u);
    EXPECT_TRUE(done.local);
    EXPECT_FALSE(done.pid);
    auto args = read_text(dir / "args");
    // With one argument per line, this match proves that the tool list directly follows its flag.
    EXPECT_NE(args.find("--allowedTools\nRead,Glob,Grep\n"), std::string::npos);
    EXPECT_NE(args.find(WORKER_PROMPT), std::string::npos);
    EXPECT_EQ(read_text(dir / "env"), "none/1");
    EXPECT_EQ(workers_hidden(*workers).size(), 1u);
    std::lock_guard lock(seen.mutex);
    // One event comes at the start, when the duration is still null, and one at the end.
    ASSERT_EQ(seen.events.size(), 2u);
    EXPECT_TRUE(seen.events[0]["ms"].is_null());
    EXPECT_EQ(seen.events[1]["status"], "done");
    EXPECT_EQ(seen.events[1]["entry"], "Gateway");
}

TEST(Workers, StopEndsTheChildAndStaysStopped)
{
    TempDir dir;
    Seen seen;
    // The child would sleep far longer than wait_final polls, so only a stop can finish this run
    // in time.
    auto claude = stand_in(dir.path(), "echo $$ > \"$(dirname \"$0\")/pid\"\nsleep 300 & wait\n");
    auto workers = std::make_shared<WorkersState>(dir.path(), [claude] { return std::optional<fs::path>(claude); }, seen.emitter());
    ASSERT_FALSE(agent_run_start(workers, "s", dir.path(), gateway(), "m1", "wait", 5).is_error());
    for (int i = 0; i < 1000; ++i) {
        std::lock_guard lock(workers->runs_mutex);
        if (workers->runs.at("w1").pid)
            break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(running_worker_ids(*workers, "s"), (std::vector<std::string> { "w1" }));
    ASSERT_FALSE(worker_stop(*workers, "w1").is_error());
    auto run = wait_final(*workers, "w1");
    EXPECT_EQ(run.status, "stopped");
    EXPECT_EQ(run.report, "Stopped.");
    // Stopping a finished run is an error that names its status, unlike the error for an unknown
    // id.
    EXPECT_EQ(worker_stop(*workers, "w1").error().sentence(), "Worker w1 is not running (stopped).");
    EXPECT_EQ(worker_stop(*workers, "w9").error().sentence(), "No such worker.");
}

TEST(Workers, FailuresAndOrder)
{
    TempDir dir;
    Seen seen;
    auto claude = stand_in(dir.path(), "echo 'boom: model refused' >&2\nexit 1\n");
    auto workers = std::make_shared<WorkersState>(dir.path(), [claude] { return std::optional<fs::path>(claude); }, seen.emitter());
    ASSERT_FALSE(agent_run_start(workers, "s", dir.path(), gateway(), "m1", "t", 5).is_error());
    EXPECT_EQ(wait_final(*workers, "w1").report, "boom: model refused");
    // A missing working directory doesn't fail the call itself; the failure shows up later in the
    // run's report.
    ASSERT_FALSE(agent_run_start(workers, "s", dir / "missing", gateway(), "m1", "t", 5).is_error());
    auto missing = wait_final(*workers, "w2");
    EXPECT_EQ(missing.status, "failed");
    EXPECT_TRUE(missing.report.starts_with("start " + claude.string() + ": ")) << missing.report;
    EXPECT_EQ(agent_run_start(workers, "s", dir.path(), gateway(), "nope", "t", 5).error().sentence(), "Gateway does not list nope.");
    auto none = std::make_shared<WorkersState>(dir.path(), [] { return std::optional<fs::path>(); }, seen.emitter());
    EXPECT_EQ(agent_run_start(none, "s", dir.path(), gateway(), "m1", "t", 5).error().sentence(), "The claude CLI was not found.");

    {
        std::lock_guard lock(workers->runs_mutex);
        // Fixed start times replace the real ones, which could be too close to order reliably.
        // Newest first, 3000, 2000, 1000 gives w2, x, w1.
        workers->runs["w1"].started_ms = 1000;
        workers->runs["w2"].started_ms = 3000;
        workers->runs["x"] = WorkerRun { .id = "x", .tab = "s", .started_ms = 2000 };
    }
    std::vector<std::string> order;
    for (auto const& r : workers_of(*workers, "s"))
        order.push_back(r.id);
    EXPECT_EQ(order, (std::vector<std::string> { "w2", "x", "w1" }));
    EXPECT_TRUE(workers_of(*workers, "other").empty());
}
