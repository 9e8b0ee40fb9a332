#pragma once

// The one pool for work spread over many items (repositories, folders, files): a fixed number of
// worker threads, started the first time they are needed and kept for the rest of the run, so a
// list of 3,000 repositories runs on the same few threads as a list of three.
//
// Thread: any. The caller takes items as well, so a call made from inside an item, or while
// every worker is busy with another caller's items, still ends.

#include <cstddef>
#include <functional>

// Runs `item(i)` for every i in [0, count) on the pool and the calling thread, and returns once
// every item has ended. Items run in no fixed order and side by side. An exception that escapes
// an item does not stop the others; the first one is thrown again here once all have ended.
void parallel_for(size_t count, std::function<void(size_t)> const& item);

// How many threads run one call's items at most, the caller included.
size_t pool_width();
