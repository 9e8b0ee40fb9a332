#pragma once

// A repository's own dashboard (belvane/server.py): made to answer on its port, started with
// the Python found on PATH when nothing answers yet. A started dashboard is reaped when it
// ends and remembered per repository and port while it lives, so a second call never starts
// a second one; it keeps running when the application quits.
// Thread: any (blocks up to about 16 seconds while it waits for the port).

#include "base/result.h"

#include <cstdint>
#include <string>

Result<bool> belvane_ensure(std::string const& repo, uint16_t port);

// Whether something accepts a TCP connection on 127.0.0.1 at the port within 250 ms.
bool port_answers(uint16_t port);
