#pragma once

// Starting threads. Each body runs once and owns what it captured (move-only captures are
// fine); an exception that escapes a body is logged, never let into the runtime.

#include "base/result.h"

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

// A move-only `void()` callable (GCC 12 has no std::move_only_function).
class ThreadBody {
public:
    ThreadBody() = default;
    template<typename F>
        requires(!std::is_same_v<std::decay_t<F>, ThreadBody> && std::is_invocable_v<std::decay_t<F>&>)
    ThreadBody(F&& f)
        : m_impl(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f)))
    {
    }
    ThreadBody(ThreadBody&&) noexcept = default;
    ThreadBody& operator=(ThreadBody&&) noexcept = default;

    explicit operator bool() const { return m_impl != nullptr; }
    void operator()() { m_impl->call(); }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void call() = 0;
    };
    template<typename F>
    struct Impl final : Base {
        explicit Impl(F&& f) : fn(std::move(f)) { }
        explicit Impl(F const& f) : fn(f) { }
        void call() override { fn(); }
        F fn;
    };
    std::unique_ptr<Base> m_impl;
};

// Starts a detached thread named `name` (cut to Linux's 15 characters) that runs `body`.
// The error is the system's text; the body is then dropped unrun.
Result<void> spawn_named_thread(std::string const& name, ThreadBody body);

// The same for the few threads that stay unnamed (they show the program's name).
Result<void> spawn_unnamed_thread(ThreadBody body);

// Runs `body` on a new thread named `name` with a stack of `stack_bytes` and waits for it to
// end; the error is the system's text when the thread cannot be started.
Result<void> run_named_thread_to_end(std::string const& name, size_t stack_bytes, ThreadBody body);

// Names the calling thread (cut to 15 characters).
void set_thread_name(std::string const& name);
