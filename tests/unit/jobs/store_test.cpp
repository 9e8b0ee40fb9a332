/*
 * Checks how jobs, run records and session templates are kept on disk, each test working in a
 * temporary directory of its own. The usual path is to write a file by hand, read it through the
 * store, and compare the values, the file's exact text or the log. A damaged job list is moved
 * aside whole, while a bad run record or template is just left out of its list. Later steps in a
 * test build on the files earlier ones left, so their order counts.
 */
#include "test_env.h"
#include "base/applog.h"
#include "jobs/cmd_jobs.h"
#include "jobs/jobs.h"
#include "jobs/runrecords.h"
#include "jobs/templates.h"

#include <cmath>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// One job object without the list brackets, so a test can wrap it, or cut off the closing brace to
// add a key. It has no secrets, model, max_cost, kind or review_last, which the reader must accept
// as absent.
std::string const JOB_TEXT = R"({"id":"j1","name":"n","folder":"/tmp","prompt":"p","cron":"0 9 * * *","enabled":true,
"permissions":{},"notify":"always","timeout_min":5,"created_ms":1,"last_handled_ms":2})";

// Sends the log to a fresh file for the length of a scope. The destructor's body runs before `dir`
// is destroyed, so the log is closed while its directory still exists.
struct Logged {
    TempDir dir;
    Logged() { (void)log_open(dir.path() / "log"); }
    ~Logged() { log_close_for_tests(); }
    std::string text() const { return read_text(dir.path() / "log"); }
};

std::vector<fs::path> aside_files(fs::path const& dir)
{
    std::vector<fs::path> out;
    for (auto const& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("jobs.json.unreadable-"))
            out.push_back(e.path());
    return out;
}

// The id is the start time in decimal, and the record's file is named after it: a start of
// 1700000000000 is stored as 1700000000000.json.
RunRecord record(std::string const& job, uint64_t started)
{
    RunRecord r;
    r.id = std::to_string(started);
    r.job_id = job;
    r.job_name = "name";
    r.trigger = "manual";
    r.started_ms = started;
    r.finished_ms = started + 5;
    r.status = "ok";
    return r;
}

}

TEST(JobStore, ReadsWhatItCanAndSetsAsideTheRest)
{
    struct Case {
        std::string name;
        std::string text;
        bool readable;
        std::string warn; // part of the WARN line's description
    };
    Case const cases[] = {
        { "two byte-order marks", "\xef\xbb\xbf\xef\xbb\xbf[" + JOB_TEXT + "]", true, "" },
        { "empty list", "[]", true, "" },
        { "no created_ms", R"([{"id":"j","name":"n","folder":"/","prompt":"p","cron":"* * * * *","enabled":true,
"permissions":{},"notify":"","timeout_min":1,"last_handled_ms":2}])",
            false, "missing field `created_ms` at line 2 column" },
        { "key twice", R"([{"id":"a","id":"b"}])", false, "duplicate field `id`" },
        { "not json", "[{", false, "at line 1" },
        { "not a list", "{}", false, "expected a list of jobs" },
        { "wrong type", R"([{"id":1}])", false, "invalid type for `id`" },
        { "text after the list", "[] x", false, "at line 1" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // New for each case, or an earlier case's warning would upset the check for an empty log.
        Logged log;
        TempDir data;
        auto path = data.path() / "jobs.json";
        write_text(path, c.text);
        auto jobs = jobs_store_read(path);
        EXPECT_EQ(jobs.has_value(), c.readable);
        if (c.readable) {
            EXPECT_TRUE(fs::exists(path));
            EXPECT_EQ(log.text(), "");
            continue;
        }
        EXPECT_FALSE(fs::exists(path));
        auto aside = aside_files(data.path());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(read_text(aside[0]), c.text);
        EXPECT_NE(log.text().find("WARN  jobs.json could not be read ("), std::string::npos) << log.text();
        EXPECT_NE(log.text().find(c.warn), std::string::npos) << log.text();
        EXPECT_NE(log.text().find("kept as " + aside[0].string()), std::string::npos);
    }

    // Missing: nothing, no line. A file that cannot be read is set aside too, never
    // overwritten by the next save.
    Logged log;
    TempDir data;
    EXPECT_FALSE(jobs_store_read(data.path() / "jobs.json").has_value());
    EXPECT_EQ(log.text(), "");
    // A directory under the file's name exists but cannot be read as a file. Finding one entry set
    // aside also shows that the missing file above left none.
    fs::create_directory(data.path() / "jobs.json");
    EXPECT_FALSE(jobs_store_read(data.path() / "jobs.json").has_value());
    EXPECT_EQ(aside_files(data.path()).size(), 1u);
}

TEST(JobStore, WritesEveryKeyInOrder)
{
    TempDir data;
    // Drops the closing brace of JOB_TEXT, adds a key the store does not know and closes the
    // object again. Reading must accept the key, and saving must drop it.
    write_text(data.path() / "jobs.json", "[" + JOB_TEXT.substr(0, JOB_TEXT.size() - 1) + R"(,"extra":1})" + "]");
    auto jobs = jobs_store_read(data.path() / "jobs.json").value();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_TRUE(jobs[0].secrets.empty());
    EXPECT_FALSE(jobs[0].model || jobs[0].max_cost || jobs[0].kind || jobs[0].review_last);
    // JSON has no NaN, so the store has to write null, the same as for a value never set.
    jobs[0].max_cost = NAN;
    ASSERT_FALSE(jobs_store_write(data.path(), jobs).is_error());
    auto text = read_text(data.path() / "jobs.json");
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_NE(text.find("\"secrets\": [],\n    \"created_ms\": 1"), std::string::npos) << text;
    EXPECT_NE(text.find("\"max_cost\": null,\n    \"kind\": null,\n    \"review_last\": null\n  }\n]"), std::string::npos) << text;
    EXPECT_NE(text.find("\"permissions\": {\n      \"read\": false,"), std::string::npos);
    EXPECT_FALSE(text.ends_with("\n"));
    ASSERT_FALSE(jobs_store_write(data.path(), {}).is_error());
    EXPECT_EQ(read_text(data.path() / "jobs.json"), "[]");
}

TEST(RunRecords, FolderNamesPruningAndDamagedFiles)
{
    TempDir data;
    struct Case {
        std::string id;
        std::string folder;
    };
    // An id of 80 characters still gets its own folder. One of 81, an empty one, or one with a
    // slash or a non-ASCII letter falls back to a shared name, so a slash adds no folder level.
    Case const cases[] = {
        { "abc-1_2", "abc-1_2" },
        { "a/b", "_no-such-job" },
        { "", "_no-such-job" },
        { std::string(81, 'a'), "_no-such-job" },
        { std::string(80, 'a'), std::string(80, 'a') },
        { "caf\xc3\xa9", "_no-such-job" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(job_runs_dir(data.path(), c.id), data.path() / "job-runs" / c.folder);
    }

    auto dir = job_runs_dir(data.path(), "job");
    // Sorts before the records by name. With the 51 records it makes 52 entries, and keeping 50
    // costs this file and the oldest record, 1700000000000.
    write_text(dir / "0000-stray", "x");
    for (uint64_t i = 0; i < 51; ++i) {
        auto r = record("job", 1700000000000 + i);
        if (i == 50)
            r.cost_usd = NAN;
        ASSERT_FALSE(run_record_write(data.path(), r).is_error());
    }
    size_t count = 0;
    for ([[maybe_unused]] auto const& e : fs::directory_iterator(dir))
        ++count;
    EXPECT_EQ(count, 50u);
    EXPECT_FALSE(fs::exists(dir / "0000-stray"));
    EXPECT_FALSE(fs::exists(dir / "1700000000000.json"));
    auto newest = dir / "1700000000050.json";
    // Zeroed, so a failed stat leaves mode 0 and the check for 0600 fails.
    struct stat st {};
    ::stat(newest.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto text = read_text(newest);
    EXPECT_NE(text.find("\"cost_usd\": null,"), std::string::npos);
    EXPECT_TRUE(text.starts_with("{\n  \"id\": \"1700000000050\",\n  \"job_id\": \"job\","));
    EXPECT_FALSE(text.ends_with("\n"));

    // Three of the 50 files are now damaged in different ways: broken JSON, missing fields, and a
    // byte that is not UTF-8. The full list skips them and gives 47.
    write_text(dir / "1700000000050.json", "{");
    write_text(dir / "1700000000049.json", R"({"id":"x"})");
    write_text(dir / "1700000000048.json", std::string("\xff"));
    EXPECT_EQ(job_runs_list(data.path(), "job", 50).size(), 47u);
    // The limit counts files looked at, not records returned: the newest five end in 50, 49, 48,
    // 47 and 46, three of them are damaged, and so two come back, newest first.
    auto listed = job_runs_list(data.path(), "job", 5);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, "1700000000047");

    // Optional fields may be missing; a plain one may not.
    write_text(dir / "1700000000047.json", R"({"id":"7","job_id":"job","job_name":"n","trigger":"manual","started_ms":7,
"finished_ms":8,"status":"ok","summary":"","report":"r"})");
    write_text(dir / "1700000000046.json", R"({"id":"6","job_id":"job","job_name":"n","trigger":"manual","started_ms":7,
"finished_ms":8,"status":"ok","summary":""})");
    // Of the same five files only the one ending in 47 can be read now, as 46 has no report. The
    // id comes from the file's content, 7, not from its name.
    auto two = job_runs_list(data.path(), "job", 5);
    ASSERT_EQ(two.size(), 1u);
    EXPECT_EQ(two[0].id, "7");
    EXPECT_FALSE(two[0].error || two[0].turns);
    EXPECT_TRUE(job_runs_list(data.path(), "never-ran", 50).empty());
}

TEST(SessionTemplates, SaveListDelete)
{
    TempDir data;
    EXPECT_TRUE(templates_list(data.path()).empty());
    EXPECT_FALSE(fs::exists(data.path() / "templates"));

    struct IdCase {
        std::string name;
        std::string id;
    };
    // Letters and digits are kept in lower case, and a run of other characters becomes one hyphen,
    // with none left at the ends. The result is cut at 60 characters, and a name that leaves
    // nothing becomes "template".
    IdCase const ids[] = {
        { "Daily review: API (part 2)", "daily-review-api-part-2" },
        { "Caf\xc3\xa9", "caf" },
        { "!!!", "template" },
        { "  Morning triage  ", "morning-triage" },
        { std::string(70, 'x'), std::string(60, 'x') },
        { "--a--", "a" },
    };
    for (auto const& c : ids) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(template_id_from_name(c.name), c.id);
    }

    Template t;
    t.name = "  Morning triage  ";
    t.folder = "/work/x";
    // Saving brings tries into the range 1 to 4: this 0 is stored as 1, and the 9 below comes back
    // as 4.
    t.tries = 0;
    EXPECT_EQ(template_save(data.path(), t).value(), "morning-triage");
    auto file = read_text(data.path() / "templates" / "morning-triage.json");
    EXPECT_EQ(file, "{\n  \"tries\": 1,\n  \"name\": \"Morning triage\",\n  \"folder\": \"/work/x\",\n  \"prompt\": \"\",\n  \"model\": \"\",\n"
                    "  \"mode\": \"\",\n  \"worktree\": false\n}\n");
    t.tries = 9;
    EXPECT_EQ(template_save(data.path(), t).value(), "morning-triage");
    EXPECT_EQ(templates_list(data.path()).at(0).tries, 4u);
    // Another name that makes the same id is refused rather than replacing the template.
    Template other = t;
    other.name = "Morning: triage!";
    auto refused = template_save(data.path(), other);
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().sentence(),
        "the template \"Morning triage\" already has the file name \"morning-triage\"; give this one another name");

    struct SaveCase {
        std::string name;
        std::string folder;
        std::string error;
    };
    SaveCase const saves[] = {
        { " ", " ", "give the template a name" },
        { "x", " ", "a template needs a folder" },
    };
    for (auto const& c : saves) {
        Template s;
        s.name = c.name;
        s.folder = c.folder;
        EXPECT_EQ(template_save(data.path(), s).error().sentence(), c.error);
    }

    for (auto const* name : { "Zeta", "alpha", "zebra2", "Beta" }) {
        Template s;
        s.name = name;
        s.folder = "/f";
        ASSERT_FALSE(template_save(data.path(), s).is_error());
    }
    auto dir = data.path() / "templates";
    // Of these five files only My Template.json is listed: the others have the wrong ending, hold
    // no object, or lack a folder.
    write_text(dir / "notes.txt", "{}");
    write_text(dir / "x.json", "[]");
    write_text(dir / "y.json", R"({"name":"y"})");
    write_text(dir / "x.json.tmp", R"({"name":"tmp","folder":"/"})");
    write_text(dir / "My Template.json", R"({"name":"mine","folder":"/","tries":0,"id":"ignored"})");
    std::vector<std::string> order;
    for (auto const& s : templates_list(data.path()))
        order.push_back(s.id);
    // Sorted by name without regard to case, not by id: My Template.json holds the name "mine",
    // which comes before "Morning triage". Its id is the file name without the ending, not the id
    // written inside.
    EXPECT_EQ(order, (std::vector<std::string> { "alpha", "beta", "My Template", "morning-triage", "zebra2", "zeta" }));
    EXPECT_EQ(templates_list(data.path()).at(2).tries, 1u);

    struct DeleteCase {
        std::string id;
        std::string error;
    };
    // A malformed id gets its own message, while a well-formed one without a file counts as gone.
    // The 300 characters exceed the usual 255-byte limit for a file name, which the system may
    // report differently from a missing file, but the answer must be the same.
    DeleteCase const deletes[] = {
        { "../x", "bad template id \"../x\"" },
        { "a b", "bad template id \"a b\"" },
        { "", "bad template id \"\"" },
        { "gone", TEMPLATE_GONE_SENTENCE },
        { std::string(300, 'x'), TEMPLATE_GONE_SENTENCE },
        { "alpha", "" },
    };
    for (auto const& c : deletes) {
        SCOPED_TRACE(c.id);
        auto r = template_delete(data.path(), c.id);
        EXPECT_EQ(r.is_error() ? r.error().sentence() : "", c.error);
    }
    EXPECT_FALSE(fs::exists(dir / "alpha.json"));
}
