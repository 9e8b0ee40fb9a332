/*
 * Locates, reads and writes the small JSON record that tells the hook command which port and token
 * to use. Parsing is strict and answers none for a record it cannot fully accept, so a caller
 * never gets a half-filled Endpoint.
 */
#include "claude/hook_lean.h"

#include "base/datadir.h"
#include "base/json_depth.h"
#include "base/utf8.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

std::filesystem::path endpoint_path()
{
    if (char const* file = std::getenv("BRAMBLETIDE_ENDPOINT_FILE"); file && is_valid_utf8(file))
        return std::filesystem::path(file);
    return app_data_dir() / "endpoint.json";
}

std::optional<Endpoint> endpoint_parse(std::string_view text)
{
    using nlohmann::json;
    // The parser would quietly keep one of two equal keys, so the callback notes repeats itself.
    // Depth 1 covers the outer object's keys only; nested ones may repeat.
    bool repeated = false;
    std::set<std::string> top_keys;
    auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
        if (depth == 1 && event == json::parse_event_t::key && parsed.is_string()) {
            if (!top_keys.insert(parsed.get<std::string>()).second)
                repeated = true;
        }
        return true;
    };
    if (!json_depth_within(text))
        return std::nullopt;
    // With exceptions off, a syntax error yields a discarded value, tested next.
    json value = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object() || repeated)
        return std::nullopt;
    auto port = value.find("port");
    auto token = value.find("token");
    auto pid = value.find("pid");
    if (port == value.end() || token == value.end() || pid == value.end())
        return std::nullopt;
    // Negative numbers and fractions are not unsigned and fail here; 65535 passes and 65536 does
    // not, so the later cast loses nothing.
    if (!port->is_number_unsigned() || port->get<uint64_t>() > 0xFFFF)
        return std::nullopt;
    if (!pid->is_number_unsigned() || pid->get<uint64_t>() > 0xFFFFFFFFull)
        return std::nullopt;
    if (!token->is_string())
        return std::nullopt;
    Endpoint out;
    out.port = static_cast<uint16_t>(port->get<uint64_t>());
    out.token = token->get<std::string>();
    out.pid = static_cast<uint32_t>(pid->get<uint64_t>());
    return out;
}

std::string endpoint_text(Endpoint const& endpoint)
{
    nlohmann::ordered_json value;
    value["port"] = endpoint.port;
    value["token"] = endpoint.token;
    value["pid"] = endpoint.pid;
    // Invalid UTF-8 in the token is written as replacement characters; the default handler would
    // throw.
    return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
