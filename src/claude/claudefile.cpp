#include "claude/claudefile.h"

#include "base/files.h"
#include "base/text.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr int ATTEMPTS = 5;

Result<void> write_tmp(fs::path const& tmp, std::string const& data, std::optional<mode_t> bits)
{
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        return Error(errno_text(errno));
    if (bits && ::fchmod(fd, *bits) != 0) {
        int err = errno;
        ::close(fd);
        return Error(errno_text(err));
    }
    if (!write_all(fd, data)) {
        int err = errno;
        ::close(fd);
        return Error(errno_text(err));
    }
    if (::close(fd) != 0 && errno != EINTR)
        return Error(errno_text(errno));
    return {};
}

}

fs::path claude_file_tmp(fs::path const& path)
{
    auto tmp = path;
    tmp.replace_extension("json.brambletide-tmp");
    return tmp;
}

Result<void> claude_file_rewrite(fs::path const& given, ClaudeFileWrite const& how)
{
    auto wrap = [](auto const& f, std::string const& text) { return f ? f(text) : text; };
    // A person who keeps the file in their dotfiles links it from its usual place: the new copy
    // is made and renamed beside the file the link points at, so the link stays a link.
    auto path = follow_links(given);
    auto tmp = claude_file_tmp(path);
    bool prepared = false;
    for (int attempt = 0;; ++attempt) {
        auto read = read_file_if_exists(path);
        if (read.is_error())
            return Error(wrap(how.read_error, read.error().sentence()));
        auto const& before = read.value();
        auto value = TRY(how.change(before));

        if (!prepared) {
            if (before && how.before_first_write)
                TRY(how.before_first_write());
            if (!before && how.before_create)
                TRY(how.before_create());
            prepared = true;
        }

        std::optional<mode_t> bits;
        struct stat st;
        if (::stat(path.c_str(), &st) == 0)
            bits = st.st_mode & 07777;
        auto data = json_pretty(value);
        if (how.final_line_feed)
            data += "\n";
        auto written = write_tmp(tmp, data, bits);
        if (written.is_error())
            return Error(wrap(how.write_error, written.error().sentence()));

        // Someone else (Claude Code) may have written the file meanwhile: start again from
        // what is there now rather than overwrite it.
        auto now = read_file_if_exists(path);
        bool unchanged = !now.is_error() && now.value() == before;
        if (!unchanged && attempt + 1 < ATTEMPTS) {
            ::unlink(tmp.c_str());
            continue;
        }
        if (::rename(tmp.c_str(), path.c_str()) != 0) {
            int err = errno;
            if (how.remove_tmp_on_failed_rename)
                ::unlink(tmp.c_str());
            return Error(wrap(how.rename_error, errno_text(err)));
        }
        return {};
    }
}
