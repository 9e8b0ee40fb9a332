/*
 * Hands targets to xdg-open and checks reminders before they are passed on. open_with_system
 * starts the process and gives it to child_wait_detached, whose thread reaps it, so the caller
 * does not wait for the program to end unless no thread can be started. reminder_check stands
 * apart: it starts nothing and only accepts or refuses an id and a calendar text.
 */
#include "shell/opener.h"

#include "base/applog.h"
#include "base/files.h"
#include "base/threads.h"
#include "app/app_state.h"
#include "app/dispatcher.h"

#include <cerrno>
#include <filesystem>
#include <sys/wait.h>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr size_t ICS_LIMIT = 0x10000;
constexpr std::string_view ICS_BEGIN = "BEGIN:VCALENDAR\r\n";
constexpr std::string_view ICS_END = "END:VCALENDAR";

void reap(Child child)
{
    // Closed before the wait: a child that reads its input to the end would otherwise never
    // finish.
    close_fd(child.in_fd);
    int status = 0;
    // A signal can interrupt waitpid before the child has ended; only then is it called again.
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) { }
    close_fd(child.out_fd);
    close_fd(child.err_fd);
}

// The length of `text` without the Unicode white space at its end.
size_t without_trailing_space(std::string_view text)
{
    auto is_space = [](char32_t c) {
        return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
            || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
            || c == 0x3000;
    };
    size_t end = text.size();
    while (end > 0) {
        size_t start = end - 1;
        // Steps back over UTF-8 continuation bytes to the lead byte, at most four bytes in all, so
        // the text is decoded from its end without a pass over the whole.
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4)
            --start;
        auto lead = static_cast<unsigned char>(text[start]);
        size_t len = end - start;
        char32_t c = 0;
        // The lead byte must announce exactly the length found; otherwise the bytes are not a
        // character and trimming stops. For E2 80 83 the lead gives 2, and the loop below makes
        // 0x80 and then 0x2003, a space, so three bytes are cut.
        if (len == 1 && lead < 0x80)
            c = lead;
        else if (len == 2 && (lead & 0xE0) == 0xC0)
            c = lead & 0x1F;
        else if (len == 3 && (lead & 0xF0) == 0xE0)
            c = lead & 0x0F;
        else if (len == 4 && (lead & 0xF8) == 0xF0)
            c = lead & 0x07;
        else
            break;
        for (size_t i = start + 1; i < end; ++i)
            c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
        if (!is_space(c))
            break;
        end = start;
    }
    return end;
}

}

Result<void> open_with_system(std::string const& target)
{
    std::string arg = target;
    if (arg.starts_with("-")) {
        std::error_code ec;
        auto absolute = fs::absolute(arg, ec);
        // If the current folder can't be found, "./" still keeps the leading dash from being read
        // as an option: "-a" becomes "./-a".
        arg = ec ? "./" + arg : absolute.string();
    }
    SpawnOptions options;
    // The child shares the program's own streams, so there are no pipes that someone would have to
    // drain.
    options.in = Stdio::Inherit;
    options.out = Stdio::Inherit;
    options.err = Stdio::Inherit;
    auto child = spawn_process({ "xdg-open", arg }, options);
    if (child.is_error())
        return Error("xdg-open: " + child.error().sentence());
    child_wait_detached(child.release_value());
    return {};
}

void child_wait_detached(Child child)
{
    // When no thread starts, the caller waits for the child itself rather than leave a zombie.
    auto shared = std::make_shared<Child>(std::move(child));
    // The child is held through a shared pointer so that it is still at hand for the fallback
    // below when the thread, and the function given to it, never ran.
    auto started = spawn_named_thread("opener-wait", [shared] { reap(std::move(*shared)); });
    if (started.is_error()) {
        app_log("WARN", "opener: no thread to wait for the program (" + started.error().sentence() + ")");
        reap(std::move(*shared));
    }
}

Result<void> reminder_check(std::string_view id, std::string_view ics)
{
    bool id_ok = !id.empty() && id.size() <= 40;
    // Plain ASCII ranges, so the answer does not depend on the locale.
    for (char c : id)
        id_ok = id_ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
    if (!id_ok)
        return Error("bad reminder id");
    auto trimmed = ics.substr(0, without_trailing_space(ics));
    // Only the two ends and the size are checked, not what lies between. White space may follow
    // the last line but counts towards the limit, and exactly 65536 bytes still pass. The shortest
    // accepted text is the two markers together, 17 + 13 = 30 bytes.
    if (ics.size() < ICS_BEGIN.size() || !ics.starts_with(ICS_BEGIN) || trimmed.size() < ICS_END.size()
        || !trimmed.ends_with(ICS_END) || ics.size() > ICS_LIMIT)
        return Error("not a calendar file");
    return {};
}

