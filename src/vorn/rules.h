#pragma once

// How a project's result is shown and started, read from the board state, package.json and
// the folder: a web address, a file of the project, or a program to start.
// Thread: any; no state.

#include "base/json.h"
#include "base/result.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

struct OpenUrl {
    bool local { false };
    uint16_t port { 0 };
    std::string url;
};
struct OpenFile {
    std::filesystem::path path;
};
struct OpenStart { };
using VornAppOpen = std::variant<OpenUrl, OpenFile, OpenStart>;

struct LocalUrl {
    bool local { false };
    uint16_t port { 0 };
};

Result<VornAppOpen> vorn_app_how_open(std::filesystem::path const& folder, Json const& board);
Result<std::string> vorn_app_start_command(std::filesystem::path const& folder, Json const& app);
bool vorn_app_needs_install(std::filesystem::path const& folder);
LocalUrl vorn_app_find_url(std::string_view address);
Json package_json_read(std::filesystem::path const& folder);

// The words of a start command split at Unicode white space: the program and its arguments,
// exactly as the app runner starts it.
std::vector<std::string> command_words(std::string_view command);
