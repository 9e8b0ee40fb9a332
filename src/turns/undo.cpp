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

// The most files git ignores that are looked at for a turn's times: a folder of build outputs
// or packages can hold far more, and the note is only a warning.
constexpr size_t IGNORED_LOOKED_AT = 20000;

// When a file was last written, in ms since the epoch (none when it is gone).
std::optional<uint64_t> written_ms(fs::path const& p)
{
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
        return std::nullopt;
    return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

// The files git ignores that the turn wrote, which its snapshots cannot hold: those the edit
// tools wrote, then any other written between the turn's start and end (a log, a build output
// of a command), but for the program's own. The file system's clock runs a tick behind the
// program's, hence the second of slack.
std::vector<std::pair<std::string, std::string>> uncovered_files(Turn const& turn, std::string const& key, EditStore const* edits)
{
    std::vector<std::pair<std::string, std::string>> out;
    auto listed = [&](std::string const& path) {
        return std::any_of(turn.files.begin(), turn.files.end(), [&](TurnFile const& f) { return f.path == path; })
            || std::any_of(out.begin(), out.end(), [&](auto const& o) { return o.first == path; });
    };
    if (edits) {
        auto prefix = turn.repo.ends_with('/') ? turn.repo : turn.repo + "/";
        for (auto const& file : edits->files_of(key, turn.started_ms, *turn.ended_ms)) {
            if (!file.starts_with(prefix))
                continue;
            auto path = file.substr(prefix.size());
            if (!listed(path))
                out.emplace_back(path, SKIP_NOT_COVERED);
        }
    }
    auto ignored = git_run(turn.repo, { "ls-files", "-z", "--others", "--ignored", "--exclude-standard" });
    if (ignored.is_error())
        return out;
    auto const& text = ignored.value();
    size_t looked = 0;
    uint64_t from = turn.started_ms > 1000 ? turn.started_ms - 1000 : 0;
    for (size_t at = 0; at < text.size() && looked < IGNORED_LOOKED_AT; ++looked) {
        auto end = text.find('\0', at);
        if (end == std::string::npos)
            end = text.size();
        auto path = text.substr(at, end - at);
        at = end + 1;
        auto when = written_ms(fs::path(turn.repo) / path);
        if (when && *when >= from && *when <= *turn.ended_ms + 1000 && !listed(path) && !program_own_file(path))
            out.emplace_back(path, SKIP_NOT_COVERED_COMMAND);
    }
    return out;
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
    std::string label, std::string const& a, std::string const& b, std::vector<std::string> left_alone = {})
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
    r.left_alone = std::move(left_alone);
    list.push_back(std::move(r));
    turns_save(turns, key, list);
}

bool lists(std::vector<TurnFile> const& files, std::string const& path)
{
    return std::any_of(files.begin(), files.end(), [&](TurnFile const& f) { return f.path == path; });
}

// Whether a revert record took the path in hand: put it back, or left it alone.
bool covers(Turn const& revert, std::string const& path)
{
    return lists(revert.files, path)
        || std::find(revert.left_alone.begin(), revert.left_alone.end(), path) != revert.left_alone.end();
}

// Whether the person reverted the turn's change of the path and that revert still stands
// (it was not itself undone for the path).
bool reverted_for(std::vector<Turn> const& list, Turn const& turn, std::string const& path)
{
    for (auto const& r : list) {
        if (r.kind != "revert" || r.reverts != turn.id || !covers(r, path))
            continue;
        bool undone = std::any_of(list.begin(), list.end(), [&](Turn const& u) { return u.reverts == r.id && covers(u, path); });
        if (!undone)
            return true;
    }
    return false;
}

// Where a path goes back to when a prompt's turn is undone: the tree and the path's blob in it.
struct RevertTarget {
    std::string tree;
    std::optional<std::string> blob;
    bool earlier { false }; // past this turn, through earlier prompts the person reverted
};

// A path goes back to its content before the turn, unless that content was made by earlier
// prompts the person has reverted since, whose reverts could not take it back then because
// this turn had changed it again (or deleted it): then it goes back to before those prompts.
// Reverting prompts in any order so ends where reverting them newest first would.
RevertTarget revert_target(std::vector<Turn> const& list, Turn const& turn, std::string const& path)
{
    fs::path repo = turn.repo;
    RevertTarget target { turn.before, tree_blob(repo, turn.before, path) };
    if (turn.kind != "turn")
        return target;
    auto at = std::find_if(list.begin(), list.end(), [&](Turn const& t) { return t.id == turn.id; });
    while (at != list.begin()) {
        auto const& m = *--at;
        if (m.kind != "turn" || m.open() || m.repo != turn.repo || !lists(m.files, path))
            continue;
        if (!reverted_for(list, m, path) || turn_snapshot_check(repo, m.before).is_error())
            break;
        auto before = tree_blob(repo, m.before, path);
        if (before == target.blob)
            continue; // its revert already took the path back there
        if (tree_blob(repo, *m.after, path) != target.blob)
            break;
        target = { m.before, std::move(before), true };
    }
    return target;
}


// Whether a prompt recorded after the turn changed one of the paths.
bool changed_later(std::vector<Turn> const& list, Turn const& turn, std::vector<std::string> const& paths)
{
    auto at = std::find_if(list.begin(), list.end(), [&](Turn const& t) { return t.id == turn.id; });
    return at != list.end() && std::any_of(std::next(at), list.end(), [&](Turn const& later) {
        return later.kind == "turn" && later.repo == turn.repo
            && std::any_of(paths.begin(), paths.end(), [&](std::string const& p) { return lists(later.files, p); });
    });
}

}

bool program_own_file(std::string_view path)
{
    return path == ".vorn/app.log" || path == ".vorn/.lock";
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
        out = git_run(folder, { "hash-object", "--stdin" }, { .input = *text, .failure = GitFailure::ErrorOrOutput });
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
    if (auto read = git_run(folder, { "read-tree", tree }, { .env = env }); read.is_error()) {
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
            auto done = git_run(folder, { "checkout-index", "-f", "--", path }, { .env = env });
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
    std::vector<std::string> left_alone;
    // The trees the restored paths are written from, each with its paths in the turn's order.
    std::vector<std::pair<std::string, std::vector<std::string>>> from_trees;
    for (auto const& f : turn.files) {
        if (paths && std::find(paths->begin(), paths->end(), f.path) == paths->end())
            continue;
        if (std::find(restore.begin(), restore.end(), f.path) != restore.end()
            || std::find(left_alone.begin(), left_alone.end(), f.path) != left_alone.end())
            continue;
        auto now = worktree_blob(repo, f.path);
        auto after = tree_blob(repo, *turn.after, f.path);
        if (now == after) {
            auto target = revert_target(list, turn, f.path);
            if (target.earlier && target.blob == now) {
                outcome.skipped.emplace_back(f.path, SKIP_MADE_BY_REVERTED);
                left_alone.push_back(f.path);
                continue;
            }
            restore.push_back(f.path);
            auto tree = std::find_if(from_trees.begin(), from_trees.end(), [&](auto const& t) { return t.first == target.tree; });
            if (tree == from_trees.end())
                from_trees.emplace_back(target.tree, std::vector { f.path });
            else
                tree->second.push_back(f.path);
            continue;
        }
        auto before = tree_blob(repo, turn.before, f.path);
        outcome.skipped.emplace_back(f.path, now == before ? SKIP_AS_BEFORE : SKIP_CHANGED_AGAIN);
        left_alone.push_back(f.path);
    }
    if (turn.ended_ms)
        for (auto& named : uncovered_files(turn, key, edits))
            outcome.skipped.push_back(std::move(named));
    // Nothing to put back: no record, unless a later prompt is what kept a file from going
    // back. Then the revert is recorded all the same, so that reverting that later prompt
    // does not bring back what this one made.
    if (restore.empty() && !(writable && changed_later(list, turn, left_alone)))
        return outcome;
    auto a = TRY(git_snapshot_tree(repo));
    for (auto const& [tree, written] : from_trees)
        TRY(tree_checkout(repo, tree, written));
    auto b = restore.empty() ? a : TRY(git_snapshot_tree(repo));
    if (writable) {
        append_revert(turns, key, list, turn,
            fmt::format("Reverted {} file{} from: {}", restore.size(), restore.size() == 1 ? "" : "s", turn.label), a, b,
            std::move(left_alone));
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
