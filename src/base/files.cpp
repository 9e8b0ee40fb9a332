#include "base/files.h"

#include "base/text.h"

#include <cerrno>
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

static Result<void> write_and_rename(int fd, fs::path const& tmp, fs::path const& path, std::string_view data, Durability durability)
{
    if (!write_all(fd, data)) {
        int err = errno;
        ::close(fd);
        return Error(errno_text(err));
    }
    if (durability == Durability::Flush) {
        while (::fsync(fd) != 0) {
            if (errno != EINTR) {
                int err = errno;
                ::close(fd);
                return Error(errno_text(err));
            }
        }
    }
    if (::close(fd) != 0 && errno != EINTR)
        return Error(errno_text(errno));
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return Error(errno_text(errno));
    return {};
}

Result<void> write_file_atomic(fs::path const& path, std::string_view data, Durability durability, fs::path tmp_path)
{
    if (tmp_path.empty())
        tmp_path = fs::path(path.string() + ".tmp");
    int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return Error(errno_text(errno));
    return write_and_rename(fd, tmp_path, path, data, durability);
}

Result<void> write_private_file_atomic(fs::path const& path, std::string_view data)
{
    std::random_device rd;
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto tmp = fs::path(path.string() + "." + std::to_string(rd()) + ".tmp");
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return Error(errno_text(errno));
        }
        auto r = write_and_rename(fd, tmp, path, data, Durability::None);
        if (r.is_error())
            ::unlink(tmp.c_str());
        return r;
    }
    return Error(errno_text(EEXIST));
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
