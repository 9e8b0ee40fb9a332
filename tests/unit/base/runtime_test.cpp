/*
 * Drives the runtime and the thread helpers from the test's own thread and checks what comes back
 * from others: timers, results of blocking work, thread names and logged exceptions. Results cross
 * threads through promises, futures and atomics, and many bodies capture the test's locals by
 * reference, so a test has to wait for its bodies before it returns. The last test also needs the
 * log opened before anything throws.
 */
#include "base/applog.h"
#include "base/runtime.h"
#include "base/threads.h"

#include <future>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdexcept>
#include <thread>

#include "test_env.h"

using namespace std::chrono;

TEST(Runtime, TimersFireUnlessCancelled)
{
    std::promise<void> fired;
    std::atomic<bool> cancelled_ran { false };
    auto id = Runtime::instance().after(milliseconds(50), [&] { cancelled_ran = true; });
    EXPECT_TRUE(Runtime::instance().cancel(id));
    EXPECT_FALSE(Runtime::instance().cancel(id));
    auto t0 = steady_clock::now();
    auto fired_id = Runtime::instance().after(milliseconds(30), [&] { fired.set_value(); });
    ASSERT_EQ(fired.get_future().wait_for(seconds(5)), std::future_status::ready);
    EXPECT_GE(steady_clock::now() - t0, milliseconds(30));
    EXPECT_FALSE(Runtime::instance().cancel(fired_id)); // already ran
    // The cancelled timer was due at 50 ms. The wait above took at least 30 ms, so 100 ms more
    // passes that point, and a timer that ran in spite of its cancel would have set the flag.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_FALSE(cancelled_ran);
}

TEST(Runtime, BlockingWorkGivesItsValueOrTheCutOffSentence)
{
    std::promise<Result<int>> got;
    run_blocking<int>([] { return Result<int>(42); }, [&](Result<int> r) { got.set_value(std::move(r)); });
    auto r = got.get_future().get();
    ASSERT_FALSE(r.is_error());
    EXPECT_EQ(r.value(), 42);

    std::promise<Result<int>> lost;
    run_blocking<int>([]() -> Result<int> { throw std::runtime_error("pool thread died"); },
        [&](Result<int> r) { lost.set_value(std::move(r)); });
    auto l = lost.get_future().get();
    ASSERT_TRUE(l.is_error());
    EXPECT_EQ(l.error().sentence(), "the work was cut off: pool thread died");

    // Many waits at once do not starve each other: the pool grows.
    constexpr int N = 32;
    std::atomic<int> waiting { 0 };
    std::promise<void> all_in;
    std::shared_future<void> gate = all_in.get_future().share();
    std::vector<std::promise<void>> done(N);
    for (int i = 0; i < N; ++i) {
        Runtime::instance().spawn_blocking([&, i] {
            // The increment gives exactly one job the count 32, so the promise is set once; a
            // second set_value would throw. With fewer than 32 threads no job would get past the
            // gate.
            if (++waiting == N)
                all_in.set_value();
            gate.wait();
            done[i].set_value();
        });
    }
    for (auto& d : done)
        ASSERT_EQ(d.get_future().wait_for(seconds(10)), std::future_status::ready);
}

TEST(Threads, NamesAreCutToFifteenCharacters)
{
    std::promise<std::string> name;
    ASSERT_FALSE(spawn_named_thread("pty-read-0123456789abcdef", [&] {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        name.set_value(buf);
    }).is_error());
    // Linux allows a thread name 16 bytes with its closing zero: nine for "pty-read-" and six
    // digits make 15.
    EXPECT_EQ(name.get_future().get(), "pty-read-012345");
}

TEST(Threads, BodiesOwnMoveOnlyCapturesAndEscapesAreLogged)
{
    TempDir dir;
    auto path = dir / "app.log";
    ASSERT_FALSE(log_open(path).is_error());

    std::promise<int> got;
    auto owned = std::make_unique<int>(7);
    ASSERT_FALSE(spawn_unnamed_thread([owned = std::move(owned), &got] { got.set_value(*owned); }).is_error());
    EXPECT_EQ(got.get_future().get(), 7);

    // What escapes a thread's body, a task or pool work is logged, not lost.
    std::promise<void> thrown;
    ASSERT_FALSE(spawn_named_thread("thrower", [&] {
        struct Signal {
            std::promise<void>& p;
            // The destructor runs while the exception unwinds the body, so the test may go on
            // before the log line is written.
            ~Signal() { p.set_value(); }
        } signal { thrown };
        throw std::runtime_error("thread body failed");
    }).is_error());
    thrown.get_future().wait();
    Runtime::instance().spawn([] { throw std::runtime_error("task failed"); });
    Runtime::instance().spawn_blocking([] { throw std::runtime_error("pool work failed"); });
    auto deadline = steady_clock::now() + seconds(10);
    std::string text;
    auto has_all = [&] {
        text = read_text(path);
        return text.find("thread body failed") != std::string::npos && text.find("task failed") != std::string::npos
            && text.find("pool work failed") != std::string::npos;
    };
    // The three lines come from other threads in no fixed order, so the file is read again until
    // all are there.
    while (!has_all() && steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(10));
    EXPECT_TRUE(has_all()) << text;
    EXPECT_NE(text.find("WARN"), std::string::npos);
    log_close_for_tests();
}
