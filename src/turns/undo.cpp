#include "turns/undo.h"

#include "base/applog.h"
#include "base/text.h"
#include "git/gitops.h"
#include "git/snapshot.h"
#include "turns/edits.h"

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::optional<Turn> find_turn(std::vector<Turn> const& list, std::string const& id)
{
    for (auto const& t : list)
        if (t.id == id)
            return t;
    return std::nullopt;
}

std::optional<std::string> link_text(fs::path const& p)
{
    std::string buf(4096, '\0');
    auto n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0 || static_cast<size_t>(n) >= buf.size())
        return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
}

// Appends a closed revert record of `from` with the trees before (a) and after (b).
void append_revert(TurnStore& turns, std::string const& key, std::vector<Turn>& list, Turn const& from,
    std::string label, std::string const& a, std::string const& b)
{
    Turn r;
    r.started_ms = next_record_ms(list);
    r.id = std::to_string(r.started_ms);
    r.ended_ms = r.started_ms;
    r.session = key;
    r.repo = from.repo;
    r.kind = "revert";
    r.label = std::move(label);
    r.before = a;
    r.after = b;
    auto changes = tree_changes(from.repo, a, b);
    if (changes)
        r.files = changes.release_value();
    r.reverts = from.id;
    list.push_back(std::move(r));
    turns_save(turns, key, list);
}

}

Result<void> turn_snapshot_check(fs::path const& folder, std::string const& tree)
{
    if (git_check_rev(tree).is_error() || git_run(folder, { "cat-file", "-e", tree + "^{tree}" }).is_error())
        return Error(SNAPSHOT_EXPIRED_SENTENCE);
    return {};
}

std::optional<std::string> worktree_blob(fs::path const& folder, std::string const& path)
{
    auto full = folder / path;
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0)
        return std::nullopt;
    Result<std::string> out = Error("");
    if (S_ISLNK(st.st_mode)) {
        // A link is stored by git as its link text; hashing what it points to would make an
        // untouched link look changed.
        auto text = link_text(full);
        if (!text)
            return std::nullopt;
        out = git_run_input(folder, { "hash-object", "--stdin" }, {}, *text);
    } else if (S_ISREG(st.st_mode)) {
        out = git_run(folder, { "hash-object", "--", path });
    } else {
        return std::nullopt;
    }
    if (out.is_error())
        return std::nullopt;
    return trim_text(out.value());
}

std::optional<std::string> tree_blob(fs::path const& folder, std::string const& tree, std::string const& path)
{
    auto out = git_run(folder, { "rev-parse", "--verify", "--quiet", tree + ":" + path });
    if (out.is_error())
        return std::nullopt;
    auto id = trim_text(out.value());
    if (id.empty())
        return std::nullopt;
    return id;
}

Result<void> tree_checkout(fs::path const& folder, std::string const& tree, std::vector<std::string> const& paths)
{
    auto index = temp_index_path();
    GitEnv env { { "GIT_INDEX_FILE", index.string() } };
    Result<void> outcome;
    if (auto read = git_run_env(folder, { "read-tree", tree }, env); read.is_error()) {
        outcome = read.release_error();
    } else {
        for (auto const& path : paths) {
            if (!tree_blob(folder, tree, path)) {
                auto full = folder / path;
                struct stat st;
                if (::lstat(full.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
                    if (::unlink(full.c_str()) != 0) {
                        outcome = Error(fmt::format("delete {}: {}", path, errno_text(errno)));
                        break;
                    }
                }
                continue;
            }
            auto done = git_run_env(folder, { "checkout-index", "-f", "--", path }, env);
            if (done.is_error()) {
                outcome = done.release_error();
                break;
            }
        }
    }
    remove_temp_index(index);
    return outcome;
}

Result<RevertOutcome> turn_undo(TurnStore& turns, std::string const& key, std::string const& id,
    std::optional<std::vector<std::string>> const& paths, EditStore const* edits)
{
    auto mutex = turns.session_lock(key);
    std::lock_guard lock(*mutex);
    bool writable = true;
    auto list = turns_load(turns, key, &writable);
    auto found = find_turn(list, id);
    if (!found)
        return Error(TURN_GONE_SENTENCE);
    auto const& turn = *found;
    if (turn.open())
        return Error(TURN_RUNNING_SENTENCE);
    fs::path repo = turn.repo;
    TRY(turn_snapshot_check(repo, turn.before));
    TRY(turn_snapshot_check(repo, *turn.after));

    RevertOutcome outcome;
    std::vector<std::string> restore;
    for (auto const& f : turn.files) {
        if (paths && std::find(paths->begin(), paths->end(), f.path) == paths->end())
            continue;
        if (std::find(restore.begin(), restore.end(), f.path) != restore.end())
            continue;
        auto now = worktree_blob(repo, f.path);
        auto after = tree_blob(repo, *turn.after, f.path);
        if (now == after) {
            restore.push_back(f.path);
            continue;
        }
        auto before = tree_blob(repo, turn.before, f.path);
        outcome.skipped.emplace_back(f.path, now == before ? SKIP_AS_BEFORE : SKIP_CHANGED_AGAIN);
    }
    if (edits && !paths && turn.ended_ms) {
        auto prefix = turn.repo.ends_with('/') ? turn.repo : turn.repo + "/";
        for (auto const& file : edits->files_of(key, turn.started_ms, *turn.ended_ms)) {
            if (!file.starts_with(prefix))
                continue;
            auto path = file.substr(prefix.size());
            bool listed = std::any_of(turn.files.begin(), turn.files.end(), [&](TurnFile const& f) { return f.path == path; });
            if (!listed)
                outcome.skipped.emplace_back(path, SKIP_NOT_COVERED);
        }
    }
    if (restore.empty())
        return outcome;
    auto a = TRY(git_snapshot_tree(repo));
    TRY(tree_checkout(repo, turn.before, restore));
    auto b = TRY(git_snapshot_tree(repo));
    if (writable) {
        append_revert(turns, key, list, turn,
            fmt::format("Reverted {} file{} from: {}", restore.size(), restore.size() == 1 ? "" : "s", turn.label), a, b);
    }
    outcome.reverted = std::move(restore);
    return outcome;
}

Result<RevertOutcome> turn_restore_before(TurnStore& turns, std::string const& key, std::string const& id, EditStore const* edits)
{
    auto mutex = turns.session_lock(key);
    std::lock_guard lock(*mutex);
    bool writable = true;
    auto list = turns_load(turns, key, &writable);
    auto found = find_turn(list, id);
    if (!found)
        return Error(TURN_GONE_SENTENCE);
    auto const& turn = *found;
    fs::path repo = turn.repo;
    TRY(turn_snapshot_check(repo, turn.before));
    auto a = TRY(git_snapshot_tree(repo));
    auto changes = TRY(tree_changes(repo, turn.before, a));
    RevertOutcome outcome;
    std::vector<std::string> paths;
    for (auto const& c : changes)
        paths.push_back(c.path);
    if (edits) {
        auto prefix = turn.repo.ends_with('/') ? turn.repo : turn.repo + "/";
        for (auto const& file : edits->files_of(key, turn.started_ms, now_ms())) {
            if (!file.starts_with(prefix))
                continue;
            auto path = file.substr(prefix.size());
            if (std::find(paths.begin(), paths.end(), path) != paths.end())
                continue;
            bool named = std::any_of(outcome.skipped.begin(), outcome.skipped.end(), [&](auto const& s) { return s.first == path; });
            if (!named && !git_run(repo, { "check-ignore", "-q", "--", path }).is_error())
                outcome.skipped.emplace_back(path, SKIP_NOT_COVERED_SINCE);
        }
    }
    if (changes.empty())
        return outcome;
    TRY(tree_checkout(repo, turn.before, paths));
    auto b = TRY(git_snapshot_tree(repo));
    if (writable) {
        append_revert(turns, key, list, turn,
            fmt::format("Restored {} file{} to before: {}", paths.size(), paths.size() == 1 ? "" : "s", turn.label), a, b);
    }
    outcome.reverted = std::move(paths);
    return outcome;
}

Result<DiffView> turn_diff(TurnStore const& turns, std::string const& key, std::string const& id,
    std::string const& file, bool ignore_ws)
{
    auto list = turns_load(turns, key);
    auto found = find_turn(list, id);
    if (!found)
        return Error(TURN_GONE_SENTENCE);
    if (found->open())
        return Error(TURN_RUNNING_SENTENCE);
    TRY(turn_snapshot_check(found->repo, found->before));
    TRY(turn_snapshot_check(found->repo, *found->after));
    return git_diff_view(found->repo, {}, found->before, *found->after, file, file, ignore_ws, "before");
}
