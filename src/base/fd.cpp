#include "base/fd.h"

#include <unistd.h>

void UniqueFd::reset(int fd)
{
    int old = std::exchange(m_fd, fd);
    if (old >= 0 && old != fd)
        ::close(old);
}
