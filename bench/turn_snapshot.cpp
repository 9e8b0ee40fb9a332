// A turn's before-snapshot against `git stash create` on the same tree, in the same run.
//
// A generated repository of 20,000 files with 200 of them changed; interleaved rounds of
// git_snapshot_tree (through a temporary index; the person's index, stash and refs untouched)
// and `git stash create` (git's own way to write the working tree as objects). Budget: the
// snapshot's median within 2x of git's. Also: a second snapshot of the unchanged tree writes
// no new object. Exits 1 when over budget.

#include "base/process.h"
#include "git/snapshot.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string run(fs::path const& dir, std::vector<std::string> args)
{
    args.insert(args.begin(), { "git", "-c", "core.fsmonitor=false", "-c", "protocol.ext.allow=never" });
    SpawnOptions options;
    options.cwd = dir;
    options.err = Stdio::Pipe;
    options.env["GIT_AUTHOR_NAME"] = "Bench";
    options.env["GIT_AUTHOR_EMAIL"] = "bench@example.com";
    options.env["GIT_COMMITTER_NAME"] = "Bench";
    options.env["GIT_COMMITTER_EMAIL"] = "bench@example.com";
    auto r = run_process(args, options, std::nullopt, std::string());
    if (r.is_error() || r.value().status != 0) {
        std::fprintf(stderr, "git failed: %s\n", r.is_error() ? r.error().sentence().c_str() : r.value().err.c_str());
        std::exit(2);
    }
    return r.value().out;
}

double seconds_of(auto&& fn)
{
    auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

size_t loose_objects(fs::path const& repo)
{
    size_t n = 0;
    for (auto const& e : fs::recursive_directory_iterator(repo / ".git" / "objects"))
        n += e.is_regular_file();
    return n;
}

}

int main(int argc, char** argv)
{
    int files = argc > 1 ? std::atoi(argv[1]) : 20000;
    int changed = argc > 2 ? std::atoi(argv[2]) : 200;
    int rounds = std::getenv("ROUNDS") ? std::atoi(std::getenv("ROUNDS")) : 9;
    auto root = fs::temp_directory_path() / ("bt-bench-snapshot-" + std::to_string(::getpid()));
    auto repo = root / "repo";
    fs::create_directories(repo);
    run(repo, { "init", "-q" });
    for (int i = 0; i < files; ++i) {
        auto dir = repo / ("d" + std::to_string(i / 100));
        fs::create_directories(dir);
        std::ofstream(dir / ("f" + std::to_string(i) + ".txt")) << "file " << i << "\n";
    }
    run(repo, { "add", "-A" });
    run(repo, { "commit", "-q", "-m", "generated" });
    int step = std::max(1, files / std::max(1, changed));
    for (int k = 0; k < changed; ++k) {
        int i = k * step;
        std::ofstream(repo / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".txt"), std::ios::app) << "changed\n";
    }
    // Warm both paths (and the page cache) once.
    (void)git_snapshot_tree(repo);
    run(repo, { "stash", "create" });

    std::vector<double> ours, theirs;
    for (int r = 0; r < rounds; ++r) {
        ours.push_back(seconds_of([&] {
            auto tree = git_snapshot_tree(repo);
            if (tree.is_error()) {
                std::fprintf(stderr, "snapshot failed: %s\n", tree.error().sentence().c_str());
                std::exit(2);
            }
        }));
        theirs.push_back(seconds_of([&] { run(repo, { "stash", "create" }); }));
    }
    auto before = loose_objects(repo);
    auto again = git_snapshot_tree(repo);
    auto after = loose_objects(repo);
    auto stash = run(repo, { "stash", "list" });
    fs::remove_all(root);

    double ratio = median(ours) / median(theirs);
    std::printf("turn before-snapshot, %d files, %d changed: %.1f ms, git stash create %.1f ms, ratio %.2f (budget 2.00)\n",
        files, changed, median(ours) * 1000, median(theirs) * 1000, ratio);
    std::printf("unchanged tree: %zu new object(s) (budget 0); stash list %s\n", after - before,
        stash.empty() ? "empty" : "NOT EMPTY");
    bool ok = ratio <= 2.0 && after == before && stash.empty() && !again.is_error();
    return ok ? 0 : 1;
}
