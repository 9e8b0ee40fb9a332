// The usage tally against its budgets, measured in one run on a generated long history
// (10,000 transcripts in Claude Code's shape, tens to hundreds of KB each, over a year):
//   cold: the first full scan into an empty cache, in MB/s, beside a plain read of the files;
//   incremental: the scan after 1 MiB was appended to one transcript (reads only that), the
//                median of several;
//   report: the usage report over 30 days with nothing changed (what the Usage panel asks at
//           every turn's end), the median of several;
//   the cache file's size, whole and per transcript.
// Usage: bench_usage [TRANSCRIPTS]
//        bench_usage history FOLDER COUNT   (writes FOLDER/home/.claude/projects with COUNT
//        transcripts of a long history and FOLDER/data/usage-cache.json, the cache they leave)

#include "base/json.h"
#include "history.h"
#include "usage/report.h"
#include "usage/tally.h"
#include "usage/usage.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The reference: reading the same files through the same 1 MiB buffer, nothing else.
double plain_read_seconds(fs::path const& projects)
{
    std::vector<char> buffer(1 << 20);
    auto start = Clock::now();
    size_t total = 0;
    for (auto const& e : fs::recursive_directory_iterator(projects)) {
        if (!e.is_regular_file())
            continue;
        int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t n;
        while ((n = ::read(fd, buffer.data(), buffer.size())) > 0)
            total += static_cast<size_t>(n);
        ::close(fd);
    }
    if (total == 0)
        std::printf("nothing read\n");
    return seconds_since(start);
}

}

int write_history_folder(fs::path const& folder, size_t count)
{
    auto projects = folder / "home" / ".claude" / "projects";
    auto totals = bench_history::write_history(projects, count);
    fs::create_directories(folder / "data");
    UsageState state(folder / "data" / "usage-cache.json");
    usage_scan(state, projects);
    usage_save(state);
    std::printf("usage history: %zu transcripts, %.0f MB, cache %.1f MB\n", totals.files, static_cast<double>(totals.bytes) / (1 << 20),
        static_cast<double>(fs::file_size(folder / "data" / "usage-cache.json")) / (1 << 20));
    return 0;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

int main(int argc, char** argv)
{
    if (argc > 3 && std::string(argv[1]) == "history")
        return write_history_folder(argv[2], std::strtoul(argv[3], nullptr, 10));
    size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
    auto root = bench_history::fresh_folder("bt-bench-usage");
    if (root.empty())
        return 1;
    auto projects = root / "projects";
    std::printf("usage: generating %zu transcripts...\n", count);
    auto totals = bench_history::write_history(projects, count);
    double mb = static_cast<double>(totals.bytes) / (1 << 20);
    int failures = 0;

    double plain = plain_read_seconds(projects);
    UsageState state(root / "usage-cache.json");
    auto start = Clock::now();
    usage_scan(state, projects);
    double cold = seconds_since(start);
    bool cold_ok = mb / cold >= 300;
    std::printf("usage: cold full scan of %.0f MB in %zu files: %.2f s, %.0f MB/s (plain read %.0f MB/s; budget >= 300 MB/s) %s\n", mb,
        totals.files, cold, mb / cold, mb / plain, cold_ok ? "ok" : "OVER");
    failures += !cold_ok;

    // 1 MiB appended to one transcript, then the scan every report runs; several times.
    fs::path target;
    for (auto const& e : fs::recursive_directory_iterator(projects))
        if (e.is_regular_file() && e.path().parent_path().filename() != "subagents") {
            target = e.path();
            break;
        }
    std::vector<double> incremental, unchanged;
    bool changed = true;
    for (int i = 0; i < 7; ++i) {
        {
            std::ofstream out(target, std::ios::binary | std::ios::app);
            size_t written = 0;
            for (size_t t = 0; written < (1u << 20); ++t) {
                auto text = bench_history::turn(1000000 + i * 10000 + t, target.stem().string(), "2026-12-01", "/home/person/work/project-0");
                out << text;
                written += text.size();
            }
        }
        start = Clock::now();
        changed = usage_scan(state, projects) && changed;
        incremental.push_back(seconds_since(start));
        start = Clock::now();
        usage_scan(state, projects);
        unchanged.push_back(seconds_since(start));
    }
    bool incremental_ok = median(incremental) < 0.050 && changed;
    std::printf("usage: incremental scan after 1 MiB appended: median %.1f ms of %zu (changed=%s; unchanged scan median %.1f ms; "
                "budget < 50 ms) %s\n",
        median(incremental) * 1000, incremental.size(), changed ? "true" : "false", median(unchanged) * 1000, incremental_ok ? "ok" : "OVER");
    failures += !incremental_ok;

    // The report over 30 days as the Usage panel asks for it: a rescan that finds nothing new,
    // then the report; the first after the change works the totals out again.
    auto today = std::string("2026-12-31");
    start = Clock::now();
    (void)usage_report_from_cache(state, 30, today);
    double first_report = seconds_since(start);
    std::vector<double> reports;
    size_t sessions = 0;
    for (int i = 0; i < 9; ++i) {
        start = Clock::now();
        usage_scan(state, projects);
        auto report = usage_report_from_cache(state, 30, today);
        auto json = usage_report_json(report);
        reports.push_back(seconds_since(start));
        sessions = report.sessions.size();
    }
    bool report_ok = median(reports) < 0.020;
    std::printf("usage: report over 30 days at %zu transcripts with nothing changed (rescan included): median %.1f ms of %zu, %zu sessions "
                "(the first after a change %.1f ms; budget < 20 ms) %s\n",
        totals.files, median(reports) * 1000, reports.size(), sessions, first_report * 1000, report_ok ? "ok" : "OVER");
    failures += !report_ok;

    auto cache_size = fs::file_size(root / "usage-cache.json");
    std::printf("usage: cache file %.1f KiB for %zu transcripts (%.2f KiB each; %.4f%% of the transcripts)\n",
        static_cast<double>(cache_size) / 1024, totals.files, static_cast<double>(cache_size) / 1024 / static_cast<double>(totals.files),
        100.0 * static_cast<double>(cache_size) / static_cast<double>(totals.bytes));
    std::error_code ec;
    fs::remove_all(root, ec);
    return failures ? 1 : 0;
}
