#pragma once

// One owner for one file descriptor: closed when the owner goes.
// Thread: whichever thread holds it.

#include <utility>

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : m_fd(fd)
    {
    }
    UniqueFd(UniqueFd const&) = delete;
    UniqueFd& operator=(UniqueFd const&) = delete;
    UniqueFd(UniqueFd&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives the descriptor up without closing it.
    [[nodiscard]] int release() { return std::exchange(m_fd, -1); }
    // Closes the held descriptor (errors ignored) and holds `fd` instead.
    void reset(int fd = -1);

private:
    int m_fd { -1 };
};

// Both ends of a pipe, each close-on-exec.
struct FdPipe {
    UniqueFd r;
    UniqueFd w;
    // False (with errno set) when the system gave no pipe.
    bool open();
};

