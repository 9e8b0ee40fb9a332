/*
 * Turns the JSON lines at the end of a transcript into a list of messages, and that list into the
 * JSON a phone gets. phone_chat_read takes the last stretch of the file and hands each entry to
 * read_user or read_assistant, which append to one list; both compare with the list's last
 * message, so entries must come in file order. Tool uses become one line through chat_tool_line,
 * and text blocks become HTML. The limit is applied to the finished list, since joining and
 * skipping change how many messages there are.
 */
#include "phone/chat.h"

#include "base/fd.h"
#include "base/text.h"
#include "claude/trust.h"
#include "docs/markdown.h"
#include "phone/asks.h"
#include "phone/phone_text.h"
#include "transcripts/transcripts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A missing key counts as false, and so does a value that is not a JSON boolean, such as the
// string "true".
bool flag(Json const& object, char const* key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::string first_line_of(Json const& input, char const* key, size_t n)
{
    return chat_first_line(json_text(input, key), n);
}

// Only the last message is compared: a run of equal notes shows once, with the time of the first,
// while the same note after another message is added again.
void add_note(std::vector<ChatMessage>& list, uint64_t ms, std::string text)
{
    if (!list.empty() && list.back().who == "note" && list.back().text == text)
        return;
    list.push_back(ChatMessage { "note", ms, std::move(text), {} });
}

void read_assistant(Json const& entry, std::vector<ChatMessage>& list)
{
    // Each entry names its own folder, so paths are shortened against the folder in force when the
    // tool ran, even if the session moved later.
    auto folder = json_text(entry, "cwd");
    auto message = entry.find("message");
    if (message == entry.end() || !message->is_object())
        return;
    auto content = message->find("content");
    if (content == message->end() || !content->is_array() || content->empty())
        return;
    std::vector<ChatPart> parts;
    for (auto const& block : *content) {
        if (!block.is_object())
            continue;
        auto type = json_text(block, "type");
        if (type == "text") {
            auto t = unicode_trim(json_text(block, "text"));
            if (!t.empty())
                parts.push_back(ChatPart { false, markdown_to_html(cut_text(t, 60000)) });
        } else if (type == "tool_use") {
            // Input that is missing or not an object is replaced by an empty object, so the tool
            // still gets its line, just without a detail.
            Json input = block.contains("input") && block["input"].is_object() ? block["input"] : Json::object();
            if (auto line = chat_tool_line(json_text(block, "name"), input, folder))
                parts.push_back(ChatPart { true, *line });
        }
    }
    // An entry with only blank text or tools that get no line adds nothing, so no empty message
    // appears in the list.
    if (parts.empty())
        return;
    // Neighbouring assistant entries become one message that keeps the time of the first. Entries
    // with tool results add nothing to the list, so the order text, tool use, tool result, text
    // still ends as a single message with three parts.
    if (!list.empty() && list.back().who == "claude") {
        for (auto& p : parts)
            list.back().parts.push_back(std::move(p));
        return;
    }
    list.push_back(ChatMessage { "claude", entry_time_ms(entry), {}, std::move(parts) });
}

// The order of the tests matters. Summaries, messages from agents, task notices and interruptions
// are recognised first and become notes; the filter at the end would drop some of them, for
// instance a task notice, because its text starts with "<".
void read_user(Json const& entry, std::vector<ChatMessage>& list)
{
    auto message = entry.find("message");
    if (message == entry.end() || !message->is_object())
        return;
    auto content = message->find("content");
    if (content == message->end())
        return;
    std::string text;
    if (content->is_string()) {
        text = content->get<std::string>();
    } else if (content->is_array()) {
        bool first = true;
        for (auto const& block : *content) {
            // One tool result drops the whole entry, including any text blocks beside it.
            if (json_text(block, "type") == "tool_result")
                return;
        }
        for (auto const& block : *content) {
            if (json_text(block, "type") != "text" || !block.contains("text") || !block["text"].is_string())
                continue;
            text += (first ? "" : "\n") + block["text"].get<std::string>();
            first = false;
        }
    } else {
        return;
    }
    auto t = unicode_trim(text);
    std::optional<std::string> kind;
    std::optional<std::string> origin_name;
    if (auto origin = entry.find("origin"); origin != entry.end() && origin->is_object()) {
        if (auto k = json_string(*origin, "kind"))
            kind = *k;
        if (auto n = json_string(*origin, "name"))
            origin_name = *n;
    }
    auto ms = entry_time_ms(entry);
    if (flag(entry, "isCompactSummary") || t.starts_with("This session is being continued from a previous conversation")) {
        add_note(list, ms, "The earlier conversation was summarised to make room");
        return;
    }
    if (kind == "peer" || t.starts_with("Another Claude session sent a message")) {
        // The name in `origin` wins over the one in the text. With neither, or with an empty one,
        // the note says "another Claude session".
        auto name = origin_name ? origin_name : text_between(t, "teammate_id=\"", "\"");
        std::string from = name && !name->empty() ? "the agent " + cut_text(*name, 40) : "another Claude session";
        auto summary = text_between(t, "summary=\"", "\"");
        add_note(list, ms, summary && !summary->empty() ? "A message from " + from + ": " + cut_text(*summary, 120) : "A message from " + from);
        return;
    }
    if (kind == "task-notification" || t.starts_with("<task-notification>")) {
        auto s = text_between(t, "<summary>", "</summary>");
        add_note(list, ms, s ? cut_text(*s, 140) : std::string("A background task finished"));
        return;
    }
    if (t.starts_with("[Request interrupted by user")) {
        add_note(list, ms, "Interrupted");
        return;
    }
    // An entry without an origin kind passes as typed by the person; with a kind, only "human"
    // does.
    if (flag(entry, "isMeta") || flag(entry, "isVisibleInTranscriptOnly") || (kind && *kind != "human") || t.empty()
        || t.starts_with("<"))
        return;
    list.push_back(ChatMessage { "you", ms, cut_text(t, 60000), {} });
}

}

// Takes the first `open` and the first `close` after it; none if either is missing, an empty
// string if only blanks lie between. In `a id="x y" b` with `id="` and `"`, the opening is found
// at 2, the value runs from 6 to 9, and "x y" comes back.
std::optional<std::string> text_between(std::string_view s, std::string_view open, std::string_view close)
{
    auto at = s.find(open);
    if (at == std::string_view::npos)
        return std::nullopt;
    auto from = at + open.size();
    auto end = s.find(close, from);
    if (end == std::string_view::npos)
        return std::nullopt;
    return unicode_trim(s.substr(from, end - from));
}

// Trimming comes before the search for the line end, so leading blank lines are skipped rather
// than giving an empty result.
std::string chat_first_line(std::string_view s, size_t n)
{
    auto t = unicode_trim(s);
    auto lf = t.find('\n');
    std::string line = lf == std::string::npos ? t : t.substr(0, lf);
    if (lf != std::string::npos && !line.empty() && line.back() == '\r')
        line.pop_back();
    return cut_text(line, n);
}

// Inside `folder` the path becomes relative: "/work/app/src/a.cpp" with "/work/app/" gives
// "src/a.cpp". Elsewhere the last two parts stay: "/usr/include/stdio.h" gives "include/stdio.h".
std::string short_path(std::string_view path, std::string_view folder)
{
    auto p = replace_all(path, "\\", "/");
    auto f = replace_all(folder, "\\", "/");
    size_t n = f.size();
    // Without its trailing slashes the folder ends right where the path must have its separator. A
    // folder of "/" shrinks to nothing and takes the two-part way below.
    while (n > 0 && f[n - 1] == '/')
        --n;
    auto on_boundary = [&](size_t at) {
        // The byte at `at` does not continue a multi-byte character.
        return at >= p.size() || (static_cast<unsigned char>(p[at]) & 0xC0) != 0x80;
    };
    // The size test keeps p[n] in range and leaves something after the slash. The boundary test
    // runs before the prefix is cut, so no character is split. The test for '/' keeps
    // "/work/app2/x" from counting as inside "/work/app".
    if (n != 0 && p.size() > n + 1 && on_boundary(n) && slash_path(std::string_view(p).substr(0, n)) == slash_path(std::string_view(f).substr(0, n))
        && p[n] == '/')
        return p.substr(n + 1);
    auto last = p.rfind('/');
    if (last == std::string::npos)
        return p;
    // For "/etc" the only slash is at 0, and last - 1 would wrap round and find that slash again;
    // the special case returns the path whole.
    auto before = last == 0 ? std::string::npos : p.rfind('/', last - 1);
    return before == std::string::npos ? p : p.substr(before + 1);
}

std::optional<std::string> chat_tool_line(std::string const& name, Json const& input, std::string const& folder)
{
    auto file_short = [&] { return short_path(json_text(input, "file_path"), folder); };
    if (name == "Read")
        return "Read " + file_short();
    if (name == "Write")
        return "Wrote " + file_short();
    if (name == "Edit" || name == "MultiEdit" || name == "NotebookEdit") {
        auto path = json_text(input, "file_path");
        if (path.empty())
            path = json_text(input, "notebook_path");
        return "Edited " + short_path(path, folder);
    }
    if (name == "Bash" || name == "PowerShell")
        return "Ran " + first_line_of(input, "command", 90);
    if (name == "Grep")
        return "Searched for " + first_line_of(input, "pattern", 60);
    if (name == "Glob")
        return "Listed " + first_line_of(input, "pattern", 60);
    if (name == "WebFetch")
        return "Fetched " + first_line_of(input, "url", 80);
    if (name == "WebSearch")
        return "Searched the web: " + first_line_of(input, "query", 70);
    if (name == "Task" || name == "Agent")
        return "Started an agent: " + first_line_of(input, "description", 80);
    if (name == "Skill")
        return "Used the skill " + first_line_of(input, "skill", 60);
    if (name == "SendMessage") {
        if (!json_text(input, "summary").empty())
            return "Sent a message to " + first_line_of(input, "to", 40) + ": " + first_line_of(input, "summary", 80);
        return "Sent a message to " + first_line_of(input, "to", 40);
    }
    if (name == "ExitPlanMode")
        return std::string("Showed its plan");
    if (name == "AskUserQuestion")
        return std::string("Asked you a question");
    for (auto const* quiet : { "TodoWrite", "TaskCreate", "TaskUpdate", "TaskGet", "TaskList", "ToolSearch", "ListAgents" })
        if (name == quiet)
            return std::nullopt;
    // The first "__" after the prefix parts server from tool: "mcp__my_files__read_one" gives "my
    // files: read one". Without a second "__" the full name is returned, as for any tool not
    // listed here.
    if (name.starts_with("mcp__")) {
        auto rest = std::string_view(name).substr(5);
        auto sep = rest.find("__");
        if (sep != std::string_view::npos) {
            auto server = replace_all(rest.substr(0, sep), "_", " ");
            auto tool = replace_all(rest.substr(sep + 2), "_", " ");
            return server + ": " + tool;
        }
    }
    return name;
}

// A file that cannot be opened or is not a regular file gives an empty chat with `more` false, not
// an error.
PhoneChat phone_chat_read(std::filesystem::path const& path, size_t limit)
{
    PhoneChat chat;
    UniqueFd fd = open_transcript(path);
    if (!fd.valid())
        return chat;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return chat;
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // One rule: a file larger than the window is read from its last 6 MiB and counts as cut;
    // a file of exactly 6 MiB or less is read whole.
    bool cut = size > CHAT_WINDOW_BYTES;
    uint64_t from = cut ? size - CHAT_WINDOW_BYTES : 0;
    std::string text = read_range(fd.get(), from, size - from);
    std::string_view rest = text;
    // The window may start in the middle of a line, so everything up to the first line end is
    // skipped. If there is no line end, no messages come out, but `more` is still true.
    if (cut) {
        auto lf = rest.find('\n');
        rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    }
    std::vector<ChatMessage> list;
    for_each_line(rest, [&](std::string_view line) {
        // A line that does not parse, such as one only partly written so far, is skipped and the
        // rest is still read.
        auto entry = json_parse_bounded(line);
        if (!entry || !entry->is_object())
            return;
        if (flag(*entry, "isSidechain"))
            return;
        auto type = json_text(*entry, "type");
        if (type == "user")
            read_user(*entry, list);
        else if (type == "assistant")
            read_assistant(*entry, list);
    });
    size_t lim = limit == 0 ? 1 : std::min<size_t>(limit, 200);
    // Must be worked out before the erase, which hides that there was more. With 250 messages and
    // a limit of 40, `more` is true and the oldest 210 go.
    chat.more = cut || list.size() > lim;
    if (list.size() > lim)
        list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(lim));
    chat.msgs = std::move(list);
    return chat;
}

Json phone_chat_json(PhoneChat const& chat)
{
    Json msgs = Json::array();
    for (auto const& m : chat.msgs) {
        Json parts = Json::array();
        for (auto const& p : m.parts) {
            Json part = Json::object();
            part["kind"] = p.tool ? "tool" : "text";
            // The key differs by kind because "html" holds rendered markup, while "line" is plain
            // text that the receiver has to escape if it puts it into a page.
            part[p.tool ? "line" : "html"] = p.text;
            parts.push_back(std::move(part));
        }
        Json msg = Json::object();
        msg["who"] = m.who;
        msg["ms"] = m.ms;
        msg["text"] = m.text;
        msg["parts"] = std::move(parts);
        msgs.push_back(std::move(msg));
    }
    Json out = Json::object();
    out["msgs"] = std::move(msgs);
    out["more"] = chat.more;
    return out;
}
