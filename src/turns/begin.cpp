/*
 * Opens a turn by snapshotting a repository's tree and appending an open record to the session's
 * list, while the local history is staged in parallel; the history commit follows once the caller
 * has been told it may go on. The two parallel lambdas write to separate locals of turn_begin,
 * which are read only after both have finished. The two lookups work on the same stored records:
 * one asks whether a folder already has an open turn, the other gathers repositories with recorded
 * changes.
 */
#include "turns/begin.h"

#include "base/applog.h"
#include "base/files.h"
#include "base/pool.h"
#include "base/text.h"
#include "git/snapshot.h"
#include "turns/history.h"

#include <fmt/format.h>
#include <future>

namespace fs = std::filesystem;

namespace {

// The disk (of the data folder or of the repository) is full or read-only.
bool disk_full(Error const& why, TurnStore const& turns, std::string const& folder)
{
    return save_failed_for_room(why, turns.folder()) || save_failed_for_room(why, folder);
}

bool is_directory(std::string const& path)
{
    // The error_code overload does not throw on a missing or unreadable path; such a path counts
    // as no directory.
    std::error_code ec;
    return fs::is_directory(path, ec);
}

}

bool turn_begin(TurnStore& turns, HistoryStore& history, std::string const& key, std::string const& folder,
    std::string const& label, Lazy lazy, std::function<void()> on_safe)
{
    // The history stage runs beside the turn's own snapshot, so the wait before the reply is
    // near the longer of the two, not their sum.
    Result<std::optional<std::string>> staged = Error("snapshot thread failed");
    // A std::exception leaves the initial error in `staged`, so a failed history stage ends as a
    // log line and does not stop the turn.
    auto stage = [&] {
        try {
            staged = history_stage(history, folder, Automatic::Yes);
        } catch (std::exception const&) {
        }
    };

    bool appended = false;
    bool noted = false;
    std::string failure;
    // A turn that cannot be recorded is still shown, with why its changes are missing.
    auto note = [&](Error const& why, std::optional<std::string> const& before) {
        Turn turn;
        turn.started_ms = now_ms();
        turn.id = std::to_string(turn.started_ms);
        turn.session = key;
        turn.repo = folder;
        turn.kind = "turn";
        turn.label = prompt_label(label);
        // Before and after are the same tree, or both empty when there was no snapshot, and the
        // end equals the start, so the entry carries no changes.
        turn.before = before.value_or("");
        turn.after = turn.before;
        turn.ended_ms = turn.started_ms;
        turn.lazy = lazy == Lazy::Yes;
        turns.note_unrecorded(std::move(turn), why);
        noted = true;
    };
    auto record = [&] {
        auto key_of_folder = folder_key(folder);
        // The lock spans load, snapshot and save because the whole list is written back: a change
        // saved by another holder in between would be lost.
        auto mutex = turns.session_lock(key);
        std::lock_guard lock(*mutex);
        bool writable = true;
        auto list = turns_load(turns, key, &writable);
        auto tree = git_snapshot_tree(folder);
        if (tree.is_error()) {
            failure = tree.error().sentence();
            // A repository the snapshot could not be written into for want of space; other
            // failures (no repository here) are no turn at all.
            if (disk_full(tree.error(), turns, folder))
                note(tree.error(), std::nullopt);
        } else if (!writable) {
            failure = "the turns file could not be set aside";
        } else {
            // A turn still open for this folder ends where the new one starts: the fresh tree is
            // its after-state and the new turn's before-state. The search runs from the newest
            // record and closes one at most; if the diff fails, it is closed with an empty file
            // list.
            for (auto it = list.rbegin(); it != list.rend(); ++it) {
                if (it->open() && folder_key(it->repo) == key_of_folder) {
                    auto changes = tree_changes(it->repo, it->before, tree.value());
                    it->files = changes ? changes.release_value() : std::vector<TurnFile>();
                    it->after = tree.value();
                    it->ended_ms = now_ms();
                    break;
                }
            }
            Turn turn;
            turn.started_ms = next_record_ms(list);
            turn.id = std::to_string(turn.started_ms);
            turn.session = key;
            turn.repo = folder;
            turn.kind = "turn";
            turn.label = prompt_label(label);
            turn.before = tree.value();
            turn.lazy = lazy == Lazy::Yes;
            list.push_back(std::move(turn));
            if (auto unsaved = turns_save(turns, key, list)) {
                failure = unsaved->sentence();
                note(*unsaved, tree.value());
            } else {
                appended = true;
            }
        }
    };
    parallel_for(2, [&](size_t i) { i == 0 ? record() : stage(); });

    // Called whether or not the snapshot worked, so a failed one does not hold up the caller, and
    // ahead of the commit, so that adds no delay.
    if (on_safe)
        on_safe();

    if (staged.is_error()) {
        app_log("WARN", "hist  snapshot failed: " + first_line(staged.error().sentence()));
    } else if (staged.value()) {
        auto made = history_commit(history, folder, *staged.value(), "Before: " + label, "auto");
        if (made.is_error())
            app_log("WARN", "hist  snapshot failed: " + first_line(made.error().sentence()));
        else if (made.value())
            app_log("INFO", "hist  snapshot before a prompt of " + short_id(key));
    }

    if (appended)
        app_log("INFO", fmt::format("turn  {} began{}", short_id(key), lazy == Lazy::Yes ? " (repository below its folder)" : ""));
    else
        app_log("WARN", fmt::format("turn  {} snapshot failed: {}", short_id(key), first_line(failure)));
    // A noted turn counts too: the session has something new to show, and callers send their
    // update on true.
    return appended || noted;
}

bool has_open_turn(TurnStore const& turns, std::string const& key, std::string const& folder)
{
    auto wanted = folder_key(folder);
    for (auto const& t : turns_load(turns, key))
        if (t.open() && folder_key(t.repo) == wanted)
            return true;
    return false;
}

std::vector<std::string> session_repos(TurnStore const& turns, std::string const& key, size_t limit)
{
    auto list = turns_load(turns, key);
    std::vector<std::string> found;
    std::vector<std::string> keys;
    size_t looked = 0;
    // Skipped records also count towards the 40. With limit 4 and records, newest first, for A, B
    // without files, C and A again, the result is A, C.
    for (auto it = list.rbegin(); it != list.rend() && looked < 40 && found.size() < limit; ++it, ++looked) {
        if (it->files.empty())
            continue;
        auto k = folder_key(it->repo);
        if (std::find(keys.begin(), keys.end(), k) != keys.end())
            continue;
        if (!is_directory(it->repo))
            continue;
        keys.push_back(k);
        found.push_back(it->repo);
    }
    return found;
}
