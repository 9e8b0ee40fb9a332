#pragma once

// The JSON readers that say why a text is refused, for files whose faults the person is told.

#include "base/json.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// json_parse_unique for readers that say why a file is refused. `fault` names the first fault:
// "duplicate field `{}`" for a member named twice, "nesting too deep" past the limit, else the
// parser's own description ("[json.exception.parse_error.101] parse error at line 1, column 5:
// ..."); `fault_at` is the byte offset where the parser found it (0 for the other two).
struct JsonRead {
    std::optional<Json> value;
    std::string fault;
    size_t fault_at { 0 };
};
JsonRead json_parse_unique_why(std::string_view text);
// The same for a text whose members may repeat (the last one counts, as json_parse_bounded).
JsonRead json_parse_why(std::string_view text);
