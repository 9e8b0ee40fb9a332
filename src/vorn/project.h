#pragma once

#include "base/text.h"

// A vorn project's own record (.vorn/project.json), the pretty JSON writer shared by every
// file the program writes into a project, the per-project write lock, and the small text
// rules the vorn commands share.
// Thread: any (blocking file work).

#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr char const* NOT_A_PROJECT = "This folder is not a vorn-mode project.";
inline constexpr char const* PROJECT_DAMAGED = ".vorn/project.json is damaged.";
inline constexpr char const* LOCK_BUSY = "Another program is changing this project; try again in a moment.";

// The five model words, compared exactly.
bool is_model_word(std::string_view word);

std::filesystem::path vorn_project_path(std::filesystem::path const& folder);
// True when .vorn/project.json is a regular file (a link to one counts).
bool is_vorn_project(std::filesystem::path const& folder);

// Whether a parsed record can be trusted: an object whose known keys each hold their type
// (approval times whole numbers from 0 up, texts, a flag, a list of texts). A key that is
// missing keeps its default; keys the program does not know are not looked at.
bool vorn_record_whole(Json const& record);

// How the program reads a project's own files: a link is followed only while it stays inside
// the project, at most `cap` bytes.
ReadRules vorn_file_rules(std::filesystem::path const& folder, uint64_t cap = PROJECT_FILE_CAP);

// Refuses a .vorn that is a link leading out of the project, so nothing is written through it.
Result<void> vorn_folder_inside(std::filesystem::path const& folder);

// The record, or one of the two sentences above.
Result<Json> vorn_project_read(std::filesystem::path const& folder);

// Two blanks per level, one final line feed, written through a temporary file and a rename.
// Error: "could not write {path}: {system text}".
Result<void> json_write_pretty(std::filesystem::path const& path, Json const& value);

// The lock that orders rewrites of one project's files (project.json, questions.json, .env,
// .gitignore) by every thread and every program: an exclusive flock on .vorn/.lock, which
// .vorn/.gitignore keeps out of git. Hold it from reading a file to the rename of its new copy.
// How long a change waits for another program's hold on a project's lock before it answers
// LOCK_BUSY: ten seconds unless set (tests set a short one).
void vorn_set_lock_wait(std::chrono::milliseconds wait);

class ProjectLock {
public:
    // Waits for the lock, at most the lock wait (then LOCK_BUSY). Error: "could not lock {path}:
    // {system text}". Answers at once on a thread that runs under Adopted for this folder.
    static Result<ProjectLock> take(std::filesystem::path const& folder);

    // The same wait without a thread of its own: the lock is tried now and then on the
    // runtime's timers, and `then` gets it (or the sentence) on a runtime thread.
    static void when_taken(std::filesystem::path const& folder, std::function<void(Result<ProjectLock>)> then);

    // While it lives, this thread holds the folder's lock (taken by when_taken): take() of the
    // same folder on it answers at once instead of waiting for itself.
    class Adopted {
    public:
        explicit Adopted(std::filesystem::path folder);
        ~Adopted();
        Adopted(Adopted const&) = delete;
        Adopted& operator=(Adopted const&) = delete;

    private:
        std::optional<std::filesystem::path> m_before;
    };

private:
    struct Waiting;
    static void poll(std::shared_ptr<Waiting> waiting);
    explicit ProjectLock(UniqueFd fd)
        : m_fd(std::move(fd))
    {
    }
    UniqueFd m_fd; // closing it lets go; none under Adopted
};

// Reads the record, changes it and writes it back, under the project's write lock. A record
// that cannot be read is never rewritten: the reader's sentence is answered.
Result<void> vorn_record_change(std::filesystem::path const& folder, std::function<void(Json&)> const& change);

// Unicode rules on UTF-8 text, counted in characters. A letter or digit is alphabetic (letters
// and the marks that belong to them, such as vowel signs) or a number of any kind (½, ²).
bool is_letter_or_digit(uint32_t cp);
// The text in Unicode's composed form (NFC): a letter and the accent typed after it become the
// one letter; unchanged when the library cannot compose it.
std::string nfc_text(std::string_view text);
// The full lower-case mapping, the same in every language, with a capital sigma at a word's end
// becoming final sigma.
std::string lower_unicode(std::string_view text);
// The lower case of the character at `at`, which may depend on the characters around it.
std::string lower_char_in(std::vector<uint32_t> const& text, size_t at);
bool has_control(std::string_view text);

// A setting's name: 1 to 64 bytes, a capital letter A-Z first, then capitals, digits or "_".
// The board's secret questions and the settings file follow this one rule.
bool setting_name_ok(std::string_view name);
