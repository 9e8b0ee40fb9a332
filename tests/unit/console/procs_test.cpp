/*
 * Exercises the process-table helpers at two levels. Parsing, descendant search and kill order run
 * on hand-written rows and signal nothing. The live tests read the machine's real process table,
 * and the kill test feeds one listing through the whole path: fork a shell tree, list it, collect
 * its descendants, kill it, then look each one up under /proc.
 */
#include "console/procs.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

TEST(Procs, LineParse)
{
    struct Case { char const* line; std::optional<ProcEntry> entry; };
    // Leading blanks and a plus sign are accepted, and the command keeps its trailing blanks.
    // 4294967295 still fits 32 bits; one more is refused, not wrapped to 0.
    Case const cases[] = {
        { "   1234     1   /usr/bin/thing --flag  ", ProcEntry { 1234, 1, "/usr/bin/thing --flag  " } },
        { "42 7", ProcEntry { 42, 7, "" } },
        { "+5\t+6\tx", ProcEntry { 5, 6, "x" } },
        { "4294967295 0 max", ProcEntry { 4294967295u, 0, "max" } },
        { "PID PPID COMMAND", std::nullopt },
        { "-3 1 negative", std::nullopt },
        { "12345678901 1 too long", std::nullopt },
        { "4294967296 1 past 32 bits", std::nullopt },
        { "42", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(ps_line_parse(c.line), c.entry);
    }
}

TEST(Procs, Descendants)
{
    // R=1: A=2, B=3 (children of R), A1=4 (child of A), B1=5 (child of B); 6 names itself
    // as its parent; 5 stands twice; 1's own row lists R as a child of itself.
    std::vector<ProcEntry> table = {
        { 2, 1, "A" }, { 3, 1, "B" }, { 4, 2, "A1" }, { 5, 3, "B1" }, { 6, 6, "self" }, { 5, 4, "B1 again" }, { 1, 1, "R" },
        { 7, 9, "unrelated" },
    };
    std::vector<uint32_t> pids;
    for (auto const& e : procs_descendants(table, 1))
        pids.push_back(e.pid);
    // The order is that of a walk continuing from the newest find: 1 gives 2 and 3, 3 gives 5,
    // then 2 gives 4. The second row for 5 adds nothing.
    EXPECT_EQ(pids, (std::vector<uint32_t> { 2, 3, 5, 4 }));
    EXPECT_TRUE(procs_descendants(table, 6).empty());
    EXPECT_TRUE(procs_descendants({}, 1).empty());
}

TEST(Procs, ListSeesThisProcess)
{
    auto table = procs_list();
    ASSERT_FALSE(table.is_error()) << table.error().sentence();
    bool found = false;
    for (auto const& e : table.value())
        found = found || (e.pid == static_cast<uint32_t>(::getpid()) && e.ppid == static_cast<uint32_t>(::getppid()));
    EXPECT_TRUE(found);
}

TEST(Procs, KillTreeTermsThenKills)
{
    // A root shell with a child that ignores SIGTERM and one that does not.
    pid_t root = ::fork();
    if (root == 0) {
        ::execl("/bin/sh", "sh", "-c", "sh -c 'trap \"\" TERM; while :; do sleep 0.05; done' & sleep 30 & wait", nullptr);
        // Reached only if the exec fails; _exit keeps the forked copy from running the test
        // program's exit handlers.
        _exit(127);
    }
    // Wait until both children are listed (the inner shell and the sleep).
    Result<std::vector<ProcEntry>> table = std::vector<ProcEntry> {};
    std::vector<ProcEntry> kids;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The deadline turns a shell that never starts its children into a failed assertion instead of
    // a hang.
    while (kids.size() < 2 && std::chrono::steady_clock::now() < until) {
        table = procs_list();
        ASSERT_FALSE(table.is_error());
        kids = procs_descendants(table.value(), static_cast<uint32_t>(root));
    }
    ASSERT_GE(kids.size(), 2u);
    auto start = std::chrono::steady_clock::now();
    procs_kill_tree(static_cast<uint32_t>(root), table.value());
    // The child ignoring SIGTERM outlasts the first signal, so the elapsed time shows that the
    // call waited before killing.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(790));
    int status;
    // Only the root is our own child and can be reaped here; its orphans have to be checked
    // through /proc.
    ASSERT_EQ(::waitpid(root, &status, 0), root);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (auto const& kid : kids) {
        SCOPED_TRACE(kid.command);
        // Gone, or at most a zombie waiting for init.
        std::string stat_path = "/proc/" + std::to_string(kid.pid) + "/stat";
        FILE* f = std::fopen(stat_path.c_str(), "r");
        if (!f)
            continue;
        char buf[512] = {};
        (void)!std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        std::string text(buf);
        // The name in parentheses may itself contain ')', hence the last one: in "77 (sh) Z" it is
        // at 6 and the state at 8.
        auto state = text.substr(text.rfind(')') + 2, 1);
        EXPECT_EQ(state, "Z");
    }
}

TEST(Procs, KillOrderIsDeepestFirstAndNamesSingleProcessesOnly)
{
    // 0 would signal our own process group and numbers past INT32_MAX every process.
    struct Case { char const* name; uint32_t root; std::vector<ProcEntry> table; std::vector<uint32_t> order; };
    // Descendants come in reverse order of discovery, root last: 2, 3, 4 under 1 become 4, 3, 2,
    // 1. An unusable id is dropped alone, so root 0 still yields 3.
    Case const cases[] = {
        { "tree", 1, { { 2, 1, "A" }, { 3, 1, "B" }, { 4, 2, "A1" } }, { 4, 3, 2, 1 } },
        { "lone root", 9, {}, { 9 } },
        { "row 0 under the root", 9, { { 0, 9, "bad" } }, { 9 } },
        { "root past the largest id", 4294967295u, { { 0, 4294967295u, "bad" } }, {} },
        { "child past the largest id", 5, { { 2147483648u, 5, "bad" }, { 6, 5, "ok" } }, { 6, 5 } },
        { "root 0", 0, { { 3, 0, "child of 0" } }, { 3 } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(procs_kill_order(c.root, c.table), c.order);
    }
}
