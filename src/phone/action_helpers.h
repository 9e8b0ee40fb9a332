#pragma once

#include "base/text.h"

// The small rules every phone action leans on: reading a phone's arguments leniently,
// cleaning its free texts, checking the form of ids, names and paths, and keeping it inside
// the person's workspaces (the root folders the main window last handed to the gateway).
// Thread: any. The repository cache of workspace_repo_check locks inside itself.

#include "base/json.h"
#include "base/result.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class GatewayState;
struct DocSession;

inline constexpr char const* NOT_A_FOLDER_SENTENCE = "That is not a folder of your workspaces.";
inline constexpr char const* NOT_A_REPO_SENTENCE = "That is not a repository of your workspaces.";
inline constexpr char const* NOT_A_FILE_SENTENCE = "That is not a file of this repository.";
inline constexpr char const* NOT_A_SESSION_SENTENCE = "That is not a session.";


// The key's text when it is a JSON string, else the empty text (also when args is no object).
std::string arg_text(Json const& args, std::string_view key);
// The texts of the key's array, in order, other elements skipped; none when it is no array.
std::optional<std::vector<std::string>> arg_text_list(Json const& args, std::string_view key);
// The key's value when args is an object holding it.
Json const* arg_value(Json const& args, std::string_view key);
// The key's value when it is a non-negative whole number, else none.
std::optional<uint64_t> arg_number(Json const& args, std::string_view key);
// The key's value when it is a JSON boolean, else none.
std::optional<bool> arg_bool(Json const& args, std::string_view key);
// "file", when it names a path inside a repository.
Result<std::string> arg_repo_file(Json const& args);

// Control characters dropped (the line feed kept), 2000 characters at most, trimmed.
std::string phone_text_clean(std::string_view text);
// Every control character dropped (the line feed too), the first `n` kept characters.
std::string text_drop_controls(std::string_view text, size_t n);
// Only ASCII letters, digits, '-' and ':', the first `n` of them.
std::string text_keep_id_chars(std::string_view text, size_t n);

bool is_session_id(std::string_view text);
bool is_model_name(std::string_view text);
bool is_item_id(std::string_view text);
bool is_repo_relative_path(std::string_view text);

bool folder_in_list(std::string_view folder, std::vector<std::string> const& list);
bool is_under_root(std::string_view slash_folder, std::string_view root);

// The folder text unchanged when it lies in a workspace (by its text, and where it really
// leads once links are followed), else NOT_A_FOLDER_SENTENCE.
Result<std::string> workspace_folder_check(std::vector<std::string> const& roots, std::string const& folder);
// The repository's text as found under the roots, else NOT_A_REPO_SENTENCE. The list of
// repositories is kept for 60 seconds while the roots stay the same.
Result<std::string> workspace_repo_check(std::vector<std::string> const& roots, std::string const& repo);
// How many times the repository list was searched in this process (for tests).
size_t workspace_repo_searches();

// The phone's places to start a session in: the roots first, then Claude Code's project
// folders; duplicates and folders outside the workspaces skipped; at most 80.
Json phone_places(std::vector<std::string> const& roots, std::vector<std::string> const& project_folders);

// The templates of the window's answer that a phone may start: {id, name, summary, prompt}.
Json phone_templates_filter(std::vector<std::string> const& roots, Json const& answer);
Json const* template_find(Json const& list, std::string_view id);
Result<std::string> template_folder_refusal(Result<std::string> checked);

// The Docs panel's sessions of the window's answer; the empty list on any fault.
std::vector<DocSession> doc_sessions_from_json(Json const& value);

// The board's buttons and answers.
std::optional<std::pair<std::string, std::string>> split_at_colon(std::string_view text);
bool board_act_valid(std::optional<std::pair<std::string, std::string>> const& split);
std::optional<Json> board_answers_clean(Json const* answers);
