/*
 * Runs the attempt on its own thread, sleeping before each try, the first included.
 */
#include "base/retry.h"

#include "base/threads.h"

#include <chrono>
#include <cstdlib>
#include <thread>

Result<void> spawn_retry_thread(std::string const& name, std::function<bool()> attempt)
{
    auto pace = std::chrono::milliseconds(30000);
    // Zero, negative or non-numeric text keeps the 30 s pace.
    if (char const* ms = std::getenv("BRAMBLETIDE_RETRY_MS"); ms && std::atoi(ms) > 0)
        pace = std::chrono::milliseconds(std::atoi(ms));
    return spawn_named_thread(name, [attempt = std::move(attempt), pace] {
        do
            std::this_thread::sleep_for(pace);
        while (!attempt());
    });
}
