#pragma once

// The endpoint file: how the --hook command finds the running application. The desktop
// application writes it at start; the hook command reads it for every event.
// Lean: libc, libstdc++ and header-only JSON only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct Endpoint {
    uint16_t port { 0 };
    std::string token;
    uint32_t pid { 0 };
};

// BRAMBLETIDE_ENDPOINT_FILE when set and valid UTF-8 (taken literally, even empty), else
// endpoint.json in the data folder.
std::filesystem::path endpoint_path();

// Any JSON object holding the three fields once each, of the right type and range; other keys
// are ignored. Anything else (a missing or repeated field, trailing text) gives none.
std::optional<Endpoint> endpoint_parse(std::string_view text);

// The file's text: pretty, two-space indentation, keys port, token, pid, no final line feed.
std::string endpoint_text(Endpoint const& endpoint);

