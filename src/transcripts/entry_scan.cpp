/*
 * Reads one transcript line into a ScannedEntry in a single forward pass, without building a JSON
 * tree. scan_entry walks the outer object and hands the message down to scan_message, scan_content
 * and scan_item; keys that no branch names are skipped. Texts are views of the line, or of strings
 * the entry holds when they had escapes, so the line must outlive the entry. Tool inputs and
 * results stay raw JSON until a caller passes them to scanned_value. A helper that returns false
 * ends the scan, and the line is refused.
 */
#include "transcripts/entry_scan.h"

#include "base/json_scan.h"
#include "transcripts/transcripts.h"


namespace {

// The scanner counts nesting against JSON_DEPTH_LIMIT, the entry's parser against
// ENTRY_DEPTH_LIMIT: a value nested `depth` levels into the line is skipped as deep as the
// parser would have read it, so the same lines are refused.
constexpr size_t DEPTH_SHIFT = JSON_DEPTH_LIMIT - ENTRY_DEPTH_LIMIT;

// `depth` counts the containers around the value: 1 for a member of the entry, 2 for one of the
// message, 3 for an item of the content list, 4 for a member of that item.
bool skip(JsonScan& scan, size_t depth)
{
    return scan.skip_value(depth + DEPTH_SHIFT);
}

// An empty view means failure, which is unambiguous because a JSON value has at least one
// character.
std::string_view raw_value(JsonScan& scan, size_t depth)
{
    return scan.value_text(depth + DEPTH_SHIFT);
}

// The text of the JSON string the scan has just passed (quotes included): a view of the line
// when it holds no escape.
std::string_view string_text(JsonScan const& scan, ScannedEntry& e, std::string_view quoted)
{
    if (!scan.last_string_escaped())
        return quoted.substr(1, quoted.size() - 2);
    // Only the quoted part is scanned again, this time decoding; the entry keeps the decoded
    // string so that the returned view stays valid.
    JsonScan again(quoted);
    again.read_string(e.decoded.emplace_front());
    return e.decoded.front();
}

// A member whose value counts only as a string: `out` is none for any other kind.
bool string_member(JsonScan& scan, ScannedEntry& e, size_t depth, std::optional<std::string_view>& out)
{
    // Emptied first so that a repeated key counts by its last value: "name":"a" followed by
    // "name":3 leaves none.
    out.reset();
    if (scan.peek() != '"')
        return skip(scan, depth);
    auto quoted = raw_value(scan, depth);
    if (quoted.empty())
        return false;
    out = string_text(scan, e, quoted);
    return true;
}

// The same, with the empty text for any other kind.
bool text_member(JsonScan& scan, ScannedEntry& e, size_t depth, std::string_view& out)
{
    std::optional<std::string_view> value;
    if (!string_member(scan, e, depth, value))
        return false;
    out = value.value_or(std::string_view());
    return true;
}

// True only for the literal true.
bool flag_member(JsonScan& scan, size_t depth, bool& out)
{
    // No other JSON value starts with t, so one character decides; the value must still be passed
    // over.
    out = scan.peek() == 't';
    return skip(scan, depth);
}

bool scan_item(JsonScan& scan, ScannedEntry& e, ScannedItem& item)
{
    // An item that is not an object keeps its place in the list, with `object` left false.
    if (scan.peek() != '{')
        return skip(scan, 3);
    scan.enter_object();
    item.object = true;
    std::string_view key;
    std::string scratch;
    while (scan.next_key(key, scratch)) {
        bool ok = true;
        if (key == "type") {
            ok = text_member(scan, e, 4, item.type);
        } else if (key == "id") {
            ok = text_member(scan, e, 4, item.id);
        } else if (key == "tool_use_id") {
            ok = text_member(scan, e, 4, item.tool_use_id);
        } else if (key == "name") {
            ok = string_member(scan, e, 4, item.name);
        } else if (key == "text") {
            ok = string_member(scan, e, 4, item.text);
        } else if (key == "is_error") {
            ok = flag_member(scan, 4, item.is_error);
        } else if (key == "content") {
            // Kept raw with its quotes or brackets, so callers can tell a list by its first
            // character; "ok" gives a content of four characters and a content_text of two.
            item.content = raw_value(scan, 4);
            ok = !item.content.empty();
            item.content_text.reset();
            if (ok && item.content.front() == '"')
                item.content_text = string_text(scan, e, item.content);
        } else if (key == "input") {
            item.input = raw_value(scan, 4);
            ok = !item.input.empty();
        } else {
            ok = skip(scan, 4);
        }
        if (!ok)
            return false;
    }
    // The loop ends both at the closing brace and on malformed text; ok() tells the two apart.
    return scan.ok();
}

bool scan_content(JsonScan& scan, ScannedEntry& e)
{
    e.content = ScannedEntry::Content::None;
    e.content_string = {};
    e.items.clear();
    char c = scan.peek();
    if (c == '"') {
        e.content = ScannedEntry::Content::String;
        return text_member(scan, e, 2, e.content_string);
    }
    if (c != '[') {
        // Null, numbers and objects land here, while None is left for a message without content.
        e.content = ScannedEntry::Content::Other;
        return skip(scan, 2);
    }
    e.content = ScannedEntry::Content::Array;
    scan.enter_array();
    while (scan.next_item())
        if (!scan_item(scan, e, e.items.emplace_back()))
            return false;
    return scan.ok();
}

bool scan_message(JsonScan& scan, ScannedEntry& e)
{
    // Cleared before reading, so a second "message" key leaves nothing of the first, even when it
    // has no content.
    e.message = false;
    e.content = ScannedEntry::Content::None;
    e.content_string = {};
    e.items.clear();
    if (scan.peek() != '{')
        return skip(scan, 1);
    scan.enter_object();
    e.message = true;
    std::string_view key;
    std::string scratch;
    while (scan.next_key(key, scratch))
        if (!(key == "content" ? scan_content(scan, e) : skip(scan, 2)))
            return false;
    return scan.ok();
}

bool scan_attachment(JsonScan& scan, ScannedEntry& e)
{
    e.attachment_prompt = {};
    if (scan.peek() != '{')
        return skip(scan, 1);
    scan.enter_object();
    std::string_view key;
    std::string scratch;
    while (scan.next_key(key, scratch))
        if (!(key == "prompt" ? text_member(scan, e, 2, e.attachment_prompt) : skip(scan, 2)))
            return false;
    return scan.ok();
}

}

std::optional<ScannedEntry> scan_entry(std::string_view line)
{
    std::optional<ScannedEntry> out(std::in_place);
    if (!scan_entry(line, *out))
        out.reset();
    return out;
}

// After false the entry may be half filled and must not be used.
bool scan_entry(std::string_view line, ScannedEntry& e)
{
    {
        // The list is carried over the reset, emptied but with its capacity, so a caller that
        // reuses one entry for many lines avoids allocating again.
        auto items = std::move(e.items);
        items.clear();
        e = ScannedEntry {};
        e.items = std::move(items);
    }
    JsonScan scan(line);
    if (!scan.enter_object())
        return false;
    std::string_view key;
    std::string scratch;
    while (scan.next_key(key, scratch)) {
        bool ok = true;
        if (key == "type") {
            ok = text_member(scan, e, 1, e.type);
        } else if (key == "message") {
            ok = scan_message(scan, e);
        } else if (key == "timestamp") {
            std::string_view text;
            ok = text_member(scan, e, 1, text);
            // A missing or unreadable time becomes 0, which the digest does not let move a turn's
            // end.
            e.time_ms = rfc3339_ms(text).value_or(0);
        } else if (key == "isSidechain") {
            ok = flag_member(scan, 1, e.sidechain);
        } else if (key == "isMeta") {
            ok = flag_member(scan, 1, e.meta);
        } else if (key == "permissionMode") {
            ok = string_member(scan, e, 1, e.permission_mode);
        } else if (key == "toolUseResult") {
            e.tool_use_result = raw_value(scan, 1);
            ok = !e.tool_use_result.empty();
        } else if (key == "content") {
            ok = text_member(scan, e, 1, e.content_text);
        } else if (key == "attachment") {
            ok = scan_attachment(scan, e);
        } else {
            ok = skip(scan, 1);
        }
        if (!ok)
            return false;
    }
    return scan.finish();
}

// Meant for the raw texts an entry holds; an empty one, from an absent key, gives a default Json,
// so callers wanting {} must check first.
Json scanned_value(std::string_view json_text)
{
    Json out;
    if (!json_text.empty()) {
        JsonScan scan(json_text);
        scan.read_value(out);
    }
    return out;
}
