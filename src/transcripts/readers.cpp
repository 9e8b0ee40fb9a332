/*
 * Answers questions about recorded sessions by parsing transcript lines and picking values out of
 * the message content lists. The reply and plan readers take a window from the file's end and walk
 * its lines newest first, so they can stop as soon as they have what they need. The picture reader
 * goes forward through the tail instead, because a tool result learns its tool's name from the
 * call before it, and the path search reads through every listed transcript. The costlier readers
 * test a raw line for telltale substrings before they parse it. What cannot be found or opened
 * comes back as none, null or an empty list, not as an error.
 */
#include "transcripts/readers.h"

#include "base/applog.h"
#include "base/files.h"
#include "base/limited_log.h"
#include "base/text.h"
#include "transcripts/transcripts.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr uint64_t REPLY_WINDOW = 262144;
// A plan or question that lies further than 6 MiB before the end of the file is not found.
constexpr uint64_t PLAN_WINDOW = 6291456;
// Counted in base64 characters, not in picture bytes: 3145728 characters carry at most 2359296
// decoded bytes.
constexpr size_t PICTURE_DATA_LIMIT = 3145728;

// The last 256 KiB of the transcript as text; none when it cannot be opened or measured.
std::optional<std::string> reply_window(fs::path const& path)
{
    UniqueFd file = open_transcript(path);
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0)
        return std::nullopt;
    auto size = static_cast<uint64_t>(st.st_size);
    // The comparison keeps the unsigned subtraction from wrapping for a short file. A file of
    // 300000 bytes is read from offset 37856, which may fall inside a line; the callers pass over
    // such a fragment when parse_entry refuses it.
    return read_range(file.get(), size >= REPLY_WINDOW ? size - REPLY_WINDOW : 0, REPLY_WINDOW);
}

// `content` may be used only after a true result. It points into `entry`, so the entry must
// outlive it.
bool is_assistant_with_list(Json const& entry, Json const*& content)
{
    if (text_of(entry, "type") != "assistant")
        return false;
    content = message_content(entry);
    return content && content->is_array();
}

}

std::optional<std::string> session_reply(fs::path const& projects_dir, std::string const& session)
{
    auto path = transcript_path(projects_dir, session);
    if (!path)
        return std::nullopt;
    auto window = reply_window(*path);
    if (!window)
        return std::nullopt;
    auto lines = split_lines(*window);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        auto entry = parse_entry(*it);
        Json const* content = nullptr;
        // Sidechain entries are passed over here, while last_reply accepts them.
        if (!entry || is_true(*entry, "isSidechain") || !is_assistant_with_list(*entry, content))
            continue;
        std::string joined;
        bool any = false;
        for (auto const& item : *content) {
            if (text_of(item, "type") != "text")
                continue;
            auto const* text = member(item, "text");
            // Blank text items are left out before the separator is added, so they cause no extra
            // empty lines in the joined reply.
            if (!text || !text->is_string() || trim_unicode(text->get_ref<std::string const&>()).empty())
                continue;
            if (any)
                joined += "\n\n";
            joined += text->get_ref<std::string const&>();
            any = true;
        }
        // An entry with nothing but tool calls or blank text does not end the search: the walk
        // goes on to the entry before it. Only the outer ends are trimmed, so the white space
        // where two items meet is kept.
        if (any)
            return trim_unicode(joined);
    }
    return std::nullopt;
}

std::optional<std::string> last_reply(fs::path const& projects_dir, std::string const& path)
{
    // The NUL test has to come first: system calls end a path at that byte, so the name checked
    // and the name opened could differ.
    if (path.find('\0') != std::string::npos || !is_transcript_file(path, projects_dir)) {
        app_log("WARN", "last_reply: " + display_form(path) + " is not a transcript under ~/.claude/projects");
        return std::nullopt;
    }
    if (auto window = reply_window(path)) {
        auto lines = split_lines(*window);
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            auto entry = parse_entry(*it);
            Json const* content = nullptr;
            if (!entry || !is_assistant_with_list(*entry, content) || content->empty())
                continue;
            // Only the entry's last text item is considered. When it is blank, the search moves to
            // an older entry, not to an earlier item of the same one.
            auto last_text = std::find_if(content->rbegin(), content->rend(), [](Json const& i) { return text_of(i, "type") == "text"; });
            if (last_text == content->rend())
                continue;
            std::string found;
            bool have = false;
            auto last_text_value = text_of(*last_text, "text");
            for (auto line : split_lines(last_text_value)) {
                auto trimmed = trim_unicode(line);
                if (!trimmed.empty()) {
                    found = trimmed;
                    have = true;
                    break;
                }
            }
            if (!have)
                continue;
            // Leading Markdown marks go first, then bold marks and backticks anywhere in the line:
            // "## **Done** in `a.cpp`" becomes "Done in a.cpp". A line made only of such marks,
            // like "---", gives an empty summary, which is still a result and not none.
            size_t cut = found.find_first_not_of(" #*->");
            found = cut == std::string::npos ? std::string() : found.substr(cut);
            found = replace_all(replace_all(found, "**", ""), "`", "");
            return cut_chars(found, 160);
        }
    }
    // Asked again at every turn of the session: the same file without a reply is said once.
    static OnceLogLines no_reply;
    no_reply.note(path, "WARN", "last_reply: no assistant text found in " + display_form(path));
    return std::nullopt;
}

namespace {

// Gives the same four keys whatever the input: a missing option list becomes an empty array, and
// `multi` is true only for a JSON true, not for a string or a number.
Json question_json(Json const& q)
{
    Json options = Json::array();
    if (auto const* list = member(q, "options"); list && list->is_array())
        for (auto const& o : *list)
            options.push_back(Json { { "label", text_of(o, "label") }, { "description", text_of(o, "description") } });
    auto const* multi = member(q, "multiSelect");
    return Json { { "header", text_of(q, "header") }, { "question", text_of(q, "question") },
        { "multi", multi && multi->is_boolean() && multi->get<bool>() }, { "options", options } };
}

}

Json session_plan(fs::path const& projects_dir, std::string const& session)
{
    Json plan = nullptr;
    Json questions = Json::array();
    // Captures by reference, so each return hands out what has been gathered by then: a null plan
    // and no questions on the early exits.
    auto answer = [&] { return Json { { "plan", plan }, { "questions", questions } }; };
    auto path = transcript_path(projects_dir, session);
    if (!path)
        return answer();
    UniqueFd file = open_transcript(*path);
    if (!file)
        return answer();
    struct stat st {};
    // When the size cannot be read it counts as 0, and the window then starts at the beginning of
    // the file.
    uint64_t size = ::fstat(file.get(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    uint64_t start = size >= PLAN_WINDOW ? size - PLAN_WINDOW : 0;
    auto text = read_range(file.get(), start, PLAN_WINDOW);
    auto lines = split_lines(text);
    // Ids of the calls that already have a result. A result is written after its call, so the
    // backward walk meets it first, and by the time the call is reached its id is in the set if it
    // was answered.
    std::set<std::string> answered;
    bool plan_found = false, question_seen = false;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->find("tool_use") == std::string_view::npos && it->find("tool_result") == std::string_view::npos)
            continue;
        auto entry = parse_entry(*it);
        if (!entry || !is_conversation_entry(*entry))
            continue;
        auto const* content = message_content(*entry);
        if (!content || !content->is_array())
            continue;
        for (auto const& item : *content) {
            auto type = text_of(item, "type");
            if (type == "tool_result") {
                if (auto const* id = member(item, "tool_use_id"); id && id->is_string())
                    answered.insert(id->get<std::string>());
                continue;
            }
            if (type != "tool_use")
                continue;
            bool is_answered = answered.contains(text_of(item, "id"));
            auto const* name = member(item, "name");
            if (!name || !name->is_string())
                continue;
            // Gives `input` something to refer to when the call has none, so the lookups below
            // simply find nothing.
            static Json const EMPTY = Json::object();
            auto const* input_ptr = member(item, "input");
            auto const& input = input_ptr ? *input_ptr : EMPTY;
            if (*name == "AskUserQuestion") {
                if (!question_seen && !is_answered)
                    if (auto const* list = member(input, "questions"); list && list->is_array())
                        for (auto const& q : *list)
                            questions.push_back(question_json(q));
                // Set even when the question was answered: only the newest question call counts,
                // and an older one left unanswered is not brought back.
                question_seen = true;
            } else if (*name == "ExitPlanMode" && !plan_found) {
                auto trimmed = trim_unicode(text_of(input, "plan"));
                // A blank plan leaves `plan_found` unset, so an older call can still supply the
                // plan.
                if (trimmed.empty())
                    continue;
                auto const* file_value = member(input, "planFilePath");
                // Unlike questions, an answered plan is still returned, with `pending` false.
                plan = Json { { "text", trimmed }, { "ms", entry_time_ms(*entry) },
                    { "file", file_value && file_value->is_string() ? *file_value : Json(nullptr) }, { "pending", !is_answered } };
                plan_found = true;
            }
        }
        // Tested only after the whole entry, so a plan and a question in the same message are both
        // seen. If either kind never occurs, the walk runs to the start of the window.
        if (plan_found && question_seen)
            break;
    }
    return answer();
}

bool picture_media_type_allowed(std::string_view media_type)
{
    // The match is exact: other letter case or added parameters are refused. session_media puts
    // the accepted text into the data address unchanged.
    return media_type == "image/png" || media_type == "image/jpeg" || media_type == "image/gif" || media_type == "image/webp";
}

bool is_strict_base64(std::string_view data)
{
    if (data.empty() || data.size() % 4 != 0)
        return false;
    size_t pad = 0;
    // The length is at least 4 here, so the second last character exists. "TWE=" has a pad of 1
    // and "TQ==" a pad of 2; an equals sign further forward, as in "T===", falls into the loop
    // below and is refused.
    if (data.back() == '=')
        pad = data[data.size() - 2] == '=' ? 2 : 1;
    for (size_t i = 0; i < data.size() - pad; ++i) {
        char c = data[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
            return false;
    }
    return true;
}

Json session_media(fs::path const& projects_dir, std::string const& session, size_t cap)
{
    struct Picture {
        uint64_t ms;
        std::string tool;
        std::string url;
    };
    // Kept oldest first while reading and turned round for the output.
    std::vector<Picture> pictures;
    auto path = transcript_path(projects_dir, session);
    if (path && cap > 0) {
        auto tail = read_tail(*path);
        // Tool names by call id, filled as the lines go by. A result whose call lies before the
        // tail gets an empty tool name.
        std::map<std::string, std::string> names;
        for_each_line(tail.text, [&](std::string_view line) {
            // Lines with only tool calls must pass too, since they supply the names for later
            // results.
            if (line.find("\"image\"") == std::string_view::npos && line.find("\"tool_use\"") == std::string_view::npos)
                return;
            auto entry = parse_entry(line);
            if (!entry || !is_conversation_entry(*entry))
                return;
            auto const* content = message_content(*entry);
            if (!content || !content->is_array())
                return;
            for (auto const& item : *content) {
                auto type = text_of(item, "type");
                if (type == "tool_use") {
                    names[text_of(item, "id")] = text_of(item, "name");
                    continue;
                }
                if (type != "tool_result")
                    continue;
                auto found = names.find(text_of(item, "tool_use_id"));
                std::string tool = found == names.end() ? std::string() : found->second;
                auto const* inner = member(item, "content");
                if (!inner || !inner->is_array())
                    continue;
                for (auto const& element : *inner) {
                    if (text_of(element, "type") != "image")
                        continue;
                    auto const* source = member(element, "source");
                    if (!source)
                        continue;
                    auto const* media = member(*source, "media_type");
                    auto const* data = member(*source, "data");
                    if (!media || !media->is_string() || !data || !data->is_string())
                        continue;
                    auto const& media_type = media->get_ref<std::string const&>();
                    auto const& bytes = data->get_ref<std::string const&>();
                    // Only raster pictures with well-formed data reach the page: an SVG or a
                    // media type carrying markup would be a document, not a picture.
                    if (!picture_media_type_allowed(media_type) || bytes.size() > PICTURE_DATA_LIMIT || !is_strict_base64(bytes))
                        continue;
                    pictures.push_back({ entry_time_ms(*entry), tool, "data:" + media_type + ";base64," + bytes });
                    // Dropping the oldest at once keeps at most `cap` pictures in memory between
                    // steps. With a cap of 2, pictures A, B, C leave B and C, returned as C, B.
                    if (pictures.size() > cap)
                        pictures.erase(pictures.begin());
                }
            }
        });
    }
    Json out = Json::array();
    for (auto it = pictures.rbegin(); it != pictures.rend(); ++it)
        out.push_back(Json { { "ms", it->ms }, { "tool", it->tool }, { "url", it->url } });
    return out;
}

namespace {

// Makes paths comparable across separators and letter case: "C:\Src\A.cpp" becomes "c:/src/a.cpp".
// Query and recorded path must both pass through it, or the substring test would miss matches.
std::string path_match_key(std::string_view path)
{
    std::string slashed(path);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    return unicode_lower_text(slashed);
}

// What one transcript did to the matching paths. `paths` holds the spellings to show and `keys`
// their match keys at the same index, so the two must grow together.
struct Touch {
    uint32_t reads { 0 };
    uint32_t edits { 0 };
    uint64_t last { 0 };
    std::vector<std::string> paths;
    std::vector<std::string> keys;
};

// False when reading failed part way.
bool scan_touching(fs::path const& path, std::string const& q, std::string const& b, Touch& touch)
{
    auto opened = open_regular_file(path);
    if (opened.is_error())
        return false;
    LineReader lines(std::move(opened.value().fd), TRANSCRIPT_LINE_CAP);
    auto visit = [&](std::string_view raw) {
        // The ending `_path"` covers both keys read below, file_path and notebook_path.
        if (raw.find("\"tool_use\"") == std::string_view::npos || raw.find("_path\"") == std::string_view::npos)
            return;
        // `b` is the query's last path component, empty when the query ends in a slash, which
        // turns this test off. The whole query would not do here: JSON text writes a backslash
        // doubled, so a Windows path in the raw line does not hold the slashed form.
        if (!b.empty()) {
            std::string lower(raw);
            for (auto& c : lower)
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c + 32);
            if (lower.find(b) == std::string::npos)
                return;
        }
        auto entry = parse_entry(is_valid_utf8(raw) ? std::string(raw) : display_form(raw));
        if (!entry || !is_conversation_entry(*entry))
            return;
        auto const* content = message_content(*entry);
        if (!content || !content->is_array())
            return;
        for (auto const& item : *content) {
            if (text_of(item, "type") != "tool_use")
                continue;
            auto name = text_of(item, "name");
            if (name != "Read" && name != "Edit" && name != "Write" && name != "MultiEdit" && name != "NotebookEdit")
                continue;
            auto const* input = member(item, "input");
            if (!input)
                continue;
            auto const* p = member(*input, "file_path");
            if (!p || !p->is_string())
                p = member(*input, "notebook_path");
            if (!p || !p->is_string())
                continue;
            auto const& written = p->get_ref<std::string const&>();
            auto key = path_match_key(written);
            // The query may match anywhere in the path, directories included.
            if (key.find(q) == std::string::npos)
                continue;
            if (name == "Read")
                ++touch.reads;
            else
                ++touch.edits;
            // Only the list of paths stops at three; the counts go on. Spellings with the same key
            // are listed once, in the form met first.
            if (touch.paths.size() < 3 && std::find(touch.keys.begin(), touch.keys.end(), key) == touch.keys.end()) {
                touch.paths.push_back(written);
                touch.keys.push_back(key);
            }
            touch.last = std::max(touch.last, entry_time_ms(*entry));
        }
    };
    std::string_view raw;
    while (lines.next(raw))
        visit(raw);
    // After a failure `touch` may hold partial counts; the caller then drops the transcript.
    return !lines.failed();
}

}

Json sessions_touching(fs::path const& projects_dir, std::string const& query, size_t limit)
{
    auto q = path_match_key(trim_unicode(query));
    if (char_count(q) < 3)
        return Json::array();
    auto slash = q.rfind('/');
    // "src/Main.cpp" gives q "src/main.cpp" and b "main.cpp"; without a slash both are the same.
    auto b = slash == std::string::npos ? q : q.substr(slash + 1);
    struct Row {
        uint64_t last;
        Json json;
    };
    std::vector<Row> rows;
    for (auto const& c : list_transcripts(projects_dir)) {
        Touch touch;
        if (!scan_touching(c.path, q, b, touch) || (touch.reads == 0 && touch.edits == 0))
            continue;
        auto meta = transcript_meta(c.path);
        auto modified = file_mtime_ms(c.path);
        // When no matching entry carried a time, the file's modification time stands in, so the
        // row still has a place in the order.
        auto last = touch.last != 0 ? touch.last : modified;
        rows.push_back({ last, Json { { "id", file_stem_text(c.path) }, { "cwd", meta ? meta->cwd : "" }, { "title", meta ? meta->title : "" },
                                   { "modified_ms", modified }, { "reads", touch.reads }, { "edits", touch.edits }, { "last_ms", last },
                                   { "paths", touch.paths } } });
    }
    // Rows with equal times keep the order in which the transcripts were listed.
    std::stable_sort(rows.begin(), rows.end(), [](Row const& a, Row const& b) { return a.last > b.last; });
    Json out = Json::array();
    // The limit can apply only here: which rows are newest is known after all transcripts have
    // been scanned, so a small limit shortens the answer but not the reading.
    for (size_t i = 0; i < rows.size() && i < limit; ++i)
        out.push_back(std::move(rows[i].json));
    return out;
}
