#pragma once

// GLib, GTK and WebKit call the shell through C frames, which an exception must never cross:
// every C entry point of the shell (posted closures, signal handlers, the bridge and page
// scheme handlers, the application's activate) runs its body inside `guarded`, which catches
// what escapes, logs it with the entry point's name, and answers the given fallback.
// Thread: any.

#include <type_traits>
#include <utility>

// Logs the exception being handled (call only inside a catch block).
void guard_log_escaped(char const* where) noexcept;

template<typename F>
void guarded(char const* where, F&& body) noexcept
{
    try {
        std::forward<F>(body)();
    } catch (...) {
        guard_log_escaped(where);
    }
}

template<typename R, typename F>
R guarded(char const* where, R fallback, F&& body) noexcept
{
    try {
        return std::forward<F>(body)();
    } catch (...) {
        guard_log_escaped(where);
        return fallback;
    }
}

// A C entry point that runs `Fn` inside the guard and answers `Fallback` when it throws:
// G_CALLBACK((c_entry<on_delete, TRUE>)). The log names the function through the
// template's own signature.
template<auto Fn, auto Fallback = 0>
struct CEntry;

template<typename R, typename... A, R (*Fn)(A...), auto Fallback>
struct CEntry<Fn, Fallback> {
    static R call(A... args) noexcept
    {
        if constexpr (std::is_void_v<R>)
            guarded(__PRETTY_FUNCTION__, [&] { Fn(args...); });
        else if constexpr (std::is_pointer_v<R>)
            return guarded<R>(__PRETTY_FUNCTION__, nullptr, [&] { return Fn(args...); });
        else
            return guarded<R>(__PRETTY_FUNCTION__, static_cast<R>(Fallback), [&] { return Fn(args...); });
    }
};

template<auto Fn, auto Fallback = 0>
inline constexpr auto c_entry = &CEntry<Fn, Fallback>::call;
