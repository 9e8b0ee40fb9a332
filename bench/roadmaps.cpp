// Roadmaps against their budgets, measured in one run on generated roadmap.yaml files:
//   a chain of tasks, each depending on the next: 200,000 tasks cost at most 1.5x four times
//   what 50,000 cost (linear time, in the YAML reader as in the dependency checks);
//   as many such folders as the machine has cores (at most 4) are read side by side: the list
//   comes within 1.5x the time the bench's own threads take to read them side by side (on a
//   quiet machine that is the time of one of them).
// Usage: bench_roadmaps

#include "docs/roadmaps.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// One task a line, so that 200,000 of them stay within the size a roadmap may have.
void write_chain(fs::path const& folder, size_t tasks)
{
    fs::create_directories(folder);
    std::ofstream out(folder / "roadmap.yaml", std::ios::binary);
    out << "project: Chain\nphases:\n- name: All\n  tasks:\n";
    for (size_t i = 0; i < tasks; ++i) {
        out << "  - {id: T" << i << ", title: Task, status: " << (i % 5 == 0 ? "done" : "todo") << ", effort: 2";
        if (i + 1 < tasks)
            out << ", depends_on: [T" << i + 1 << "]";
        out << "}\n";
    }
}

// Reads the folder's roadmap, which must hold that many tasks (a file the reader refused would
// be timed as a very fast read).
bool read_all(fs::path const& folder, size_t tasks)
{
    auto s = roadmap_read(folder.string());
    return s && !s->error && s->tasks == tasks;
}

double load_average()
{
    double load[1] = { 0 };
    return getloadavg(load, 1) == 1 ? load[0] : 0;
}

template<typename F>
double best_of(int rounds, F&& f)
{
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

}

int main()
{
    char tmpl[] = "/tmp/bt-bench-roadmaps-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    fs::path root = tmpl;
    int failures = 0;

    write_chain(root / "small", 50000);
    write_chain(root / "big", 200000);
    bool read = true;
    double small = best_of(3, [&] { read = read_all(root / "small", 50000) && read; });
    double big = best_of(2, [&] { read = read_all(root / "big", 200000) && read; });
    double ratio = big / (4 * small);
    if (!read)
        std::printf("roadmaps: the generated roadmaps were not read whole\n");
    std::printf("roadmaps: a chain of 200,000 tasks %.3f s, of 50,000 tasks %.3f s: ratio to linear %.2f (budget 1.5) %s "
                "(load average %.1f)\n",
        big, small, ratio, ratio <= 1.5 && read ? "ok" : "OVER", load_average());
    failures += ratio > 1.5 || !read;

    size_t folders = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 4);
    std::vector<std::string> roots;
    for (size_t i = 0; i < folders; ++i) {
        auto folder = root / ("many" + std::to_string(i));
        write_chain(folder, 20000);
        roots.push_back(folder.string());
    }
    double one = best_of(3, [&] { read_all(roots[0], 20000); });
    size_t listed = 0;
    double all = best_of(3, [&] { listed = roadmaps_collect(roots).size(); });
    // The reference: the same files read by as many threads of this bench at once, which is
    // what the machine allows now (a loaded machine gives threads less than a core each).
    double side_by_side = best_of(3, [&] {
        std::vector<std::thread> threads;
        for (auto const& r : roots)
            threads.emplace_back([&r] { roadmap_read(r); });
        for (auto& t : threads)
            t.join();
    });
    double each = all / side_by_side;
    std::printf("roadmaps: %zu folders of 20,000 tasks %.3f s (one alone %.3f s), the bench's own threads reading them side by side "
                "%.3f s: ratio %.2f (budget 1.5) %s\n",
        listed, all, one, side_by_side, each, each <= 1.5 ? "ok" : "OVER");
    failures += each > 1.5 || listed != folders;

    fs::remove_all(root);
    return failures ? 1 : 0;
}
