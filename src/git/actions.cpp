/*
 * Carries out the git panel's fetch, pull, push and reword, and logs how each one ended.
 * `git_action` picks the work by name inside one lambda, so success and failure meet at a single
 * log call. Fetch and pull pass through `scrubbed` before their text is logged or returned. Reword
 * rewrites no commit in place: it writes new commit objects from the target up to HEAD and moves
 * the branch only at the very end, so a failure on the way leaves the branch where it was.
 */
#include "git/actions.h"

#include "base/text.h"

#include "base/applog.h"
#include "git/commit.h"
#include "git/gitlog.h"
#include "git/gitops.h"

#include <fmt/format.h>
#include <map>

namespace fs = std::filesystem;

namespace {

// What a rebuilt commit must carry over from the old one. The tree is not here because
// `commit-tree` takes it straight from the old hash.
struct RawCommit {
    std::string author_name;
    std::string author_email;
    std::string author_date;
    std::string message;
};

// git's text with any credential in an address removed, as it goes to the log and the page.
Result<std::string> scrubbed(Result<std::string> result)
{
    if (result.is_error())
        return Error(hide_credentials(result.error().sentence()));
    return hide_credentials(result.value());
}

}

Result<std::string> git_reword(fs::path const& repo, std::string const& hash, std::string const& message)
{
    RepositoryPrograms programs; // the person's own action
    TRY(git_check_rev(hash));
    auto text = trim_text(message);
    if (text.empty())
        return Error("the commit message is empty");
    // Turns an abbreviated hash into the full one; the chain and the `%H` keys of the table below
    // are compared as whole strings.
    auto target_out = git_run(repo, { "rev-parse", "--verify", hash + "^{commit}" });
    if (target_out.is_error())
        return Error("that commit no longer exists - refresh");
    auto target = trim_text(target_out.value());
    auto old_head = trim_text(TRY(git_run(repo, { "rev-parse", "HEAD" })));
    if (git_run(repo, { "merge-base", "--is-ancestor", target, "HEAD" }).is_error())
        return Error("that commit is not on the current branch");
    // Testing the target alone is enough: a remote that held one of its descendants would hold the
    // target too.
    if (!unpushed_commits(repo).contains(target))
        return Error("this commit is already on a remote; rewording it would need a force-push, so it is not allowed here");
    std::vector<std::string> chain { target };
    auto descendants = TRY(git_run(repo, { "rev-list", "--reverse", "--topo-order", target + "..HEAD" }));
    for (auto line : split_lines(descendants))
        if (!line.empty())
            chain.emplace_back(line);
    // The rebuild gives each commit at most one parent, so a merge would lose a side. `--parents`
    // prints the commit itself first: two words mean one parent, three or more mean the target is
    // a merge.
    auto merges = TRY(git_run(repo, { "rev-list", "--min-parents=2", target + "..HEAD" }));
    auto parents = split_white(TRY(git_run(repo, { "rev-list", "--parents", "-n1", target })));
    if (!trim_text(merges).empty() || parents.size() >= 3)
        return Error("there is a merge between this commit and HEAD; edit it with an interactive rebase instead");
    std::optional<std::string> parent;
    if (parents.size() >= 2)
        parent = parents[1];

    std::string input;
    for (auto const& h : chain)
        input += h + "\n";
    // Unit separators part the fields and a record separator ends each commit, since a message may
    // hold newlines. The hashes go in through stdin, so a long branch does not lengthen the
    // command line.
    auto records = TRY(git_run(repo,
        { "log", "--stdin", "--no-walk=unsorted", "--date=raw", "--format=%H%x1f%an%x1f%ae%x1f%ad%x1f%B%x1e" }, { .input = input, .failure = GitFailure::ErrorOnly }));
    std::map<std::string, RawCommit> table;
    for (auto record : split_on(records, '\x1e', std::string::npos)) {
        while (!record.empty() && (record.front() == '\n' || record.front() == '\r'))
            record.remove_prefix(1);
        auto fields = split_on(record, '\x1f', 5);
        if (fields.size() != 5)
            continue;
        table[std::string(fields[0])] = RawCommit { std::string(fields[1]), std::string(fields[2]), std::string(fields[3]),
            trim_end_text(fields[4]) };
    }

    // Goes from the target to HEAD, each new commit becoming the parent of the next. With A-B-C
    // and B reworded, B' is written on A, then C' on B'. A root target starts with no parent and
    // gets no `-p`.
    for (auto const& h : chain) {
        auto found = table.find(h);
        if (found == table.end())
            return Error("a commit of the branch could not be read - refresh and try again");
        auto const& raw = found->second;
        std::vector<std::string> args { "commit-tree", h + "^{tree}" };
        if (parent) {
            args.push_back("-p");
            args.push_back(*parent);
        }
        // Only the author is set, so git fills in the committer itself.
        GitEnv env { { "GIT_AUTHOR_NAME", raw.author_name }, { "GIT_AUTHOR_EMAIL", raw.author_email },
            { "GIT_AUTHOR_DATE", raw.author_date } };
        auto const& msg = h == target ? text : raw.message;
        parent = trim_text(TRY(git_run(repo, args, { .env = env, .input = msg + "\n", .failure = GitFailure::ErrorOnly })));
    }
    // Moves the branch only if HEAD is still `old_head`; a commit made in the meantime makes git
    // refuse instead of being dropped.
    TRY(git_run(repo, { "update-ref", "-m", REWORD_REFLOG, "HEAD", *parent, old_head }));
    return trim_text(TRY(git_run(repo, { "rev-parse", "--short", "HEAD" })));
}

Result<std::string> git_action(std::string const& path, std::string const& action,
    std::optional<std::string> const& hash, std::optional<std::string> const& message)
{
    RepositoryPrograms programs; // the person's own action
    auto result = [&]() -> Result<std::string> {
        if (action == "fetch") {
            auto out = TRY(scrubbed(git_run(path, { "fetch", "--prune" })));
            return trim_text(out).empty() ? std::string("fetched") : out;
        }
        if (action == "pull")
            return scrubbed(git_run(path, { "pull", "--ff-only" }));
        if (action == "push")
            return git_push(path);
        if (action == "reword")
            return git_reword(path, hash.value_or(""), message.value_or(""));
        return Error(fmt::format("unknown git action {}", action));
    }();
    if (result.is_error())
        app_log("WARN", fmt::format("git   {} {} failed: {}", action, path, first_line(result.error().sentence())));
    else
        app_log("INFO", fmt::format("git   {} {} ok: {}", action, path, first_line(result.value())));
    return result;
}
