#pragma once

// The edits thread: one per session key, turning the session's hook events into turn
// records in order (a prompt opens a turn, an edit tool about to write into a repository
// without an open turn opens a lazy one first, the end of the reply closes them), and the
// edit-owner map of who last edited each file, kept in edits.json.
// Thread: EditStore any, internally locked; edits_thread runs on its own unnamed thread.

#include "base/events.h"
#include "base/json.h"
#include "claude/hookevent.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class TurnStore;
class HistoryStore;

struct Edit {
    std::string session;
    uint64_t ms { 0 };
};

inline constexpr uint64_t EDITS_KEEP_MS = 2'592'000'000;
inline constexpr size_t EDITS_KEPT = 4000;

class EditStore {
public:
    // Reads edits.json; a file that exists but cannot be read or parsed is set aside as
    // "edits.json.unreadable-<secs>" with a WARN line, so the next save cannot overwrite it.
    static std::shared_ptr<EditStore> load(std::filesystem::path path, uint64_t now);

    EditStore(std::filesystem::path path, std::map<std::string, Edit> map, uint64_t now, bool writable = true)
        : m_path(std::move(path))
        , m_map(std::move(map))
        , m_last_save(now)
        , m_writable(writable)
    {
    }

    // Records the owner of a file; saves when the last save is 10 s or more ago.
    void record(std::string const& file, std::string const& session, uint64_t ms);
    // Saves when something is unsaved.
    void flush(uint64_t now);
    std::optional<Edit> find(std::string const& file) const;
    // The files whose last edit was by `session` between the two times (both included).
    std::vector<std::string> files_of(std::string const& session, uint64_t from_ms, uint64_t to_ms) const;
    size_t size() const;

private:
    void save_locked(uint64_t now);

    std::filesystem::path m_path;
    mutable std::mutex m_mutex;
    std::map<std::string, Edit> m_map;
    uint64_t m_last_save { 0 };
    bool m_unsaved { false };
    bool m_writable { true };
};

// Prunes the map (older than 30 days, then beyond the newest ~4000) and writes the file.
void edits_save(std::filesystem::path const& path, std::map<std::string, Edit>& map, uint64_t now);
std::optional<std::map<std::string, Edit>> edits_parse(std::string_view text);

struct EditsDeps {
    std::shared_ptr<TurnStore> turns;
    std::shared_ptr<HistoryStore> history;
    std::shared_ptr<EditStore> edits;
    EventEmitter events;
};

// An edits thread that gets no event for this long ends; the session's next event starts a
// fresh one (a console killed before its SessionEnd leaves no thread behind).
inline constexpr std::chrono::minutes EDITS_IDLE_END { 10 };

// Handles the session's events until its channel closes or stays idle for `idle_end`.
void edits_thread(EditsReceiver receiver, EditsDeps deps, std::chrono::milliseconds idle_end = EDITS_IDLE_END);
