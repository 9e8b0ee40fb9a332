// Transcript readers against their budgets, measured in one run on generated transcripts:
//   search: transcript_search over a long history (1,000 and 10,000 transcripts in Claude
//           Code's shape, tens to hundreds of KB each) vs `rg -i -F` with its own threads on
//           the same files, a rare word and a word found nowhere; one 500 MB line vs `rg -j1`;
//   digest: the second digest of a transcript after 1 MiB was appended scans only those bytes,
//           and the tail's parse within 3x `rg -j1 -i -F` reading the same file;
//   past_sessions: 5,000 transcripts, warm.
// Usage: bench_transcripts [TRANSCRIPTS]   (the larger history; 10,000 by default)

#include "base/json.h"
#include "history.h"
#include "transcripts/digest.h"
#include "transcripts/search.h"
#include "transcripts/workspaces.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string entry_line(size_t i, std::string const& word)
{
    static char const* const WORDS[] = { "parser", "build", "the", "function", "returns", "error", "file", "test", "value", "module" };
    std::string text;
    for (size_t k = 0; k < 60; ++k) {
        text += WORDS[(i * 7 + k * 3) % 10];
        text += ' ';
    }
    text += word;
    Json e;
    if (i % 3 == 0)
        e = Json { { "type", "user" }, { "cwd", "/work/bench" }, { "timestamp", "2025-01-01T00:00:00Z" }, { "message", { { "role", "user" }, { "content", text } } } };
    else if (i % 3 == 1)
        e = Json { { "type", "assistant" }, { "timestamp", "2025-01-01T00:00:01Z" },
            { "message", { { "role", "assistant" }, { "content", Json::array({ { { "type", "text" }, { "text", text } } }) } } } };
    else
        e = Json { { "type", "user" }, { "toolUseResult", { { "stdout", text } } },
            { "message", { { "content", Json::array({ { { "type", "tool_result" }, { "tool_use_id", "toolu_1" }, { "content", text } } }) } } } };
    return e.dump() + "\n";
}

// A field of this process's status in kB ("VmRSS:", "VmHWM:").
long rss_kb(char const* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    return 0L;
}

double run_rg(std::string const& word, fs::path const& dir, bool one_thread = true)
{
    auto start = Clock::now();
    std::fflush(nullptr); // or the child's stdout would print what this one has not yet
    pid_t pid = fork();
    if (pid == 0) {
        FILE* null = std::freopen("/dev/null", "w", stdout);
        (void)null;
        if (one_thread)
            execlp("rg", "rg", "-j1", "-i", "-F", "-c", word.c_str(), dir.c_str(), static_cast<char*>(nullptr));
        else
            execlp("rg", "rg", "-i", "-F", "-c", word.c_str(), dir.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1)
        return -1;
    return seconds_since(start);
}

}

// The search over a long history of `count` transcripts, a rare word (in one transcript) and
// a word found nowhere, each against rg with its own threads: the best of three each.
int search_history(fs::path const& root, size_t count)
{
    auto projects = root / ("history-" + std::to_string(count));
    auto totals = bench_history::write_history(projects, count);
    {
        fs::path middle;
        size_t n = 0;
        for (auto const& e : fs::recursive_directory_iterator(projects))
            if (e.is_regular_file() && n++ == totals.files / 2)
                middle = e.path();
        std::ofstream out(middle, std::ios::binary | std::ios::app);
        out << Json { { "type", "user" }, { "cwd", "/home/person/work/rare" }, { "timestamp", "2026-06-01T10:00:00Z" },
                   { "message", { { "role", "user" }, { "content", "where is the Zanzibarish parser" } } } }
                   .dump()
            << "\n";
    }
    double mb = static_cast<double>(totals.bytes) / (1 << 20);
    int failures = 0;
    struct Word {
        char const* label;
        char const* word;
        size_t sessions;
    };
    for (auto const& w : { Word { "rare word", "zanzibarish", 1 }, Word { "no match", "qxzvjwkplm", 0 } }) {
        transcript_search(projects, w.word, 60); // warm the page cache
        double ours = 1e9, theirs = 1e9;
        size_t found = 0;
        for (int i = 0; i < 3; ++i) {
            auto start = Clock::now();
            found = transcript_search(projects, w.word, 60).size();
            ours = std::min(ours, seconds_since(start));
            auto rg = run_rg(w.word, projects, false);
            if (rg >= 0)
                theirs = std::min(theirs, rg);
        }
        if (theirs >= 1e9) {
            std::printf("transcripts search: rg not found; no ratio\n");
            continue;
        }
        double ratio = ours / theirs;
        bool ok = ratio <= 2.0 && found == w.sessions;
        std::printf("transcripts search, %zu transcripts (%.0f MB), %s: %.3f s, %zu found; rg -i -F (its own threads) %.3f s; ratio %.2fx "
                    "(budget 2x) %s\n",
            totals.files, mb, w.label, ours, found, theirs, ratio, ok ? "ok" : "OVER");
        failures += !ok;
    }
    fs::remove_all(projects);
    return failures;
}

int main(int argc, char** argv)
{
    size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
    fs::path root = bench_history::fresh_folder("bt-bench-transcripts");
    if (root.empty())
        return 1;
    int failures = 0;

    // Search.
    failures += search_history(root, count / 10);
    failures += search_history(root, count);

    std::string const rare = "Zanzibarish";

    // Digest: 30 MiB, then 1 MiB appended.
    auto digest_dir = root / "digest" / "-work-bench";
    fs::create_directories(digest_dir);
    auto path = digest_dir / "big.jsonl";
    {
        std::ofstream out(path, std::ios::binary);
        for (size_t i = 0, w = 0; w < (30u << 20); ++i) {
            auto line = entry_line(i, "");
            out << line;
            w += line.size();
        }
    }
    auto start = Clock::now();
    auto before = digest_prefix_bytes_scanned();
    digest_build(path);
    double first = seconds_since(start);
    auto first_scan = digest_prefix_bytes_scanned() - before;
    {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        for (size_t i = 0, w = 0; w < (1u << 20); ++i) {
            auto line = entry_line(i, "");
            out << line;
            w += line.size();
        }
    }
    start = Clock::now();
    before = digest_prefix_bytes_scanned();
    digest_build(path);
    double second = seconds_since(start);
    auto second_scan = digest_prefix_bytes_scanned() - before;
    bool scan_ok = second_scan <= (1u << 20) + 8192;
    // A transcript that keeps growing, as it does while Claude works: each later digest.
    double later = 1e9;
    for (int k = 0; k < 3; ++k) {
        {
            std::ofstream out(path, std::ios::binary | std::ios::app);
            for (size_t i = 0, w = 0; w < (1u << 20); ++i) {
                auto line = entry_line(i, "");
                out << line;
                w += line.size();
            }
        }
        auto t = Clock::now();
        before = digest_prefix_bytes_scanned();
        digest_build(path);
        later = std::min(later, seconds_since(t));
        scan_ok = scan_ok && digest_prefix_bytes_scanned() - before <= (1u << 20) + 8192;
    }
    std::printf("transcripts digest: 30 MiB first %.3f s (prefix %.1f MiB), after 1 MiB appended %.3f s (prefix %.2f MiB scanned, budget 1 MiB), "
                "each further MiB %.3f s %s\n",
        first, first_scan / 1048576.0, second, second_scan / 1048576.0, later, scan_ok ? "ok" : "OVER");
    failures += !scan_ok;

    // The tail's parse alone (the prefix is cached by now), best of five, against ripgrep
    // reading the same file for a word it does not hold.
    auto tail_speed = [&](fs::path const& file, double mib, char const* what) {
        double ours_s = 1e9, rg_s = 1e9;
        for (int i = 0; i < 5; ++i) {
            auto t = Clock::now();
            digest_parse(file);
            ours_s = std::min(ours_s, seconds_since(t));
            auto rg = run_rg(rare, file);
            if (rg >= 0)
                rg_s = std::min(rg_s, rg);
        }
        if (rg_s < 1e9) {
            bool ok = ours_s <= 3 * rg_s;
            std::printf("transcripts digest: %s, %.0f MiB tail %.3f s = %.0f MB/s; rg -j1 -i -F %.0f MB/s; ratio %.2fx (budget 3x) %s\n", what,
                mib, ours_s, mib / ours_s, mib / rg_s, ours_s / rg_s, ok ? "ok" : "OVER");
            failures += !ok;
        } else {
            std::printf("transcripts digest: %s, %.0f MiB tail %.3f s = %.0f MB/s; rg not found\n", what, mib, ours_s, mib / ours_s);
        }
    };
    tail_speed(path, 24.0, "last prompt near the end");

    // The least favourable tail: one prompt at its start and a turn that fills the rest of
    // the window, so that every line of it is read whole.
    auto one_turn = digest_dir / "one-turn.jsonl";
    size_t turn_bytes = 0;
    {
        std::ofstream out(one_turn, std::ios::binary);
        for (size_t i = 0; turn_bytes < (23u << 20); ++i) {
            auto line = entry_line(i == 0 || i % 3 != 0 ? i : i + 1, "");
            out << line;
            turn_bytes += line.size();
        }
    }
    auto turn_digest = digest_build(one_turn);
    std::printf("transcripts digest: a tail that is one turn: its prompt %s\n", turn_digest.walk ? "read" : "MISSING");
    failures += !turn_digest.walk;
    tail_speed(one_turn, turn_bytes / 1048576.0, "one turn, every line read");

    // One line of 50 MB (a reply that holds a whole file), matched near its end, by an ASCII
    // query and by one beyond ASCII: time and the memory held above what the bench held before.
    {
        auto long_dir = root / "long" / "-work-bench";
        fs::create_directories(long_dir);
        {
            std::ofstream out(long_dir / "long.jsonl", std::ios::binary);
            out << entry_line(0, "") << R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":")";
            std::string piece;
            for (size_t k = 0; k < 1000; ++k)
                piece += k % 7 == 0 ? "caf\xc3\xa9 \\\"quoted\\\" na\\u00efve line\\n" : "the function returns a value ";
            for (size_t w = 0; w < (50u << 20); w += piece.size())
                out << piece;
            out << "Zanzibarish Zanzib\xc3\x84rish tail\"}]}}\n" << entry_line(1, "");
        }
        struct Query {
            char const* text;
            char const* label;
        };
        for (auto const& [query, label] : { Query { "zanzibarish", "ASCII" }, Query { "zanzib\xc3\xa4rish", "beyond ASCII" } }) {
            {
                std::ofstream clear("/proc/self/clear_refs");
                clear << "5"; // the peak so far is forgotten: VmHWM starts again from now
            }
            long before_kb = rss_kb("VmRSS:");
            auto t = Clock::now();
            auto found = transcript_search(root / "long", query, 60);
            double took = seconds_since(t);
            long peak_kb = rss_kb("VmHWM:");
            double held_mb = static_cast<double>(peak_kb - before_kb) / 1024.0;
            bool ok = found.size() == 1 && took <= 1.5 && held_mb <= 64.0;
            std::printf("transcripts search: one 50 MB line, query %s: %.3f s (budget 1.5 s), %.0f MB held at most (budget 64 MB), %zu found %s\n",
                label, took, held_mb, found.size(), ok ? "ok" : "OVER");
            failures += !ok;
        }
        fs::remove_all(root / "long");
    }

    // One line of 500 MB, matched near its end: the search streams it, so memory stays under
    // 64 MB, and its time stays within 1.5x ripgrep's on the same file.
    {
        auto huge_dir = root / "huge" / "-work-bench";
        fs::create_directories(huge_dir);
        auto huge = huge_dir / "huge.jsonl";
        {
            std::ofstream out(huge, std::ios::binary);
            out << R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":")";
            std::string piece;
            for (size_t k = 0; k < 1000; ++k)
                piece += k % 7 == 0 ? "caf\xc3\xa9 \\\"quoted\\\" na\\u00efve line\\n" : "the function returns a value ";
            for (size_t w = 0; w < (500u << 20); w += piece.size())
                out << piece;
            out << "Zanzibarish tail\"}]}}\n";
        }
        {
            std::ofstream clear("/proc/self/clear_refs");
            clear << "5";
        }
        long before_kb = rss_kb("VmRSS:");
        double ours = 1e9;
        size_t found = 0;
        for (int i = 0; i < 3; ++i) {
            auto t = Clock::now();
            found = transcript_search(root / "huge", "zanzibarish", 60).size();
            ours = std::min(ours, seconds_since(t));
        }
        double held_mb = static_cast<double>(rss_kb("VmHWM:") - before_kb) / 1024.0;
        double theirs = 1e9;
        for (int i = 0; i < 3; ++i) {
            auto rg = run_rg("zanzibarish", huge);
            if (rg >= 0)
                theirs = std::min(theirs, rg);
        }
        if (theirs < 1e9) {
            double ratio = ours / theirs;
            bool ok = found == 1 && held_mb <= 64.0 && ratio <= 1.5;
            std::printf("transcripts search: one 500 MB line: %.3f s, %.0f MB held at most (budget 64 MB); rg -j1 -i -F %.3f s; "
                        "ratio %.2fx (budget 1.5x), %zu found %s\n",
                ours, held_mb, theirs, ratio, found, ok ? "ok" : "OVER");
            failures += !ok;
        } else {
            bool ok = found == 1 && held_mb <= 64.0;
            std::printf("transcripts search: one 500 MB line: %.3f s, %.0f MB held at most (budget 64 MB); rg not found, no ratio; "
                        "%zu found %s\n",
                ours, held_mb, found, ok ? "ok" : "OVER");
            failures += !ok;
        }
        fs::remove_all(root / "huge");
    }

    // past_sessions over 5,000 transcripts.
    auto many = root / "many";
    for (int f = 0; f < 50; ++f) {
        auto folder = many / ("-work-p" + std::to_string(f));
        fs::create_directories(folder);
        for (int s = 0; s < 100; ++s) {
            std::ofstream out(folder / ("sess" + std::to_string(f * 100 + s) + ".jsonl"), std::ios::binary);
            for (int i = 0; i < 20; ++i)
                out << entry_line(static_cast<size_t>(i), "");
        }
    }
    past_sessions(many, 5000);
    double warm = 1e9;
    size_t listed = 0;
    for (int i = 0; i < 5; ++i) {
        start = Clock::now();
        listed = past_sessions(many, 5000).size();
        warm = std::min(warm, seconds_since(start));
    }
    std::printf("transcripts past_sessions: %zu transcripts warm %.1f ms (budget 300 ms) %s\n", listed, warm * 1000, warm < 0.3 ? "ok" : "OVER");
    failures += warm >= 0.3;

    fs::remove_all(root);
    return failures ? 1 : 0;
}
