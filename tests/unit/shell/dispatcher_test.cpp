#include "base/applog.h"
#include "app/app.h"
#include "shell/commands_bind.h"
#include "app/app_state.h"
#include "app/command_table.h"
#include "app/dispatcher.h"
#include "app/recording_shell.h"
#include "test_env.h"

#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <set>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

TEST(CommandTable, Vocabulary)
{
    auto rows = command_rows();
    EXPECT_EQ(rows.size(), 189u);
    std::set<std::string_view> names;
    std::map<CommandClass, int> by_class;
    std::map<int, int> by_owner;
    int main_only = 0, starred = 0, inside = 0, raw = 0;
    for (auto const& row : rows) {
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        EXPECT_GE(row.name.size(), 5u) << row.name;
        EXPECT_LE(row.name.size(), 22u) << row.name;
        EXPECT_EQ(command_find(row.name), &row) << row.name;
        // Only blocking-pool work can be lost by a worker.
        if (row.lost_worker == LostWorker::ThreadEnded) {
            EXPECT_EQ(row.cls, CommandClass::Pool) << row.name;
        }
        ++by_class[row.cls];
        ++by_owner[row.owner];
        main_only += row.gate == Gate::MainOnly;
        starred += row.lost_worker == LostWorker::ThreadEnded;
        inside += row.in_dispatcher;
        raw += row.raw_answer;
    }
    EXPECT_EQ(by_class[CommandClass::Now], 72);
    EXPECT_EQ(by_class[CommandClass::Task], 49);
    EXPECT_EQ(by_class[CommandClass::Pool], 68);
    EXPECT_EQ(main_only, 57);
    EXPECT_EQ(starred, 21);
    EXPECT_EQ(inside, 5);
    EXPECT_EQ(raw, 2);
    std::map<int, int> const owners { { 1, 29 }, { 2, 4 }, { 3, 10 }, { 5, 25 }, { 6, 18 }, { 7, 9 }, { 8, 2 },
        { 9, 14 }, { 10, 15 }, { 11, 7 }, { 12, 18 }, { 13, 14 }, { 15, 24 } };
    EXPECT_EQ(by_owner, owners);
    for (auto name : { "session_spawns", "Session_spawn", "", "session" })
        EXPECT_EQ(command_find(name), nullptr) << name;
}

namespace {

// Collects answers as they come, from any thread.
struct Answers {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::string, Reply>> got;

    Responder responder(std::string tag)
    {
        return [this, tag](Reply reply) {
            std::lock_guard lock(mutex);
            got.emplace_back(tag, std::move(reply));
            cv.notify_all();
        };
    }
    void wait_for(size_t n)
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= n; }));
    }
};

std::string error_of(Reply const& r)
{
    return r.is_error() ? r.error().sentence() : std::string();
}

struct GateFixture : ::testing::Test {
    TempDir dir;
    RecordingShell shell;
    App app { shell };
    Answers answers;

    void SetUp() override
    {
        ASSERT_FALSE(log_open(dir / "logs" / "brambletide.log").is_error());
        auto state = std::make_shared<AppState>();
        state->data_dir = dir.path();
        app.manage_state(state);
    }
    void TearDown() override { log_close_for_tests(); }

    bool ask(std::string cmd, std::string label, Json args, std::string tag = "")
    {
        return invoke_gate(app, Request { std::move(cmd), std::move(label), std::move(args), answers.responder(tag) });
    }
    std::string log() { return read_text(dir / "logs" / "brambletide.log"); }
};

}

TEST_F(GateFixture, RefusesMainWindowOnlyCommandsToOtherWindows)
{
    bool ran = false;
    app.registry.bind("session_spawn", [&](Call const&) -> Reply { ran = true; return Answer(Json(nullptr)); });
    app.registry.bind("sessions_running", [&](Call const&) -> Reply { return Answer(Json::array()); });

    EXPECT_TRUE(ask("session_spawn", "screen2", { { "id", "x" } }));
    ASSERT_EQ(answers.got.size(), 1u);
    EXPECT_EQ(error_of(answers.got[0].second), "this is the main window's to do");
    EXPECT_FALSE(ran);
    EXPECT_NE(log().find("WARN  screens: screen2 asked for session_spawn; refused\n"), std::string::npos);

    EXPECT_TRUE(ask("sessions_running", "screen3", Json::object()));
    EXPECT_FALSE(answers.got[1].second.is_error());
    EXPECT_TRUE(ask("session_spawn", "main", Json::object()));
    EXPECT_TRUE(ran);

    // An unknown name, or one whose body is not bound yet, is not handled: the shell answers it.
    auto before = log();
    EXPECT_FALSE(ask("session_spawns", "main", Json::object()));
    EXPECT_FALSE(ask("Session_spawn", "screen2", Json::object()));
    EXPECT_FALSE(ask("git_log", "main", Json::object()));
    EXPECT_EQ(log(), before);
    EXPECT_EQ(answers.got.size(), 3u);
    EXPECT_EQ(command_not_found_sentence("session_spawns"), "The command session_spawns is not known.");
}

TEST_F(GateFixture, DecodingErrors)
{
    int runs = 0;
    app.registry.bind("path_is_dir", [&](Call const& call) -> Reply {
        auto path = TRY(call.need<std::string>("path"));
        auto wait = TRY(call.opt<int64_t>("waitMs"));
        ++runs;
        return Answer(Json { { "path", path }, { "wait", wait ? Json(*wait) : Json(nullptr) } });
    });
    struct Case {
        Json args;
        std::string error;
    };
    Case const cases[] = {
        { Json::object(), "The command path_is_dir needs the argument path." },
        { { { "path", nullptr } }, "The argument path of the command path_is_dir is not right: [json.exception.type_error.302] type must be string, but is null" },
        { { { "path", 5 } }, "The argument path of the command path_is_dir is not right: [json.exception.type_error.302] type must be string, but is number" },
        { { { "path", "/x" }, { "waitMs", "soon" } }, "The argument waitMs of the command path_is_dir is not right: [json.exception.type_error.302] type must be number, but is string" },
        { { { "path", "/x" }, { "waitMs", nullptr }, { "extra", true } }, "" },
        { Json::array(), "The command path_is_dir needs the argument path." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args.dump());
        answers.got.clear();
        EXPECT_TRUE(ask("path_is_dir", "main", c.args));
        ASSERT_EQ(answers.got.size(), 1u);
        EXPECT_EQ(error_of(answers.got[0].second), c.error);
    }
    EXPECT_EQ(runs, 1);
}

TEST_F(GateFixture, TaskAndPoolCommandsAnswerFromTheirTasks)
{
    app.registry.bind("usage_report", [](Call const& call) -> Reply {
        auto days = TRY(call.need<int64_t>("days"));
        return Answer(Json(days));
    });
    // A pool command whose work is lost answers the routine's sentence; a marked one answers
    // "a command's thread ended".
    app.registry.bind("git_log", [](Call const&) -> Reply { throw std::runtime_error("worker panicked"); });
    app.registry.bind("list_dirs", [](Call const&) -> Reply { throw std::runtime_error("worker panicked"); });

    EXPECT_TRUE(ask("usage_report", "main", Json::object(), "bad"));
    EXPECT_TRUE(ask("git_log", "main", Json::object(), "cut"));
    EXPECT_TRUE(ask("list_dirs", "screen2", Json::object(), "ended"));
    answers.wait_for(3);
    std::map<std::string, std::string> errors;
    for (auto const& [tag, reply] : answers.got)
        errors[tag] = error_of(reply);
    EXPECT_EQ(errors["bad"], "The command usage_report needs the argument days.");
    EXPECT_EQ(errors["cut"], "the work was cut off: worker panicked");
    EXPECT_EQ(errors["ended"], "a command's thread ended");
}

TEST_F(GateFixture, LongPoolCommandsAnswerInAnyOrder)
{
    std::promise<void> release;
    auto released = release.get_future().share();
    app.registry.bind("work_status", [released](Call const& call) -> Reply {
        if (call.args.value("slow", false))
            released.wait();
        return Answer(Json(call.args.value("slow", false) ? "slow" : "quick"));
    });
    EXPECT_TRUE(ask("work_status", "main", { { "slow", true } }, "first"));
    EXPECT_TRUE(ask("work_status", "main", { { "slow", false } }, "second"));
    answers.wait_for(1);
    release.set_value();
    answers.wait_for(2);
    EXPECT_EQ(answers.got[0].first, "second");
    EXPECT_EQ(answers.got[1].first, "first");
}

TEST(Gate, StateNotThereYet)
{
    RecordingShell shell;
    App app(shell);
    bind_all_commands(app.registry);
    std::optional<Reply> got;
    EXPECT_TRUE(invoke_gate(app, Request { "store_load", "main", Json::object(), [&](Reply r) { got = std::move(r); } }));
    ASSERT_TRUE(got && got->is_error());
    EXPECT_EQ(got->error().sentence(), "The command store_load cannot run yet: the application state is not there yet.");
}
