#include "base/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

TEST(Pool, RunsEveryItemOnceWithAtMostItsWidthAtATime)
{
    for (size_t count : { size_t(0), size_t(1), size_t(2), size_t(3000) }) {
        SCOPED_TRACE(count);
        std::vector<std::atomic<int>> runs(count);
        std::atomic<size_t> active { 0 };
        std::atomic<size_t> most { 0 };
        parallel_for(count, [&](size_t i) {
            size_t now = ++active;
            for (size_t seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) { }
            if (i % 100 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++runs[i];
            --active;
        });
        for (size_t i = 0; i < count; ++i)
            ASSERT_EQ(runs[i].load(), 1) << i;
        EXPECT_LE(most.load(), pool_width());
    }
}

TEST(Pool, CallersAtOnceAndFromInsideAnItemAllEnd)
{
    // Every worker busy with outer items that each fan out again: the inner calls are taken by
    // their own callers, so nothing waits for a worker that never comes.
    std::atomic<size_t> inner { 0 };
    std::vector<std::thread> callers;
    for (int c = 0; c < 3; ++c)
        callers.emplace_back([&] {
            parallel_for(pool_width() * 2, [&](size_t) { parallel_for(50, [&](size_t) { ++inner; }); });
        });
    for (auto& t : callers)
        t.join();
    EXPECT_EQ(inner.load(), 3 * pool_width() * 2 * 50);
}

// Runs in a process of its own (the workers a pool has started stay for the whole run, and the
// tests before this one start them all).
TEST(Pool, CallersAtOnceRunSideBySide)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Two callers of half the width each: every item of both can run at once (each waits for
    // that, a while at most), and does, whichever caller started the workers.
    auto side_by_side = [] {
        size_t const half = std::max<size_t>(2, pool_width() / 2);
        size_t const target = std::min(2 * half, pool_width() + 1); // the workers and both callers
        std::mutex mutex;
        std::condition_variable changed;
        size_t running = 0, most = 0;
        auto item = [&](size_t) {
            std::unique_lock lock(mutex);
            most = std::max(most, ++running);
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(10), [&] { return most >= target; });
            --running;
        };
        std::thread first([&] { parallel_for(half, item); });
        {
            // The second caller comes once the first one's items are running.
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return running >= std::min(half, pool_width()); });
        }
        std::thread second([&] { parallel_for(half, item); });
        first.join();
        second.join();
        std::fprintf(stderr, "%zu of %zu at once\n", most, target);
        std::_Exit(most == target ? 0 : 1);
    };
    EXPECT_EXIT(side_by_side(), ::testing::ExitedWithCode(0), "");
}

TEST(Pool, AnItemsExceptionComesBackAfterTheOthersRan)
{
    std::atomic<size_t> ran { 0 };
    EXPECT_THROW(parallel_for(200, [&](size_t i) {
        ++ran;
        if (i == 7)
            throw std::runtime_error("item 7");
    }),
        std::runtime_error);
    EXPECT_EQ(ran.load(), 200u);
}
