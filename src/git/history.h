#pragma once

// The commit that last changed one line, for the history viewer's diff of a file. Only reads.
// Thread: any (blocking git calls); no state.

#include "base/json.h"
#include "base/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct LineBlame {
    std::string hash;
    std::string short_hash;
    std::string author;
    uint64_t time_ms { 0 };
    std::string summary;
    bool uncommitted { false };
};
Result<LineBlame> parse_blame(std::string_view output);
Result<LineBlame> blame_line(std::filesystem::path const& repo, std::optional<std::string> const& rev,
    std::string const& file, uint32_t line);
Json line_blame_value(LineBlame const& blame);
