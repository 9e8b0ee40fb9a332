#pragma once

// Turn records: one JSON file per session in the turns folder, each an array of the
// session's prompts (and the revert records of undos), oldest first, at most the newest 100.
// The session lock serialises every load-change-save of one session's file.
// Thread: any; TurnStore locks inside itself.

#include "base/json.h"
#include "base/clock.h"
#include "base/result.h"
#include "claude/trust.h" // slash_path

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr size_t TURNS_KEPT = 100;
inline constexpr size_t LABEL_CHARS = 140;

struct TurnFile {
    std::string status;
    std::string path;
};

struct Turn {
    std::string id;
    std::string session;
    std::string repo;
    std::string kind; // "turn" or "revert"
    std::string label;
    uint64_t started_ms { 0 };
    std::optional<uint64_t> ended_ms;
    std::string before;
    std::optional<std::string> after;
    std::vector<TurnFile> files;
    bool lazy { false };
    std::optional<std::string> reverts;
    // On the revert record of an undo: the turn's files it left alone. A later undo reads it to
    // know which of that turn's changes the person meant to take back (in the file only when
    // not empty).
    std::vector<std::string> left_alone;
    // Only on a turn that could not be recorded (kept in memory, never in the turns file):
    // why its changes are missing.
    std::optional<std::string> note {};

    bool open() const { return !after.has_value(); }
};

// What an undo or a restore put back, and what it left alone with the reason.
struct RevertOutcome {
    std::vector<std::string> reverted;
    std::vector<std::pair<std::string, std::string>> skipped;
};
Json revert_outcome_value(RevertOutcome const& outcome);

Json turn_value(Turn const& turn);
// Reads one record; the error is the reader's message ("missing field `label`", ...).
Result<Turn> turn_from_value(Json const& value);
// Reads a whole turns file's text (an array of records, nothing skipped in front); the
// error names the first fault. A key given twice in one object is a fault.
Result<std::vector<Turn>> turns_parse(std::string_view text);
std::string turns_text(std::vector<Turn> const& turns);

// The turns folder and the map of session locks.
class TurnStore {
public:
    explicit TurnStore(std::filesystem::path folder)
        : m_folder(std::move(folder))
    {
    }
    std::filesystem::path const& folder() const { return m_folder; }

    // The shared mutex of a key, created on first use; once the map holds more than 500
    // entries, those nobody holds or waits for are dropped first. Lock it yourself.
    std::shared_ptr<std::mutex> session_lock(std::string const& key);
    size_t lock_count() const;

    // Turns whose record could not be written (a full disk), with their note, so that the
    // session's list still shows them for the rest of the run; the newest few per session.
    void note_unrecorded(Turn turn, Error const& why);
    std::vector<Turn> unrecorded(std::string const& key) const;

private:
    std::filesystem::path m_folder;
    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<std::mutex>> m_locks;
    std::map<std::string, std::vector<Turn>> m_unrecorded;
};

std::filesystem::path turns_file(std::filesystem::path const& folder, std::string_view key);

// The session's records, oldest first. A missing file is an empty list. A file that exists
// but cannot be read (an I/O error, text that is not UTF-8, not an array of records) is
// renamed aside to "<name>.unreadable-<secs>" with a WARN line and answers an empty list.
// When it could not be set aside, `writable` (if given) is made false: the caller must then
// not save over it.
std::vector<Turn> turns_load(TurnStore const& store, std::string const& key, bool* writable = nullptr);
// Keeps the newest 100 (in the caller's list too) and writes the file through a rename.
// Answers why the file could not be written, or none.
std::optional<Error> turns_save(TurnStore const& store, std::string const& key, std::vector<Turn>& turns);

// Every turns file of the folder that reads and parses as it stands; no log, no rename.
std::vector<std::vector<Turn>> turns_load_all(std::filesystem::path const& folder);

// The comparable text of a folder: its canonical path when it exists, else its text;
// slashes forward and none at the end (slash_path).
std::string folder_key(std::filesystem::path const& path);

// The files that differ between two trees of the folder (renames off), or git's message.
Result<std::vector<TurnFile>> tree_changes(std::filesystem::path const& folder, std::string const& a,
    std::string const& b);


// The time and id of a record appended to `turns`: now, or one past the last record's start.
uint64_t next_record_ms(std::vector<Turn> const& turns);

// The label of a prompt: its first line (a carriage return at its end removed), at most 140
// characters.
std::string prompt_label(std::string_view prompt);
