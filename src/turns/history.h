#pragma once

// The local history: every working folder gets a bare shadow repository under the history
// folder, and each snapshot is a parentless commit there named by a ref under refs/snap/.
// The folder's own git (index, refs, objects) is never touched.
// Thread: any; HistoryStore locks inside itself. Each shadow repository has its own lock,
// which serialises every change to that repository only, so a long snapshot of one folder
// never holds up another; the settings lock and the line-end cache lock may be taken inside
// it, never the reverse, and no repository lock is taken inside another.

#include "base/json.h"
#include "base/result.h"
#include "git/gitlog.h"
#include "git/gitops.h"
#include "turns/turns.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

inline constexpr char const* SNAPSHOT_EMAIL = "history@brambletide.invalid";
inline constexpr char const* SNAPSHOT_GONE_SENTENCE = "that snapshot no longer exists - refresh";

struct HistoryConfig {
    bool enabled { true };
    uint32_t keep_days { 30 };
};

struct SnapshotRef {
    std::string refname;
    std::string id;
    std::string label;
    std::string kind;
    uint64_t time_ms { 0 };
};

struct Snapshot {
    std::string id;
    std::string label;
    std::string kind;
    uint64_t time_ms { 0 };
};
Json snapshot_value(Snapshot const& snapshot);

class HistoryStore {
public:
    // Reads config.json of the folder: missing, unreadable, not JSON or lacking a field
    // gives enabled and 30 days; a keep_days read from the file is used as it stands.
    static HistoryConfig read_config(std::filesystem::path const& folder);

    HistoryStore(std::filesystem::path folder, HistoryConfig config)
        : m_folder(std::move(folder))
        , m_config(config)
    {
    }
    std::filesystem::path const& folder() const { return m_folder; }

    HistoryConfig settings() const;
    // Days limited to 1..365; config.json rewritten, and the settings kept only once it is.
    // Error: "could not save config.json: {system text}".
    Result<void> set_config(bool enabled, uint64_t keep_days);

    // Holds the lock of one shadow repository (its folder under the history folder).
    std::unique_lock<std::mutex> lock_repo(std::filesystem::path const& repo);

    // The working folder's core.autocrlf and core.eol, read once per run.
    std::pair<std::string, std::string> line_ends(std::filesystem::path const& folder);

private:
    std::filesystem::path m_folder;
    mutable std::mutex m_settings_mutex;
    HistoryConfig m_config;
    std::mutex m_repo_locks_mutex;
    std::map<std::filesystem::path, std::unique_ptr<std::mutex>> m_repo_locks;
    std::mutex m_cache_mutex;
    std::map<std::filesystem::path, std::pair<std::string, std::string>> m_line_ends;
};

// <name part>-<16 hex digits of FNV-1a>.git in the history folder; nothing is created.
std::filesystem::path history_repo_dir(HistoryStore const& store, std::string const& folder);

Result<std::string> history_git(HistoryStore& store, std::filesystem::path const& folder,
    std::filesystem::path const& repo, std::vector<std::string> args);
std::vector<SnapshotRef> history_refs(HistoryStore& store, std::filesystem::path const& folder,
    std::filesystem::path const& repo);
// Parses for-each-ref output lines "<ref>\x1f<id>\x1f<subject>"; newest first as given.
std::vector<SnapshotRef> parse_snapshot_refs(std::string_view output);
Result<std::string> history_write_tree(HistoryStore& store, std::filesystem::path const& folder,
    std::filesystem::path const& repo);

enum class Automatic { No, Yes };
// A tree of the folder's files; none when no automatic snapshot is wanted.
Result<std::optional<std::string>> history_stage(HistoryStore& store, std::string const& folder, Automatic automatic);
// A snapshot of the tree; none when the tree equals the newest snapshot's (kinds but manual).
Result<std::optional<Snapshot>> history_commit(HistoryStore& store, std::string const& folder,
    std::string const& tree, std::string const& label, std::string const& kind);

// The label a snapshot is given: the first line, trimmed, at most 140 characters, else
// "Snapshot".
std::string snapshot_label(std::string_view label);

// --- the page's commands ---
std::vector<Snapshot> history_list(HistoryStore& store, std::string const& folder);
struct ManualSnapshot {
    Snapshot snapshot;
    uint64_t size { 0 }; // bytes the shadow repository grew by
};
// A manual snapshot and what it added to the history folder; none when there was nothing to save.
inline constexpr char const* LABEL_NUL_SENTENCE = "A snapshot's label cannot hold a NUL character.";
Result<std::optional<ManualSnapshot>> history_snapshot(HistoryStore& store, std::string const& folder, std::string const& label);
Result<std::vector<ChangedFile>> history_changes(HistoryStore& store, std::string const& folder, std::string const& id);
Result<DiffView> history_diff(HistoryStore& store, std::string const& folder, std::string const& id,
    std::string const& file, bool ignore_ws);
Result<RevertOutcome> history_restore(HistoryStore& store, std::string const& folder, std::string const& id,
    std::optional<std::vector<std::string>> const& paths);
Result<void> history_delete(HistoryStore& store, std::string const& folder, std::string const& id);

// One pass over the history folder: shadow repositories whose folder is positively gone
// (it does not exist) and that had no change for keep_days days are removed. Answers how
// many were removed.
size_t history_prune_pass(HistoryStore& store, uint64_t now);
// The body of the unnamed thread setup starts: waits, then one pass.
void history_prune(std::shared_ptr<HistoryStore> store, std::chrono::milliseconds wait);
