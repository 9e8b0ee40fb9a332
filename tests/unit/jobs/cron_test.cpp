/*
 * Exercises the cron parser, the search for the next matching minute, the wording of a schedule
 * and the preview that lists upcoming times. Three of the tests walk a table of cases and compare
 * text, so a failure prints a readable sentence or date. Matching is done in local time, which
 * depends on the process's TZ variable, so a Zone object sets it and puts it back. While that
 * object lives, local_ms turns calendar fields into milliseconds since the epoch and local_text
 * turns them back.
 */
#include "jobs/cmd_jobs.h"
#include "jobs/cron.h"

#include <ctime>
#include <gtest/gtest.h>

namespace {

// Fixes the local zone for one case.
struct Zone {
    explicit Zone(char const* tz)
    {
        // The old value is copied into a string before setenv runs, because the pointer from
        // getenv may not survive a change to the variable.
        if (auto* old = getenv("TZ"))
            m_old = old;
        setenv("TZ", tz, 1);
        // localtime_r is not required to look at TZ itself, so without this call the new zone
        // might not be used.
        tzset();
    }
    ~Zone()
    {
        // An empty m_old is handled as a variable that was not set, so it is removed rather than
        // set to an empty string.
        if (m_old.empty())
            unsetenv("TZ");
        else
            setenv("TZ", m_old.c_str(), 1);
        tzset();
    }
    std::string m_old;
};

// A local time in the current zone, as milliseconds since the epoch.
uint64_t local_ms(int y, int mo, int d, int h, int mi, int s = 0)
{
    std::tm tm {};
    // A tm counts years from 1900 and months from 0: May 2027 is stored as 127 and 4.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // With -1, mktime works out whether summer time applies. A fixed 0 would make a summer time in
    // Europe/Berlin come out an hour late.
    tm.tm_isdst = -1;
    return static_cast<uint64_t>(mktime(&tm)) * 1000;
}

// Seconds are left out, while the weekday and the zone's short name are kept, so that the tables
// can tell CET from CEST.
std::string local_text(uint64_t ms)
{
    auto t = static_cast<time_t>(ms / 1000);
    std::tm tm {};
    localtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M %a %Z", &tm);
    return buf;
}

}

// An empty error means that the text must parse. Tabs, repeated blanks and leading blanks separate
// fields. A reversed range such as 5-1 gets the same sentence as a number out of range, and an
// empty list item gives a sentence with nothing after "in".
TEST(CronParse, AcceptsAndRefusesWithTheSentence)
{
    struct Case {
        std::string expr;
        std::string error;
    };
    Case const cases[] = {
        { "0 18 * * 1-5", "" },
        { "*/15 * * * *", "" },
        { "0 9\t* *  *", "" },
        { "\t0 9 * * *", "" },
        { "5/15 * * * *", "" },
        { "0-7 * * * 0-7", "" },
        { "5 4 * *", "a schedule needs 5 fields: minute hour day month weekday" },
        { "", "a schedule needs 5 fields: minute hour day month weekday" },
        { "1 2 3 4 5 6", "a schedule needs 5 fields: minute hour day month weekday" },
        { "*/0 * * * *", "step must be > 0 in */0" },
        { "1-2/x * * * *", "bad step in 1-2/x" },
        { "1/99999999999 * * * *", "bad step in 1/99999999999" },
        { "60 * * * *", "60 is outside 0-59" },
        { "5-1 * * * *", "5-1 is outside 0-59" },
        { "0 0 0 * *", "0 is outside 1-31" },
        { "0 24 * * *", "24 is outside 0-23" },
        { "0 0 * 13 *", "13 is outside 1-12" },
        { "0 0 * * 8", "8 is outside 0-7" },
        { "1,,2 * * * *", "bad number in " },
        { "5, * * * *", "bad number in " },
        { "0 0 * jan *", "bad number in jan" },
        { "0 0 * * mon", "bad number in mon" },
        { "-5 * * * *", "bad number in -5" },
        { "1,70 * * * *", "70 is outside 0-59" },
        { "x 70 * * *", "bad number in x" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.expr);
        auto r = cron_parse(c.expr);
        EXPECT_EQ(r.is_error() ? r.error().sentence() : "", c.error);
    }
    auto sunday = cron_parse("0 12 * * 7").value();
    // Weekdays 0 and 7 both mean Sunday, so the range 0-7 names eight numbers but sets seven days.
    EXPECT_EQ(sunday.weekdays, cron_parse("0 12 * * 0").value().weekdays);
    EXPECT_EQ(cron_parse("0 0 * * 0-7").value().weekdays.count(), 7u);
    // A single number with a step runs on to the end of the field: 5, 20, 35 and 50, since 65
    // would pass 59.
    auto stepped = cron_parse("5/15 * * * *").value();
    EXPECT_TRUE(stepped.minutes[5] && stepped.minutes[20] && stepped.minutes[35] && stepped.minutes[50]);
    EXPECT_EQ(stepped.minutes.count(), 4u);
    EXPECT_FALSE(cron_parse("0 0 */1 * *").value().day_any);
    EXPECT_TRUE(cron_parse("0 0 * * *").value().day_any);
}

// The result lies strictly after the given time: 10:01:00 gives 10:02. When day and weekday are
// both restricted, either one is enough, so "0 9 13 * 5" goes from the 13th to Friday the 20th.
// The search has a limit: 29 February is found from March 2027, a year ahead, but not from March
// 2025, three years ahead.
TEST(CronNextAfter, FindsTheNextLocalMinute)
{
    struct Case {
        char const* tz;
        std::string expr;
        int after[6];
        std::string next; // empty: none
    };
    Case const cases[] = {
        { "UTC", "* * * * *", { 2027, 5, 3, 10, 0, 30 }, "2027-05-03 10:01 Mon UTC" },
        { "UTC", "* * * * *", { 2027, 5, 3, 10, 1, 0 }, "2027-05-03 10:02 Mon UTC" },
        { "UTC", "0 9 * * 1-5", { 2027, 5, 7, 9, 0, 0 }, "2027-05-10 09:00 Mon UTC" },
        { "UTC", "0 0 29 2 *", { 2027, 3, 1, 0, 0, 0 }, "2028-02-29 00:00 Tue UTC" },
        { "UTC", "0 0 29 2 *", { 2025, 3, 1, 0, 0, 0 }, "" },
        { "UTC", "0 0 30 2 *", { 2025, 3, 1, 0, 0, 0 }, "" },
        { "UTC", "0 0 31 4 *", { 2025, 3, 1, 0, 0, 0 }, "" },
        { "UTC", "0 9 13 * 5", { 2027, 8, 10, 0, 0, 0 }, "2027-08-13 09:00 Fri UTC" },
        { "UTC", "0 9 13 * 5", { 2027, 8, 13, 10, 0, 0 }, "2027-08-20 09:00 Fri UTC" },
        { "UTC", "0 9 */2 * 5", { 2027, 8, 2, 10, 0, 0 }, "2027-08-03 09:00 Tue UTC" },
        // The clocks go forward at 02:00 on 28 March 2027: that day has no 02:30.
        { "Europe/Berlin", "30 2 * * *", { 2027, 3, 27, 3, 0, 0 }, "2027-03-29 02:30 Mon CEST" },
        { "Europe/Berlin", "0 * * * *", { 2027, 3, 28, 1, 30, 0 }, "2027-03-28 03:00 Sun CEST" },
        // They go back at 03:00 on 31 October 2027: the search still moves forward.
        { "Europe/Berlin", "0 3 * * *", { 2027, 10, 30, 12, 0, 0 }, "2027-10-31 03:00 Sun CET" },
        { "Europe/Berlin", "0 0 * * *", { 2027, 10, 30, 12, 0, 0 }, "2027-10-31 00:00 Sun CEST" },
        { "America/New_York", "0 9 * * *", { 2027, 3, 13, 12, 0, 0 }, "2027-03-14 09:00 Sun EDT" },
        { "America/New_York", "30 2 * * *", { 2027, 3, 13, 12, 0, 0 }, "2027-03-15 02:30 Mon EDT" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + c.expr);
        // The zone must be in force before local_ms runs and stay so until local_text has run, as
        // both use it.
        Zone zone(c.tz);
        auto after = local_ms(c.after[0], c.after[1], c.after[2], c.after[3], c.after[4], c.after[5]);
        auto next = cron_next_after(cron_parse(c.expr).value(), after);
        EXPECT_EQ(next ? local_text(*next) : "", c.next);
        if (next) {
            // The text shows whole minutes and no order, so the instants are compared as well.
            EXPECT_GT(*next, after);
        }
    }
}

// The words come from the way the schedule is written, not from the days it matches: 1-5 is
// "weekdays", while 1,2,3,4,5 falls back to "cron" and the text. Four fields give the text back
// without that word.
TEST(CronDescribe, WordsFromTheText)
{
    struct Case {
        std::string expr;
        std::string words;
    };
    Case const cases[] = {
        { "0 * * * *", "every hour" },
        { "*/5 * * * *", "every 5 minutes" },
        { "*/1 * * * *", "every 1 minute" },
        { "30 8 * * *", "daily at 08:30" },
        { "00 9 * * *", "daily at 09:00" },
        { "0 18 * * 1-5", "weekdays at 18:00" },
        { "15 7 * * 3", "every Wednesday at 07:15" },
        { "0 12 * * 7", "every Sunday at 12:00" },
        { "0 6 1 * *", "monthly on day 1 at 06:00" },
        { "0 9 1 1 *", "cron 0 9 1 1 *" },
        { "0 9 * * 1,2,3,4,5", "cron 0 9 * * 1,2,3,4,5" },
        { "0 9 * * MON-FRI", "cron 0 9 * * MON-FRI" },
        { "0 9 * *", "0 9 * *" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.expr);
        EXPECT_EQ(cron_describe(c.expr), c.words);
    }
}

TEST(CronPreview, NextTimesOrTheError)
{
    Zone zone("UTC");
    auto bad = cron_preview("bad", 0);
    // Comparing the whole dump fixes the order of the keys too, and shows that a refused schedule
    // gives an empty list, not a missing one.
    EXPECT_EQ(bad.dump(), R"({"description":"","next":[],"error":"a schedule needs 5 fields: minute hour day month weekday"})");
    auto now = local_ms(2027, 5, 3, 10, 0, 30);
    auto good = cron_preview("0 * * * *", now);
    EXPECT_EQ(good["description"], "every hour");
    EXPECT_EQ(good["next"].size(), 3u);
    EXPECT_EQ(good["next"][0].get<uint64_t>(), local_ms(2027, 5, 3, 11, 0));
    // Counting from 10:00:30, the three times are 11:00, 12:00 and 13:00.
    EXPECT_EQ(good["next"][2].get<uint64_t>(), local_ms(2027, 5, 3, 13, 0));
    EXPECT_TRUE(good["error"].is_null());
    // A schedule that parses but matches no date gives an empty list.
    EXPECT_EQ(cron_preview("0 0 30 2 *", now)["next"].size(), 0u);
}
