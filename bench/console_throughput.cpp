// Console output throughput: one console writes 200 MB as fast as it can; the bytes are taken
// once straight from a pseudo-terminal by a minimal reader, and once through the console's
// reader thread, the output queue and console_next drained in a loop, as the page does.
// Prints both rates, their ratio (budget: at least 0.5) and the peak memory of the queued
// run above idle (budget: under 64 MB).
//
//   bench_console_throughput [MB]          run the comparison
//   bench_console_throughput --write MB    the stand-in console: writes MB megabytes

#include "base/process.h"
#include "base/program_path.h"
#include "console/outbox.h"
#include "console/pty.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

int write_mb(long mb)
{
    // Printable lines, so that the terminal's output processing has the usual work to do.
    std::string block;
    while (block.size() < 65536 - 80)
        block += "the quick brown fox jumps over the lazy console, again and again 0123456789\n";
    long long left = mb * 1000000LL;
    while (left > 0) {
        size_t n = static_cast<size_t>(std::min<long long>(left, static_cast<long long>(block.size())));
        ssize_t w = ::write(1, block.data(), n);
        if (w <= 0)
            return 1;
        left -= w;
    }
    return 0;
}

long status_kb(char const* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::atol(line.c_str() + std::strlen(key));
    return 0;
}

std::string self_path()
{
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("/proc/self/exe");
}

// The minimal reader: a terminal pair, the writer on its child side, reads of 16 KiB.
std::pair<double, long long> direct(long mb)
{
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ::grantpt(master);
    ::unlockpt(master);
    char name[128];
    ::ptsname_r(master, name, sizeof name);
    struct winsize ws {};
    ws.ws_col = 80;
    ws.ws_row = 24;
    ::ioctl(master, TIOCSWINSZ, &ws);
    auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        int slave = ::open(name, O_RDWR);
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        auto self = self_path();
        auto arg = std::to_string(mb);
        ::execl(self.c_str(), self.c_str(), "--write", arg.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    static char buffer[16384];
    long long total = 0;
    while (true) {
        ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0)
            break;
        total += n;
    }
    int status;
    ::waitpid(pid, &status, 0);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(master);
    return { seconds, total };
}

// The console path: pty_spawn's reader pushes into the queue; console_next drains it.
std::pair<double, long long> queued(long mb, long& peak_kb)
{
    auto sessions = std::make_shared<PtySessions>();
    auto generations = std::make_shared<PtyGenerations>();
    auto outbox = std::make_shared<Outbox>();
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<uint64_t> seq;
    auto on_output = std::make_shared<std::function<void(std::string const&, std::string_view)>>(
        [outbox](std::string const& id, std::string_view bytes) { outbox_push(*outbox, id, bytes); });
    auto on_exit = std::make_shared<std::function<void(std::string const&, std::optional<uint32_t>)>>(
        [&, outbox](std::string const&, std::optional<uint32_t>) {
            std::lock_guard lock(mutex);
            seq = outbox_end(*outbox);
            cv.notify_all();
        });
    // Peak resident size from here on.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    long idle_kb = status_kb("VmRSS:");

    uint64_t position = outbox->end_and_close();
    auto start = Clock::now();
    PtySpawnRequest request { "bench", self_path(), { "--write", std::to_string(mb) }, "/", {}, 80, 24 };
    auto spawned = pty_spawn(sessions, generations, request, on_output, on_exit);
    if (spawned.is_error()) {
        std::fprintf(stderr, "console did not start: %s\n", spawned.error().sentence().c_str());
        std::exit(1);
    }
    long long total = 0;
    while (true) {
        {
            std::lock_guard lock(mutex);
            if (seq && position >= *seq)
                break;
        }
        std::promise<std::string> answer;
        auto future = answer.get_future();
        console_next_poll(outbox, position, 1000, [&answer](std::string frame) { answer.set_value(std::move(frame)); });
        auto frame = future.get();
        uint64_t next = 0;
        std::memcpy(&next, frame.data(), 8);
        // Walk the records as the page does.
        size_t at = 8;
        while (at < frame.size()) {
            uint16_t n;
            std::memcpy(&n, frame.data() + at, 2);
            at += 2 + n;
            uint32_t m;
            std::memcpy(&m, frame.data() + at, 4);
            at += 4 + m;
            total += m;
        }
        position = next;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    peak_kb = status_kb("VmHWM:") - idle_kb;
    return { seconds, total };
}

}

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--write")
        return write_mb(std::atol(argv[2]));
    long mb = argc > 1 ? std::atol(argv[1]) : 200;
    // A console runs under the program's executable as its keeper; the bench runs from its own
    // executable in the build's bench folder, the program's one folder up.
    set_keeper_program(std::filesystem::path(running_program_path()).parent_path().parent_path() / "brambletide");

    // Interleaved rounds, best of each, so that a noisy neighbour hurts both alike.
    double best_direct = 1e9, best_queued = 1e9;
    long long bytes_direct = 0, bytes_queued = 0;
    long peak_kb = 0;
    for (int round = 0; round < 5; ++round) {
        auto [ds, db] = direct(mb);
        long peak = 0;
        auto [qs, qb] = queued(mb, peak);
        best_direct = std::min(best_direct, ds);
        best_queued = std::min(best_queued, qs);
        bytes_direct = db;
        bytes_queued = qb;
        peak_kb = std::max(peak_kb, peak);
    }
    double direct_rate = bytes_direct / best_direct / 1e6;
    double queued_rate = bytes_queued / best_queued / 1e6;
    double ratio = queued_rate / direct_rate;
    std::printf("console output: direct read %.0f MB/s (%lld bytes), through console_next %.0f MB/s (%lld bytes); "
                "ratio %.2f (budget 0.5)\n",
        direct_rate, bytes_direct, queued_rate, bytes_queued, ratio);
    std::printf("console output: peak memory above idle while draining %.1f MB (budget 64)\n", peak_kb / 1024.0);
    bool ok = ratio >= 0.5 && peak_kb < 64 * 1024 && bytes_queued == bytes_direct;
    if (bytes_queued != bytes_direct)
        std::printf("console output: the queue delivered %lld bytes, the terminal %lld\n", bytes_queued, bytes_direct);
    if (!ok)
        std::printf("console output: over budget\n");
    return ok ? 0 : 1;
}
