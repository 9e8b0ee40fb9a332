#include "vorn/project.h"

#include "base/files.h"
#include "base/text.h"
#include "base/utf8.h"
#include "claude/trust.h"

#include <clocale>
#include <cwctype>
#include <fmt/format.h>
#include <locale.h>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

namespace fs = std::filesystem;

namespace {

locale_t unicode_locale()
{
    static locale_t loc = [] {
        locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (!l)
            l = ::newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
        return l;
    }();
    return loc;
}

}

bool is_model_word(std::string_view word)
{
    return word == "auto" || word == "opus" || word == "sonnet" || word == "haiku" || word == "default";
}

fs::path vorn_project_path(fs::path const& folder)
{
    return folder / ".vorn" / "project.json";
}

bool is_vorn_project(fs::path const& folder)
{
    std::error_code ec;
    return fs::is_regular_file(vorn_project_path(folder), ec);
}

Result<Json> vorn_project_read(fs::path const& folder)
{
    auto path = vorn_project_path(folder);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return Error(NOT_A_PROJECT);
    auto text = read_whole_file(path);
    if (text.is_error() || !is_valid_utf8(text.value()))
        return Error(NOT_A_PROJECT);
    auto value = json_parse(text.value());
    if (!value || !value->is_object())
        return Error(PROJECT_DAMAGED);
    return std::move(*value);
}

Result<void> json_write_pretty(fs::path const& path, Json const& value)
{
    auto written = write_file_atomic(path, json_pretty(value) + "\n");
    if (written.is_error())
        return Error(fmt::format("could not write {}: {}", path.string(), written.error().sentence()));
    return {};
}

Result<ProjectLock> ProjectLock::take(fs::path const& folder)
{
    auto path = folder / ".vorn" / ".lock";
    auto failed = [&](int err) { return Error(fmt::format("could not lock {}: {}", path.string(), errno_text(err))); };
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
        // The first lock of the project: keep the lock file out of git. An ignore file of the
        // project's own is left as it is.
        int ignore = ::open((folder / ".vorn" / ".gitignore").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (ignore >= 0) {
            (void)write_all(ignore, ".lock\n");
            ::close(ignore);
        }
    } else if (errno == EEXIST) {
        fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0)
        return failed(errno);
    UniqueFd held(fd);
    while (::flock(held.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return failed(errno);
    }
    return ProjectLock(std::move(held));
}

Result<void> vorn_record_change(fs::path const& folder, std::function<void(Json&)> const& change)
{
    if (!is_vorn_project(folder))
        return Error(NOT_A_PROJECT);
    auto lock = TRY(ProjectLock::take(folder));
    auto record = TRY(vorn_project_read(folder));
    change(record);
    return json_write_pretty(vorn_project_path(folder), record);
}

uint64_t file_time_ms(fs::path const& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0)
        return 0;
    return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

bool is_letter_or_digit(uint32_t cp)
{
    if (cp < 0x80)
        return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
    auto loc = unicode_locale();
    return loc && ::iswalnum_l(static_cast<wint_t>(cp), loc);
}

std::string lower_unicode(std::string_view text)
{
    auto loc = unicode_locale();
    std::string out;
    for (auto cp : code_points(text)) {
        if (cp == 0x130) { // the one unconditional mapping to two characters
            out += "i\xCC\x87";
            continue;
        }
        if (cp < 0x80)
            utf8_append(out, cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
        else
            utf8_append(out, loc ? static_cast<uint32_t>(::towlower_l(static_cast<wint_t>(cp), loc)) : cp);
    }
    return out;
}

bool has_control(std::string_view text)
{
    for (auto cp : code_points(text))
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
            return true;
    return false;
}

bool setting_name_ok(std::string_view name)
{
    if (name.empty() || name.size() > 64 || name[0] < 'A' || name[0] > 'Z')
        return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}
