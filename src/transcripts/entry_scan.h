#pragma once

// The members of one transcript line that the digest and the shell tracker read, taken from the
// line's text in one pass of the scanner instead of building the whole entry: a long turn is
// mostly message text and tool output that neither of them reads. Texts are views of the line,
// or of a decoded copy when they hold escapes; the members read only now and then (a tool's
// input, a result's content list, the tool result) are kept as their JSON text and parsed when
// asked for. A line the parser refuses (parse_entry) is refused here too, and a member named
// twice counts with its later value, as in the parsed entry.
// Thread: any; a ScannedEntry views the line it was scanned from, which must outlive it.

#include "base/json.h"

#include <cstdint>
#include <forward_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One item of the message's content list.
struct ScannedItem {
    bool object { false };
    // String members, empty when absent or of another type.
    std::string_view type;
    std::string_view id;
    std::string_view tool_use_id;
    std::optional<std::string_view> name;
    std::optional<std::string_view> text;
    // "content" when it is a string.
    std::optional<std::string_view> content_text;
    bool is_error { false };
    // The JSON text of "content" and "input"; empty when absent.
    std::string_view content;
    std::string_view input;
};

struct ScannedEntry {
    enum class Content { None, String, Array, Other };

    // String members of the entry, empty when absent or of another type.
    std::string_view type;
    std::optional<std::string_view> permission_mode;
    // "content" of the entry itself (queue operations carry their text there).
    std::string_view content_text;
    // "prompt" of the entry's "attachment" object.
    std::string_view attachment_prompt;
    bool sidechain { false };
    bool meta { false };
    uint64_t time_ms { 0 };
    // Whether "message" is an object, and its "content".
    bool message { false };
    Content content { Content::None };
    std::string_view content_string;
    std::vector<ScannedItem> items;
    // The JSON text of "toolUseResult"; empty when absent.
    std::string_view tool_use_result;
    // Decoded copies of strings that held escapes (a list: its elements never move, and an
    // empty one allocates nothing).
    std::forward_list<std::string> decoded;

    bool conversation() const { return type == "user" || type == "assistant"; }
};

std::optional<ScannedEntry> scan_entry(std::string_view line);
// The same into `out`, which keeps the room its item list had (for a reader that scans many
// lines one after another); false, and `out` unspecified, for a line refused.
bool scan_entry(std::string_view line, ScannedEntry& out);

// The value of a JSON text kept by scan_entry (already checked); null for the empty text.
Json scanned_value(std::string_view json_text);
