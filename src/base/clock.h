#pragma once

// The wall clock in whole milliseconds since the Unix epoch (0 for a clock set before it).

#include <chrono>
#include <cstdint>

inline uint64_t now_ms()
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}
