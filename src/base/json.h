#pragma once

// JSON that keeps members in the order they were read or inserted.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

using Json = nlohmann::ordered_json;

// Parses one JSON document; leading byte-order marks (U+FEFF) are skipped. Never throws.
std::optional<Json> json_parse(std::string_view text);

// No blanks or line breaks outside strings. Invalid UTF-8 in strings is replaced, never thrown.
std::string json_compact(Json const& value);

// Two blanks per level, one member per line, no final line feed.
std::string json_pretty(Json const& value);

// A text quoted the way JSON quotes strings ("a\"b").
std::string json_quote(std::string_view text);

// Typed look-ups that never throw: absent or of another type gives nullopt.
std::optional<std::string> json_string(Json const& object, std::string_view key);
std::optional<int64_t> json_int(Json const& object, std::string_view key);
std::optional<bool> json_bool(Json const& object, std::string_view key);

// True when the text's arrays and objects nest more than `limit` levels deep. A plain scan of
// the bytes, without building anything, so it is safe on any input before a parse whose
// value a recursive walk (copy, dump, compare) will later visit.
bool json_too_deep(std::string_view text, size_t limit);
