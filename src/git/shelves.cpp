/*
 * Puts chosen files away as a git stash, lists the stashes made that way, and brings one back or
 * deletes it. shelf_save answers with the commit hash of the new stash, and that hash is the id
 * the other calls take. shelf_apply and shelf_drop pass it through find_shelf to get the position
 * git wants, while shelf_list sends each stash line through read_shelf, which runs one more git
 * call for the files.
 */
#include "git/shelves.h"

#include "base/applog.h"
#include "base/text.h"
#include "git/commit.h"
#include "git/gitops.h"

#include <fmt/format.h>
#include <limits>

namespace fs = std::filesystem;

namespace {

inline constexpr char const* NO_STASH = "git made no stash - were the files unchanged?";

// The ref does not exist while there are no stashes; that becomes nullopt, which compares unequal
// to the first stash made.
std::optional<std::string> stash_head(fs::path const& repo)
{
    auto out = git_run(repo, { "rev-parse", "--verify", "-q", "refs/stash" });
    if (out.is_error())
        return std::nullopt;
    return trim_text(out.value());
}

}

// Reads status and path pieces separated by null bytes. "M", "a.txt", "R100", "old", "new" gives M
// with a.txt and R with new: only the status letter is kept, without the similarity score. An
// empty piece ends the list.
std::vector<ShelfFile> parse_shelf_files(std::string_view output)
{
    std::vector<ShelfFile> files;
    auto pieces = split_on(output, '\0');
    size_t i = 0;
    while (i + 1 < pieces.size() && !pieces[i].empty() && !pieces[i + 1].empty()) {
        ShelfFile f { std::string(pieces[i].substr(0, 1)), std::string(pieces[i + 1]) };
        i += 2;
        // A rename or copy carries the old and the new path; the shelf lists the new one.
        if ((f.status == "R" || f.status == "C") && i < pieces.size() && !pieces[i].empty())
            f.path = pieces[i++];
        files.push_back(std::move(f));
    }
    return files;
}

std::optional<Shelf> read_shelf(fs::path const& repo, std::string_view line)
{
    auto f = split_on(line, '\x1f');
    if (f.size() < 3)
        return std::nullopt;
    // Git writes "On <branch>: " before the message, so the prefix is searched for rather than
    // expected at the start. Stashes without it give nullopt and stay out of the list.
    auto at = f[2].find(SHELF_PREFIX);
    if (at == std::string_view::npos)
        return std::nullopt;
    Shelf s;
    s.id = f[0];
    s.name = f[2].substr(at + SHELF_PREFIX.size());
    auto time = trim_text(f[1]);
    std::string_view digits = time;
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    // The limit is the largest number of seconds that still fits in 64 bits once multiplied by
    // 1000. An unreadable time becomes 0.
    auto n = parse_decimal(digits, std::numeric_limits<uint64_t>::max() / 1000);
    s.time_ms = n ? *n * 1000 : 0;
    // Untracked files sit in a separate commit of the stash and would be missing without the flag.
    // If this call fails, the shelf is still returned, with no files.
    auto files = git_run(repo, { "stash", "show", "--include-untracked", "--name-status", "-z", s.id });
    if (!files.is_error())
        s.files = parse_shelf_files(files.value());
    return s;
}

std::vector<Shelf> shelf_list(fs::path const& repo)
{
    std::vector<Shelf> shelves;
    auto out = git_run(repo, { "stash", "list", "--format=%H%x1f%ct%x1f%gs" });
    if (out.is_error())
        return shelves;
    for (auto line : split_lines(out.value()))
        if (auto s = read_shelf(repo, line))
            shelves.push_back(std::move(*s));
    return shelves;
}

// Pop and drop need a position, not a bare hash. Every stash is counted, including those that are
// not shelves, because git numbers them all: a match on the third line gives "stash@{2}".
Result<std::string> find_shelf(fs::path const& repo, std::string const& id)
{
    auto out = git_run(repo, { "stash", "list", "--format=%H" });
    if (out.is_error())
        return Error(SHELF_GONE);
    size_t n = 0;
    for (auto line : split_lines(out.value())) {
        if (trim_text(line) == id)
            return fmt::format("stash@{{{}}}", n);
        ++n;
    }
    return Error(SHELF_GONE);
}

std::string shelf_label(std::string_view name)
{
    auto label = trim_text(first_line(name));
    return label.empty() ? std::string("changes") : label;
}

Result<std::string> shelf_save(fs::path const& repo, std::string const& name, std::vector<std::string> const& paths)
{
    RepositoryPrograms programs; // the person's own action
    // A stash push without any path would take every change in the tree.
    if (paths.empty())
        return Error("nothing to shelve");
    auto message = std::string(SHELF_PREFIX) + shelf_label(name);
    // The stash head before the push: when the push makes no stash, an older stash must
    // never be answered as the new shelf.
    auto before = stash_head(repo);
    TRY(git_run(repo, pathspec_args({ "stash", "push", "--include-untracked", "-q", "-m", message }, paths)));
    auto after = stash_head(repo);
    if (!after || after == before)
        return Error(NO_STASH);
    app_log("INFO", fmt::format("git   shelve {}: {} file(s)", repo.string(), paths.size()));
    return *after;
}

Result<UnshelveOutcome> shelf_apply(fs::path const& repo, std::string const& id)
{
    RepositoryPrograms programs; // the person's own action
    auto at = TRY(find_shelf(repo, id));
    // The exit code is needed here, since a pop that stops on conflicts is still a usable outcome
    // and not an error.
    auto out = TRY(git_output(repo, { "stash", "pop", "-q", at }));
    UnshelveOutcome outcome;
    if (out.code == 0) {
        outcome.message = "Changes are back in the working tree.";
    } else {
        auto status = read_work_status(repo.string());
        bool conflicts = false;
        if (!status.is_error())
            for (auto const& f : status.value().files)
                conflicts = conflicts || f.conflict;
        // Without a conflicted file, or when the status cannot be read, the failed pop is reported
        // in git's own words, from its error output first.
        if (!conflicts)
            return Error(!out.err.empty() ? out.err : trim_text(display_form(out.out)));
        outcome.conflicts = true;
        outcome.message = "Some files need merging. Resolve them below; the shelf is kept until you delete it.";
    }
    app_log("INFO", fmt::format("git   unshelve {}: conflicts={}", repo.string(), outcome.conflicts));
    return outcome;
}

Result<void> shelf_drop(fs::path const& repo, std::string const& id)
{
    RepositoryPrograms programs; // the person's own action
    auto at = TRY(find_shelf(repo, id));
    TRY(git_run(repo, { "stash", "drop", "-q", at }));
    return {};
}

// files is an empty array, not null, when no files could be listed.
Json shelf_value(Shelf const& s)
{
    Json files = Json::array();
    for (auto const& f : s.files) {
        Json v = Json::object();
        v["status"] = f.status;
        v["path"] = f.path;
        files.push_back(v);
    }
    Json v = Json::object();
    v["id"] = s.id;
    v["name"] = s.name;
    v["time_ms"] = s.time_ms;
    v["files"] = files;
    return v;
}

Json unshelve_value(UnshelveOutcome const& o)
{
    Json v = Json::object();
    v["conflicts"] = o.conflicts;
    v["message"] = o.message;
    return v;
}
