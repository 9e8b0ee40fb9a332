#include "base/applog.h"
#include "base/files.h"
#include "base/limited_log.h"
#include "test_env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

system_clock::time_point at(int64_t millis_since_epoch)
{
    return system_clock::time_point(duration_cast<system_clock::duration>(milliseconds(millis_since_epoch)));
}

struct LogFixture : ::testing::Test {
    TempDir dir;
    fs::path path = dir / "logs" / "brambletide.log";
    fs::path rotated = dir / "logs" / "brambletide.log.1";
    void TearDown() override { log_close_for_tests(); }
};

}

TEST(LogLine, Format)
{
    // 2026-03-04 05:06:07.089 UTC
    int64_t const t = 1772600767089;
    struct Case {
        std::string_view level;
        std::string_view message;
        std::string_view line;
    };
    static Case const cases[] = {
        { "INFO", "quit (ui)", "2026-03-04 05:06:07.089Z INFO  quit (ui)\n" },
        { "WARN", "a\nb\nc", "2026-03-04 05:06:07.089Z WARN  a | b | c\n" },
        { "INFO", "ends\n", "2026-03-04 05:06:07.089Z INFO  ends | \n" },
        { "INFO", "", "2026-03-04 05:06:07.089Z INFO  \n" },
        { "NOTICE", "long level", "2026-03-04 05:06:07.089Z NOTICE long level\n" },
        { "INFO", "cr\r stays", "2026-03-04 05:06:07.089Z INFO  cr\r stays\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(log_format_line(at(t), c.level, c.message), c.line);
    }
    // A clock before 1970 counts as the epoch itself.
    EXPECT_EQ(log_format_line(at(-5000), "INFO", "x"), "1970-01-01 00:00:00.000Z INFO  x\n");
    // Leap day, and the end of a year.
    EXPECT_EQ(log_format_line(at(951782400000), "INFO", "x").substr(0, 24), "2000-02-29 00:00:00.000Z");
    EXPECT_EQ(log_format_line(at(1735689599999), "INFO", "x").substr(0, 24), "2024-12-31 23:59:59.999Z");
}

TEST_F(LogFixture, NothingIsWrittenBeforeTheLogIsOpened)
{
    app_log("INFO", "too early");
    EXPECT_FALSE(fs::exists(path));
    ASSERT_FALSE(log_open(path).is_error());
    app_log("INFO", "now");
    auto text = read_text(path);
    EXPECT_EQ(text.find("too early"), std::string::npos);
    EXPECT_NE(text.find("INFO  now\n"), std::string::npos);
    // The data folder holds tokens: the log is the owner's alone.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(LogFixture, RotatesOnlyPastTheLimit)
{
    // A file of 1,048,000 bytes takes a line of 576 bytes (exactly the limit); the next line rotates.
    write_text(path, std::string(1048000, 'x'));
    write_text(rotated, "an older rotation");
    ASSERT_FALSE(log_open(path).is_error());
    auto header = log_format_line(system_clock::now(), "INFO", "").size() - 1; // without the line feed
    std::string message(576 - header - 1, 'm');
    app_log("INFO", message);
    EXPECT_EQ(fs::file_size(path), 1048576u);
    EXPECT_EQ(read_text(rotated), "an older rotation");

    app_log("INFO", "after");
    EXPECT_EQ(fs::file_size(rotated), 1048576u);
    auto fresh = read_text(path);
    EXPECT_NE(fresh.find("INFO  after\n"), std::string::npos);
    EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 1);
    EXPECT_FALSE(fs::exists(dir / "logs" / "brambletide.log.2"));
}

TEST_F(LogFixture, OversizedFileOfAnEarlierRunRotatesAtTheFirstLine)
{
    write_text(path, std::string(2000000, 'x'));
    ASSERT_FALSE(log_open(path).is_error());
    app_log("INFO", "first");
    EXPECT_EQ(fs::file_size(rotated), 2000000u);
    EXPECT_LT(fs::file_size(path), 100u);
}

TEST_F(LogFixture, ConcurrentWritersGiveWholeLines)
{
    ASSERT_FALSE(log_open(path).is_error());
    constexpr int THREADS = 8;
    constexpr int LINES = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < LINES; ++i)
                app_log("INFO", "writer " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(100, 'a' + t));
        });
    }
    for (auto& th : threads)
        th.join();
    std::istringstream in(read_text(path));
    std::regex const whole(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}Z INFO  writer (\d) line \d+ ([a-h])\2{99})");
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ASSERT_TRUE(std::regex_match(line, whole)) << line;
        ++count;
    }
    EXPECT_EQ(count, THREADS * LINES);
}

TEST_F(LogFixture, FailedReopenAfterRotationNeverWritesIntoTheRotatedFile)
{
    write_text(path, std::string(LOG_LIMIT, 'x'));
    ASSERT_FALSE(log_open(path).is_error());

    // Use up every descriptor so that reopening after the rename fails.
    rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    std::vector<int> hogs;
    rlimit low = old;
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    auto hog_all = [&] {
        while (true) {
            int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                break;
            hogs.push_back(fd);
        }
    };
    hog_all();
    app_log("INFO", "lost while no file can be opened");
    hog_all(); // the old file's descriptor was closed at the failed rotation
    app_log("INFO", "also lost");
    for (int fd : hogs)
        ::close(fd);
    setrlimit(RLIMIT_NOFILE, &old);

    EXPECT_EQ(fs::file_size(rotated), LOG_LIMIT); // the rotated file got nothing more
    app_log("INFO", "back");
    auto fresh = read_text(path);
    EXPECT_NE(fresh.find("INFO  back\n"), std::string::npos);
    EXPECT_EQ(fresh.find("lost"), std::string::npos);
    EXPECT_EQ(fs::file_size(rotated), LOG_LIMIT);
}

TEST_F(LogFixture, OpenFailsWhenTheFolderCannotBeMade)
{
    write_text(dir / "blocker", "a file where the folder should be");
    auto r = log_open(dir / "blocker" / "brambletide.log");
    ASSERT_TRUE(r.is_error());
    EXPECT_FALSE(r.error().sentence().empty());
    app_log("INFO", "dropped");
}

// A line anyone can cause at will: one a minute at most, the next one counting what it held.
TEST_F(LogFixture, LimitedLineWritesOnceAMinuteWithItsCount)
{
    ASSERT_FALSE(log_open(path).is_error());
    LimitedLogLine line("WARN", "refused one");
    line.note_at(1000);
    for (uint64_t t = 1001; t < 61000; t += 100)
        line.note_at(t); // 600 more within the minute: held
    line.note_at(61000); // a minute after the first line: written with the count
    line.note_at(61001);
    line.note_at(200000); // later: written, counting the one held before it
    // A lone one after a quiet minute is written as it is.
    line.note_at(400000);
    std::vector<std::string> written;
    std::istringstream lines(read_text(path));
    for (std::string l; std::getline(lines, l);)
        written.push_back(l.substr(l.find("WARN")));
    EXPECT_EQ(written, (std::vector<std::string> {
                           "WARN  refused one",
                           "WARN  refused one (601 times since the last such line)",
                           "WARN  refused one (2 times since the last such line)",
                           "WARN  refused one",
                       }));
}

// A cause that stays (a transcript read at every turn without a reply in it) is written once
// for each key, however often it is met, from any number of threads.
TEST_F(LogFixture, OnceLinesWriteEachKeyOnce)
{
    ASSERT_FALSE(log_open(path).is_error());
    OnceLogLines lines;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i)
                lines.note(i % 3 ? "/a.jsonl" : "/b.jsonl", "WARN", i % 3 ? "no reply in a" : "no reply in b");
        });
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(lines.note("/a.jsonl", "WARN", "no reply in a"));
    EXPECT_TRUE(lines.note("/c.jsonl", "WARN", "no reply in c"));
    std::multiset<std::string> written;
    std::istringstream text(read_text(path));
    for (std::string l; std::getline(text, l);)
        written.insert(l.substr(l.find("WARN")));
    EXPECT_EQ(written, (std::multiset<std::string> { "WARN  no reply in a", "WARN  no reply in b", "WARN  no reply in c" }));
}
