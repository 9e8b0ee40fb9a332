// The code viewer's file walk and code search over a generated repository (100,000 files by
// default) against their references in the same run: the walk against the three git commands
// it runs, started by hand with the same options (budget 2x); the search against ripgrep with
// one thread, `rg -j1` (budget 3x), and against its own git grep command line started by hand
// (budget 1.5x), asked after the listing's few seconds of reuse have passed.
// Usage: bench_code [files]

#include "base/process.h"
#include "docs/codewalk.h"
#include "git/gitops.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double best_of(int runs, auto&& fn)
{
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        auto t = Clock::now();
        fn();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t).count());
    }
    return best;
}

void run(std::vector<std::string> const& argv, fs::path const& cwd)
{
    SpawnOptions o;
    o.cwd = cwd;
    o.out = Stdio::Pipe;
    o.err = Stdio::Null;
    o.env["GIT_TERMINAL_PROMPT"] = "0";
    auto r = run_process(argv, o);
    if (r.is_error()) {
        std::fprintf(stderr, "%s: %s\n", argv[0].c_str(), r.error().sentence().c_str());
        std::exit(1);
    }
}

} // namespace

int main(int argc, char** argv)
{
    size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
    auto root = fs::temp_directory_path() / ("bt-bench-code-" + std::to_string(::getpid()));
    fs::create_directories(root);
    for (size_t i = 0; i < count; ++i) {
        auto dir = root / ("d" + std::to_string(i / 1000)) / ("e" + std::to_string(i / 50 % 20));
        if (i % 50 == 0)
            fs::create_directories(dir);
        std::ofstream f(dir / ("f" + std::to_string(i) + ".txt"));
        for (int l = 0; l < 20; ++l)
            f << "line " << l << " of file " << i << (i % 997 == 0 && l == 7 ? " kingfisher" : "") << "\n";
    }
    run({ "git", "init", "-q" }, root);
    run({ "git", "add", "-A" }, root);
    run({ "git", "-c", "gc.auto=0", "-c", "user.name=b", "-c", "user.email=b@x", "commit", "-qm", "bench" }, root);
    for (size_t i = 0; i < count; i += 101) // some changes, so status has work
        std::ofstream(root / ("d" + std::to_string(i / 1000)) / ("e" + std::to_string(i / 50 % 20)) / ("f" + std::to_string(i) + ".txt"), std::ios::app) << "x\n";

    auto r = root.string();
    double by_hand = best_of(3, [&] {
        run(git_command_line(root, { "-c", "core.quotepath=off", "ls-files", "-z", "--cached", "--others", "--exclude-standard" }), root);
        run(git_command_line(root, { "rev-parse", "--show-prefix" }), root);
        run(git_command_line(root, { "-c", "core.quotepath=off", "status", "--porcelain=v1", "-z", "--untracked-files=all", "--", "." }), root);
    });
    size_t files = 0;
    double walk = best_of(3, [&] { files = code_walk(r, true).value().files.size(); });
    double rg = best_of(3, [&] { run({ "rg", "-j1", "-n", "-i", "-F", "kingfisher", "." }, root); });
    size_t hits = 0;
    // As the viewer asks, some time after its listing: the listing's few seconds have passed.
    // Then in turns with the search's own git command line started by hand; medians.
    std::this_thread::sleep_for(std::chrono::seconds(9));
    std::vector<double> ours, theirs;
    auto search = [&] {
        ours.push_back(best_of(1, [&] {
            auto g = code_grep(r, { "kingfisher", false, false, false });
            hits = g.is_error() ? 0 : g.value()["hits"].size();
        }));
    };
    auto by_hand_grep = [&] {
        theirs.push_back(best_of(1, [&] {
            run(git_command_line(root, { "-c", "core.quotepath=off", "grep", "-n", "-I", "-z", "--no-color", "--max-count", "100",
                    "--untracked", "-i", "-F", "-e", "kingfisher", "--", "." }),
                root);
        }));
    };
    for (int round = 0; round < 9; ++round) {
        // Which goes first changes each round: the second of a pair finds the files warmer.
        if (round % 2) {
            search();
            by_hand_grep();
        } else {
            by_hand_grep();
            search();
        }
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    double grep = median(ours), git_grep = median(theirs);

    // A word on every line: the search keeps the first hits and ends git once it has them.
    // Against the same git grep started by hand, read until as many hits have come (and, for
    // scale, to its end).
    std::vector<double> common, first_hits, to_end;
    size_t common_hits = 0;
    bool common_more = false;
    std::vector<std::string> const common_line { "-c", "core.quotepath=off", "grep", "-n", "-I", "-z", "--no-color", "--max-count",
        "100", "--untracked", "-i", "-F", "-e", "line", "--", "." };
    for (int round = 0; round < 5; ++round) {
        common.push_back(best_of(1, [&] {
            auto g = code_grep(r, { "line", false, false, false });
            common_hits = g.is_error() ? 0 : g.value()["hits"].size();
            common_more = !g.is_error() && g.value()["more"].get<bool>();
        }));
        first_hits.push_back(best_of(1, [&] {
            size_t nuls = 0;
            auto options = git_spawn_options(r);
            options.new_process_group = true;
            (void)run_process(git_command_line(root, common_line), options, std::nullopt, {}, [&](std::string_view piece) {
                nuls += static_cast<size_t>(std::count(piece.begin(), piece.end(), '\0'));
                return nuls >= 2 * (CODE_GREP_HITS + 1);
            });
        }));
        if (round < 2)
            to_end.push_back(best_of(1, [&] { run(git_command_line(root, common_line), root); }));
    }
    double common_ms = median(common) * 1000, first_ms = median(first_hits) * 1000;
    std::printf("code walk %zu files: %.0f ms; the three git commands by hand %.0f ms; ratio %.2f (budget 2.00) %s\n", files,
        walk * 1000, by_hand * 1000, walk / by_hand, walk / by_hand <= 2.0 ? "ok" : "OVER");
    std::printf("code search (%zu hits): %.0f ms; rg -j1 %.0f ms; ratio %.2f (budget 3.00) %s\n", hits, grep * 1000, rg * 1000,
        grep / rg, grep / rg <= 3.0 ? "ok" : "OVER");
    std::printf("code search (%zu hits): %.0f ms; its git grep by hand %.0f ms; ratio %.2f (budget 1.50) %s\n", hits, grep * 1000,
        git_grep * 1000, grep / git_grep, grep / git_grep <= 1.5 ? "ok" : "OVER");
    std::printf("code search, a word on every line (%zu hits%s): %.0f ms; its git grep by hand until as many hits %.0f ms, "
                "to its end %.0f ms; ratio %.2f (budget 1.50) %s\n",
        common_hits, common_more ? ", more" : "", common_ms, first_ms, median(to_end) * 1000, common_ms / first_ms,
        common_ms / first_ms <= 1.5 && common_hits == CODE_GREP_HITS && common_more ? "ok" : "OVER");
    std::fflush(stdout);
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
