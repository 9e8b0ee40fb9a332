/*
 * Works out what a repository has gained since its last review, turns that into a prompt, and
 * finds or makes the jobs that review and judge. A review's memory is one string, the HEAD commit
 * and a snapshot tree id: review_prepare compares it with the repository and answers a new one
 * beside the prompt, which the run stores once it succeeds. Job creation holds the list's lock
 * from search to save, so two callers cannot both add the same review job. Edits go to a copy of
 * the list, which replaces the live one only after the file is written.
 */
#include "jobs/review.h"

#include "git/snapshot.h"

#include "base/applog.h"
#include "base/text.h"
#include "git/gitops.h"
#include "jobs/run.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>

namespace fs = std::filesystem;

namespace {

// Git's id for a tree with no entries in SHA-1 repositories. review_prepare uses it to mark a base
// that is no commit, which switches counting and wording to the whole history.
constexpr char const* EMPTY_TREE = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
// Goes into both the allowed command patterns and the commands the prompt suggests; the two must
// stay the same text, or a suggested command would fall outside the patterns.
constexpr char const* SAFE = "--no-ext-diff --no-textconv";

bool is_directory(std::string const& path)
{
    std::error_code ec;
    return !path.empty() && fs::is_directory(path, ec);
}

std::optional<std::string> rev_resolve(fs::path const& root, std::string const& rev)
{
    // Doubles as an existence test: HEAD before the first commit, or @{upstream} without a
    // tracking branch, comes back as none.
    auto out = git_run(root, { "rev-parse", "--verify", "--quiet", rev });
    if (out.is_error())
        return std::nullopt;
    auto t = trim(out.value());
    if (t.empty())
        return std::nullopt;
    return t;
}

// The same folder, whatever way it is written: symbolic links, "." and ".." and trailing
// slashes resolved, letter case kept.
std::string canonical_folder(std::string const& path)
{
    std::error_code ec;
    auto c = fs::weakly_canonical(fs::path(path), ec);
    if (ec)
        return path;
    auto s = c.string();
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

std::string last_component(std::string const& repo)
{
    auto p = fs::path(repo);
    // A trailing slash leaves filename() empty, so "/srv/app/" steps up to "/srv/app" and gives
    // "app". The root has no relative path, which ends the loop, and is answered as "/".
    while (p.has_relative_path() && p.filename().empty())
        p = p.parent_path();
    auto name = p.filename().string();
    return name.empty() ? repo : name;
}

}

std::string review_instruction()
{
    // The opening sentence relies on review_prepare putting the list of changes after this text;
    // the closing one on read_result_text, which knows "attention" and takes other words as ok.
    return "Review the code changes described at the end of this message.\n\nUse git (log, diff, show, status) and read the "
           "surrounding code for context before judging a change.\nLook for: bugs and logic errors, security problems, risks of "
           "data loss, missing error handling, behaviour that no longer matches its tests or documentation. Ignore style and "
           "naming.\n\nReport the findings most severe first. For each: file:line, what is wrong and why it matters, and a "
           "concrete fix. If you are not sure something is a bug, say so and say how to check. If there are no real problems, "
           "say that in one line.\n\nSTATUS attention when at least one finding is worth the owner's time; STATUS ok otherwise.";
}

std::vector<std::string> review_commands()
{
    return { fmt::format("git log {} *", SAFE), fmt::format("git diff {} *", SAFE), fmt::format("git show {} *", SAFE), "git status *" };
}

std::vector<std::string> git_writing_denied()
{
    return { "Bash(git diff --output*)", "Bash(git log --output*)", "Bash(git show --output*)", "Bash(git diff *--output*)",
        "Bash(git log *--output*)", "Bash(git show *--output*)" };
}

Result<std::variant<ReviewNothingNew, ReviewPrepared>> review_prepare(std::string const& folder, std::string const& prompt,
    std::optional<std::string> const& review_last)
{
    auto root_found = repo_root(folder);
    if (!root_found)
        return Error("this folder is not inside a git repository");
    auto root = *root_found;
    auto head = rev_resolve(root, "HEAD");
    if (!head)
        return Error("this repository has no commits yet");
    auto tree = TRY(git_snapshot_tree(root));

    std::optional<std::pair<std::string, std::string>> last;
    if (review_last) {
        // A commit and a tree id, in the form this function's last line builds; text that is not
        // two words counts as no earlier review.
        auto parts = split_white(*review_last);
        if (parts.size() == 2)
            last = std::pair(parts[0], parts[1]);
    }
    if (last && last->first == *head && last->second == tree)
        return std::variant<ReviewNothingNew, ReviewPrepared>(ReviewNothingNew {});

    std::string base;
    // The base is picked in order: the last reviewed commit while it is still an ancestor of HEAD,
    // then the fork point from the upstream branch, then HEAD's parent. A rebase or amend can take
    // the old commit out of the history, and a range from it would no longer describe just the new
    // work.
    if (last && !git_run(root, { "merge-base", "--is-ancestor", last->first, *head }).is_error()) {
        base = last->first;
    } else if (rev_resolve(root, "@{upstream}")) {
        auto mb = git_run(root, { "merge-base", "@{upstream}", "HEAD" });
        // A merge base equal to HEAD means nothing is ahead of upstream and the range would be
        // empty, so base stays unset and the parent is tried.
        if (!mb.is_error() && !trim(mb.value()).empty() && trim(mb.value()) != *head)
            base = trim(mb.value());
    }
    if (base.empty()) {
        if (auto parent = rev_resolve(root, "HEAD~1"))
            base = *parent;
        else
            base = EMPTY_TREE;
    }

    bool from_empty = base == EMPTY_TREE;
    auto counted = from_empty ? git_run(root, { "rev-list", "--count", "HEAD" })
                              : git_run(root, { "rev-list", "--count", base + ".." + *head });
    uint64_t count = 0;
    if (!counted.is_error()) {
        auto t = trim(counted.value());
        if (t.starts_with("+"))
            t.erase(0, 1);
        count = parse_decimal(t, UINT32_MAX).value_or(0);
    }
    auto status = git_run(root, { "status", "--porcelain" });
    // Work whose snapshot equals the last reviewed one is not new, even if still uncommitted; when
    // HEAD has moved but the snapshot has not, only the commits are listed.
    bool uncommitted = !status.is_error() && !trim(status.value()).empty() && !(last && last->second == tree);
    if (count == 0 && !uncommitted)
        return std::variant<ReviewNothingNew, ReviewPrepared>(ReviewNothingNew {});

    std::string changes = "Changes to review:\n";
    if (count > 0 && !from_empty) {
        auto b = base.substr(0, 10);
        auto h = head->substr(0, 10);
        changes += fmt::format("- {} commit(s) from {} to {}. Start with `git log {} --oneline {}..{}` and `git diff {} {}..{}`.\n",
            count, b, h, SAFE, b, h, SAFE, b, h);
    } else if (count > 0) {
        changes += fmt::format("- All {} commit(s) of this repository. Start with `git log {} --oneline` and `git show {} --stat HEAD`.\n",
            count, SAFE, SAFE);
    }
    if (uncommitted)
        changes += fmt::format("- Uncommitted work in the working tree. See `git status --short` and `git diff {} HEAD`; read new "
                               "(untracked) files directly.\n",
            SAFE);
    // The state holds HEAD and tree as read before the run, so what changes while Claude works is
    // still new at the next review.
    return std::variant<ReviewNothingNew, ReviewPrepared>(ReviewPrepared { prompt + "\n\n" + changes, *head + " " + tree });
}

Result<std::string> review_start(JobsState& state, std::string const& repo)
{
    if (!is_directory(repo))
        return Error("folder does not exist: " + repo);
    auto wanted = canonical_folder(repo);
    auto found = state.with_jobs([&](std::vector<Job>& jobs) -> Result<std::string> {
        // Comparing canonical folders lets "/srv/app" and "/srv/app/" share one job. A job found
        // here is used as it stands, with edits to its prompt or permissions kept.
        for (auto const& job : jobs)
            if (job.kind == "review" && canonical_folder(job.folder) == wanted)
                return job.id;
        Job job;
        job.id = new_job_id();
        job.name = "Review: " + last_component(repo);
        job.folder = repo;
        job.prompt = review_instruction();
        job.cron = "0 18 * * 1-5";
        job.enabled = false;
        job.permissions.read = true;
        job.permissions.commands = review_commands();
        job.permissions.deny = git_writing_denied();
        job.notify = "always";
        job.timeout_min = 15;
        job.created_ms = state.now_ms();
        job.last_handled_ms = state.now_ms();
        job.kind = "review";
        auto next = jobs;
        next.push_back(job);
        TRY(jobs_store_write(state.data_dir(), next));
        jobs = std::move(next);
        app_log("INFO", "job   review job created " + job.id);
        return job.id;
    });
    if (found.is_error())
        return found;
    // Called after with_jobs has let go of the list's mutex, which is not recursive, because
    // job_run_now reads the list again. A review already running comes back as an error.
    TRY(job_run_now(state, found.value()));
    return found;
}

Result<std::string> judge_job_create(JobsState& state, std::string const& name, std::string const& folder,
    std::string const& instruction, Permissions permissions)
{
    if (!is_directory(folder))
        return Error("folder does not exist: " + folder);
    for (auto const& d : git_writing_denied())
        if (std::find(permissions.deny.begin(), permissions.deny.end(), d) == permissions.deny.end())
            permissions.deny.push_back(d);
    auto wanted = canonical_folder(folder);
    return state.with_jobs([&](std::vector<Job>& jobs) -> Result<std::string> {
        auto next = jobs;
        Job* reuse = nullptr;
        for (auto& job : next) {
            // A job that is enabled or has a kind is left alone even when name and folder match,
            // so a judge does not overwrite a scheduled job or a review.
            if (job.name == name && canonical_folder(job.folder) == wanted && !job.enabled && !job.kind) {
                reuse = &job;
                break;
            }
        }
        std::string id;
        if (reuse) {
            // Only prompt and permissions change; id, schedule, timeout and notify stay. The
            // pointer into `next` holds because push_back happens solely in the other branch.
            reuse->prompt = instruction;
            reuse->permissions = permissions;
            id = reuse->id;
        } else {
            Job job;
            job.id = new_job_id();
            job.name = name;
            job.folder = folder;
            job.prompt = instruction;
            job.cron = "0 9 * * *";
            job.permissions = permissions;
            job.notify = "always";
            job.timeout_min = 20;
            job.created_ms = state.now_ms();
            job.last_handled_ms = state.now_ms();
            id = job.id;
            next.push_back(std::move(job));
        }
        TRY(jobs_store_write(state.data_dir(), next));
        jobs = std::move(next);
        return id;
    });
}
