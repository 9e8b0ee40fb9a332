#pragma once

// A value with the mutex that guards it: lock `mutex` for every read or change of `value`.
// Thread: any.

#include <mutex>

template<typename T>
struct Locked {
    std::mutex mutex;
    T value;
};
