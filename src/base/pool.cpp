#include "base/pool.h"

#include "base/threads.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace {

struct Batch {
    std::function<void(size_t)> const* item = nullptr;
    size_t count = 0;
    std::atomic<size_t> next { 0 };
    std::mutex mutex;
    std::condition_variable ended;
    size_t done = 0;
    std::exception_ptr error;
};

// Takes items of `batch` until none is left, and wakes the caller when the last one has ended.
void take_items(Batch& batch)
{
    size_t ran = 0;
    std::exception_ptr error;
    for (size_t i; (i = batch.next.fetch_add(1)) < batch.count;) {
        try {
            (*batch.item)(i);
        } catch (...) {
            if (!error)
                error = std::current_exception();
        }
        ++ran;
    }
    if (ran == 0)
        return;
    bool last = false;
    {
        std::lock_guard lock(batch.mutex);
        if (error && !batch.error)
            batch.error = error;
        batch.done += ran;
        last = batch.done == batch.count;
    }
    if (last)
        batch.ended.notify_all();
}

class Pool {
public:
    static Pool& get()
    {
        // Never destroyed: its detached workers may still wait on it while the program exits.
        static Pool* pool = new Pool;
        return *pool;
    }

    size_t width() const { return m_width; }

    void run(size_t count, std::function<void(size_t)> const& item)
    {
        auto batch = std::make_shared<Batch>();
        batch->item = &item;
        batch->count = count;
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back(batch);
        }
        // Workers for this call's items besides those busy with calls already under way: two
        // callers of four items each on a pool of eight run side by side, not the second one's
        // items after the first one's.
        start_workers(std::min(m_width - 1, m_busy.load() + std::min(count, m_width) - 1));
        m_wake.notify_all();
        take_items(*batch);
        {
            std::unique_lock lock(batch->mutex);
            batch->ended.wait(lock, [&] { return batch->done == batch->count; });
        }
        forget(batch);
        if (batch->error)
            std::rethrow_exception(batch->error);
    }

private:
    Pool()
        : m_width(std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 8))
    {
    }

    void start_workers(size_t wanted)
    {
        std::lock_guard start_lock(m_start_mutex);
        while (m_started < wanted) {
            // A worker that cannot be started leaves its share to the ones that run and the caller.
            if (spawn_named_thread("pool", [this] { work(); }).is_error())
                return;
            ++m_started;
        }
    }

    void forget(std::shared_ptr<Batch> const& batch)
    {
        std::lock_guard lock(m_mutex);
        auto it = std::find(m_queue.begin(), m_queue.end(), batch);
        if (it != m_queue.end())
            m_queue.erase(it);
    }

    void work()
    {
        for (;;) {
            std::shared_ptr<Batch> batch;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [&] {
                    while (!m_queue.empty() && m_queue.front()->next.load() >= m_queue.front()->count)
                        m_queue.pop_front();
                    return !m_queue.empty();
                });
                batch = m_queue.front();
            }
            ++m_busy;
            take_items(*batch);
            --m_busy;
            forget(batch);
        }
    }

    size_t const m_width;
    std::mutex m_start_mutex;
    size_t m_started = 0;
    std::atomic<size_t> m_busy { 0 }; // workers taking items
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<Batch>> m_queue;
};

}

void parallel_for(size_t count, std::function<void(size_t)> const& item)
{
    if (count == 0)
        return;
    if (count == 1) {
        item(0);
        return;
    }
    Pool::get().run(count, item);
}

size_t pool_width()
{
    return Pool::get().width();
}
