/*
 * Asks git blame about a single line through blame_line, reduces the porcelain answer to a
 * LineBlame in parse_blame, and turns that into JSON in line_blame_value.
 */
#include "git/history.h"

#include "base/text.h"
#include "git/gitlog.h"
#include "git/gitops.h"

#include <fmt/format.h>

namespace fs = std::filesystem;

Result<LineBlame> parse_blame(std::string_view output)
{
    LineBlame b;
    bool first = true;
    // Porcelain output puts a tab before the line's own text, so source that begins with "author "
    // cannot match these prefixes.
    for (auto line : split_lines(output)) {
        if (first) {
            auto words = split_white(line);
            if (!words.empty())
                b.hash = words.front();
            first = false;
        } else if (line.starts_with("author ")) {
            b.author = line.substr(7);
        } else if (line.starts_with("author-time ")) {
            b.time_ms = log_time_ms(line.substr(12));
        } else if (line.starts_with("summary ")) {
            b.summary = line.substr(8);
        }
    }
    if (b.hash.empty())
        return Error("git blame returned nothing for that line");
    // Git reports a line that is not committed yet under a hash made only of zeros.
    b.uncommitted = b.hash.find_first_not_of('0') == std::string::npos;
    b.short_hash = b.hash.substr(0, 8);
    return b;
}

Result<LineBlame> blame_line(fs::path const& repo, std::optional<std::string> const& rev, std::string const& file,
    uint32_t line)
{
    std::vector<std::string> args { "--literal-pathspecs", "blame", "--no-textconv", "--porcelain", "-L",
        fmt::format("{},{}", line, line) };
    // Without a revision git blames the working tree's content, which is how uncommitted lines can
    // appear.
    if (rev && !rev->empty()) {
        TRY(git_check_rev(*rev));
        args.push_back(*rev);
    }
    args.push_back("--");
    args.push_back(file);
    return parse_blame(TRY(git_run(repo, args)));
}

Json line_blame_value(LineBlame const& b)
{
    Json v = Json::object();
    v["hash"] = b.hash;
    v["short"] = b.short_hash;
    v["author"] = b.author;
    v["time_ms"] = b.time_ms;
    v["summary"] = b.summary;
    v["uncommitted"] = b.uncommitted;
    return v;
}
