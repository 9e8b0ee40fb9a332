#pragma once

// Text helpers: UTF-8 checks and cuts, the display form of paths, short session names, hex digits.

#include "base/result.h"
#include "base/utf8.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

// Replaces every byte sequence that is not valid UTF-8 with U+FFFD, one per maximal subpart.
std::string display_form(std::string_view bytes);

// The first `count` Unicode characters of valid UTF-8 text.
std::string cut_chars(std::string_view text, size_t count);

// At most `max_bytes` bytes, cut at a character boundary.
std::string cut_bytes(std::string_view text, size_t max_bytes);

// Sessions are named in the log by the first eight characters of their id.
std::string short_id(std::string_view id);

// A count with its noun: "1 minute", "5 minutes".
std::string counted(uint64_t n, std::string_view one, std::string_view many);

// Replaces every occurrence of `from` with `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// Whether the text holds the needle anywhere (an empty needle is held by every text). Sixteen
// places are tested at once on two of the needle's bytes: faster than memmem on the short
// marks that readers look for in long lines.
bool text_holds(std::string_view text, std::string_view needle);

std::string trim(std::string_view text);

// The system's text for an errno value.
std::string errno_text(int err);
// The same as an error, with the kind a caller branches on where the value says one: a full
// or read-only disk.
Error errno_error(int err);

// File names made from session ids: the id's ASCII letters, digits, "-" and (kept unless
// asked otherwise) "_", in order, at most `max_chars` of them; every other character is
// dropped, so the name can never leave its folder.
enum class Underscore { Keep, Drop };
std::string session_file_stem(std::string_view id, Underscore underscore = Underscore::Keep,
    size_t max_chars = std::string_view::npos);

// True when the id is not empty and is its own stem: it names a file as it is.
bool session_id_is_file_safe(std::string_view id);

// Lines of a text split at line feeds, a carriage return before each line feed dropped; a
// final line feed starts no empty line.
void for_each_line(std::string_view text, std::function<void(std::string_view)> const& visit);
std::vector<std::string_view> split_lines(std::string_view text);

// The pieces of a text between separators, at most `max_fields` (the last piece then holds
// the rest, separators included). An empty text is one empty piece.
std::vector<std::string_view> split_on(std::string_view text, char sep, size_t max_fields = SIZE_MAX);

// An unsigned decimal number of at most `max`; empty, other characters or a larger value give
// none. plus_decimal takes one leading "+" as well (git's and /proc's numbers may have one).
std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t max);
std::optional<uint64_t> plus_decimal(std::string_view text, uint64_t max);

// The value of one hexadecimal digit (either case), or -1 for any other byte.
inline int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// ASCII letters lowered; every other byte (UTF-8 included) kept as it is.
std::string ascii_lower(std::string_view text);

// Equal when only the case of ASCII letters differs.
bool ascii_iequal(std::string_view a, std::string_view b);

// The Unicode scalar values of UTF-8 text; a broken sequence gives one U+FFFD per maximal
// subpart (base/utf8.h).
std::vector<uint32_t> code_points(std::string_view text);

// UTF-8 text of scalar values.
std::string from_code_points(std::vector<uint32_t> const& points);

// Unicode's White_Space characters.
bool is_unicode_space(uint32_t cp);

// The text without White_Space characters at either end; the bytes between stay as they are.
std::string unicode_trim(std::string_view text);
