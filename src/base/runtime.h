#pragma once

// The asynchronous runtime: tasks on a few worker threads, timers, and a blocking pool for
// work that waits on files, git or outside programs.
// Thread: any, internally locked.

#include "base/result.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class Runtime {
public:
    static Runtime& instance();

    // Runs `task` on a worker thread of the runtime.
    void spawn(std::function<void()> task);

    // Runs `work` on a thread of the blocking pool (grown on demand).
    void spawn_blocking(std::function<void()> work);

    // Runs `fn` on a worker thread once `delay` has passed; answers an id for `cancel`.
    uint64_t after(std::chrono::milliseconds delay, std::function<void()> fn);
    // True when the timer was still pending and will not run.
    bool cancel(uint64_t timer_id);

    ~Runtime();

private:
    Runtime();
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// The sentence of work that the pool ended without a value.
std::string cut_off_sentence(std::exception_ptr const& failure);

// Runs `work` on the blocking pool and hands its value to `then` (on the pool thread).
// Work that ends without a value gives "the work was cut off: {}".
template<typename T>
void run_blocking(std::function<Result<T>()> work, std::function<void(Result<T>)> then)
{
    Runtime::instance().spawn_blocking([work = std::move(work), then = std::move(then)]() mutable {
        std::optional<Result<T>> result;
        try {
            result.emplace(work());
        } catch (...) {
            result.emplace(Error(cut_off_sentence(std::current_exception())));
        }
        then(std::move(*result));
    });
}
