#include "claude/hook_lean.h"

#include "base/datadir.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

bool lean_valid_utf8(std::string_view s)
{
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > s.size())
            return false;
        uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))
            || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

std::filesystem::path endpoint_path()
{
    if (char const* file = std::getenv("BRAMBLETIDE_ENDPOINT_FILE"); file && lean_valid_utf8(file))
        return std::filesystem::path(file);
    return app_data_dir() / "endpoint.json";
}

std::optional<Endpoint> endpoint_parse(std::string_view text)
{
    using nlohmann::json;
    bool repeated = false;
    std::set<std::string> top_keys;
    auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
        if (depth == 1 && event == json::parse_event_t::key && parsed.is_string()) {
            if (!top_keys.insert(parsed.get<std::string>()).second)
                repeated = true;
        }
        return true;
    };
    json value = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object() || repeated)
        return std::nullopt;
    auto port = value.find("port");
    auto token = value.find("token");
    auto pid = value.find("pid");
    if (port == value.end() || token == value.end() || pid == value.end())
        return std::nullopt;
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
    return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
