#include "base/json.h"

#include <set>
#include <vector>

std::optional<Json> json_parse_bounded(std::string_view text)
{
    if (!json_depth_within(text))
        return std::nullopt;
    auto value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

std::optional<Json> json_parse(std::string_view text)
{
    static constexpr std::string_view BOM = "\xEF\xBB\xBF";
    while (text.starts_with(BOM))
        text.remove_prefix(BOM.size());
    return json_parse_bounded(text);
}

std::optional<Json> json_parse_unique(std::string_view text)
{
    if (!json_depth_within(text))
        return std::nullopt;
    std::vector<std::set<std::string>> open;
    bool twice = false;
    auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
        case Json::parse_event_t::object_start:
            open.emplace_back();
            break;
        case Json::parse_event_t::object_end:
            if (!open.empty())
                open.pop_back();
            break;
        case Json::parse_event_t::key:
            if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second)
                twice = true;
            break;
        default:
            break;
        }
        return true;
    };
    auto value = Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
    if (value.is_discarded() || twice)
        return std::nullopt;
    return value;
}

std::string json_compact(Json const& value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_pretty(Json const& value)
{
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string json_quote(std::string_view text)
{
    return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string> json_string(Json const& object, std::string_view key)
{
    if (!object.is_object())
        return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

std::optional<int64_t> json_int(Json const& object, std::string_view key)
{
    if (!object.is_object())
        return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer())
        return std::nullopt;
    return it->get<int64_t>();
}

std::optional<bool> json_bool(Json const& object, std::string_view key)
{
    if (!object.is_object())
        return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_boolean())
        return std::nullopt;
    return it->get<bool>();
}

std::string json_text(Json const& object, std::string_view key)
{
    return json_string(object, key).value_or(std::string());
}
