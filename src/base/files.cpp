#include "base/files.h"

#include "base/applog.h"
#include "base/clock.h"
#include "base/text.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

bool write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

static Result<std::string> read_open_file(int fd)
{
    std::string out;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int err = errno;
            ::close(fd);
            return Error(errno_text(err));
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

Result<std::string> read_whole_file(fs::path const& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Error(errno_text(errno));
    return read_open_file(fd);
}

Result<std::optional<std::string>> read_file_if_exists(fs::path const& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::optional<std::string> {};
        return Error(errno_text(errno));
    }
    return std::optional<std::string>(TRY(read_open_file(fd)));
}

fs::path follow_links(fs::path const& path)
{
    auto at = path;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(at, ec)))
            return at;
        auto target = fs::read_symlink(at, ec);
        if (ec)
            return at;
        at = target.is_absolute() ? target : at.parent_path() / target;
    }
    return path;
}

// Writes, optionally flushes and closes; the system's error text of the first failure.
static Result<void> write_and_close(int fd, std::string_view data, Durability durability)
{
    int err = 0;
    if (!write_all(fd, data))
        err = errno;
    while (err == 0 && durability == Durability::Flush && ::fsync(fd) != 0) {
        if (errno != EINTR)
            err = errno;
    }
    if (::close(fd) != 0 && errno != EINTR && err == 0)
        err = errno;
    if (err != 0)
        return Error(errno_text(err));
    return {};
}

Result<fs::path> write_temp_beside(fs::path const& path, std::string_view data, Durability durability, unsigned mode)
{
    std::random_device rd;
    auto name = path.filename().string();
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto tmp = path.parent_path() / fmt::format(".{}.{:08x}.tmp", name, rd());
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return Error(errno_text(errno));
        }
        auto written = write_and_close(fd, data, durability);
        if (written.is_error()) {
            ::unlink(tmp.c_str());
            return written.release_error();
        }
        return tmp;
    }
    return Error(errno_text(EEXIST));
}

static Result<void> write_atomic_with_mode(fs::path const& path, std::string_view data, Durability durability, unsigned mode)
{
    auto tmp = TRY(write_temp_beside(path, data, durability, mode));
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return Error(errno_text(err));
    }
    return {};
}

Result<void> write_file_atomic(fs::path const& path, std::string_view data, Durability durability)
{
    return write_atomic_with_mode(path, data, durability, 0666);
}

Result<void> write_private_file_atomic(fs::path const& path, std::string_view data)
{
    return write_atomic_with_mode(path, data, Durability::None, 0600);
}

Result<fs::path> set_aside_unreadable(fs::path const& path)
{
    auto base = fmt::format("{}.unreadable-{}", path.string(), now_ms() / 1000);
    for (int n = 1; n < 1000; ++n) {
        auto aside = fs::path(n == 1 ? base : fmt::format("{}-{}", base, n));
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
            return aside;
        if (errno != EEXIST)
            return Error(errno_text(errno));
    }
    return Error(errno_text(EEXIST));
}

Error not_saved_when_full(std::string_view what, Error error)
{
    auto const& sentence = error.sentence();
    if (sentence.find(errno_text(ENOSPC)) != std::string::npos || sentence.find(errno_text(EDQUOT)) != std::string::npos)
        return Error(fmt::format("{}: the disk is full.", what));
    return error;
}

bool set_aside_with_warning(fs::path const& path, std::string_view reason)
{
    auto name = path.filename().string();
    auto aside = set_aside_unreadable(path);
    if (aside.is_error()) {
        app_log("WARN", fmt::format("{} could not be read ({}) and not be set aside ({})", name, reason, aside.error().sentence()));
        return false;
    }
    app_log("WARN", fmt::format("{} could not be read ({}); kept as {}", name, reason, display_form(aside.value().string())));
    return true;
}

Result<void> write_json_atomic(fs::path const& path, Json const& value)
{
    return write_file_atomic(path, json_compact(value));
}

std::optional<Json> read_json_file(fs::path const& path)
{
    auto text = read_whole_file(path);
    if (text.is_error())
        return std::nullopt;
    return json_parse(text.value());
}

Result<void> make_dirs(fs::path const& path, unsigned mode)
{
    if (path.empty())
        return {};
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return {};
        return Error(errno_text(EEXIST));
    }
    if (path.has_parent_path() && path.parent_path() != path)
        TRY(make_dirs(path.parent_path(), mode));
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return Error(errno_text(errno));
    return {};
}
