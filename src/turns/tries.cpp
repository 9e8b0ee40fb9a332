/*
 * Measures parallel attempts at one task, writes the prompt that compares them, and copies or
 * removes a single one. try_summaries resolves the main HEAD once and hands it to summarise, which
 * finds each worktree's fork point and snapshots its present state as a tree. judge_prompt prints
 * that base and tree as a diff command, and try_apply takes the same kind of pair to bring files
 * into the main folder. try_remove works on paths alone.
 */
#include "turns/tries.h"

#include "base/applog.h"
#include "base/text.h"
#include "git/gitlog.h"
#include "git/gitops.h"
#include "git/snapshot.h"
#include "turns/undo.h"

#include <fmt/format.h>
#include <algorithm>
#include <mutex>

namespace fs = std::filesystem;

namespace {

// Keeps the diff that the judge is told to run from starting external diff drivers or text
// conversion filters set up in git's configuration.
constexpr char const* SAFE_DIFF = "--no-ext-diff --no-textconv";

bool is_directory(std::string const& path)
{
    std::error_code ec;
    return !path.empty() && fs::is_directory(path, ec);
}

uint32_t numstat_field(std::string_view field)
{
    if (field.starts_with("+"))
        field.remove_prefix(1);
    return static_cast<uint32_t>(parse_decimal(field, UINT32_MAX).value_or(0));
}

// Compares with the room left before adding, because a + b would wrap around. With a five below
// the maximum and b = 10, the result stays at the maximum.
uint32_t add_capped(uint32_t a, uint32_t b)
{
    return b > UINT32_MAX - a ? UINT32_MAX : a + b;
}

// Each step needs the one before it, so the first failure sets error and returns. Fields filled by
// then stay: when merge-base fails, branch is set while base and tree are empty.
TrySummary summarise(std::string const& main_head, TryRef const& ref)
{
    TrySummary s;
    s.session = ref.session;
    s.path = ref.path;
    if (!is_directory(ref.path)) {
        s.error = TRY_FOLDER_GONE;
        return s;
    }
    fs::path folder = ref.path;
    auto branch = git_run(folder, { "rev-parse", "--abbrev-ref", "HEAD" });
    if (branch.is_error()) {
        s.error = branch.error().sentence();
        return s;
    }
    s.branch = trim_text(branch.value());
    auto base = git_run(folder, { "merge-base", "HEAD", main_head });
    if (base.is_error()) {
        s.error = base.error().sentence();
        return s;
    }
    s.base = trim_text(base.value());
    // The file list and the line counts both compare base with this one snapshot, so they agree
    // with each other even if the worktree changes meanwhile.
    auto tree = git_snapshot_tree(folder);
    if (tree.is_error()) {
        s.error = tree.error().sentence();
        return s;
    }
    s.tree = tree.value();
    auto files = tree_changes(folder, s.base, s.tree);
    if (files.is_error()) {
        s.error = files.error().sentence();
        return s;
    }
    s.files = files.release_value();
    auto counts = git_run(folder, { "diff", "--numstat", s.base, s.tree });
    if (counts.is_error()) {
        s.error = counts.error().sentence();
        return s;
    }
    std::tie(s.added, s.deleted) = numstat_totals(counts.value());
    return s;
}

// The path with symbolic links, "." and ".." resolved; none when it does not exist.
std::optional<fs::path> canonical_of(std::string const& text)
{
    fs::path p = text;
    // A relative path is refused, since it would resolve against whatever folder the process
    // happens to be in.
    if (text.empty() || !p.is_absolute())
        return std::nullopt;
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    if (ec)
        return std::nullopt;
    return c;
}

}

Result<TryRef> try_ref_from_value(Json const& value)
{
    if (value.is_array()) {
        if (value.size() != 2 || !value[0].is_string() || !value[1].is_string())
            return Error("a try is an object {session, path} or an array [session, path]");
        return TryRef { value[0].get<std::string>(), value[1].get<std::string>() };
    }
    if (!value.is_object())
        return Error("a try is an object {session, path} or an array [session, path]");
    TryRef ref;
    // The keys are checked in this order, so a value lacking both is reported as missing session.
    for (auto const* key : { "session", "path" }) {
        auto it = value.find(key);
        if (it == value.end())
            return Error(fmt::format("missing field `{}`", key));
        if (!it->is_string())
            return Error(fmt::format("`{}` of a try must be text", key));
        (std::string_view(key) == "session" ? ref.session : ref.path) = it->get<std::string>();
    }
    return ref;
}

Json try_summary_value(TrySummary const& s)
{
    Json files = Json::array();
    for (auto const& f : s.files)
        files.push_back(Json { { "status", f.status }, { "path", f.path } });
    return Json {
        { "session", s.session },
        { "path", s.path },
        { "branch", s.branch },
        { "base", s.base },
        { "tree", s.tree },
        { "files", files },
        { "added", s.added },
        { "deleted", s.deleted },
        { "error", s.error ? Json(*s.error) : Json(nullptr) },
    };
}

std::pair<uint32_t, uint32_t> numstat_totals(std::string_view output)
{
    uint32_t added = 0, deleted = 0;
    for (auto line : split_lines(output)) {
        // A line is added, deleted and path, parted by tabs. "12", "3", "a.txt" adds 12 and 3,
        // while a binary file shows "-" in both places and adds nothing.
        auto fields = split_on(line, '\t', 3);
        added = add_capped(added, numstat_field(fields[0]));
        if (fields.size() > 1)
            deleted = add_capped(deleted, numstat_field(fields[1]));
    }
    return { added, deleted };
}

std::vector<TrySummary> try_summaries(fs::path const& main, std::vector<TryRef> const& tries)
{
    // If HEAD cannot be read this stays empty, and each try that gets as far as merge-base reports
    // the failure as its own error.
    std::string main_head;
    if (auto head = git_run(main, { "rev-parse", "HEAD" }); !head.is_error())
        main_head = trim_text(head.value());
    std::vector<TrySummary> out;
    out.reserve(tries.size());
    for (auto const& ref : tries)
        out.push_back(summarise(main_head, ref));
    return out;
}

std::string judge_prompt(std::string const& task, std::vector<NumberedTry> const& tries)
{
    std::string text = "Several attempts at the same task were made in parallel, each in its own git worktree of this "
                       "repository. Compare them and recommend which one to keep.\n\n";
    text += "The task given to every attempt:\n" + trim(task) + "\n\n";
    text += "The attempts (inspect each with the command shown; read files in its folder for context):\n";
    // The number printed is the try's own n and not its place in this list, so the judge's "try N"
    // still points at the right one when some were left out.
    for (auto const& t : tries) {
        auto const& s = t.summary;
        text += fmt::format("- Try {}: folder {}; {} file(s) changed, +{} -{}. Diff: `git diff {} {} {}`\n", t.n, s.path,
            s.files.size(), s.added, s.deleted, SAFE_DIFF, s.base.substr(0, 12), s.tree.substr(0, 12));
    }
    text += "\nJudge each attempt on: does it actually do the task, correctness, completeness, simplicity, and risk. Show a "
            "short comparison table, then your recommendation with the reasons, and anything worth taking from the other "
            "attempts. If none is acceptable, say so and say what is missing.\n\n";
    text += "STATUS ok with the summary 'Recommend try N: <reason>' (or 'No try is acceptable: <reason>').";
    return text;
}

std::string judge_job_name(std::string_view task)
{
    auto end = task.find('\n');
    auto first = task.substr(0, end);
    if (end != std::string_view::npos && first.ends_with('\r'))
        first.remove_suffix(1);
    // Cuts by code points and not by bytes, so a character of several bytes is never split.
    auto points = code_points(first);
    if (points.size() > 48)
        points.resize(48);
    auto cut = from_code_points(points);
    return "Compare tries: " + (cut.empty() ? std::string("untitled") : cut);
}

// Decides file by file from three versions: the one in the main folder now, the one at the fork
// point and the try's. If main still has the fork's version A, the try's file is taken. If main
// has B and the try has B too, it is skipped as the same; if the try has C, it is skipped as
// changed.
Result<RevertOutcome> try_apply(TurnStore& turns, std::string const& session, std::string const& main,
    std::string const& base, std::string const& tree, std::string const& label)
{
    TRY(git_check_rev(base));
    TRY(git_check_rev(tree));
    fs::path folder = main;
    // With rename detection off, a moved file arrives as one deletion and one addition, and each
    // path is checked by itself.
    auto changes = TRY(git_diff_tree(folder, {}, base, tree, Renames::Off));

    RevertOutcome outcome;
    for (auto const& c : changes) {
        auto now = worktree_blob(folder, c.path);
        auto start = tree_blob(folder, base, c.path);
        if (now == start) {
            outcome.reverted.push_back(c.path);
            continue;
        }
        auto theirs = tree_blob(folder, tree, c.path);
        outcome.skipped.emplace_back(c.path, now == theirs ? TRY_SKIP_SAME : TRY_SKIP_CHANGED);
    }

    // Has to come before the checkout, since it becomes the before state of the recorded turn.
    auto before = TRY(git_snapshot_tree(folder));
    if (!outcome.reverted.empty())
        TRY(tree_checkout(folder, tree, outcome.reverted));
    auto after = TRY(git_snapshot_tree(folder));

    if (!outcome.reverted.empty()) {
        // Loading, appending and saving happen under one hold of the session lock; otherwise a
        // turn saved by another thread in between would be overwritten.
        auto mutex = turns.session_lock(session);
        std::lock_guard lock(*mutex);
        bool writable = true;
        auto list = turns_load(turns, session, &writable);
        // When the turn file could be neither read nor set aside, nothing is saved, so its
        // contents are left alone. The copied files stay in place either way.
        if (writable) {
            Turn t;
            t.started_ms = next_record_ms(list);
            t.id = std::to_string(t.started_ms);
            t.ended_ms = t.started_ms;
            t.session = session;
            t.repo = main;
            t.kind = "revert";
            t.label = label;
            t.before = before;
            t.after = after;
            if (auto files = tree_changes(folder, before, after); !files.is_error())
                t.files = files.release_value();
            list.push_back(std::move(t));
            turns_save(turns, session, list);
        }
    }
    app_log("INFO", fmt::format("tries {} applied: {} file(s), {} left alone", short_id(session), outcome.reverted.size(),
                        outcome.skipped.size()));
    return outcome;
}

Result<void> try_remove(std::string const& main, std::string const& path, bool force)
{
    // Both paths are resolved first, so that links and ".." cannot make a folder look as if it
    // were in the right place.
    auto root = canonical_of(main);
    auto target = canonical_of(path);
    if (!root || !target || !target->has_parent_path())
        return Error(TRY_REMOVE_REFUSED);
    auto parent = target->parent_path();
    auto place = *root / ".claude" / "worktrees";
    // Compares whole path components. With root /r, /r/.claude/worktrees/a passes, while
    // /r/.claude/worktrees/a/b and the worktrees folder itself do not.
    if (parent == *target || !std::equal(parent.begin(), parent.end(), place.begin(), place.end()))
        return Error(TRY_REMOVE_REFUSED);
    // git is given the very folder that passed the check, so a link swapped in meanwhile or
    // a path read as an option cannot point it elsewhere.
    auto checked = target->string();
    (void)git_run(*root, { "worktree", "unlock", "--", checked });
    std::vector<std::string> args { "worktree", "remove" };
    // Without --force, git declines to remove a worktree that has modified or untracked files.
    if (force)
        args.push_back("--force");
    args.push_back("--");
    args.push_back(checked);
    TRY(git_run(*root, args));
    app_log("INFO", "tries worktree removed");
    return {};
}
