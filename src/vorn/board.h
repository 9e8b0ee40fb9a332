#pragma once

// The board state: every project file read afresh with its modification time, Claude's files
// brought into a fixed shape the page can rely on. Never fails because of a project file.
// Thread: the caller's; no lock.

#include "base/json.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

inline constexpr uint64_t BOARD_FILE_LIMIT = 1048576;

// The text and time of a regular file of at most 1 MiB of valid UTF-8, or nothing.
std::optional<std::pair<std::string, uint64_t>> vorn_file_text_time(std::filesystem::path const& folder,
    std::string const& relative);
// A JSON object file with `at` set, or null.
Json vorn_json_file_read(std::filesystem::path const& folder, std::string const& relative);
// "status", "questions", "check" or "ship": the normalised object, or null for a non-object.
Json vorn_state_files_read(std::string const& kind, Json value);
// The roadmap of the board from the text of roadmap.yaml, or null when it does not parse.
Json vorn_roadmap_read(std::string const& text, uint64_t at);

Json json_string_items(Json const& value);
Json json_object_items(Json const& value);

Json vorn_board_read(std::filesystem::path const& folder);
