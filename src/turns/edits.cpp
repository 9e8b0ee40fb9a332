/*
 * Keeps, for each file, the session that edited it last, and turns hook events into opened and
 * closed turns. Events arrive one at a time through edits_thread: a prompt or a coming edit opens
 * a turn, a finished edit is put in the EditStore, and a stop snapshots the repositories again and
 * closes the open turns. The store is guarded by its own mutex and saved with a delay, so a stop
 * flushes it. A hook's reply is held until its event is handled, or released sooner once the
 * before-state is taken.
 */
#include "turns/edits.h"

#include "base/applog.h"
#include "base/files.h"
#include "base/text.h"
#include "base/utf8.h"
#include "git/gitops.h"
#include "git/snapshot.h"
#include "turns/begin.h"
#include "turns/history.h"
#include "turns/turns.h"

#include <fmt/format.h>
#include <algorithm>

namespace fs = std::filesystem;

// All or nothing: one entry of the wrong shape, such as a negative or fractional `ms`, rejects the
// whole text, and the caller then treats the file as damaged.
std::optional<std::map<std::string, Edit>> edits_parse(std::string_view text)
{
    auto json = json_parse_bounded(text);
    if (!json || !json->is_object())
        return std::nullopt;
    std::map<std::string, Edit> map;
    for (auto const& [file, value] : json->items()) {
        if (!value.is_object())
            return std::nullopt;
        auto session = value.find("session");
        auto ms = value.find("ms");
        if (session == value.end() || !session->is_string() || ms == value.end() || !ms->is_number_unsigned())
            return std::nullopt;
        map[file] = Edit { session->get<std::string>(), ms->get<uint64_t>() };
    }
    return map;
}

// A missing file is a normal first start and gives an empty store. An unreadable or damaged one is
// moved aside before an empty store takes its place.
std::shared_ptr<EditStore> EditStore::load(fs::path path, uint64_t now)
{
    auto read = read_file_if_exists(path);
    std::string reason;
    if (read.is_error()) {
        reason = read.error().sentence();
    } else if (!read.value()) {
        return std::make_shared<EditStore>(std::move(path), std::map<std::string, Edit> {}, now);
    } else if (!is_valid_utf8(*read.value())) {
        reason = "the text is not UTF-8";
    } else if (auto map = edits_parse(*read.value())) {
        return std::make_shared<EditStore>(std::move(path), std::move(*map), now);
    } else {
        reason = "not an object of edits";
    }
    if (set_aside_with_warning(path, reason))
        return std::make_shared<EditStore>(std::move(path), std::map<std::string, Edit> {}, now);
    // The damaged file is still in place, so the store works in memory only; a save would
    // overwrite it.
    return std::make_shared<EditStore>(std::move(path), std::map<std::string, Edit> {}, now, false);
}

// Prunes the caller's map as well as the file, first by age and then by number, so memory and disk
// stay alike.
void edits_save(fs::path const& path, std::map<std::string, Edit>& map, uint64_t now)
{
    // The subtraction is guarded because the times are unsigned: with a clock below the keeping
    // time it would wrap and drop every entry.
    uint64_t cutoff = now > EDITS_KEEP_MS ? now - EDITS_KEEP_MS : 0;
    std::erase_if(map, [&](auto const& e) { return e.second.ms < cutoff; });
    if (map.size() > EDITS_KEPT) {
        std::vector<uint64_t> times;
        for (auto const& [_, e] : map)
            times.push_back(e.ms);
        std::sort(times.begin(), times.end());
        // The time of the oldest entry to keep. If the limit were 3, times 10, 20, 30, 40, 50 give
        // index 2, so 30, and 10 and 20 go. Entries that share the threshold time all stay, so
        // slightly more than the limit can remain.
        auto threshold = times[times.size() - EDITS_KEPT];
        std::erase_if(map, [&](auto const& e) { return e.second.ms < threshold; });
    }
    Json json = Json::object();
    for (auto const& [file, e] : map)
        json[file] = Json { { "session", e.session }, { "ms", e.ms } };
    (void)write_file_atomic(path, json_compact(json), Durability::Flush);
}

// The caller must hold m_mutex, which is not taken again here. The save time moves on even when
// nothing may be written, so record does not come back here on each edit.
void EditStore::save_locked(uint64_t now)
{
    if (m_writable)
        edits_save(m_path, m_map, now);
    m_last_save = now;
    m_unsaved = false;
}

void EditStore::record(std::string const& file, std::string const& session, uint64_t ms)
{
    std::lock_guard lock(m_mutex);
    // Replaces the earlier editor of the file; no history of editors is kept.
    m_map[file] = Edit { session, ms };
    m_unsaved = true;
    // Spares a full rewrite per edit: after a save at 50000, an edit at 59999 only marks the store
    // unsaved, and one at 60000 writes it. A clock that went back counts as no time passed.
    uint64_t since = ms > m_last_save ? ms - m_last_save : 0;
    if (since > 9999)
        save_locked(ms);
}

void EditStore::flush(uint64_t now)
{
    std::lock_guard lock(m_mutex);
    if (m_unsaved)
        save_locked(now);
}

std::optional<Edit> EditStore::find(std::string const& file) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_map.find(file);
    if (it == m_map.end())
        return std::nullopt;
    return it->second;
}

// Both ends of the range are included. A file that another session has edited since is not found,
// because only its last edit is stored.
std::vector<std::string> EditStore::files_of(std::string const& session, uint64_t from_ms, uint64_t to_ms) const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> files;
    for (auto const& [file, edit] : m_map)
        if (edit.session == session && edit.ms >= from_ms && edit.ms <= to_ms)
            files.push_back(file);
    return files;
}

size_t EditStore::size() const
{
    std::lock_guard lock(m_mutex);
    return m_map.size();
}

namespace {

bool is_folder(fs::path const& p)
{
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// The state of one running edits_thread. `labels` and `folder_cache` have no lock, as just that
// thread uses them.
struct EditsThread {
    EditsDeps deps;
    std::map<std::string, std::string> labels;
    std::map<fs::path, std::optional<fs::path>> folder_cache;

    void emit_update(std::string const& key) { deps.events.emit("turn-update", Json { { "session", key } }); }

    void prompt(HookEvent const& event, std::string const& key)
    {
        auto label = prompt_label(event.prompt);
        labels[key] = label;
        auto const& cwd = event.cwd;
        std::vector<std::pair<std::string, Lazy>> targets;
        // Inside a repository the turn is opened there at once. Otherwise the prompt may touch any
        // repository, so lazy turns are opened in up to four that the session changed lately; the
        // rest wait for pre_tool.
        if (auto root = cwd.empty() ? std::nullopt : repo_root(cwd))
            targets.emplace_back(display_form(root->string()), Lazy::No);
        else
            for (auto& f : session_repos(*deps.turns, key, 4))
                targets.emplace_back(std::move(f), Lazy::Yes);
        bool any = false;
        // `|=` does not short-circuit, so a turn is begun in each target even after one has
        // succeeded.
        for (auto const& [folder, lazy] : targets)
            any |= turn_begin(*deps.turns, *deps.history, key, folder, label, lazy, {});
        if (any)
            emit_update(key);
    }

    // Finds the repository for a folder that may not exist yet, since an edit can create it.
    // Results are cached, including none, and the cache is emptied once it passes 2000 entries.
    std::optional<fs::path> repository_of(fs::path const& folder)
    {
        if (folder_cache.size() > 2000)
            folder_cache.clear();
        auto normal = folder.lexically_normal();
        if (auto it = folder_cache.find(normal); it != folder_cache.end())
            return it->second;
        std::optional<fs::path> root;
        // Climbs to the nearest existing folder and asks from there: for /r/new/sub with only /r
        // present, repo_root gets /r.
        for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
            if (is_folder(p)) {
                root = repo_root(p);
                break;
            }
            // The root is its own parent, so without this the climb would not end.
            if (p == p.parent_path())
                break;
        }
        folder_cache[normal] = root;
        return root;
    }

    void pre_tool(HookEvent const& event, std::string const& key, std::optional<ReplySender>& reply)
    {
        auto const& path = event.edit_path;
        if (!path)
            return;
        auto folder = fs::path(*path).parent_path();
        if (folder.empty())
            return;
        auto repo = repository_of(folder);
        if (!repo)
            return;
        auto repo_text = display_form(repo->string());
        // One open turn per repository is enough; a second would take its before-state after edits
        // of the same turn.
        if (has_open_turn(*deps.turns, key, repo_text))
            return;
        auto label = labels.count(key) ? labels[key] : std::string();
        // Dropping the reply in the callback lets the tool go on as soon as the before-state is
        // taken, without waiting for the history commit. On the early returns above, edits_thread
        // drops it instead.
        bool began = turn_begin(*deps.turns, *deps.history, key, repo_text, label, Lazy::Yes, [&reply] { reply.reset(); });
        if (began)
            emit_update(key);
    }

    void post_tool(HookEvent const& event, std::string const& key)
    {
        auto const& path = event.edit_path;
        if (!path)
            return;
        // Stored by the same slash form throughout, since lookups compare the file text exactly.
        deps.edits->record(slash_path(display_form(*path)), key, now_ms());
    }

    // `before_ms`: only the turns begun before it (a turn cut off by the program's end).
    void stop(std::string const& key, bool end, uint64_t before_ms = UINT64_MAX)
    {
        deps.edits->flush(now_ms());
        if (end)
            labels.erase(key);
        std::optional<Turn> closed;
        std::optional<std::string> error;
        bool noted = false;
        {
            auto mutex = deps.turns->session_lock(key);
            std::lock_guard lock(*mutex);
            bool writable = true;
            auto list = turns_load(*deps.turns, key, &writable);
            bool changed = false;
            for (auto& t : list) {
                // Turns that started at or after the limit belong to later work and stay open.
                if (!t.open() || t.started_ms >= before_ms)
                    continue;
                // The folder is gone, so no snapshot is possible; the turn is closed with before
                // equal to after instead of staying open for good.
                if (!is_folder(t.repo)) {
                    t.after = t.before;
                    t.ended_ms = now_ms();
                    changed = true;
                    continue;
                }
                auto tree = git_snapshot_tree(t.repo);
                if (tree.is_error()) {
                    error = tree.error().sentence();
                    if (save_failed_for_room(tree.error(), deps.turns->folder()) || save_failed_for_room(tree.error(), t.repo)) {
                        // The turn is closed without its changes, and says why.
                        Turn unrecorded = t;
                        unrecorded.after = t.before;
                        unrecorded.ended_ms = now_ms();
                        deps.turns->note_unrecorded(std::move(unrecorded), tree.error());
                        noted = true;
                    }
                    continue;
                }
                auto files = tree_changes(t.repo, t.before, tree.value());
                if (files.is_error()) {
                    error = files.error().sentence();
                    continue;
                }
                t.files = files.release_value();
                t.after = tree.release_value();
                t.ended_ms = now_ms();
                closed = t;
                changed = true;
            }
            if (changed && writable) {
                // Lazy turns were opened on suspicion, so those that end without changed files are
                // removed and do not clutter the list.
                std::erase_if(list, [](Turn const& t) { return t.lazy && !t.open() && t.files.empty() && t.kind == "turn"; });
                if (auto unsaved = turns_save(*deps.turns, key, list); unsaved && closed) {
                    deps.turns->note_unrecorded(*closed, *unsaved);
                    noted = true;
                }
            }
        }
        // A closed turn sends its own update below, so this one is limited to the other case and a
        // stop sends one at most.
        if (noted && !closed)
            emit_update(key);
        if (closed) {
            app_log("INFO", fmt::format("turn  {} ended: {} file(s) changed", short_id(key), closed->files.size()));
            emit_update(key);
        } else if (error) {
            app_log("WARN", fmt::format("turn  {} snapshot failed: {}", short_id(key), first_line(*error)));
        }
    }

    void handle(EditsMessage& message)
    {
        auto const& event = message.event;
        auto const& key = event.key;
        if (key.empty())
            return;
        auto const& n = event.name;
        // The Stop with a cut-off time must be tested before the plain Stop, which would close the
        // later turns too. Names not listed do nothing.
        if (n == "UserPromptSubmit")
            prompt(event, key);
        else if (n == "PreToolUse")
            pre_tool(event, key, message.reply);
        else if (n == "PostToolUse")
            post_tool(event, key);
        else if (n == "Stop" && event.cut_off_before)
            stop(key, false, *event.cut_off_before);
        else if (n == "Stop" || n == "StopFailure" || n == "SessionEnd")
            stop(key, n == "SessionEnd");
    }
};

}

void edits_thread(EditsReceiver receiver, EditsDeps deps, std::chrono::milliseconds idle_end)
{
    EditsThread thread { std::move(deps), {}, {} };
    while (auto message = receiver.recv_unless_idle(idle_end)) {
        // An exception is confined to its own event, so the loop goes on and the reply below is
        // still released.
        try {
            thread.handle(*message);
        } catch (std::exception const& e) {
            app_log("WARN", std::string("turn  an event was not recorded: ") + e.what());
        }
        message->reply.reset(); // every message is answered, whatever happened
    }
}
