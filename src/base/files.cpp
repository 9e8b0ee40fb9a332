/*
 * Reads, writes, lists and locks files through plain system calls, turning errno into an Error or
 * an empty result. Reads of whole files go through open_checked, which judges the file by its open
 * descriptor, then read_capped, which bounds what is held in memory. Atomic saves fill a temporary
 * file in the same folder and rename it over the target; remove_stale_temps clears what an
 * interrupted run left under such names. A failed save can go to not_saved_when_full, which asks
 * the file system whether a lack of room or a read-only mount explains it.
 */
#include "base/files.h"

#include "base/applog.h"
#include "base/clock.h"
#include "base/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace fs = std::filesystem;

// On false, errno is still that of the failed write, which write_and_close reads. Empty data
// succeeds without a call.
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

// Picks the largest unit that fits and shows a fraction only when the size is not a whole number
// of it: 2048 gives "2 KiB", 1536 gives "1.5 KiB", and 1023 stays in bytes.
std::string size_text(uint64_t bytes)
{
    constexpr uint64_t KIB = 1024, MIB = KIB * 1024, GIB = MIB * 1024;
    auto scaled = [&](uint64_t unit, char const* name) {
        if (bytes % unit == 0)
            return fmt::format("{} {}", bytes / unit, name);
        return fmt::format("{:.1f} {}", static_cast<double>(bytes) / static_cast<double>(unit), name);
    };
    if (bytes >= GIB)
        return scaled(GIB, "GiB");
    if (bytes >= MIB)
        return scaled(MIB, "MiB");
    if (bytes >= KIB)
        return scaled(KIB, "KiB");
    return counted(bytes, "byte", "bytes");
}

namespace {

std::string name_of(fs::path const& path)
{
    return display_form(path.string());
}

// The path a descriptor really names, links on the way resolved.
std::optional<fs::path> real_path_of(int fd)
{
    std::error_code ec;
    // The kernel keeps this link for each open descriptor, so the answer concerns the file already
    // open, even if the path has changed since.
    auto real = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
    if (ec)
        return std::nullopt;
    return real;
}

// True only below the folder, not for the folder itself. The character after the shared prefix
// must be a slash: with folder "/a/b", "/a/b/c" passes and "/a/bc" does not. The root already ends
// in its slash, so it skips that test.
bool lies_within(fs::path const& real, fs::path const& folder)
{
    std::error_code ec;
    auto root = fs::weakly_canonical(folder, ec);
    if (ec)
        return false;
    auto r = root.lexically_normal().string();
    while (r.size() > 1 && r.back() == '/')
        r.pop_back();
    auto f = real.string();
    return f.size() > r.size() && f.compare(0, r.size(), r) == 0 && (r == "/" || f[r.size()] == '/');
}

// errno of a failed open (ENOENT for a missing file) or the file.
Result<OpenedFile> open_checked(fs::path const& path, ReadRules const& rules, int& open_errno)
{
    // Stays 0 when a later check fails, so open_regular_file_if_exists takes only a failed open
    // itself for a missing file.
    open_errno = 0;
    // O_NONBLOCK keeps the open from waiting on a pipe without a writer. O_NOFOLLOW covers the
    // last component only; links in the folders above are still followed, which is what the check
    // of rules.within is for.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (rules.follow_links ? 0 : O_NOFOLLOW);
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd.valid()) {
        open_errno = errno;
        // ELOOP also comes from too many links among the folders above, so lstat confirms that the
        // last component is a link before the message says so.
        if (errno == ELOOP && !rules.follow_links) {
            struct stat lst {};
            if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))
                return Error(fmt::format("{} is a link, which is not followed here", name_of(path)));
        }
        return errno_error(errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return errno_error(errno);
    if (S_ISDIR(st.st_mode))
        return errno_error(EISDIR);
    if (!S_ISREG(st.st_mode))
        return Error(fmt::format("{} is not a regular file (a pipe, socket or device is not read)", name_of(path)));
    if (!rules.within.empty()) {
        auto real = real_path_of(fd.get());
        if (!real || !lies_within(*real, rules.within))
            return Error(fmt::format("{} leads outside {}", name_of(path), name_of(rules.within)));
    }
    OpenedFile out;
    out.fd = std::move(fd);
    out.size = static_cast<uint64_t>(st.st_size);
    out.modified_ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    return out;
}

// Reads to the end, or to one byte past the cap; a size of 0 is not taken at its word.
Result<std::string> read_capped(OpenedFile const& file, uint64_t cap, fs::path const& path, bool whole)
{
    auto too_large = [&](uint64_t size, bool at_least) {
        return Error(fmt::format("{} is too large to read ({}{}; the limit is {})", name_of(path), at_least ? "more than " : "",
            size_text(size), size_text(cap)));
    };
    // A size already past the cap is refused before reading; otherwise it only guides the
    // reservation, as the file may still grow.
    if (whole && file.size > cap)
        return too_large(file.size, false);
    std::string out;
    out.reserve(static_cast<size_t>(std::min(file.size, cap)));
    char buf[65536];
    while (true) {
        // With `whole` set, one byte more than the cap is asked for, so that a file just over it
        // can be told from one that just fits: at a cap of 10 with 10 bytes held, room is 1, and a
        // read of 0 proves the end. Without it, reading stops at 10.
        uint64_t room = cap + (whole ? 1 : 0) - out.size();
        if (room == 0)
            break;
        ssize_t n = ::read(file.fd.get(), buf, static_cast<size_t>(std::min<uint64_t>(sizeof buf, room)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // A /proc file that passes for a regular one can refuse a read of some sizes.
            return Error(path.empty() ? errno_text(errno) : fmt::format("{} could not be read: {}", name_of(path), errno_text(errno)));
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    if (whole && out.size() > cap)
        return too_large(cap, true);
    return out;
}

}

Result<OpenedFile> open_regular_file(fs::path const& path, ReadRules const& rules)
{
    int err = 0;
    return open_checked(path, rules, err);
}

Result<std::optional<OpenedFile>> open_regular_file_if_exists(fs::path const& path, ReadRules const& rules)
{
    int err = 0;
    auto opened = open_checked(path, rules, err);
    if (opened.is_error()) {
        if (err == ENOENT)
            return std::optional<OpenedFile> {};
        return opened.release_error();
    }
    return std::optional<OpenedFile>(opened.release_value());
}

Result<std::string> read_whole_file(fs::path const& path, ReadRules const& rules)
{
    auto file = TRY(open_regular_file(path, rules));
    return read_capped(file, rules.cap, path, true);
}

Result<std::optional<std::string>> read_file_if_exists(fs::path const& path, ReadRules const& rules)
{
    auto file = TRY(open_regular_file_if_exists(path, rules));
    if (!file)
        return std::optional<std::string> {};
    return std::optional<std::string>(TRY(read_capped(*file, rules.cap, path, true)));
}

// Data past the limit is left unread without an error. Reading moves the descriptor's own offset,
// so a second call goes on where the first stopped.
Result<std::string> read_prefix(OpenedFile const& file, uint64_t limit)
{
    return read_capped(file, limit, {}, false);
}

LineReader::LineReader(UniqueFd fd, size_t line_cap, uint64_t limit)
    : m_fd(std::move(fd))
    , m_cap(std::max<size_t>(line_cap, 1))
    , m_limit(limit)
{
}

// Appends one block to m_buf and returns true when there is new text to scan. End, limit and
// failure are remembered, so later calls return false without reading. It may move the held text
// and lower m_start, so offsets kept by next must be recomputed afterwards.
bool LineReader::fill()
{
    constexpr size_t BLOCK = 65536;
    if (m_eof || m_failed)
        return false;
    if (m_read >= m_limit) {
        m_eof = true;
        return false;
    }
    // Drops text already handed out once it fills half the buffer, or when another block would
    // force a larger allocation, so that bytes are not moved on every call.
    if (m_start > 0 && (m_start >= m_buf.size() / 2 || m_buf.size() + BLOCK > m_buf.capacity())) {
        m_buf.erase(0, m_start);
        m_start = 0;
    }
    size_t old = m_buf.size();
    m_buf.resize(old + BLOCK);
    while (true) {
        ssize_t n = ::read(m_fd.get(), m_buf.data() + old, static_cast<size_t>(std::min<uint64_t>(BLOCK, m_limit - m_read)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            m_buf.resize(old);
            if (n < 0)
                m_failed = true;
            else
                m_eof = true;
            return false;
        }
        m_buf.resize(old + static_cast<size_t>(n));
        m_read += static_cast<uint64_t>(n);
        // A NUL byte ends the text as the end of the file would. The result is false when it comes
        // first in the new block, as nothing was added.
        if (auto nul = m_buf.find('\0', old); nul != std::string::npos) {
            m_buf.resize(nul);
            m_eof = true;
            return nul > old;
        }
        return true;
    }
}

// The view points into m_buf and holds only until the next call, which may move or drop that text.
// A CR before the LF is taken off, and a last line without an LF is still returned.
bool LineReader::next(std::string_view& line)
{
    size_t scanned = m_start;
    bool skipping = false;
    while (true) {
        auto lf = m_buf.find('\n', scanned);
        if (lf != std::string::npos) {
            size_t from = m_start;
            m_start = lf + 1;
            if (skipping) {
                skipping = false;
                scanned = m_start;
                continue;
            }
            line = std::string_view(m_buf).substr(from, lf - from);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            return true;
        }
        if (!skipping && m_buf.size() - m_start > m_cap) {
            // Too long to hold: pass over the rest of it.
            ++m_skipped;
            skipping = true;
        }
        // Of an overlong line only its end matters, so each block is dropped once searched.
        if (skipping) {
            m_buf.clear();
            m_start = 0;
        }
        size_t held = m_buf.size() - m_start; // fill may move the held bytes to the front
        bool more = fill();
        // Only the new bytes need searching: with 5 bytes held at m_start 100, a move to the front
        // gives 5 here rather than 105.
        scanned = m_start + held;
        if (!more) {
            // Text ending in LF gives no extra empty line, and the tail of an overlong line is not
            // passed off as a line.
            if (skipping || m_start >= m_buf.size())
                return false;
            line = std::string_view(m_buf).substr(m_start);
            m_start = m_buf.size();
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            return true;
        }
    }
}

// No value means the folder could not be opened, which differs from an empty list. The type is the
// system's hint and is DT_UNKNOWN on some file systems.
std::optional<std::vector<FolderEntry>> folder_entries(fs::path const& folder)
{
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir)
        return std::nullopt;
    std::vector<FolderEntry> out;
    while (dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..")
            continue;
        out.push_back({ std::string(name), e->d_type });
    }
    ::closedir(dir);
    return out;
}

UniqueFd open_folder(fs::path const& folder)
{
    return UniqueFd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

UniqueFd open_folder_at(int at, std::string const& name)
{
    return UniqueFd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The caller keeps `folder` open. A failure to open the listing gives an empty list, just like an
// empty folder.
std::vector<FolderEntry> folder_entries_of(int folder)
{
    std::vector<FolderEntry> out;
    // The listing takes a copy of the descriptor: closedir closes what it was given.
    int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return out;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return out;
    }
    while (dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..")
            out.push_back({ std::string(name), e->d_type });
    }
    ::closedir(dir);
    return out;
}

// True at the end of the file and also when `visit` returns false to stop early; false only for a
// failed read. Each view lasts for its call alone, since the buffer is reused.
bool read_blocks(int fd, size_t block, std::function<bool(std::string_view)> const& visit)
{
    std::string buf(block, '\0');
    while (true) {
        ssize_t n = ::read(fd, buf.data(), block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0 || !visit(std::string_view(buf.data(), static_cast<size_t>(n))))
            return true;
    }
}

// Resolves links in the last component only and may return a path that does not exist, such as a
// link's missing target. Forty hops end a cycle, and the path then comes back as given.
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
        // A relative target counts from the link's own folder: /a/l pointing to ../b gives
        // /a/../b.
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
    // Closing happens whatever failed before. On Linux an interrupted close has still given up the
    // descriptor, so EINTR is neither retried nor an error.
    if (::close(fd) != 0 && errno != EINTR && err == 0)
        err = errno;
    if (err != 0)
        return errno_error(err);
    return {};
}

// On success the file is closed and left to the caller, who renames or removes it. `mode` is
// reduced by the umask, while exact_bits is set by fchmod regardless of it.
Result<fs::path> write_temp_beside(fs::path const& path, std::string_view data, Durability durability, unsigned mode,
    std::optional<unsigned> exact_bits)
{
    std::random_device rd;
    auto name = path.filename().string();
    for (int attempt = 0; attempt < 16; ++attempt) {
        // For a target data.json the name is like .data.json.0012ab34.tmp. is_own_temp_name looks
        // for this very shape, so the two must change together. Lying in the same folder keeps the
        // later rename within one file system.
        auto tmp = path.parent_path() / fmt::format(".{}.{:08x}.tmp", name, rd());
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return errno_error(errno);
        }
        if (exact_bits && ::fchmod(fd, *exact_bits) != 0) {
            int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return errno_error(err);
        }
        auto written = write_and_close(fd, data, durability);
        if (written.is_error()) {
            ::unlink(tmp.c_str());
            return written.release_error();
        }
        return tmp;
    }
    return errno_error(EEXIST);
}

Result<fs::path> make_hidden_folder_beside(fs::path const& path)
{
    std::random_device rd;
    auto name = path.filename().string();
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto folder = path.parent_path() / fmt::format(".{}.{:08x}.tmp", name, rd());
        if (::mkdir(folder.c_str(), 0777) == 0)
            return folder;
        if (errno != EEXIST)
            return errno_error(errno);
    }
    return errno_error(EEXIST);
}

namespace {

// ".<name>.<8 hex digits>.tmp", as write_temp_beside and make_hidden_folder_beside name them.
bool is_own_temp_name(std::string_view name)
{
    static constexpr std::string_view END = ".tmp";
    // The shortest fit is 15 characters, as in .a.0012ab34.tmp: there the digits start at 15 - 4 -
    // 8 = 3 and the dot before them is at 2.
    if (name.size() < 1 + 1 + 1 + 8 + END.size() || name.front() != '.' || !name.ends_with(END))
        return false;
    auto hex = name.substr(name.size() - END.size() - 8, 8);
    if (name[name.size() - END.size() - 9] != '.')
        return false;
    return std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}

size_t remove_stale_temps(fs::path const& folder, int64_t before_ms)
{
    size_t removed = 0;
    auto entries = folder_entries(folder);
    if (!entries)
        return 0;
    for (auto const& entry : *entries) {
        if (!is_own_temp_name(entry.name))
            continue;
        auto path = folder / entry.name;
        struct stat st {};
        // lstat judges a link by itself, and as neither file nor folder it is left in place.
        if (::lstat(path.c_str(), &st) != 0)
            continue;
        int64_t changed_ms = int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
        if (changed_ms >= before_ms)
            continue; // this run's own, perhaps being written now
        std::error_code ec;
        if (S_ISREG(st.st_mode))
            removed += ::unlink(path.c_str()) == 0 ? 1 : 0;
        else if (S_ISDIR(st.st_mode))
            removed += fs::remove_all(path, ec) > 0 && !ec ? 1 : 0; // links inside are removed, never followed
    }
    return removed;
}

// rename swaps the name in one step, so a reader finds either the old content or the new. A link
// at the target is replaced rather than followed, and the old file's permissions do not carry
// over.
static Result<void> write_atomic_with_mode(fs::path const& path, std::string_view data, Durability durability, unsigned mode)
{
    auto tmp = TRY(write_temp_beside(path, data, durability, mode));
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return errno_error(err);
    }
    return {};
}

Result<void> write_file_atomic(fs::path const& path, std::string_view data, Durability durability)
{
    return write_atomic_with_mode(path, data, durability, 0666);
}

Result<void> write_private_file_atomic(fs::path const& path, std::string_view data, Durability durability)
{
    return write_atomic_with_mode(path, data, durability, 0600);
}

Result<fs::path> set_aside_unreadable(fs::path const& path)
{
    // At a clock of 5999 ms, data.json becomes data.json.unreadable-5, then
    // data.json.unreadable-5-2 if that name is taken.
    auto base = fmt::format("{}.unreadable-{}", path.string(), now_ms() / 1000);
    for (int n = 1; n < 1000; ++n) {
        auto aside = fs::path(n == 1 ? base : fmt::format("{}-{}", base, n));
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
            return aside;
        if (errno != EEXIST)
            return errno_error(errno);
    }
    return errno_error(EEXIST);
}

namespace {

// Whether the file system holding `where` (or its nearest existing folder) is full or
// mounted read-only, as the system says now. Programs such as git report a failed write in
// words of their own ("unable to write loose object file"), without the system's reason.
struct PlaceState {
    bool full { false };
    bool read_only { false };
};

// Climbs to the nearest ancestor that statvfs accepts, as the place to save may not exist yet.
// When none answers, both flags stay false.
PlaceState place_state(fs::path where)
{
    static constexpr uint64_t NEARLY_FULL = 64 * 1024;
    PlaceState out;
    for (int up = 0; !where.empty() && up < 64; ++up) {
        struct statvfs st {};
        if (::statvfs(where.c_str(), &st) == 0) {
            out.read_only = (st.f_flag & ST_RDONLY) != 0;
            // Room is what an ordinary user may take, in bytes. Running out of inodes also stops
            // new files; f_files is 0 where the file system does not count them, and that is not
            // taken for full.
            out.full = uint64_t(st.f_bavail) * st.f_frsize < NEARLY_FULL || (st.f_files > 0 && st.f_favail == 0);
            return out;
        }
        if (where == where.parent_path())
            break;
        where = where.parent_path();
    }
    return out;
}

}

// The error's own kind decides first; the disk is asked only when that kind says nothing of room.
// An empty `where` skips the question, and an error that stays unexplained comes back unchanged.
Error not_saved_when_full(std::string_view what, Error error, fs::path const& where)
{
    if (error.kind() == ErrorKind::DiskFull)
        return Error(fmt::format("{}: the disk is full.", what), ErrorKind::DiskFull);
    if (error.kind() == ErrorKind::ReadOnly)
        return Error(fmt::format("{}: the disk is read-only.", what), ErrorKind::ReadOnly);
    if (!where.empty()) {
        auto place = place_state(where);
        if (place.read_only)
            return Error(fmt::format("{}: the disk is read-only.", what), ErrorKind::ReadOnly);
        if (place.full)
            return Error(fmt::format("{}: the disk is full.", what), ErrorKind::DiskFull);
    }
    return error;
}

bool save_failed_for_room(Error const& error, fs::path const& where)
{
    // Only the kind is used, so the empty subject never reaches a message.
    auto judged = not_saved_when_full("", error, where).kind();
    return judged == ErrorKind::DiskFull || judged == ErrorKind::ReadOnly;
}

// True means the old file was moved away and its name is free; on false it was not moved.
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

Result<void> write_json_atomic(fs::path const& path, Json const& value, Durability durability)
{
    return write_file_atomic(path, json_compact(value), durability);
}

// A missing, refused or too large file gives no value alike, so the reason is lost here.
std::optional<Json> read_json_file(fs::path const& path, ReadRules const& rules)
{
    auto text = read_whole_file(path, rules);
    if (text.is_error())
        return std::nullopt;
    return json_parse(text.value());
}

Result<UniqueFd> open_output_file(fs::path const& path, OutputStart start, unsigned mode)
{
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (start == OutputStart::AtEnd ? O_APPEND : 0);
    UniqueFd fd(::open(path.c_str(), flags, mode));
    if (!fd.valid())
        return errno_error(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return errno_error(errno);
    if (!S_ISREG(st.st_mode))
        return Error(fmt::format("{} is not a regular file", name_of(path)));
    // Emptied only after the checks, instead of by O_TRUNC in the open, so that a path refused
    // above is not truncated.
    if (start == OutputStart::Empty && ::ftruncate(fd.get(), 0) != 0)
        return errno_error(errno);
    // Back to blocking writes: the descriptor may be handed to a child.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// False means that something already has the name, even a link to nowhere, and it is left alone.
// There is no rename here, so others can see the file while it is being filled.
Result<bool> write_file_if_missing(fs::path const& path, std::string_view data, unsigned mode)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        if (errno == EEXIST)
            return false;
        return errno_error(errno);
    }
    auto written = write_and_close(fd, data, Durability::None);
    // A half-written file would make the next call return false, so it is removed.
    if (written.is_error()) {
        ::unlink(path.c_str());
        return written.release_error();
    }
    return true;
}

// The first open creates the file or fails, which is how `created` is known for certain. The
// second lacks O_CREAT, so a file removed between the two gives ENOENT rather than a new file.
Result<LockFile> open_lock_file(fs::path const& path)
{
    LockFile out;
    out.fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
    if (out.fd.valid()) {
        out.created = true;
        return out;
    }
    if (errno != EEXIST)
        return errno_error(errno);
    out.fd.reset(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!out.fd.valid())
        return errno_error(errno);
    struct stat st {};
    if (::fstat(out.fd.get(), &st) != 0)
        return errno_error(errno);
    if (!S_ISREG(st.st_mode))
        return Error(fmt::format("{} is not a regular file", name_of(path)));
    return out;
}

// False means another open of the file holds the lock. flock ties the lock to the open file, so
// the caller must keep the descriptor open for as long as the lock is needed.
Result<bool> try_lock_exclusive(UniqueFd const& fd)
{
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return false;
        if (errno != EINTR)
            return errno_error(errno);
    }
    return true;
}

Result<void> make_dirs(fs::path const& path, unsigned mode)
{
    if (path.empty())
        return {};
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return {};
        return errno_error(EEXIST);
    }
    if (path.has_parent_path() && path.parent_path() != path)
        TRY(make_dirs(path.parent_path(), mode));
    // EEXIST is no failure: another process may have made the folder since, or the path ends in a
    // slash, where a/b/ has a/b as its parent, made just before.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return errno_error(errno);
    return {};
}

namespace {

// A NUL among the bytes of one read of up to `probe` marks the file as binary. A file that cannot
// be opened or read counts as not binary.
bool starts_binary(int dir, char const* name, size_t probe)
{
    UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid())
        return false;
    std::string buf(probe, '\0');
    ssize_t n;
    do {
        n = ::read(fd.get(), buf.data(), buf.size());
    } while (n < 0 && errno == EINTR);
    return n > 0 && std::memchr(buf.data(), '\0', static_cast<size_t>(n)) != nullptr;
}

// Carries the bounds and results through the recursion, so `seen` counts entries over the whole
// tree. skip_folder is a reference and must outlive the walk.
struct BinaryWalk {
    uint64_t min_size;
    size_t probe;
    std::function<bool(std::string_view)> const& skip_folder;
    size_t max_entries;
    std::chrono::steady_clock::time_point until;
    size_t seen { 0 };
    std::vector<std::string> found;

    // Takes `dir` and closes it.
    void walk(int dir, std::string const& prefix)
    {
        DIR* d = ::fdopendir(dir);
        if (!d) {
            ::close(dir);
            return;
        }
        while (dirent* e = ::readdir(d)) {
            std::string_view name = e->d_name;
            if (name == "." || name == "..")
                continue;
            // Once either bound is passed, the callers up the recursion break at their next entry
            // too, so the walk ends with what was found so far.
            if (++seen > max_entries || std::chrono::steady_clock::now() > until)
                break;
            struct stat st;
            // Links are not followed, which keeps the walk out of link cycles.
            if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISDIR(st.st_mode)) {
                if (skip_folder && skip_folder(name))
                    continue;
                int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
                if (sub >= 0)
                    walk(sub, prefix + std::string(name) + "/");
            } else if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) >= min_size
                && starts_binary(::dirfd(d), e->d_name, probe)) {
                found.push_back(prefix + std::string(name));
            }
        }
        ::closedir(d);
    }
};

}

// A root that cannot be opened gives an empty list. The root itself may be a link, unlike the
// folders below it.
std::vector<std::string> find_large_binary_files(fs::path const& root, uint64_t min_size, size_t probe,
    std::function<bool(std::string_view name)> const& skip_folder, size_t max_entries,
    std::chrono::steady_clock::time_point until)
{
    BinaryWalk walk { min_size, probe, skip_folder, max_entries, until };
    int top = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top >= 0)
        walk.walk(top, "");
    return std::move(walk.found);
}
