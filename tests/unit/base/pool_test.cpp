#include "base/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
