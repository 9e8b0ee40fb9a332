// The usage tally against its budgets, measured in one run on generated transcripts:
//   cold: the first full scan of about 1 GB (many projects, sessions with subagents) into an
//         empty cache, in MB/s on one core, beside a plain read of the same files;
//   incremental: the scan after 1 MiB was appended to one transcript (reads only that);
//   the cache file's size, whole and per transcript.
// Usage: bench_usage [MB]

#include "base/json.h"
#include "usage/tally.h"
#include "usage/usage.h"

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

std::string words(size_t i, size_t count)
{
    static char const* const WORDS[] = { "parser", "build", "the", "function", "returns", "error", "file", "test", "value", "module" };
    std::string text;
    for (size_t k = 0; k < count; ++k) {
        text += WORDS[(i * 7 + k * 3) % 10];
        text += ' ';
    }
    return text;
}

// One turn: a prompt, an assistant reply with a tool call, its result, a second reply.
std::string turn(size_t i, std::string const& session)
{
    auto ts = "2026-03-" + std::to_string(1 + i % 28) + "T10:00:00Z";
    if (ts.size() == 19)
        ts.insert(8, "0");
    Json usage = { { "input_tokens", 4 + i % 50 }, { "cache_creation_input_tokens", 1200 },
        { "cache_read_input_tokens", 40000 + i }, { "output_tokens", 300 + i % 700 },
        { "cache_creation", { { "ephemeral_5m_input_tokens", 1200 }, { "ephemeral_1h_input_tokens", 0 } } },
        { "service_tier", "standard" } };
    auto assistant = [&](std::string const& id, Json content) {
        return Json { { "parentUuid", "a1b2c3d4-0000-4000-8000-000000000000" }, { "isSidechain", false }, { "userType", "external" },
            { "cwd", "/work/bench" }, { "sessionId", session }, { "version", "2.1.0" }, { "type", "assistant" },
            { "message", { { "id", id }, { "type", "message" }, { "role", "assistant" }, { "model", "claude-sonnet-4-6" },
                             { "content", std::move(content) }, { "stop_reason", nullptr }, { "usage", usage } } },
            { "uuid", "e5f6a7b8-0000-4000-8000-000000000000" }, { "timestamp", ts } };
    };
    std::string out;
    out += Json { { "type", "user" }, { "cwd", "/work/bench" }, { "sessionId", session }, { "timestamp", ts },
        { "message", { { "role", "user" }, { "content", words(i, 80) } } } }
               .dump()
        + "\n";
    out += assistant("msg_" + std::to_string(i) + "a",
        Json::array({ { { "type", "text" }, { "text", words(i + 1, 200) } },
            { { "type", "tool_use" }, { "id", "toolu_1" }, { "name", "Bash" }, { "input", { { "command", "make test" } } } } }))
               .dump()
        + "\n";
    out += Json { { "type", "user" }, { "cwd", "/work/bench" }, { "sessionId", session }, { "timestamp", ts },
        { "toolUseResult", { { "stdout", words(i + 2, 500) } } },
        { "message", { { "role", "user" }, { "content", Json::array({ { { "type", "tool_result" }, { "tool_use_id", "toolu_1" }, { "content", words(i + 2, 500) } } }) } } } }
               .dump()
        + "\n";
    out += assistant("msg_" + std::to_string(i) + "b", Json::array({ { { "type", "text" }, { "text", words(i + 3, 150) } } })).dump() + "\n";
    if (i % 10 == 9)
        out += Json { { "type", "cost-state" }, { "totalCostUSD", 0.01 * static_cast<double>(i) } }.dump() + "\n";
    return out;
}

void write_bytes(fs::path const& path, size_t bytes, std::string const& session, size_t& counter)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::app);
    size_t written = 0;
    while (written < bytes) {
        auto t = turn(counter++, session);
        out << t;
        written += t.size();
    }
}

struct Totals {
    size_t bytes { 0 };
    size_t files { 0 };
};

Totals generate(fs::path const& projects, size_t megabytes)
{
    // Sessions of 3.5 MiB with two 0.5 MiB subagents each, six to a project.
    size_t const main_bytes = 3584u << 10, agent_bytes = 512u << 10;
    size_t per_session = main_bytes + 2 * agent_bytes;
    size_t sessions = std::max<size_t>(1, (megabytes << 20) / per_session);
    size_t counter = 0;
    for (size_t s = 0; s < sessions; ++s) {
        auto project = projects / ("-work-bench-" + std::to_string(s / 6));
        auto id = "0000" + std::to_string(s) + "-bench-session";
        write_bytes(project / (id + ".jsonl"), main_bytes, id, counter);
        for (int a = 0; a < 2; ++a)
            write_bytes(project / id / "subagents" / ("agent-" + std::to_string(a) + ".jsonl"), agent_bytes, id, counter);
    }
    Totals t;
    for (auto const& e : fs::recursive_directory_iterator(projects))
        if (e.is_regular_file()) {
            t.bytes += e.file_size();
            t.files += 1;
        }
    return t;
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

int main(int argc, char** argv)
{
    size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    auto root = fs::temp_directory_path() / ("bt-bench-usage-" + std::to_string(::getpid()));
    auto projects = root / "projects";
    std::printf("usage: generating %zu MB of transcripts...\n", megabytes);
    auto totals = generate(projects, megabytes);
    double mb = static_cast<double>(totals.bytes) / (1 << 20);

    double plain = plain_read_seconds(projects);
    UsageState state(root / "usage-cache.json");
    auto start = Clock::now();
    usage_scan(state, projects);
    double cold = seconds_since(start);
    std::printf("usage: cold full scan of %.0f MB in %zu files: %.2f s, %.0f MB/s (plain read %.0f MB/s; budget >= 300 MB/s)\n", mb,
        totals.files, cold, mb / cold, mb / plain);

    // 1 MiB appended to one transcript, then the scan every report runs.
    fs::path target;
    for (auto const& e : fs::recursive_directory_iterator(projects))
        if (e.is_regular_file() && e.path().parent_path().filename() != "subagents") {
            target = e.path();
            break;
        }
    size_t counter = 1000000;
    write_bytes(target, 1 << 20, target.stem().string(), counter);
    start = Clock::now();
    bool changed = usage_scan(state, projects);
    double incremental = seconds_since(start);
    start = Clock::now();
    usage_scan(state, projects);
    double unchanged = seconds_since(start);
    std::printf("usage: incremental scan after 1 MiB appended: %.1f ms (changed=%s; unchanged scan %.1f ms; budget < 50 ms)\n",
        incremental * 1000, changed ? "true" : "false", unchanged * 1000);

    auto cache_size = fs::file_size(root / "usage-cache.json");
    std::printf("usage: cache file %.1f KiB for %zu transcripts (%.2f KiB each; %.4f%% of the transcripts)\n",
        static_cast<double>(cache_size) / 1024, totals.files, static_cast<double>(cache_size) / 1024 / static_cast<double>(totals.files),
        100.0 * static_cast<double>(cache_size) / static_cast<double>(totals.bytes));
    std::error_code ec;
    fs::remove_all(root, ec);
    bool ok = mb / cold >= 300 && incremental < 0.050;
    std::printf("usage: %s\n", ok ? "within budget" : "OVER BUDGET");
    return 0;
}
