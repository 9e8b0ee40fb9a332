/*
 * Turns transcript lines into a list of shells started in the background, and holds the text
 * helpers that need. A launch is parked under its tool use id until the tool result names a task
 * id, and only then becomes a record. Ends come from task notifications or kill tools and are kept
 * apart by task id, so they may arrive before or after the record. Lines must be fed in transcript
 * order through one ShellTracker; shell_finish then joins ends to records and shell_record_json
 * serialises each one.
 */
#include "transcripts/shells.h"

#include "base/text.h"

#include <algorithm>

namespace {

// The length of the UTF-8 character at `at`, and its code point.
std::pair<size_t, uint32_t> decode(std::string_view s, size_t at)
{
    unsigned char c = static_cast<unsigned char>(s[at]);
    // The lead byte's high bits give the length. A byte that fits no pattern counts as one
    // character, so n is at least 1 and loops that step by it always advance.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text is read as a single byte, which keeps the loop
    // below inside the view.
    if (at + n > s.size())
        n = 1;
    // Keeps the payload bits of the lead byte; each following byte adds six more. For e2 80 a6:
    // 0x2, then 0x80, then 0x2026.
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (size_t i = 1; i < n; ++i)
        cp = (cp << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3f);
    return { n, cp };
}

// The pieces are views into `s`, so the text behind it must outlive the result.
std::vector<std::string_view> characters(std::string_view s)
{
    std::vector<std::string_view> out;
    for (size_t at = 0; at < s.size();) {
        auto [n, cp] = decode(s, at);
        out.push_back(s.substr(at, n));
        at += n;
    }
    return out;
}

}

// One to 64 ASCII letters or digits. The explicit ranges keep the test free of the locale and turn
// away dashes, dots, slashes and bytes above 0x7f.
bool is_task_id(std::string_view id)
{
    if (id.empty() || id.size() > 64)
        return false;
    return std::all_of(id.begin(), id.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

std::string trim_unicode(std::string_view text)
{
    size_t start = 0;
    while (start < text.size()) {
        auto [n, cp] = decode(text, start);
        if (!is_unicode_space(cp))
            break;
        start += n;
    }
    // `end` moves only past a character that is not a space, so inner spaces are kept and trailing
    // ones fall off without decoding backwards. For " a b " start is 1, end goes to 2 and then 4,
    // giving "a b". Text of spaces alone leaves end at start and gives an empty string.
    size_t end = start;
    for (size_t at = start; at < text.size();) {
        // ASCII, most of any text, without the decoder.
        auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            ++at;
            if (!is_unicode_space(c))
                end = at;
            continue;
        }
        auto [n, cp] = decode(text, at);
        at += n;
        if (!is_unicode_space(cp))
            end = at;
    }
    return std::string(text.substr(start, end - start));
}

// The limit counts code points after trimming, not bytes, and includes the ellipsis: "abcdefg"
// with limit 5 becomes "abcd" plus the ellipsis. Text that fits is returned trimmed and whole.
std::string text_clip(std::string_view text, size_t limit)
{
    auto trimmed = trim_unicode(text);
    auto chars = characters(trimmed);
    if (chars.size() <= limit)
        return trimmed;
    std::string out;
    for (size_t i = 0; i + 1 < limit; ++i)
        out += chars[i];
    return out + "\xe2\x80\xa6";
}

// Clips the first line that holds more than spaces. "\n  \r\n hi\r\nx" skips two blank lines and
// gives "hi"; text with no such line gives an empty string.
std::string first_line_clip(std::string_view text, size_t limit)
{
    size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        auto line = text.substr(start, (end == std::string_view::npos ? text.size() : end) - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (!trim_unicode(line).empty())
            return text_clip(line, limit);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return {};
}

// Flattens a content value that is either a string or an array of blocks. In a block a string
// "text" wins over a string "content"; elements with neither, or that are not objects, are
// skipped.
std::string content_text(Json const& value)
{
    if (value.is_string())
        return value.get<std::string>();
    if (!value.is_array())
        return {};
    std::string out;
    bool first = true;
    for (auto const& element : value) {
        std::string piece;
        bool has = false;
        if (element.is_object()) {
            if (auto t = element.find("text"); t != element.end() && t->is_string()) {
                piece = t->get<std::string>();
                has = true;
            } else if (auto c = element.find("content"); c != element.end() && c->is_string()) {
                piece = c->get<std::string>();
                has = true;
            }
        }
        if (!has)
            continue;
        // Tests a flag rather than whether `out` is empty, so an empty first piece still gets its
        // line feed: "" and "b" give "\nb".
        if (!first)
            out += '\n';
        out += piece;
        first = false;
    }
    return out;
}

// Trimmed text of each pair of tags, in order. The opening tag must match exactly, without
// attributes, and an opening tag with no close ends the search, keeping the values found so far.
std::vector<std::string> tag_values(std::string_view text, std::string_view tag)
{
    std::string open = "<" + std::string(tag) + ">";
    std::string close = "</" + std::string(tag) + ">";
    std::vector<std::string> values;
    size_t at = 0;
    while (true) {
        auto o = text.find(open, at);
        if (o == std::string_view::npos)
            break;
        auto start = o + open.size();
        auto c = text.find(close, start);
        if (c == std::string_view::npos)
            break;
        values.push_back(trim_unicode(text.substr(start, c - start)));
        at = c + close.size();
    }
    return values;
}

namespace {

// content_text of a message's content as scanned.
std::string scanned_content_text(ScannedEntry const& line)
{
    if (line.content == ScannedEntry::Content::String)
        return std::string(line.content_string);
    std::string out;
    bool first = true;
    for (auto const& item : line.items) {
        auto piece = item.text ? item.text : item.content_text;
        if (!item.object || !piece)
            continue;
        if (!first)
            out += '\n';
        out += *piece;
        first = false;
    }
    return out;
}

constexpr std::string_view NOTIFICATION_MARK = "<task-notification>";

bool has_notification_mark(std::string_view text)
{
    return text_holds(text, NOTIFICATION_MARK);
}

// The text that may hold a task notification: an attachment's prompt, a user message's text,
// a queue operation's content. The message's pieces are looked at first and joined only when
// one holds the mark (the mark holds no line feed, so it never spans two pieces).
std::string notification_text(ScannedEntry const& line)
{
    if (line.type == "attachment")
        return has_notification_mark(line.attachment_prompt) ? std::string(line.attachment_prompt) : std::string();
    if (line.type == "queue-operation")
        return has_notification_mark(line.content_text) ? std::string(line.content_text) : std::string();
    if (line.type != "user" || line.content == ScannedEntry::Content::None)
        return {};
    // String content has its own field, while array content is checked piece by piece below;
    // either one can set the mark.
    bool marked = line.content == ScannedEntry::Content::String && has_notification_mark(line.content_string);
    for (auto const& item : line.items) {
        auto piece = item.text ? item.text : item.content_text;
        marked = marked || (item.object && piece && has_notification_mark(*piece));
    }
    return marked ? scanned_content_text(line) : std::string();
}

}

// Serialises the line and scans it again, so parsed and raw lines go through the same rules below.
// What is not an object or does not scan is ignored.
void shell_records(ShellTracker& tracker, Json const& line, uint64_t line_ms)
{
    if (!line.is_object())
        return;
    auto text = json_compact(line);
    if (auto scanned = scan_entry(text))
        shell_records(tracker, *scanned, line_ms);
}

void shell_records(ShellTracker& tracker, ScannedEntry const& line, uint64_t line_ms)
{
    // Notifications are handled before the message check below, because attachments and queue
    // operations can carry one too.
    std::string notification = notification_text(line);
    if (has_notification_mark(notification)) {
        auto statuses = tag_values(notification, "status");
        if (!statuses.empty()) {
            auto const& status = statuses.front();
            if (status == "completed" || status == "stopped" || status == "failed" || status == "killed") {
                auto summaries = tag_values(notification, "summary");
                std::string summary = summaries.empty() ? "" : summaries.front();
                std::string note;
                auto ec = summary.find("exit code ");
                if (ec != std::string::npos) {
                    // 10 is the length of "exit code ". A summary with "exit code 137)" gives the
                    // note "exit code 137"; with no digits or minus after it the note stays empty
                    // and the status decides.
                    size_t at = ec + 10, end = at;
                    while (end < summary.size() && (summary[end] == '-' || (summary[end] >= '0' && summary[end] <= '9')))
                        ++end;
                    if (end > at)
                        note = "exit code " + summary.substr(at, end - at);
                }
                if (note.empty()) {
                    if (status == "killed")
                        note = summary.find("low on memory") != std::string::npos ? "stopped by Claude: the computer was low on memory" : "stopped";
                    else if (status == "stopped")
                        note = "ended with an earlier run of Claude";
                }
                // One notification may name several tasks; they share its first status and the
                // note. Assigning replaces an earlier end, including one set by a kill tool.
                for (auto const& task : tag_values(notification, "task-id"))
                    if (is_task_id(task))
                        tracker.ends[task] = ShellEnd { status, note, line_ms };
            }
        }
    }

    if (!line.message || line.content != ScannedEntry::Content::Array)
        return;
    for (auto const& element : line.items) {
        if (element.type == "tool_result") {
            auto launch = tracker.launches.find(std::string(element.tool_use_id));
            if (launch == tracker.launches.end())
                continue;
            // Moved out before the erase, which destroys the entry. The launch is used up by its
            // first result, whether or not that result makes a record.
            auto taken = std::move(launch->second);
            tracker.launches.erase(launch);
            std::string task;
            if (auto result = scanned_value(line.tool_use_result); result.is_object())
                task = json_text(result, "backgroundTaskId");
            // A result that names no background task leaves `task` unusable and makes no record. A
            // task id already recorded keeps its first record.
            if (!is_task_id(task)
                || std::any_of(tracker.records.begin(), tracker.records.end(), [&](auto const& r) { return r.id == task; }))
                continue;
            std::string text = element.content.empty() ? std::string() : content_text(scanned_value(element.content));
            std::string output;
            static constexpr std::string_view marker = "Output is being written to: ";
            if (auto m = text.find(marker); m != std::string::npos) {
                auto rest = std::string_view(text).substr(m + marker.size());
                // 7 is the length of ".output", so the suffix stays in the path: "/tmp/b1.output.
                // More" gives "/tmp/b1.output".
                if (auto dot = rest.find(".output"); dot != std::string_view::npos)
                    output = trim_unicode(rest.substr(0, dot + 7));
            }
            tracker.records.push_back(ShellRecord { task, taken.tool, taken.command, taken.description, "running", "", output, line_ms, 0 });
        } else if (element.type == "tool_use") {
            auto name = element.name.value_or(std::string_view());
            if (name == "Bash" || name == "PowerShell") {
                Json input = scanned_value(element.input);
                auto command = json_text(input, "command");
                if (trim_unicode(command).empty())
                    continue;
                // Only parked here; it turns into a record when the result with the same id
                // arrives.
                tracker.launches[std::string(element.id)]
                    = ShellLaunch { std::string(name), text_clip(command, 400), text_clip(json_text(input, "description"), 160) };
            } else if (name == "KillShell" || name == "KillBash" || name == "TaskStop") {
                Json input = scanned_value(element.input);
                std::optional<std::string> target;
                // The first of these keys that holds a string wins.
                for (auto const* k : { "task_id", "shell_id", "bash_id" }) {
                    if (input.is_object() && input.contains(k) && input[k].is_string()) {
                        target = input[k].get<std::string>();
                        break;
                    }
                }
                // An end already known is kept, so a kill sent after a notification does not
                // overwrite its status and note.
                if (target && !tracker.ends.contains(*target))
                    tracker.ends[*target] = ShellEnd { "killed", "stopped by Claude", line_ms };
            }
        }
    }
}

// Works on its own tracker, so a caller that passes a copy can go on feeding the original. Records
// without an end stay "running" with ended_ms 0; ends that match no record are dropped.
std::vector<ShellRecord> shell_finish(ShellTracker tracker)
{
    for (auto& record : tracker.records) {
        if (auto it = tracker.ends.find(record.id); it != tracker.ends.end()) {
            record.status = it->second.status;
            record.note = it->second.note;
            record.ended_ms = it->second.ms;
        }
    }
    // Reversed before the cut, so the 30 kept are the latest: of 35 records the five oldest go.
    std::reverse(tracker.records.begin(), tracker.records.end());
    if (tracker.records.size() > 30)
        tracker.records.resize(30);
    // A member of a parameter is not moved implicitly on return; without the move the vector would
    // be copied.
    return std::move(tracker.records);
}

Json shell_record_json(ShellRecord const& r)
{
    Json out = Json::object();
    out["id"] = r.id;
    out["tool"] = r.tool;
    out["command"] = r.command;
    out["description"] = r.description;
    out["status"] = r.status;
    out["note"] = r.note;
    out["started_ms"] = r.started_ms;
    out["ended_ms"] = r.ended_ms;
    out["output"] = r.output;
    return out;
}
