/*
 * Checks the path of a command from the page to its answer. The table tests hold each row against
 * lists kept by hand. The gate tests send a Request through invoke_gate, which finds the row,
 * refuses the wrong window, runs the bound body where its class says and hands the Reply to the
 * responder, possibly from another thread. Most bind small bodies of their own to command names
 * from the table, while the BoundCommands tests bind the real ones and need an AppState managed
 * first. The remaining tests take argument decoding, request parsing and the store of states by
 * themselves.
 */
#include "base/applog.h"
#include "app/app.h"
#include "shell/commands_bind.h"
#include "app/app_state.h"
#include "app/command_table.h"
#include "app/dispatcher.h"
#include "app/recording_shell.h"
#include "git/gitops.h"
#include "jobs/templates.h"
#include "shell/stores.h"
#include "turns/history.h"
#include "test_env.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <set>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// The vocabulary as its design lists it: names by owner and class (a trailing "*" marks the
// pool commands that answer "a command's thread ended" on a lost worker), the main-window-only
// names by owner, the commands answered inside the dispatcher and the raw answers.
struct ClassList {
    Owner owner;
    CommandClass cls;
    // Names are separated by exactly one space, since words() would turn a double space into an
    // empty name.
    std::string_view names;
};
// An owner may have several entries, one for each class, but a name may stand in only one of them:
// the row test reports a name listed twice.
ClassList const CLASS_LISTS[] = {
    { Owner::Shell, CommandClass::Now, "app_info attention diagnostics kv_load kv_save open_logs path_is_dir quit_app reminder_calendar screens_claim screens_close screens_focus screens_info screens_put screens_rail screens_send screens_state screens_take store_load store_save toast tray_status ui_log voice_typing window_focused" },
    { Owner::Shell, CommandClass::Task, "screens_open" },
    { Owner::Shell, CommandClass::Pool, "folder_status* list_dirs* paths_resolve*" },
    { Owner::Claude, CommandClass::Now, "global_hooks_set" },
    { Owner::Claude, CommandClass::Pool, "session_mcp* session_rules* session_skills*" },
    { Owner::Console, CommandClass::Now, "session_kill session_resize session_write sessions_running" },
    { Owner::Console, CommandClass::Task, "console_next session_delete session_remote shell_stop" },
    { Owner::Console, CommandClass::Pool, "session_spawn shell_log" },
    { Owner::Git, CommandClass::Task, "commit_origin" },
    { Owner::Git, CommandClass::Pool, "blame_line conflict_read conflict_resolve conflict_take git_action git_log git_repos* gv_authors gv_branches gv_detail gv_diff gv_files gv_log repo_root_of* shelf_apply shelf_drop shelf_list* shelf_save work_apply_hunks work_commit work_diff work_hunks work_stage work_status" },
    { Owner::Turns, CommandClass::Now, "history_config history_set_config" },
    { Owner::Turns, CommandClass::Task, "history_changes history_delete history_diff history_list history_restore history_snapshot tries_judge try_apply turn_diff turn_restore_before turn_revert turns_list work_owners" },
    { Owner::Turns, CommandClass::Pool, "tries_compare* try_diff try_remove" },
    { Owner::Transcripts, CommandClass::Pool, "last_reply* past_sessions* project_folders* session_digest* session_media* session_plan* session_reply sessions_touching* transcript_search*" },
    { Owner::Usage, CommandClass::Task, "usage_report usage_sessions" },
    { Owner::Jobs, CommandClass::Now, "cron_preview job_delete job_enable job_run job_runs job_session_ids jobs_list review_defaults review_start template_delete template_save templates_folder templates_list" },
    { Owner::Models, CommandClass::Now, "models_download_cancel models_local_info models_remove workers_allow workers_list workers_stop" },
    { Owner::Jobs, CommandClass::Pool, "job_save" },
    { Owner::Models, CommandClass::Pool, "models_save" },
    { Owner::Models, CommandClass::Task, "models_download models_fetch models_hf_info models_list models_ready models_stop models_test models_try_claude" },
    { Owner::Browser, CommandClass::Now, "browser_allow browser_ask_sites browser_resume browser_states" },
    { Owner::Browser, CommandClass::Task, "browser_frame browser_get browser_offer browser_stop" },
    { Owner::Docs, CommandClass::Task, "docs_list docs_search repos_without_roadmap" },
    { Owner::Docs, CommandClass::Pool, "belvane_ensure code_annotate code_changes code_dir code_files code_grep code_in_repo* code_places* code_read code_stat docs_image docs_render docs_source open_in_editor roadmaps*" },
    { Owner::Phone, CommandClass::Now, "phone_done phone_enable phone_level phone_notify phone_pair_cancel phone_pair_start phone_past phone_remove phone_sessions phone_set phone_state" },
    { Owner::Phone, CommandClass::Task, "phone_link phone_push_test phone_test" },
    { Owner::Vorn, CommandClass::Now, "vorn_asks vorn_folder_name vorn_login vorn_reply vorn_watch" },
    { Owner::Vorn, CommandClass::Task, "vorn_history vorn_install vorn_launcher vorn_open vorn_read vorn_ready vorn_scan vorn_steps vorn_stop vorn_undo" },
    { Owner::Vorn, CommandClass::Pool, "vorn_acknowledge vorn_answer vorn_approve vorn_auto vorn_create vorn_flags vorn_remember vorn_secret vorn_set_model vorn_show" },
};

struct MainOnlyList {
    Owner owner;
    std::string_view names;
};
// Adds only the window rule. Each name must also stand in CLASS_LISTS under the same owner, or the
// row test fails.
MainOnlyList const MAIN_ONLY_LISTS[] = {
    { Owner::Shell, "attention quit_app screens_close screens_open screens_put store_save toast tray_status voice_typing" },
    { Owner::Claude, "global_hooks_set" },
    { Owner::Console, "console_next session_delete session_kill session_resize session_spawn session_write shell_stop" },
    { Owner::Turns, "tries_judge try_apply try_remove turn_restore_before turn_revert" },
    { Owner::Models, "workers_allow workers_stop" },
    { Owner::Browser, "browser_allow browser_ask_sites browser_frame browser_get browser_offer browser_resume browser_stop" },
    { Owner::Phone, "phone_done phone_enable phone_level phone_link phone_notify phone_pair_cancel phone_pair_start phone_past phone_push_test phone_remove phone_sessions phone_set" },
    { Owner::Vorn, "vorn_acknowledge vorn_answer vorn_approve vorn_auto vorn_create vorn_install vorn_login vorn_open vorn_remember vorn_reply vorn_secret vorn_set_model vorn_stop vorn_undo vorn_watch" },
};

// The row test asks these sets only about names that have a row, so Totals counts the flagged rows
// as well, 5 here and 2 for the raw answers.
std::set<std::string_view> const IN_DISPATCHER { "app_info", "toast", "ui_log", "history_set_config", "models_download_cancel" };
std::set<std::string_view> const RAW_ANSWER { "console_next", "browser_frame" };

// The views point into the given text, which has to outlive them; the lists are string literals,
// so theirs do.
std::vector<std::string_view> words(std::string_view text)
{
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto space = text.find(' ');
        // Without a space left, the position is npos and substr takes the whole rest.
        out.push_back(text.substr(0, space));
        // The last word needs its own case: npos + 1 wraps to 0, which would keep the same text
        // and loop for ever.
        text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    }
    return out;
}

}

TEST(CommandTable, EveryRowMatchesTheLists)
{
    struct Expected {
        Owner owner;
        CommandClass cls;
        bool thread_ended;
        bool main_only { false };
    };
    // Filled in two passes: the class lists create the entries, then the main-only lists mark some
    // of them.
    std::map<std::string_view, Expected> expected;
    for (auto const& list : CLASS_LISTS) {
        for (auto word : words(list.names)) {
            // The star is read and cut off before the name becomes a key: "list_dirs*" is stored
            // as list_dirs with thread_ended set.
            bool starred = word.ends_with('*');
            if (starred)
                word.remove_suffix(1);
            // emplace leaves an existing entry alone and reports false, which is how a name listed
            // twice is found.
            EXPECT_TRUE(expected.emplace(word, Expected { list.owner, list.cls, starred }).second) << word << " listed twice";
        }
    }
    for (auto const& list : MAIN_ONLY_LISTS) {
        for (auto word : words(list.names)) {
            auto it = expected.find(word);
            // A fatal check, because the iterator is dereferenced right after.
            ASSERT_NE(it, expected.end()) << word;
            EXPECT_EQ(it->second.owner, list.owner) << word;
            it->second.main_only = true;
        }
    }

    auto rows = command_rows();
    // Equal sizes, together with unique row names that are each found in the lists, make the match
    // complete in both directions.
    EXPECT_EQ(rows.size(), expected.size());
    std::set<std::string_view> seen;
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string(row.name));
        EXPECT_TRUE(seen.insert(row.name).second);
        // Compares addresses, not contents: the lookup has to hand out the very row that
        // command_rows() shows, not a copy.
        EXPECT_EQ(command_find(row.name), &row);
        auto it = expected.find(row.name);
        ASSERT_NE(it, expected.end());
        EXPECT_EQ(row.owner, it->second.owner);
        EXPECT_EQ(row.cls, it->second.cls);
        EXPECT_EQ(row.gate, it->second.main_only ? Gate::MainOnly : Gate::Any);
        // Rows without a star, those of the Now and Task classes included, are expected to carry
        // CutOff.
        EXPECT_EQ(row.lost_worker, it->second.thread_ended ? LostWorker::ThreadEnded : LostWorker::CutOff);
        EXPECT_EQ(row.in_dispatcher, IN_DISPATCHER.contains(row.name));
        EXPECT_EQ(row.raw_answer, RAW_ANSWER.contains(row.name));
        // The bounds are those of the present names: toast has 5 letters and
        // models_download_cancel has 22. A shorter or longer new name needs them changed.
        EXPECT_GE(row.name.size(), 5u);
        EXPECT_LE(row.name.size(), 22u);
    }
    // Near misses: one letter too many, another case, nothing at all and a mere beginning. Only
    // the exact whole name may be found.
    for (auto name : { "session_spawns", "Session_spawn", "", "session" })
        EXPECT_EQ(command_find(name), nullptr) << name;
}

TEST(CommandTable, Totals)
{
    // Counts the table without the lists above, so a command added to both the table and the lists
    // still fails here until the numbers are raised.
    std::map<CommandClass, int> by_class;
    std::map<Owner, int> by_owner;
    int main_only = 0, starred = 0, inside = 0, raw = 0;
    for (auto const& row : command_rows()) {
        ++by_class[row.cls];
        ++by_owner[row.owner];
        // A comparison adds 1 when true and 0 when false, as do the two plain flags below.
        main_only += row.gate == Gate::MainOnly;
        starred += row.lost_worker == LostWorker::ThreadEnded;
        inside += row.in_dispatcher;
        raw += row.raw_answer;
    }
    // The classes add up to the same total, 71 + 49 + 71 = 191, and so do the owners' counts
    // below.
    EXPECT_EQ(command_rows().size(), 191u);
    EXPECT_EQ(by_class[CommandClass::Now], 71);
    EXPECT_EQ(by_class[CommandClass::Task], 49);
    EXPECT_EQ(by_class[CommandClass::Pool], 71);
    EXPECT_EQ(main_only, 58);
    EXPECT_EQ(starred, 21);
    EXPECT_EQ(inside, 5);
    EXPECT_EQ(raw, 2);
    std::map<Owner, int> const owners { { Owner::Shell, 29 }, { Owner::Claude, 4 }, { Owner::Console, 10 }, { Owner::Git, 25 },
        { Owner::Turns, 18 }, { Owner::Transcripts, 9 }, { Owner::Usage, 2 }, { Owner::Jobs, 14 }, { Owner::Models, 15 },
        { Owner::Browser, 8 }, { Owner::Docs, 18 }, { Owner::Phone, 14 }, { Owner::Vorn, 25 } };
    EXPECT_EQ(by_owner, owners);
    EXPECT_EQ(owner_name(Owner::Console), "console");
}

namespace {

// Collects answers as they come, from any thread.
struct Answers {
    // Guards got while answers may still come in. Tests read got without it once the answers they
    // expect have arrived.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::string, Reply>> got;

    // The returned function holds this, so the Answers object must outlive every command asked
    // with it.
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
        // The condition looks at the count, so answers that came before the wait are not missed.
        // On a timeout the fatal check leaves only this function, and the calling test goes on.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= n; }));
    }
};

// Success gives the empty string, so an expected "" in a table of cases means the command must not
// fail.
std::string error_of(Reply const& r)
{
    return r.is_error() ? r.error().sentence() : std::string();
}

// Binds no commands itself: a test can only get an answer from the names it has bound.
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
        // Managed before a test asks for anything; the Gate test further down shows the answer
        // commands give without it.
        app.manage_state(state);
    }
    // Runs before the members are destroyed, so the log file is closed by the time its folder is
    // removed.
    void TearDown() override { log_close_for_tests(); }

    // Returns whether the gate took the request. The tag is stored with the answer, to tell
    // answers apart when their order is open.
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
    // A main-window-only command answered where it is asked, so `ran` is known at once.
    app.registry.bind("browser_allow", [&](Call const&) -> Reply { ran = true; return Answer(Json(nullptr)); });
    app.registry.bind("sessions_running", [&](Call const&) -> Reply { return Answer(Json::array()); });

    // A refusal counts as handled: the gate returns true and has given the answer itself.
    EXPECT_TRUE(ask("browser_allow", "screen2", { { "id", "x" } }));
    ASSERT_EQ(answers.got.size(), 1u);
    EXPECT_EQ(error_of(answers.got[0].second), "this is the main window's to do");
    EXPECT_FALSE(ran);
    // The line break at the end of the searched text makes sure that nothing follows "refused",
    // such as the arguments.
    EXPECT_NE(log().find("WARN  screens: screen2 asked for browser_allow; refused\n"), std::string::npos);

    EXPECT_TRUE(ask("sessions_running", "screen3", Json::object()));
    // Read without waiting, because commands of the Now class answer before invoke_gate returns.
    EXPECT_FALSE(answers.got[1].second.is_error());
    // The same command from main passes the gate, which shows that the window and not the name
    // caused the refusal.
    EXPECT_TRUE(ask("browser_allow", "main", Json::object()));
    EXPECT_TRUE(ran);

    // An unknown name, or one whose body is not bound yet, is not handled: the shell answers it.
    auto before = log();
    EXPECT_FALSE(ask("session_spawns", "main", Json::object()));
    EXPECT_FALSE(ask("Session_spawn", "screen2", Json::object()));
    // git_log has a row in the table but no body in this fixture.
    EXPECT_FALSE(ask("git_log", "main", Json::object()));
    EXPECT_EQ(log(), before);
    // One refusal and two results. The three requests that were not handled never called their
    // responder.
    EXPECT_EQ(answers.got.size(), 3u);
    EXPECT_EQ(command_not_found_sentence("session_spawns"), "The command session_spawns is not known.");
}

TEST_F(GateFixture, DecodingErrors)
{
    int runs = 0;
    // TRY returns the decoding error as the command's answer, so runs counts only the calls in
    // which both arguments could be read.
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
    // For a needed key, null is a wrong type; for an optional one it means absent. That is why
    // waitMs null passes in the case with the extra key, which is ignored. Arguments given as a
    // list count as having no keys.
    Case const cases[] = {
        { Json::object(), "command path_is_dir missing required key path" },
        { { { "path", nullptr } }, "invalid args `path` for command `path_is_dir`: type must be string, but is null" },
        { { { "path", 5 } }, "invalid args `path` for command `path_is_dir`: type must be string, but is number" },
        { { { "path", "/x" }, { "waitMs", "soon" } }, "invalid args `waitMs` for command `path_is_dir`: type must be number, but is string" },
        { { { "path", "/x" }, { "waitMs", 1.5 } }, "invalid args `waitMs` for command `path_is_dir`: a whole number from -9223372036854775808 to 9223372036854775807 is expected" },
        { { { "path", "/x" }, { "waitMs", nullptr }, { "extra", true } }, "" },
        { Json::array(), "command path_is_dir missing required key path" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args.dump());
        // Emptied for each case, so that the first answer is the one to this request.
        answers.got.clear();
        EXPECT_TRUE(ask("path_is_dir", "main", c.args));
        ASSERT_EQ(answers.got.size(), 1u);
        EXPECT_EQ(error_of(answers.got[0].second), c.error);
    }
    // Only the case that expects no error reaches the end of the body.
    EXPECT_EQ(runs, 1);
}

// Whole numbers are read at their type's width: nothing wraps, nothing is cut.
TEST(CallDecoding, WholeNumbersInRange)
{
    struct Case {
        Json value;
        std::string u16;
        std::string i32;
    };
    std::string const u16_range = "invalid args `n` for command `ui_log`: a whole number from 0 to 65535 is expected";
    std::string const i32_range = "invalid args `n` for command `ui_log`: a whole number from -2147483648 to 2147483647 is expected";
    // 65536 is one too many for uint16_t but fits int32_t, and -2147483649 is one below the least
    // int32_t. 4294967296 would become 0 if cut to 32 bits. 2.0 is refused although its value is
    // whole, because the JSON number is a floating-point one.
    Case const cases[] = {
        { 0, "0", "0" },
        { 65535, "65535", "65535" },
        { 65536, u16_range, "65536" },
        { -1, u16_range, "-1" },
        { -2147483649LL, u16_range, i32_range },
        { 4294967296ULL, u16_range, i32_range },
        { 1.5, u16_range, i32_range },
        { 2.0, u16_range, i32_range },
        { "7", "invalid args `n` for command `ui_log`: type must be number, but is string", "invalid args `n` for command `ui_log`: type must be number, but is string" },
        { true, "invalid args `n` for command `ui_log`: type must be number, but is boolean", "invalid args `n` for command `ui_log`: type must be number, but is boolean" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value.dump());
        // Decoding needs no application, so the last field is null. The command name only serves
        // the error sentences.
        Call call { "ui_log", "main", Json { { "n", c.value } }, nullptr };
        auto u = call.need<uint16_t>("n");
        EXPECT_EQ(u.is_error() ? u.error().sentence() : std::to_string(u.value()), c.u16);
        auto i = call.need<int32_t>("n");
        EXPECT_EQ(i.is_error() ? i.error().sentence() : std::to_string(i.value()), c.i32);
    }
    // The key is present but null, which opt reads as absent instead of as a wrong type.
    Call call { "ui_log", "main", Json { { "n", nullptr } }, nullptr };
    auto absent = call.opt<uint64_t>("n");
    ASSERT_FALSE(absent.is_error());
    EXPECT_FALSE(absent.value().has_value());
}

// A path holding a NUL byte names no file: a command that may fail refuses it.
TEST(CallDecoding, PathsWithNulAreRefused)
{
    // The length is given because a plain literal would end at the NUL: "/tmp", the NUL and "/x"
    // make 7 bytes.
    Call call { "session_rules", "main", Json { { "cwd", std::string("/tmp\0/x", 7) }, { "ok", "/tmp" } }, nullptr };
    auto bad = call.need_path("cwd");
    ASSERT_TRUE(bad.is_error());
    EXPECT_EQ(bad.error().sentence(), "invalid args `cwd` for command `session_rules`: a path cannot hold a NUL byte");
    auto good = call.need_path("ok");
    ASSERT_FALSE(good.is_error());
    EXPECT_EQ(good.value(), "/tmp");
    EXPECT_FALSE(path_text_usable(std::string("a\0b", 3)));
    EXPECT_TRUE(path_text_usable("/a/b"));
    // The reader's bracketed prefix is dropped so that only the reason reaches the page; text
    // without such a prefix stays as it is.
    EXPECT_EQ(json_reader_reason("[json.exception.type_error.302] type must be string, but is null"), "type must be string, but is null");
    EXPECT_EQ(json_reader_reason("plain reason"), "plain reason");
}

// A request nested deeper than the limit is refused before it is parsed; one just inside
// the limit reads.
TEST(PageRequest, DepthLimit)
{
    // The lists sit inside the request's own object, so the text is one level deeper than depth.
    // With the limit less one it just reaches the limit and reads; with the limit itself it is one
    // too deep.
    auto nested = [](size_t depth) {
        return "{\"cmd\":\"ui_log\",\"args\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    auto deep = page_request_parse(nested(48000));
    ASSERT_TRUE(deep.is_error());
    EXPECT_EQ(deep.error().sentence(), PAGE_TOO_DEEP_SENTENCE);
    EXPECT_FALSE(page_request_parse(nested(PAGE_JSON_DEPTH_LIMIT - 1)).is_error());
    EXPECT_TRUE(page_request_parse(nested(PAGE_JSON_DEPTH_LIMIT)).is_error());
    // Brackets inside strings are text, not nesting.
    auto quoted = page_request_parse("{\"args\":{\"t\":\"" + std::string(5000, '[') + "\\\"\"}}");
    // The string also ends in an escaped quote, so a count that took that quote for the end of the
    // string would lose its place.
    ASSERT_FALSE(quoted.is_error()) << quoted.error().sentence();
    // "[1]" is sound JSON but not an object, and gets the same sentence as text that is no JSON.
    for (auto text : { "[1]", "not json", "" }) {
        auto r = page_request_parse(text);
        ASSERT_TRUE(r.is_error()) << text;
        EXPECT_EQ(r.error().sentence(), PAGE_UNREADABLE_SENTENCE);
    }
}

TEST_F(GateFixture, TaskAndPoolCommandsAnswerFromTheirTasks)
{
    // A Task command: the error that TRY returns inside the task has to arrive as the answer.
    app.registry.bind("usage_report", [](Call const& call) -> Reply {
        auto days = TRY(call.need<int64_t>("days"));
        return Answer(Json(days));
    });
    // A pool command whose work is lost answers the routine's sentence; a marked one answers
    // "a command's thread ended".
    app.registry.bind("git_log", [](Call const&) -> Reply { throw std::runtime_error("worker panicked"); });
    // Starred in the lists, unlike git_log above. Both throw the same exception, so the different
    // answers come from the rows alone.
    app.registry.bind("list_dirs", [](Call const&) -> Reply { throw std::runtime_error("worker panicked"); });

    EXPECT_TRUE(ask("usage_report", "main", Json::object(), "bad"));
    EXPECT_TRUE(ask("git_log", "main", Json::object(), "cut"));
    EXPECT_TRUE(ask("list_dirs", "screen2", Json::object(), "ended"));
    answers.wait_for(3);
    // The three tasks may finish in any order, so the answers are looked up by tag and not by
    // position.
    std::map<std::string, std::string> errors;
    for (auto const& [tag, reply] : answers.got)
        errors[tag] = error_of(reply);
    EXPECT_EQ(errors["bad"], "command usage_report missing required key days");
    // The unstarred command passes on the text of the exception; the starred one, checked next,
    // leaves it out.
    EXPECT_EQ(errors["cut"], "the work was cut off: worker panicked");
    EXPECT_EQ(errors["ended"], "a command's thread ended");
}

// bind_blocking: the prepare step decides first (its failure is the answer, the work never
// runs); the work gets what prepare took; a lost worker answers the row's sentence.
TEST_F(GateFixture, PreparedWorkGoesToThePool)
{
    // Atomic because the work runs on pool threads, possibly two at once.
    std::atomic<int> works { 0 };
    // The template argument is the type that the first function prepares and the second gets by
    // reference, here the checked path.
    app.registry.bind_blocking<std::string>("session_rules", [](Call const& call) -> Result<std::string> {
        return call.need_path("cwd");
    }, [&works](std::string& cwd) -> Reply {
        // Counted before the throw, so the lost call is included.
        ++works;
        if (cwd == "/lost")
            throw std::runtime_error("gone");
        return Answer(Json(cwd + "!"));
    });
    // A Task command can be bound this way too. Its row has no star, so a lost worker gives the
    // cut-off sentence with the exception's text.
    app.registry.bind_blocking<int>("session_delete", [](Call const&) -> Result<int> { return 1; },
        [](int&) -> Reply { throw std::runtime_error("worker panicked"); });

    EXPECT_TRUE(ask("session_rules", "main", { { "cwd", "/a" } }, "ok"));
    EXPECT_TRUE(ask("session_rules", "main", Json::object(), "missing"));
    EXPECT_TRUE(ask("session_rules", "main", { { "cwd", "/lost" } }, "ended"));
    EXPECT_TRUE(ask("session_delete", "main", Json::object(), "cut"));
    answers.wait_for(4);
    // The pointers lead into answers.got and hold only while it does not grow; all four answers
    // are in by now.
    std::map<std::string, Reply const*> got;
    for (auto const& [tag, reply] : answers.got)
        got[tag] = &reply;
    ASSERT_FALSE(got["ok"]->is_error());
    EXPECT_EQ(std::get<Json>(got["ok"]->value()), Json("/a!"));
    EXPECT_EQ(error_of(*got["missing"]), "command session_rules missing required key cwd");
    EXPECT_EQ(error_of(*got["ended"]), "a command's thread ended");
    EXPECT_EQ(error_of(*got["cut"]), "the work was cut off: worker panicked");
    // "/a" and "/lost" reached the work. The call without cwd failed in the prepare step, and
    // session_delete has a body of its own.
    EXPECT_EQ(works.load(), 2);
}

// Subsystems' states are provided once by type; the first value stays.
TEST(AppStates, ProvideKeepsTheFirst)
{
    struct Thing {
        int n;
    };
    RecordingShell shell;
    App app(shell);
    // Asking for a type that nobody has provided gives null and does not create one.
    EXPECT_EQ(app.get<Thing>(), nullptr);
    // This Call carries the application, because need_state looks the state up through it.
    Call call { "ui_log", "main", Json::object(), &app };
    auto missing = call.need_state<Thing>();
    ASSERT_TRUE(missing.is_error());
    EXPECT_EQ(missing.error().sentence(), "The command ui_log cannot run yet: its state is not there yet.");
    app.provide(std::make_shared<Thing>(Thing { 1 }));
    // The second value of the same type is dropped without an error, so the order of the calls
    // decides which one stays.
    app.provide(std::make_shared<Thing>(Thing { 2 }));
    ASSERT_NE(app.get<Thing>(), nullptr);
    EXPECT_EQ(app.get<Thing>()->n, 1);
    EXPECT_EQ(call.need_state<Thing>().value()->n, 1);
}

TEST_F(GateFixture, LongPoolCommandsAnswerInAnyOrder)
{
    std::promise<void> release;
    // A shared future can be copied into the command's body, where more than one call may wait on
    // it.
    auto released = release.get_future().share();
    app.registry.bind("work_status", [released](Call const& call) -> Reply {
        if (call.args.value("slow", false))
            released.wait();
        return Answer(Json(call.args.value("slow", false) ? "slow" : "quick"));
    });
    EXPECT_TRUE(ask("work_status", "main", { { "slow", true } }, "first"));
    EXPECT_TRUE(ask("work_status", "main", { { "slow", false } }, "second"));
    // The first call is held until release, so the one answer that can arrive here is the quick
    // one.
    answers.wait_for(1);
    // Must come after the wait above, or either answer could be first. Should that wait time out,
    // this line still runs and frees the held worker.
    release.set_value();
    answers.wait_for(2);
    EXPECT_EQ(answers.got[0].first, "second");
    EXPECT_EQ(answers.got[1].first, "first");
}

TEST(Gate, StateNotThereYet)
{
    RecordingShell shell;
    // The application gets no managed state on purpose, although the real commands are bound.
    App app(shell);
    bind_all_commands(app.registry);
    std::optional<Reply> got;
    // The responder writes to a local variable by reference, which works because store_load is of
    // the Now class and answers before the gate returns.
    EXPECT_TRUE(invoke_gate(app, Request { "store_load", "main", Json::object(), [&](Reply r) { got = std::move(r); } }));
    ASSERT_TRUE(got && got->is_error());
    // Not the sentence of need_state: this one speaks of the application state and not of a
    // subsystem's own.
    EXPECT_EQ(got->error().sentence(), "The command store_load cannot run yet: the application state is not there yet.");
}

// A relative folder would be taken from the program's own working folder: every command that
// takes a folder refuses one, before it touches anything.
TEST(BoundCommands, RelativeFoldersAreRefused)
{
    TempDir dir;
    RecordingShell shell;
    App app(shell);
    bind_all_commands(app.registry);
    auto state = std::make_shared<AppState>();
    state->data_dir = dir.path();
    app.manage_state(state);
    // Waits for the answer, so the same helper serves Now, Task and Pool commands.
    auto ask = [&](std::string cmd, Json args) {
        std::promise<Reply> promise;
        // The future is taken before the promise moves into shared ownership and stays tied to it
        // after the move.
        auto future = promise.get_future();
        auto shared = std::make_shared<std::promise<Reply>>(std::move(promise));
        EXPECT_TRUE(invoke_gate(app, Request { cmd, "main", std::move(args), [shared](Reply r) { shared->set_value(std::move(r)); } }));
        return future.get();
    };
    struct Case { char const* cmd; Json args; };
    // The folder comes under a different key from command to command (parent, cwd, repo, root) and
    // in several relative forms, from ".." to a bare name. One sentence is expected for all of
    // them.
    Case const cases[] = {
        { "vorn_create", { { "parent", ".." }, { "name", "made" } } },
        { "session_spawn", { { "id", "a" }, { "cwd", "." }, { "args", Json::array() }, { "cols", 80 }, { "rows", 24 } } },
        { "review_start", { { "repo", "sub/repo" } } },
        { "code_read", { { "root", "src" }, { "path", "a.txt" } } },
        { "conflict_resolve", { { "repo", "./repo" }, { "file", "a.txt" }, { "lines", Json::array({ "x" }) } } },
        { "work_status", { { "repo", "repo" } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.cmd);
        EXPECT_EQ(error_of(ask(c.cmd, c.args)), RELATIVE_FOLDER_SENTENCE);
    }
}

// A folder that is gone says so; an existing folder that is not a repository keeps its empty
// answer; the local history keeps listing a gone folder's snapshots, its way back.
TEST(BoundCommands, FoldersThatAreGoneAndOddArguments)
{
    TempDir dir;
    RecordingShell shell;
    App app(shell);
    bind_all_commands(app.registry);
    auto state = std::make_shared<AppState>();
    // The data and history folders lie beside the folders under test, so nothing the application
    // saves turns up in those.
    state->data_dir = dir / "data";
    fs::create_directories(state->data_dir);
    app.manage_state(state);
    fs::create_directories(dir / "history");
    // The history has its own state, provided by type and separate from AppState.
    app.provide(std::make_shared<HistoryStore>(dir / "history", HistoryConfig {}));
    auto ask = [&](std::string cmd, Json args) {
        std::promise<Reply> promise;
        auto future = promise.get_future();
        auto shared = std::make_shared<std::promise<Reply>>(std::move(promise));
        EXPECT_TRUE(invoke_gate(app, Request { cmd, "main", std::move(args), [shared](Reply r) { shared->set_value(std::move(r)); } }));
        return future.get();
    };
    // Folds an error into a text that starts with "error: ", so that one comparison covers both
    // kinds of outcome.
    auto answer = [](Reply const& r) { return r.is_error() ? Json("error: " + r.error().sentence()) : std::get<Json>(r.value()); };
    // Only a name: this folder is never created.
    auto gone = (dir / "gone").string();
    auto plain = dir / "plain";
    fs::create_directories(plain);
    struct Case { char const* cmd; Json args; Json want; };
    // shelf_list and gv_log are asked twice, since a missing folder is an error but a plain one
    // gives an empty list. The hash is 10 << 20, or 10485760, letters long: each is a valid hex
    // digit, yet the whole is refused as a revision.
    Case const cases[] = {
        { "shelf_list", { { "repo", gone } }, Json("error: "s + FOLDER_GONE_SENTENCE) },
        { "shelf_list", { { "repo", plain.string() } }, Json::array() },
        { "gv_log", { { "path", gone }, { "query", Json::object() } }, Json("error: "s + FOLDER_GONE_SENTENCE) },
        { "gv_log", { { "path", plain.string() }, { "query", Json::object() } }, Json::array() },
        { "history_list", { { "folder", gone } }, Json("error: "s + FOLDER_GONE_SENTENCE) },
        { "template_delete", { { "id", "never-saved" } }, Json("error: "s + TEMPLATE_GONE_SENTENCE) },
        { "kv_save", { { "name", std::string(10000, 'k') }, { "value", 1 } }, Json("error: "s + KV_NAME_TOO_LONG) },
        { "gv_detail", { { "path", plain.string() }, { "hash", std::string(10 << 20, 'a') } }, Json("error: "s + NOT_A_REV_SENTENCE) },
        { "history_snapshot", { { "folder", plain.string() }, { "label", std::string("a\0b", 3) } }, Json("error: "s + LABEL_NUL_SENTENCE) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.cmd);
        EXPECT_EQ(answer(ask(c.cmd, c.args)), c.want);
    }

    // Snapshots of a folder stay listed once the folder is gone.
    write_text(plain / "notes.txt", "kept\n");
    // Has to be taken while the folder still exists; the removal comes after it.
    auto made = ask("history_snapshot", { { "folder", plain.string() }, { "label", "before" } });
    ASSERT_FALSE(made.is_error()) << made.error().sentence();
    fs::remove_all(plain);
    // The case table got an error from history_list for a gone folder that had no snapshots. With
    // one snapshot kept, the same command has to list it.
    auto listed = answer(ask("history_list", { { "folder", plain.string() } }));
    ASSERT_TRUE(listed.is_array()) << listed;
    EXPECT_EQ(listed.size(), 1u);
}

// The bound commands with a path holding a NUL byte: the ones that never fail answer as for a
// missing path; the ones that may fail refuse it.
TEST(BoundCommands, PathsWithNul)
{
    TempDir dir;
    RecordingShell shell;
    App app(shell);
    bind_all_commands(app.registry);
    auto state = std::make_shared<AppState>();
    state->data_dir = dir.path();
    app.manage_state(state);
    auto ask = [&](std::string cmd, Json args) {
        std::promise<Reply> promise;
        auto future = promise.get_future();
        auto shared = std::make_shared<std::promise<Reply>>(std::move(promise));
        EXPECT_TRUE(invoke_gate(app, Request { cmd, "main", std::move(args), [shared](Reply r) { shared->set_value(std::move(r)); } }));
        return future.get();
    };
    // Cut at the NUL this would read "/tmp", which is a folder. The false expected below therefore
    // shows that the path is not cut short.
    std::string const nul_dir("/tmp\0/x", 7);
    auto is_dir = ask("path_is_dir", { { "path", "/tmp" } });
    EXPECT_EQ(std::get<Json>(is_dir.value()), Json(true));
    is_dir = ask("path_is_dir", { { "path", nul_dir } });
    EXPECT_EQ(std::get<Json>(is_dir.value()), Json(false));
    // The same check for a file: the 15 bytes begin with the name of a common system file, and
    // null is expected in its place.
    auto resolved = ask("paths_resolve", { { "cwd", "/" }, { "candidates", Json::array({ std::string("/etc/hosts\0junk", 15) }) } });
    EXPECT_EQ(std::get<Json>(resolved.value()), Json::array({ nullptr }));
    // The other arguments are present and of the right types, so that cwd is the one to be
    // refused.
    auto spawn = ask("session_spawn", { { "id", "a" }, { "cwd", nul_dir }, { "args", Json::array() }, { "cols", 80 }, { "rows", 24 } });
    EXPECT_EQ(error_of(spawn), "invalid args `cwd` for command `session_spawn`: a path cannot hold a NUL byte");
    auto rules = ask("session_rules", { { "cwd", nul_dir } });
    EXPECT_EQ(error_of(rules), "invalid args `cwd` for command `session_rules`: a path cannot hold a NUL byte");
    // No NUL here: the name itself is refused, and the last check shows that no file was written
    // under it in the data folder.
    auto owned = ask("kv_save", { { "name", "state" }, { "value", 1 } });
    EXPECT_EQ(error_of(owned), "bad store name \"state\"");
    EXPECT_FALSE(fs::exists(dir / "state.json"));
}
