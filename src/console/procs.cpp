/*
 * Turns the text `ps` prints into rows of pid, parent pid and command, then walks the parent links
 * to find what to signal. The listing and the killing are separate steps: the caller fetches a
 * table once and passes it on, and descendants, kill order and signals are worked out from that
 * snapshot. No state is kept between calls.
 */
#include "console/procs.h"

#include "base/process.h"
#include "base/text.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <csignal>
#include <thread>

namespace {

// Unicode white space as `ps` output may carry it, on UTF-8 text: the ASCII blanks and
// the multi-byte spaces.
size_t space_length(std::string_view s, size_t at)
{
    unsigned char c = static_cast<unsigned char>(s[at]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d))
        return 1;
    auto rest = s.substr(at);
    for (std::string_view sp : { "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
             "\xe2\x81\x9f", "\xe3\x80\x80" })
        if (rest.starts_with(sp))
            return sp.size();
    // Covers U+2000 to U+200A, whose last byte runs from 0x80 to 0x8a; U+200B, ending in 0x8b, has
    // no width and stays part of a field.
    if (rest.size() >= 3 && rest.starts_with("\xe2\x80") && static_cast<unsigned char>(rest[2]) >= 0x80
        && static_cast<unsigned char>(rest[2]) <= 0x8a)
        return 3;
    return 0;
}

std::optional<uint32_t> parse_u32(std::string_view field)
{
    auto n = plus_decimal(field, UINT32_MAX);
    return n ? std::optional<uint32_t>(static_cast<uint32_t>(*n)) : std::nullopt;
}

}

// One cursor moves through the line: "  12   1 sh -c x" gives pid 12, parent 1 and command "sh -c
// x". The command is the untouched rest, inner and trailing blanks included; a line without two
// numbers in front gives nothing.
std::optional<ProcEntry> ps_line_parse(std::string_view line)
{
    size_t at = 0;
    auto skip_space = [&] {
        while (at < line.size()) {
            auto n = space_length(line, at);
            if (!n)
                break;
            at += n;
        }
    };
    auto field = [&]() -> std::string_view {
        size_t start = at;
        while (at < line.size() && !space_length(line, at))
            ++at;
        return line.substr(start, at - start);
    };
    skip_space();
    auto pid = parse_u32(field());
    skip_space();
    auto ppid = parse_u32(field());
    if (!pid || !ppid)
        return std::nullopt;
    skip_space();
    return ProcEntry { *pid, *ppid, std::string(line.substr(at)) };
}

Result<std::vector<ProcEntry>> procs_list()
{
    SpawnOptions options;
    options.in = Stdio::Null;
    options.out = Stdio::Pipe;
    options.err = Stdio::Pipe;
    // The empty headings after `=` suppress the title row, and `args` comes last because it may
    // itself contain blanks.
    auto run = run_process({ "ps", "-A", "-ww", "-o", "pid=", "-o", "ppid=", "-o", "args=" }, options);
    if (run.is_error())
        return Error("could not list the processes: " + run.error().sentence());
    auto text = display_form(run.value().out);
    std::vector<ProcEntry> table;
    size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
        // The parser keeps trailing blanks, so a carriage return left here would end up in the
        // command.
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (auto entry = ps_line_parse(line))
            table.push_back(std::move(*entry));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return table;
}

std::vector<ProcEntry> procs_descendants(std::vector<ProcEntry> const& table, uint32_t root)
{
    std::vector<ProcEntry> result;
    std::vector<uint32_t> stack { root };
    auto taken = [&](uint32_t pid) {
        return std::any_of(result.begin(), result.end(), [&](auto const& e) { return e.pid == pid; });
    };
    while (!stack.empty()) {
        auto parent = stack.back();
        stack.pop_back();
        for (auto const& entry : table) {
            // Rows may form a loop or repeat a pid. With root 5 and the rows 6 under 5 and 5 under
            // 6, only 6 is taken and the walk ends.
            if (entry.ppid == parent && entry.pid != parent && entry.pid != root && !taken(entry.pid)) {
                result.push_back(entry);
                stack.push_back(entry.pid);
            }
        }
    }
    return result;
}

std::vector<uint32_t> procs_kill_order(uint32_t root, std::vector<ProcEntry> const& table)
{
    std::vector<uint32_t> order;
    for (auto const& entry : procs_descendants(table, root))
        order.push_back(entry.pid);
    // A parent is found before its children, so reversing puts children first: 2 and 3 under 1,
    // and 4 under 2, give 4, 3, 2, then 1.
    std::reverse(order.begin(), order.end());
    order.push_back(root);
    // 0 and numbers past the largest process id would reach kill() as "my process group" or
    // as a negative group number ("every process"): such a row names no single process.
    std::erase_if(order, [](uint32_t pid) { return pid == 0 || pid > static_cast<uint32_t>(INT32_MAX); });
    return order;
}

void procs_kill_tree(uint32_t root, std::vector<ProcEntry> const& table)
{
    auto order = procs_kill_order(root, table);
    for (auto pid : order)
        ::kill(static_cast<pid_t>(pid), SIGTERM);
    // sleep_until goes on after an interruption until the time has passed.
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(800));
    // Signal 0 delivers nothing and only tests whether the pid can still be signalled.
    for (auto pid : order)
        if (::kill(static_cast<pid_t>(pid), 0) == 0)
            ::kill(static_cast<pid_t>(pid), SIGKILL);
}
