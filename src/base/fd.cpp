/*
 * Closes an old descriptor only after its successor is stored, and opens pipes into two such
 * owners.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <unistd.h>

void UniqueFd::reset(int fd)
{
    int old = std::exchange(m_fd, fd);
    if (old >= 0 && old != fd)
        ::close(old);
}

bool FdPipe::open()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    r.reset(fds[0]);
    w.reset(fds[1]);
    return true;
}
