#pragma once

// The browser tools themselves: what each does on a session's open browser and the answer
// Claude reads. The caller holds the browser's call lock.
// Thread: the tool call's own.

#include "base/json.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class BrowserHub;
class SessionBrowser;
class BrowserPage;
struct PageDialogs;
struct ToolAnswer;

ToolAnswer browser_tool(SessionBrowser& browser, BrowserHub& hub, std::string const& session_id,
    std::optional<std::string> const& folder, std::string const& tool, Json const& args);

// Runs an expression in the page: its value (null for undefined), or the failure text.
std::pair<std::optional<Json>, std::string> page_eval(SessionBrowser& browser, std::string const& expression,
    std::chrono::milliseconds limit = std::chrono::seconds(30));
// The function text called with its arguments as JSON literals.
std::string script_call(std::string_view function, std::initializer_list<Json> args);
// Where the page's top frame stood before an action that may leave it: its document
// requests and its committed documents so far.
struct LeaveMarks {
    uint64_t requests { 0 };
    uint64_t commits { 0 };
};
LeaveMarks leave_marks(BrowserPage const& page);
// How long a page may hold up leaving it (a beforeunload handler that does not end).
inline constexpr std::chrono::seconds HOLD_LIMIT { 5 };
// What the caller knows of the page it waits for: nothing (an action that may or may not
// start a navigation a moment later), or that the new document was already committed.
enum class Shown { Unknown, NewDocument };
// Waits for the page to load. Given the marks of an action that may leave the page, a page
// whose script does not answer for HOLD_LIMIT while no new document was asked for or shown
// holds the browser up: its script is stopped (the navigation it held goes on) and the answer
// is true.
bool page_wait_ready(SessionBrowser& browser, std::optional<LeaveMarks> leaving = std::nullopt, Shown shown = Shown::Unknown);
void page_state(SessionBrowser& browser, BrowserHub& hub, std::string const& session_id);
std::string console_error_note(BrowserPage const& page, uint64_t start);
// The most characters a browser_console answer holds.
inline constexpr size_t CONSOLE_ANSWER_CHARS = 40000;
// The console entries, oldest first, joined by line feeds; when they do not all fit in
// CONSOLE_ANSWER_CHARS, the newest that fit after a line that counts the older ones left out.
std::string console_answer(std::vector<std::string> const& entries);
// The note on the dialogs a page opened during a call: the first few texts, then a count;
// never longer than DIALOG_NOTE_CHARS.
std::string dialog_note(PageDialogs const& dialogs);
inline constexpr size_t DIALOG_NOTE_CHARS = 3400;
void browser_act_emit(BrowserHub& hub, std::string const& session_id, std::string const& what,
    std::optional<std::pair<double, double>> point = std::nullopt);

// The element target of click, type and screenshot: ref, selector, text (each text or null).
std::array<Json, 3> element_target(Json const& args);
bool has_element_target(Json const& args);

// Where a screenshot named by save_to goes inside the session's folder (the folder made);
// else the sentence for Claude.
struct ShotPath {
    std::optional<std::filesystem::path> path;
    std::string refusal;
};
ShotPath screenshot_path(std::string const& save_to, std::optional<std::string> const& folder);
// Writes the picture at `path` through a new file beside it and a rename, never following a
// link: the folder is held open and checked to lie inside `inside` before anything is
// written, and what stands at the path must be a plain file or nothing.
std::optional<std::string> shot_write(std::filesystem::path const& path, std::string_view bytes,
    std::optional<std::filesystem::path> const& inside);

// The key table: none when the name is not a key this browser presses.
struct KeySpec {
    char const* key;
    char const* code;
    int vk;
    char const* text; // null when the key types nothing
};
std::optional<KeySpec> key_spec(std::string_view name);
// Presses the key (down and up): none, or the error text.
std::optional<std::string> press_key(SessionBrowser& browser, std::string const& name);
// The two key events' params, as press_key sends them.
std::pair<Json, Json> key_events(KeySpec const& spec);

// The scripts run in the page.
extern char const* const READ_SCRIPT;
extern char const* const ELEMENT_SCRIPT;
