/*
 * Keeps one process-wide log file, reached through g_log and guarded by g_log_mutex. log_open
 * installs the file's path, size and descriptor; until then app_log formats its line and drops it.
 * Each write first checks the size against LOG_LIMIT and, if needed, moves the file to a ".1" name
 * and opens a new one.
 */
#include "base/applog.h"

#include "base/files.h"
#include "base/text.h"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct LogState {
    fs::path path;
    uint64_t size { 0 };
    // While this is -1, path and the old state stay in place, so each app_log call tries the open
    // again.
    int fd { -1 }; // -1 after a rotation whose reopening failed: nothing is written until an open succeeds
};

std::mutex g_log_mutex;
std::optional<LogState> g_log;

int open_log_file(fs::path const& path)
{
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d)
{
    // Moves day 0 to 0000-03-01, so a leap day is the last day of its year. Day 0 becomes 719468:
    // era 4, yoe 369, doy 306, mp 10, giving 1 January, and the final step lifts 1969 to 1970.
    z += 719468;
    int64_t const era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned const doe = static_cast<unsigned>(z - era * 146097);
    unsigned const yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    unsigned const doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned const mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2)
        ++y;
}

}

std::string log_format_line(std::chrono::system_clock::time_point when, std::string_view level, std::string_view message)
{
    using namespace std::chrono;
    // Times before 1970 are clamped to the epoch, since negative remainders would garble the
    // fields below.
    auto since = when.time_since_epoch();
    if (since < nanoseconds::zero())
        since = nanoseconds::zero();
    auto ns = duration_cast<nanoseconds>(since).count();
    int64_t secs = ns / 1000000000;
    int64_t millis = (ns % 1000000000) / 1000000;
    int64_t days = secs / 86400;
    int64_t rem = secs % 86400;
    int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}Z {:<5} {}\n", y, m, d, rem / 3600, (rem / 60) % 60,
        rem % 60, millis, level, replace_all(message, "\n", " | "));
}

Result<void> log_open(fs::path const& path)
{
    // The data folder and its logs hold tokens and session details: owner only.
    TRY(make_dirs(path.parent_path(), 0700));
    int fd = open_log_file(path);
    if (fd < 0)
        return Error(errno_text(errno));
    // An existing file keeps its content, so its present size must count towards the limit.
    struct stat st;
    uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    // Taken only after the open succeeded: a failed log_open leaves an earlier log in use.
    std::lock_guard lock(g_log_mutex);
    if (g_log && g_log->fd >= 0)
        ::close(g_log->fd);
    g_log = LogState { path, size, fd };
    return {};
}

void app_log(std::string_view level, std::string_view message)
{
    auto line = log_format_line(std::chrono::system_clock::now(), level, message);
    std::lock_guard lock(g_log_mutex);
    if (!g_log)
        return;
    // A line that exactly reaches the limit still fits. One longer than the limit is written whole
    // into the new file.
    if (g_log->fd < 0 || g_log->size + line.size() > LOG_LIMIT) {
        auto rotated = fs::path(g_log->path.string() + ".1");
        // With no descriptor the earlier rotation has already moved the file; repeating these
        // steps would delete that ".1" copy.
        if (g_log->fd >= 0) {
            ::unlink(rotated.c_str());
            ::rename(g_log->path.c_str(), rotated.c_str());
        }
        int fd = open_log_file(g_log->path);
        if (g_log->fd >= 0)
            ::close(g_log->fd);
        g_log->fd = fd;
        if (fd < 0)
            return; // never go on writing into the renamed file: the next rotation would delete it
        g_log->size = 0;
    }
    // A failed write is not counted, and the caller is not told.
    if (write_all(g_log->fd, line))
        g_log->size += line.size();
}

std::optional<fs::path> log_path()
{
    std::lock_guard lock(g_log_mutex);
    if (!g_log)
        return std::nullopt;
    return g_log->path;
}

void log_close_for_tests()
{
    std::lock_guard lock(g_log_mutex);
    if (g_log && g_log->fd >= 0)
        ::close(g_log->fd);
    g_log.reset();
}
