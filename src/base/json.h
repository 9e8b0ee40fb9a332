#pragma once

// JSON that keeps members in the order they were read or inserted.

#include "base/json_depth.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

using Json = nlohmann::ordered_json;

// Parses one JSON document (white space around it allowed, nothing else). Text nested deeper
// than JSON_DEPTH_LIMIT is refused before it is parsed, like any text that is not JSON. Every
// input from outside the program goes through here or through json_depth_within. Never throws.
std::optional<Json> json_parse_bounded(std::string_view text);

// json_parse_bounded after skipping leading byte-order marks (U+FEFF): the form for files.
std::optional<Json> json_parse(std::string_view text);

// json_parse_bounded that also refuses an object naming one member twice (the plain parser
// keeps the last, silently): the form for files whose members must be unique.
std::optional<Json> json_parse_unique(std::string_view text);

// Builds an object whose member names the caller knows to be distinct, in the order added,
// without ordered_json's look-up of every name before it is added (a report has many rows).
class JsonObjectBuilder {
public:
    explicit JsonObjectBuilder(size_t members) { m_members->reserve(members); }
    JsonObjectBuilder(JsonObjectBuilder const&) = delete;
    JsonObjectBuilder& operator=(JsonObjectBuilder const&) = delete;
    JsonObjectBuilder& add(char const* name, Json value)
    {
        m_members->emplace_back(name, std::move(value));
        return *this;
    }
    Json take() { return std::move(m_out); }

private:
    Json m_out = Json::object();
    Json::object_t* m_members = m_out.get_ptr<Json::object_t*>();
};

// No blanks or line breaks outside strings. Invalid UTF-8 in strings is replaced, never thrown.
std::string json_compact(Json const& value);

// Two blanks per level, one member per line, no final line feed.
std::string json_pretty(Json const& value);

// A text quoted the way JSON quotes strings ("a\"b").
std::string json_quote(std::string_view text);

// Typed look-ups that never throw: absent or of another type gives nullopt.
std::optional<std::string> json_string(Json const& object, std::string_view key);
std::optional<bool> json_bool(Json const& object, std::string_view key);

// A string member, or the empty text when the value is no object, the member is absent or it
// holds another type.
std::string json_text(Json const& object, std::string_view key);
