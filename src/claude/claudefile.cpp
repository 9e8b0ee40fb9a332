#include "claude/claudefile.h"

#include "base/files.h"
#include "base/text.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr int ATTEMPTS = 5;

}

Result<void> claude_file_rewrite(fs::path const& given, ClaudeFileWrite const& how)
{
    auto wrap = [](auto const& f, std::string const& text) { return f ? f(text) : text; };
    // A person who keeps the file in their dotfiles links it from its usual place: the new copy
    // is made and renamed beside the file the link points at, so the link stays a link.
    auto path = follow_links(given);
    if (path != given) {
        // Only a link to a regular file (or to one still to be made) is followed: a device or a
        // pipe there is not the person's kept copy.
        struct stat target {};
        if (::stat(path.c_str(), &target) == 0 && !S_ISREG(target.st_mode))
            return Error(wrap(how.read_error, display_form(given.string()) + " is a link, but not to a regular file"));
    }
    ReadRules rules;
    rules.follow_links = false; // already followed, once, above
    bool prepared = false;
    for (int attempt = 0;; ++attempt) {
        auto read = read_file_if_exists(path, rules);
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

        std::optional<unsigned> bits;
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            bits = st.st_mode & 07777;
        auto data = json_pretty(value);
        if (how.final_line_feed)
            data += "\n";
        auto written = write_temp_beside(path, data, Durability::Flush, 0666, bits);
        if (written.is_error())
            return Error(wrap(how.write_error, written.error().sentence()));
        auto const& tmp = written.value();

        // Someone else (Claude Code) may have written the file meanwhile: start again from
        // what is there now rather than overwrite it.
        auto now = read_file_if_exists(path, rules);
        bool unchanged = !now.is_error() && now.value() == before;
        if (!unchanged && attempt + 1 < ATTEMPTS) {
            ::unlink(tmp.c_str());
            continue;
        }
        if (::rename(tmp.c_str(), path.c_str()) != 0) {
            int err = errno;
            ::unlink(tmp.c_str());
            return Error(wrap(how.rename_error, errno_text(err)));
        }
        return {};
    }
}
