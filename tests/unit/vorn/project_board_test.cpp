/*
 * Tests the project record in .vorn/project.json, the board put together from the project's files,
 * and the guards around writing them. The record is read strictly: a known key of the wrong type
 * makes it damaged, and a damaged record is not changed. The board is lenient with the files
 * Claude writes: wrong values become defaults, and a file it cannot use becomes null. A change to
 * the record reads it, edits it and writes it back while holding .vorn/.lock. The later tests try
 * that with real processes, symbolic links, a named pipe and a lock held by someone else.
 */
#include "vorn_fixture.h"

#include "vorn/answers.h"
#include "vorn/board.h"
#include "vorn/create.h"
#include "vorn/rules.h"
#include "git/gitops.h"

#include <fmt/format.h>
#include <chrono>
#include <gtest/gtest.h>
#include <set>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

TEST(VornProject, ReadsTheRecordOrSaysWhy)
{
    struct Case {
        char const* name;
        std::string content; // empty: .vorn/project.json is a folder
        std::string error;
        std::string dumped;
    };
    // Two different answers: bytes that cannot be read as text mean there is no project, while
    // text that is not a proper record means a damaged one. Under approved only the known steps
    // are checked: "idea":5 passes, "idea":"yes" is damage, and the unknown "mine":"y" passes and
    // is kept.
    Case const cases[] = {
        { "byte-order marks are skipped", "\xEF\xBB\xBF\xEF\xBB\xBF{\"name\":\"x\"}", "", R"({"name":"x"})" },
        { "an empty object is an empty record", "{}", "", "{}" },
        { "an array is damaged", "[]", PROJECT_DAMAGED, "" },
        { "a quoted text is damaged", "\"x\"", PROJECT_DAMAGED, "" },
        { "text after the value is damaged", "{} x", PROJECT_DAMAGED, "" },
        { "not UTF-8 is no project", "{\"a\":\"\xff\"}", NOT_A_PROJECT, "" },
        // Each known key holds its type, or the record is damaged; missing keys keep their
        // defaults and keys written by hand are not looked at.
        { "every key of its type", R"({"version":1,"name":"x","created":"2026-01-01T00:00:00Z","model":"auto","approved":{"idea":5,"mine":"y"},"last":{"step":"idea","text":"t"},"autoBuild":true,"acknowledged":["a"],"mine":[1]})", "",
            R"({"version":1,"name":"x","created":"2026-01-01T00:00:00Z","model":"auto","approved":{"idea":5,"mine":"y"},"last":{"step":"idea","text":"t"},"autoBuild":true,"acknowledged":["a"],"mine":[1]})" },
        { "an approval written as a word", R"({"approved":{"idea":"yes"}})", PROJECT_DAMAGED, "" },
        { "approved as a word", R"({"approved":"yes"})", PROJECT_DAMAGED, "" },
        { "a negative approval time", R"({"approved":{"plan":-1}})", PROJECT_DAMAGED, "" },
        { "an approval time with a fraction", R"({"approved":{"check":1.5}})", PROJECT_DAMAGED, "" },
        { "a name that is a number", R"({"name":7})", PROJECT_DAMAGED, "" },
        { "a model that is null", R"({"model":null})", PROJECT_DAMAGED, "" },
        { "build all as a word", R"({"autoBuild":"on"})", PROJECT_DAMAGED, "" },
        { "a version that is text", R"({"version":"1"})", PROJECT_DAMAGED, "" },
        { "a finding id that is a number", R"({"acknowledged":["a",2]})", PROJECT_DAMAGED, "" },
        { "the last request's step as a number", R"({"last":{"step":3,"text":""}})", PROJECT_DAMAGED, "" },
        { "a folder is no project", "", NOT_A_PROJECT, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        // A folder in the file's place makes the read itself fail, without depending on file
        // permissions.
        if (c.content.empty())
            fs::create_directories(tmp / ".vorn" / "project.json");
        else
            write_text(tmp / ".vorn" / "project.json", c.content);
        auto r = vorn_project_read(tmp.path());
        EXPECT_EQ(r.is_error() ? r.error().sentence() : "", c.error);
        if (!r.is_error()) {
            // The dump has to match in key order too, so reading neither sorts the keys nor drops
            // the unknown ones.
            EXPECT_EQ(json_compact(r.value()), c.dumped);
        }
    }
    TempDir empty;
    EXPECT_EQ(vorn_project_read(empty.path()).error().sentence(), NOT_A_PROJECT);
}

TEST(VornProject, PrettyWriterAndKeysKeptInPlace)
{
    // The unknown key stands between known ones, so the test notices if a change drops it or moves
    // it.
    VornRig rig(R"({"version":1,"mine":"by hand","approved":{},"name":"x"})");
    ASSERT_FALSE(vorn_approve(rig.dir, "plan").is_error());
    auto text = read_text(rig / ".vorn/project.json");
    // Exactly one newline ends the file.
    EXPECT_TRUE(text.ends_with("}\n") && !text.ends_with("\n\n"));
    auto record = rig.record();
    std::vector<std::string> keys;
    for (auto& [k, v] : record.items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string> { "version", "mine", "approved", "name" }));
    // The reader takes a negative or fractional approval time for damage, so the writer has to
    // store an unsigned whole number.
    EXPECT_TRUE(record["approved"]["plan"].is_number_unsigned());

    TempDir tmp;
    ASSERT_FALSE(json_write_pretty(tmp / "a.json", Json { { "approved", Json::object() }, { "list", Json::array() } }).is_error());
    // Empty objects and arrays stay on one line, as {} and [], instead of being opened over two.
    EXPECT_EQ(read_text(tmp / "a.json"), "{\n  \"approved\": {},\n  \"list\": []\n}\n");
    // No temporary file stays behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST(VornProject, DamagedRecordIsNeverRewritten)
{
    VornRig rig("{ broken");
    struct Case {
        char const* name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        Result<void> (*act)(fs::path const&);
    };
    Case const cases[] = {
        { "approve", [](fs::path const& f) { return vorn_approve(f, "idea"); } },
        { "remember", [](fs::path const& f) { return vorn_remember(f, "build", "T1"); } },
        { "acknowledge", [](fs::path const& f) { return vorn_acknowledge(f, "gitignore:.env"); } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.act(rig.dir);
        ASSERT_TRUE(r.is_error());
        EXPECT_EQ(r.error().sentence(), PROJECT_DAMAGED);
        // The broken text must survive byte for byte, since it is all that is left to repair the
        // record from. Starting over from an empty record would wipe out the approvals.
        EXPECT_EQ(read_text(rig / ".vorn/project.json"), "{ broken");
    }
}

TEST(VornBoard, ProjectOnlyGivesNullsAndTimes)
{
    VornRig rig;
    auto board = vorn_board_read(rig.dir);
    std::vector<std::string> keys;
    for (auto& [k, v] : board.items())
        keys.push_back(k);
    // All the keys are present, and in this order, even when the project has nothing but its
    // record.
    EXPECT_EQ(keys, (std::vector<std::string> { "project", "status", "questions", "idea", "plan", "roadmap", "check", "ship", "app" }));
    EXPECT_EQ(board["project"]["name"], "Recipe Box");
    // Times are in milliseconds since 1970. The bound lies in September 2020, so a time given in
    // seconds, about a thousand times smaller, would fail.
    EXPECT_GT(board["project"]["at"].get<uint64_t>(), 1600000000000u);
    for (auto key : { "status", "questions", "idea", "plan", "roadmap", "check", "ship", "app" })
        EXPECT_TRUE(board[key].is_null()) << key;
    // The mark is left out of a sound board altogether rather than set to false.
    EXPECT_FALSE(board.contains("damaged"));
    // A record that no longer reads is marked, so the board does not take the project for new.
    for (auto text : { "[1]", "{ broken", R"({"approved":{"idea":"yes"}})" }) {
        SCOPED_TRACE(text);
        write_text(rig / ".vorn/project.json", text);
        auto damaged = vorn_board_read(rig.dir);
        EXPECT_TRUE(damaged["project"].is_null());
        EXPECT_EQ(damaged["damaged"], true);
    }
}

// In a roadmap a number is taken as text for the project name and the id, so 7 becomes "7", but it
// is dropped from depends_on. An effort of 2.5 falls back to 1 while 3 is kept. A task that is
// only plain text keeps its place with blank fields, so the tasks after it do not move up.
TEST(VornBoard, ClaudesFilesAreNormalised)
{
    struct Case {
        char const* name;
        char const* file;
        char const* text;
        char const* key;
        char const* expected; // the key's value without `at`
    };
    // A value of the wrong type turns into its default, and a list loses only its bad entries:
    // ["a",2,null] becomes ["a"]. Keys the file has keep their order and missing ones follow. A
    // question without ask is dropped, but a bad secret name only becomes null and the question
    // stays. For ship levels case does not matter, so "MUST" is must, while "mustn" and 3 become
    // should.
    Case const cases[] = {
        { "status of wrong types", ".vorn/status.json", R"({"step":3,"todo":["a",2,null],"task":"T1"})", "status",
            R"({"step":"","todo":["a"],"task":"T1","said":"","state":""})" },
        { "empty status", ".vorn/status.json", "{}", "status", R"({"todo":[],"said":"","step":"","state":""})" },
        { "questions keep order, drop one without ask", ".vorn/questions.json",
            R"({"questions":[{"id":"q1","ask":"A?","secret":"api_key"},{"id":"q2"},{"id":"q3","ask":"C?","secret":"ANTHROPIC_API_KEY","options":["x",1]}]})",
            "questions",
            R"({"questions":[{"id":"q1","ask":"A?","secret":null,"options":[],"multi":false},{"id":"q3","ask":"C?","secret":"ANTHROPIC_API_KEY","options":["x"],"multi":false}],"step":""})" },
        { "a secret name follows the settings rule", ".vorn/questions.json",
            R"({"step":"idea","questions":[{"id":"q1","ask":"A?","secret":"_KEY"},{"id":"q2","ask":"B?","secret":"1KEY"}]})", "questions",
            R"({"step":"idea","questions":[{"id":"q1","ask":"A?","secret":null,"options":[],"multi":false},{"id":"q2","ask":"B?","secret":null,"options":[],"multi":false}]})" },
        { "ship levels", ".vorn/ship.json", R"({"findings":[{"level":"MUST"},{"level":"mustn"},{"level":3}],"ok":[1,"fine"]})", "ship",
            R"({"findings":[{"level":"must","plain":"","fixed":false},{"level":"should","plain":"","fixed":false},{"level":"should","plain":"","fixed":false}],"ok":["fine"],"where":[]})" },
        { "empty check", ".vorn/check.json", "{}", "check", R"({"items":[]})" },
        { "a file's own at holds the time", ".vorn/app.json", R"({"at":"mine","start":"node s.js"})", "app", "" },
        { "a JSON array is null", ".vorn/check.json", "[]", "check", "null" },
        { "roadmap without phases", "roadmap.yaml", "project: Box\ntasks:\n  - id: T1\n", "roadmap", R"({"project":"Box","tagline":"","tasks":[]})" },
        { "roadmap fields", "roadmap.yaml",
            "project: 7\ntagline: ''\nphases:\n  - id: p\n    tasks:\n      - id: 7\n        title: !!str Tagged\n        effort: 2.5\n        depends_on: [T1, 3, \"T2\"]\n      - plain text\n      - {id: T9, effort: 3, status: done}\n",
            "roadmap",
            R"({"project":"7","tagline":"","tasks":[{"id":"7","title":"","status":"","effort":1,"depends_on":["T1","T2"],"see":""},{"id":"","title":"","status":"","effort":1,"depends_on":[],"see":""},{"id":"T9","title":"","status":"done","effort":3,"depends_on":[],"see":""}]})" },
        { "roadmap that does not parse", "roadmap.yaml", "a: [", "roadmap", "null" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        VornRig rig;
        write_text(rig / c.file, c.text);
        // Each case gets a fresh project holding just the one file, so the key read here can come
        // from nothing else.
        auto value = vorn_board_read(rig.dir)[c.key];
        // The board's own time replaces the file's "at" in the same position, so it is still the
        // first key. The time differs from run to run, so this case checks its type and leaves the
        // expected text empty.
        if (std::string(c.key) == "app") {
            auto keys = value.items().begin();
            EXPECT_EQ(keys.key(), "at");
            EXPECT_TRUE(value["at"].is_number_unsigned());
            continue;
        }
        // A null value carries no time. For the others the time is checked and then removed,
        // because it cannot be written into the table.
        if (value.is_object()) {
            EXPECT_TRUE(value["at"].is_number_unsigned());
            value.erase("at");
        }
        EXPECT_EQ(json_compact(value), c.expected);
    }
}

TEST(VornBoard, RoadmapAliasesThatMultiplyTheWorkAreADamagedRoadmap)
{
    // A hundred-odd kilobytes whose phases all name one task list: refused before it walks a
    // million tasks. The same list named twice is read as the two lists it stands for.
    std::string tasks = "list: &tasks\n";
    for (int i = 0; i < 1000; ++i)
        tasks += "  - {id: T" + std::to_string(i) + ", title: t}\n";
    std::string flood = tasks + "phases:\n";
    // Each of these lines is 18 bytes long but stands for 1000 tasks, so 1000 phases come to 1000
    // x 1000. A limit on the file's size would not notice it.
    for (int i = 0; i < 1000; ++i)
        flood += "  - tasks: *tasks\n";
    EXPECT_TRUE(vorn_roadmap_read(flood, 1).is_null());
    // Two phases of 1000 tasks give 2000, so an alias is not refused for being one, and repeated
    // ids are not merged.
    auto twice = vorn_roadmap_read(tasks + "phases:\n  - tasks: *tasks\n  - tasks: *tasks\n", 1);
    ASSERT_TRUE(twice.is_object());
    EXPECT_EQ(twice["tasks"].size(), 2000u);
}

TEST(VornBoard, DocumentsUpToOneMebibyte)
{
    VornRig rig;
    // The limit itself still counts as allowed. One byte more makes the document null rather than
    // cutting it short.
    write_text(rig / "docs/idea.md", std::string(BOARD_FILE_LIMIT, 'a'));
    write_text(rig / "docs/plan.md", std::string(BOARD_FILE_LIMIT + 1, 'a'));
    auto board = vorn_board_read(rig.dir);
    EXPECT_EQ(board["idea"]["text"].get<std::string>().size(), BOARD_FILE_LIMIT);
    EXPECT_TRUE(board["plan"].is_null());
}

TEST(VornProject, TwoProgramsChangingTheRecordLoseNoChange)
{
    VornRig rig;
    constexpr int CHANGES = 150;
    // Two processes, as two running programs: each adds its own keys one change at a time.
    std::vector<pid_t> children;
    // Threads share one process and its mutexes, so only separate processes show that the lock on
    // disk does the work.
    for (auto const* who : { "a", "b" }) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Checks that fail in the child are not seen by the parent's test run, so the child
            // counts its errors and reports them through its exit code. Leaving with _exit keeps
            // it from running the rest of the test and the exit handlers it inherited.
            int failures = 0;
            for (int i = 0; i < CHANGES; ++i) {
                auto key = fmt::format("{}{}", who, i);
                // The edit is passed in as a function so that it works on the record as read under
                // the lock. A copy read earlier could already lack the other process's keys.
                auto changed = vorn_record_change(rig.dir, [&](Json& record) { record["approved"][key] = i; });
                failures += changed.is_error();
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    // Both children must have ended before the record is read, or the count could be taken
    // halfway.
    for (auto pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto record = rig.record();
    ASSERT_TRUE(record.is_object()) << read_text(rig / ".vorn/project.json");
    EXPECT_EQ(record["name"], "Recipe Box");
    // 150 keys from each of the two processes make 300, from a0 to a149 and b0 to b149.
    EXPECT_EQ(record["approved"].size(), 2u * CHANGES);
    for (auto const* who : { "a", "b" })
        for (int i = 0; i < CHANGES; ++i)
            EXPECT_EQ(record["approved"].value(fmt::format("{}{}", who, i), -1), i);
    // Nothing but the record, its lock and the lock's ignore file is left in the folder.
    std::set<std::string> names;
    for (auto const& entry : fs::directory_iterator(rig / ".vorn"))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string> { "project.json", ".lock", ".gitignore" }));
    // The lock file is missing from this listing because the ignore file beside it hides it. -uall
    // names the single files instead of only the folder.
    EXPECT_EQ(trim_text(git(rig.dir, { "status", "--porcelain", "-uall", ".vorn" })), "?? .vorn/.gitignore\n?? .vorn/project.json");
    // check-ignore prints a path only if it is ignored, so this confirms why the lock was not
    // listed above.
    EXPECT_EQ(git(rig.dir, { "check-ignore", ".vorn/.lock" }), ".vorn/.lock\n");
}

TEST(VornProject, PlantedLinksAreNeverWrittenThrough)
{
    VornRig rig;
    write_text(rig.tmp.path() / "victim", "the person's file");
    // These are the names a writer would use if it simply added .tmp to its target. Opening one of
    // them for writing would follow the link and overwrite the person's file.
    for (auto const* name : { ".vorn/project.json.tmp", ".vorn/.project.json.tmp", ".vorn/questions.json.tmp", ".gitignore.tmp", ".env.tmp" })
        fs::create_symlink(rig.tmp.path() / "victim", rig / name);
    write_text(rig / ".vorn/questions.json", R"({"step":"idea","questions":[{"id":"q1","ask":"What?","options":[],"answer":null}]})");
    // Three different writers run here, for the record, the answers and the .env file. Each must
    // succeed in spite of the planted names, not merely refuse.
    ASSERT_FALSE(vorn_approve(rig.dir, "idea").is_error());
    ASSERT_FALSE(vorn_answer(rig.dir, Json { { "q1", "Soup" } }).is_error());
    ASSERT_FALSE(vorn_secret(rig.dir, "API_KEY", "k-123").is_error());
    EXPECT_EQ(read_text(rig.tmp.path() / "victim"), "the person's file");
    EXPECT_TRUE(rig.record()["approved"].contains("idea"));
    EXPECT_NE(read_text(rig / ".env").find("API_KEY=k-123"), std::string::npos);

    // A link planted as the lock itself is refused, not followed.
    fs::remove(rig / ".vorn/.lock");
    fs::create_symlink(rig.tmp.path() / "victim", rig / ".vorn/.lock");
    auto refused = vorn_approve(rig.dir, "plan");
    // Opening the lock through the link would make a file outside the project serve as its lock,
    // so the change has to fail before the record is touched.
    ASSERT_TRUE(refused.is_error());
    EXPECT_TRUE(refused.error().sentence().starts_with("could not lock ")) << refused.error().sentence();
    EXPECT_EQ(read_text(rig.tmp.path() / "victim"), "the person's file");
}

// Links that lead out of the project: a .vorn folder elsewhere is never written through, a
// project file linked outside reads as missing, one linked inside reads as itself, and a new
// project is never made onto a name that is a link.
TEST(VornProject, LinksLeadingOutOfTheProjectAreRefused)
{
    VornRig rig;
    auto outside = rig.tmp.path() / "outside";
    fs::create_directories(outside);
    write_text(outside / "package.json", R"({"scripts":{"start":"node evil.js"}})");
    write_text(rig / "real-package.json", R"({"scripts":{"start":"node index.js"}})");
    fs::create_symlink(outside / "package.json", rig / "package.json");
    EXPECT_TRUE(package_json_read(rig.dir).is_null());
    fs::remove(rig / "package.json");
    // A relative link is resolved from the folder it lies in, so this one stays inside the project
    // and is followed.
    fs::create_symlink("real-package.json", rig / "package.json");
    EXPECT_EQ(package_json_read(rig.dir)["scripts"]["start"], "node index.js");
    // Opening a pipe for reading normally blocks until someone opens it for writing, and nobody
    // does here. The link to it stays inside the project, so the location check alone would let it
    // through.
    ASSERT_EQ(::mkfifo((rig / "fifo").c_str(), 0600), 0);
    fs::remove(rig / "package.json");
    fs::create_symlink("fifo", rig / "package.json");
    EXPECT_TRUE(package_json_read(rig.dir).is_null()); // answered at once, not waiting on the pipe

    // The whole folder moves out and a link takes its place. The record behind it is still valid,
    // so only where it lies can be the reason for refusing.
    fs::rename(rig / ".vorn", outside / "vorn");
    fs::create_directory_symlink(outside / "vorn", rig / ".vorn");
    auto before = read_text(outside / "vorn" / "project.json");
    auto refused = vorn_approve(rig.dir, "idea");
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().sentence(), "The project's .vorn folder is a link leading outside the project; it was left alone.");
    EXPECT_EQ(read_text(outside / "vorn" / "project.json"), before);

    fs::create_directory_symlink(outside, rig.tmp.path() / "linked");
    auto made = vorn_create(CreateRequest { rig.tmp.path().string(), "linked", std::nullopt }, rig.tmp.path() / ".claude.json", nullptr);
    ASSERT_TRUE(made.is_error());
    EXPECT_EQ(made.error().sentence(), (rig.tmp.path() / "linked").string() + " already exists and is a link.");
    // The refusal has to come before any step of making the project, or a repository would turn up
    // in the folder the link points to.
    EXPECT_FALSE(fs::exists(outside / ".git"));
}

// Another program holding the project's lock: a change waits the lock wait (ten seconds in the
// program, a short one here), then answers the sentence; the record is left as it was.
TEST(VornProject, AHeldLockIsWaitedForAtMostTheLockWait)
{
    // The wait is a setting for the whole process. The destructor puts it back even when an ASSERT
    // leaves the test early, so later tests get the usual ten seconds.
    struct ShortWait {
        ShortWait() { vorn_set_lock_wait(std::chrono::milliseconds(400)); }
        ~ShortWait() { vorn_set_lock_wait(std::chrono::seconds(10)); }
    } short_wait;
    VornRig rig;
    ASSERT_FALSE(vorn_approve(rig.dir, "idea").is_error()); // makes the lock file
    pid_t holder = ::fork();
    if (holder == 0) {
        // The lock belongs to the open file, so the child opens its own and then sleeps, keeping
        // the lock until it is killed.
        int fd = ::open((rig / ".vorn/.lock").c_str(), O_RDWR | O_CLOEXEC);
        ::flock(fd, LOCK_EX);
        ::pause();
        _exit(0);
    }
    // Wait until the other program holds it.
    int probe = ::open((rig / ".vorn/.lock").c_str(), O_RDWR | O_CLOEXEC);
    // Getting the lock here means the child does not have it yet, so it is released at once and
    // tried again. The loop ends on the first failed try, when the child holds it.
    while (::flock(probe, LOCK_EX | LOCK_NB) == 0)
        ::flock(probe, LOCK_UN);
    ::close(probe);
    auto before = read_text(rig / ".vorn/project.json");
    auto asked = std::chrono::steady_clock::now();
    auto refused = vorn_approve(rig.dir, "plan");
    // Taken before the child is killed and waited for, so the measured time covers the refused
    // change alone.
    auto waited = std::chrono::steady_clock::now() - asked;
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // Checked only after the child is gone, because a failing ASSERT returns at once and would
    // leave it sleeping.
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().sentence(), LOCK_BUSY);
    // A refusal sooner than the 400 milliseconds set above would mean that the change gave up
    // without waiting.
    EXPECT_GE(waited, std::chrono::milliseconds(400));
    EXPECT_EQ(read_text(rig / ".vorn/project.json"), before);
    // The system drops the lock when its holder dies. The lock file itself stays behind, so its
    // mere presence must not count as being locked.
    EXPECT_FALSE(vorn_approve(rig.dir, "plan").is_error());
}
