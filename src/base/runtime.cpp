/*
 * Runs short tasks and timer callbacks on a fixed set of threads that share one io_context, and
 * waiting work on a separate pool that grows and shrinks, so that slow work does not hold up the
 * timers. Each callback passes through run_logged, which keeps an exception from leaving its
 * thread. The timer map and the pool queue have a mutex each, and neither is held while a callback
 * runs.
 */
#include "base/runtime.h"

#include "base/applog.h"
#include "base/threads.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace asio = boost::asio;

namespace {

// Work reports its own failures; what escapes it is logged here and goes no further.
void run_logged(char const* what, auto& work)
{
    try {
        work();
    } catch (std::exception const& e) {
        app_log("WARN", std::string("runtime: ") + what + " ended by an exception: " + e.what());
    } catch (...) {
        app_log("WARN", std::string("runtime: ") + what + " ended by an exception");
    }
}

}

struct Runtime::Impl {
    asio::io_context io;
    // Without this guard, io.run() would return as soon as no task or timer was pending, and the
    // workers would end.
    asio::executor_work_guard<asio::io_context::executor_type> guard { io.get_executor() };

    std::mutex timers_mutex;
    uint64_t next_timer { 1 };
    std::map<uint64_t, std::shared_ptr<asio::steady_timer>> timers;

    // Blocking pool: threads start when work waits and no thread is idle, and end after a
    // minute without work.
    std::mutex pool_mutex;
    std::condition_variable pool_cv;
    std::deque<std::function<void()>> pool_queue;
    // Threads inside wait_for, guarded by pool_mutex. A notified thread still counts until it has
    // the lock again.
    size_t pool_idle { 0 };

    void pool_thread()
    {
        std::unique_lock lock(pool_mutex);
        while (true) {
            if (pool_queue.empty()) {
                ++pool_idle;
                bool woke = pool_cv.wait_for(lock, std::chrono::seconds(60), [&] { return !pool_queue.empty(); });
                --pool_idle;
                if (!woke)
                    return;
            }
            auto work = std::move(pool_queue.front());
            pool_queue.pop_front();
            // Unlocked while the work runs, so that others can queue work, even from inside this
            // call.
            lock.unlock();
            run_logged("pool work", work);
            lock.lock();
        }
    }
};

Runtime& Runtime::instance()
{
    static Runtime* runtime = new Runtime(); // lives until the process ends
    return *runtime;
}

Runtime::Runtime()
    : m_impl(std::make_unique<Impl>())
{
    // Between 2 and 8 threads: 16 cores give 8, and an unknown count, reported as 0, gives 2.
    unsigned n = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
    for (unsigned i = 0; i < n; ++i) {
        (void)spawn_named_thread("rt-worker", [impl = m_impl.get()] { impl->io.run(); });
    }
}

Runtime::~Runtime() = default;

void Runtime::spawn(std::function<void()> task)
{
    asio::post(m_impl->io, [task = std::move(task)] { run_logged("a task", task); });
}

void Runtime::spawn_blocking(std::function<void()> work)
{
    bool start_thread;
    {
        std::lock_guard lock(m_impl->pool_mutex);
        m_impl->pool_queue.push_back(std::move(work));
        // Compares with the whole queue, as idle threads may already be due for earlier items:
        // with one idle and two queued, 1 < 2 starts a thread.
        start_thread = m_impl->pool_idle < m_impl->pool_queue.size();
    }
    if (start_thread)
        (void)spawn_named_thread("rt-blocking", [impl = m_impl.get()] { impl->pool_thread(); });
    else
        m_impl->pool_cv.notify_one();
}

uint64_t Runtime::after(std::chrono::milliseconds delay, std::function<void()> fn)
{
    auto timer = std::make_shared<asio::steady_timer>(m_impl->io, delay);
    uint64_t id;
    {
        std::lock_guard lock(m_impl->timers_mutex);
        id = m_impl->next_timer++;
        m_impl->timers[id] = timer;
    }
    timer->async_wait([impl = m_impl.get(), id, fn = std::move(fn)](boost::system::error_code const& ec) {
        bool ours;
        {
            std::lock_guard lock(impl->timers_mutex);
            // Whoever erases the entry first, this handler or cancel, decides whether fn runs.
            // This covers a timer that has expired but whose handler is still queued when cancel
            // is called.
            ours = impl->timers.erase(id) > 0;
        }
        if (ec || !ours)
            return;
        run_logged("a timer", fn);
    });
    return id;
}

bool Runtime::cancel(uint64_t timer_id)
{
    std::shared_ptr<asio::steady_timer> timer;
    {
        std::lock_guard lock(m_impl->timers_mutex);
        auto it = m_impl->timers.find(timer_id);
        if (it == m_impl->timers.end())
            return false;
        timer = it->second;
        m_impl->timers.erase(it);
    }
    // Wakes the handler early with an error code; it finds its entry gone and returns without
    // calling fn.
    timer->cancel();
    return true;
}

std::string cut_off_sentence(std::exception_ptr const& failure)
{
    // Kept when the pointer is null or the exception is not a std::exception.
    std::string what = "the task ended without an answer";
    try {
        if (failure)
            std::rethrow_exception(failure);
    } catch (std::exception const& e) {
        what = e.what();
    } catch (...) {
    }
    return "the work was cut off: " + what;
}
