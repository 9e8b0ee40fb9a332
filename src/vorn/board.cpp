/*
 * Builds the board, one JSON object, from the files of a project folder. vorn_board_read is the
 * entry: each file passes vorn_file_text_time, which checks type, size and encoding, and then goes
 * on as plain text, through the JSON reader or through the YAML reader. JSON written by Claude
 * gets a normalise step that replaces values of the wrong type, so later code can read those keys
 * without testing them. A part that cannot be read becomes null and leaves the other parts alone.
 * Nothing is kept between calls.
 */
#include "vorn/board.h"

#include "base/files.h"
#include "base/utf8.h"
#include "docs/yaml_tree.h"
#include "vorn/project.h"

#include <algorithm>
#include <sys/stat.h>

namespace fs = std::filesystem;

std::optional<std::pair<std::string, uint64_t>> vorn_file_text_time(fs::path const& folder, std::string const& relative)
{
    auto path = folder / relative;
    struct stat st {};
    // The size is tested before the read so that a huge file is never loaded.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > BOARD_FILE_LIMIT)
        return std::nullopt;
    // The file can grow or be replaced after the stat, so the size is tested again on the text
    // itself. The time comes from before the read: a write in between gives the new text with the
    // old time, and the next read brings the new time.
    auto text = read_whole_file(path, vorn_file_rules(folder, BOARD_FILE_LIMIT));
    if (text.is_error() || text.value().size() > BOARD_FILE_LIMIT || !is_valid_utf8(text.value()))
        return std::nullopt;
    // Milliseconds since 1970: 1700000000 s and 250000000 ns give 1700000000250. An earlier time
    // becomes 0, because a negative number cast to unsigned would turn into a huge one.
    uint64_t at = st.st_mtim.tv_sec < 0 ? 0
                                         : static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
    return std::make_pair(text.release_value(), at);
}

Json vorn_json_file_read(fs::path const& folder, std::string const& relative)
{
    auto file = vorn_file_text_time(folder, relative);
    if (!file)
        return nullptr;
    auto value = json_parse(file->first);
    // A list or a bare word can be valid JSON, but it has no place for `at`. An `at` that the file
    // holds itself is overwritten by the file's time.
    if (!value || !value->is_object())
        return nullptr;
    (*value)["at"] = file->second;
    return std::move(*value);
}

// Keeps the order and drops what is not a string: ["a", 1, "b"] gives ["a", "b"]. Anything but an
// array gives an empty array, so callers can loop over the result without a test.
Json json_string_items(Json const& value)
{
    Json out = Json::array();
    if (value.is_array())
        for (auto const& item : value)
            if (item.is_string())
                out.push_back(item);
    return out;
}

Json json_object_items(Json const& value)
{
    Json out = Json::array();
    if (value.is_array())
        for (auto const& item : value)
            if (item.is_object())
                out.push_back(item);
    return out;
}

namespace {

Json text_or_empty(Json const& object, char const* key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? *it : Json("");
}

// Only a real JSON true counts; the string "true" and the number 1 are false.
bool flag(Json const& object, char const* key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Gives a copy, so a caller can filter the value and assign the result to the same key. A missing
// key and a null look alike.
Json member(Json const& object, char const* key)
{
    auto it = object.find(key);
    return it == object.end() ? Json(nullptr) : *it;
}

// Only the keys named here are forced into shape; others, such as `at`, stay as they were read.
Json normalise_status(Json v)
{
    v["todo"] = json_string_items(member(v, "todo"));
    v["said"] = text_or_empty(v, "said");
    v["step"] = text_or_empty(v, "step");
    v["state"] = text_or_empty(v, "state");
    return v;
}

Json normalise_questions(Json v)
{
    v["step"] = text_or_empty(v, "step");
    Json kept = Json::array();
    for (auto q : json_object_items(member(v, "questions"))) {
        // A question is dropped whole when its id or its text is not a string; the fields below
        // get a fallback instead.
        if (!q.contains("id") || !q["id"].is_string() || !q.contains("ask") || !q["ask"].is_string())
            continue;
        q["options"] = json_string_items(member(q, "options"));
        q["multi"] = flag(q, "multi");
        auto secret = member(q, "secret");
        // The secret is the name of a setting, kept only when setting_name_ok accepts it. Any
        // other value becomes null.
        q["secret"] = secret.is_string() && setting_name_ok(secret.get<std::string>()) ? secret : Json(nullptr);
        kept.push_back(std::move(q));
    }
    v["questions"] = std::move(kept);
    return v;
}

Json normalise_check(Json v)
{
    Json items = Json::array();
    for (auto item : json_object_items(member(v, "items"))) {
        item["name"] = text_or_empty(item, "name");
        item["plain"] = text_or_empty(item, "plain");
        item["ok"] = flag(item, "ok");
        item["needs_you"] = flag(item, "needs_you");
        items.push_back(std::move(item));
    }
    v["items"] = std::move(items);
    return v;
}

Json normalise_ship(Json v)
{
    Json findings = Json::array();
    for (auto f : json_object_items(member(v, "findings"))) {
        f["plain"] = text_or_empty(f, "plain");
        auto level = member(f, "level");
        // Only the word "must" in any mix of cases counts. The length is tested first, then A to Z
        // are lowered by adding 32 ('M' 77 becomes 'm' 109), so "MUST" matches. A missing level, a
        // number or any other word ends as "should".
        bool must = level.is_string() && level.get<std::string>().size() == 4;
        if (must) {
            auto word = level.get<std::string>();
            for (auto& c : word)
                c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            must = word == "must";
        }
        f["level"] = must ? "must" : "should";
        f["fixed"] = flag(f, "fixed");
        findings.push_back(std::move(f));
    }
    v["findings"] = std::move(findings);
    Json where = Json::array();
    for (auto w : json_object_items(member(v, "where"))) {
        w["name"] = text_or_empty(w, "name");
        w["steps"] = json_string_items(member(w, "steps"));
        where.push_back(std::move(w));
    }
    v["where"] = std::move(where);
    v["ok"] = json_string_items(member(v, "ok"));
    return v;
}

// A plain scalar that YAML reads as null, a boolean or a number.
enum class Plain { Null, Bool, Int, Number, Text };

// The order of the tests matters: strtod would also take "12", so whole numbers are picked out
// first. "1.5" is a Number, "1.2.3" is Text.
Plain plain_kind(std::string const& s)
{
    static char const* const nulls[] = { "", "~", "null", "Null", "NULL" };
    for (auto n : nulls)
        if (s == n)
            return Plain::Null;
    static char const* const bools[] = { "true", "True", "TRUE", "false", "False", "FALSE" };
    for (auto b : bools)
        if (s == b)
            return Plain::Bool;
    size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    // The test on i keeps a lone "-" from counting as a whole number, since all_of is true for an
    // empty range.
    if (i < s.size() && std::all_of(s.begin() + static_cast<long>(i), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return Plain::Int;
    char* end = nullptr;
    std::strtod(s.c_str(), &end);
    // strtod also takes "inf" and "nan"; asking for a digit or a point at the end leaves those
    // words as Text.
    if (end && *end == '\0' && !s.empty() && (std::isdigit(static_cast<unsigned char>(s.back())) || s.back() == '.'))
        return Plain::Number;
    return Plain::Text;
}

using Id = YamlTree::Id;

// The roadmap text rule: a non-empty text, a number as its text, else the empty text. A value
// with a tag of its own counts as missing.
std::string roadmap_text(YamlTree const& y, Id node)
{
    if (!y.is(node, YamlTree::Kind::Scalar))
        return "";
    auto s = std::string(y.scalar(node));
    // This comes before the test of the kind, so a text with this tag is returned as written, even
    // if it is "null" or "007".
    if (y.tag(node) == "!")
        return s;
    if (!y.plain(node))
        return "";
    auto kind = plain_kind(s);
    if (kind == Plain::Null || kind == Plain::Bool)
        return "";
    // A whole number is written in its shortest form: "007" gives "7" and "+5" gives "5". One too
    // large for 64 bits makes stoll throw and keeps its own spelling, as does a number with a
    // fraction.
    if (kind == Plain::Int) {
        try {
            return std::to_string(std::stoll(s));
        } catch (...) {
            return s;
        }
    }
    return s;
}

// Stricter than roadmap_text: a plain number does not count as text here.
bool is_text_item(YamlTree const& y, Id node)
{
    if (!y.is(node, YamlTree::Kind::Scalar))
        return false;
    if (!y.plain(node))
        return true; // quoted, or a tag of its own: tags are looked through
    return plain_kind(std::string(y.scalar(node))) == Plain::Text;
}

uint64_t task_effort(YamlTree const& y, Id node)
{
    if (!y.is(node, YamlTree::Kind::Scalar) || y.tag(node) == "!")
        return 1;
    auto s = y.scalar(node);
    // Nineteen digits at most stay below the limit of uint64_t, so stoull cannot throw. A sign, a
    // fraction or a longer number falls back to an effort of 1, while 0 is kept.
    if (s.empty() || s.size() > 19 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 1;
    return std::stoull(std::string(s));
}

}

// The null of an unread file passes straight through, and a kind not listed here comes back
// unchanged.
Json vorn_state_files_read(std::string const& kind, Json value)
{
    if (!value.is_object())
        return nullptr;
    if (kind == "status")
        return normalise_status(std::move(value));
    if (kind == "questions")
        return normalise_questions(std::move(value));
    if (kind == "check")
        return normalise_check(std::move(value));
    if (kind == "ship")
        return normalise_ship(std::move(value));
    return value;
}

// Flattens the phases into one list of tasks in file order; the phases themselves do not reach the
// board.
Json vorn_roadmap_read(std::string const& text, uint64_t at)
{
    auto parsed = YamlTree::parse(text);
    if (parsed.is_error())
        return nullptr;
    auto const& y = parsed.value();
    // A walk that its aliases take past ten times the file's own values ends here as a roadmap
    // that does not parse, before the task objects it would make fill the memory.
    try {
        auto doc = y.root();
        Json out = Json::object();
        out["project"] = roadmap_text(y, y.get(doc, "project"));
        out["tagline"] = roadmap_text(y, y.get(doc, "tagline"));
        Json tasks = Json::array();
        // A roadmap without a list of phases still counts as read and gets an empty task list;
        // null is kept for one that fails.
        auto phases = y.get(doc, "phases");
        if (y.is(phases, YamlTree::Kind::Sequence)) {
            for (size_t p = 0; p < y.size(phases); ++p) {
                auto list = y.get(y.at(phases, p), "tasks");
                if (!y.is(list, YamlTree::Kind::Sequence))
                    continue;
                for (size_t i = 0; i < y.size(list); ++i) {
                    auto task = y.at(list, i);
                    Json t = Json::object();
                    t["id"] = roadmap_text(y, y.get(task, "id"));
                    t["title"] = roadmap_text(y, y.get(task, "title"));
                    t["status"] = roadmap_text(y, y.get(task, "status"));
                    t["effort"] = task_effort(y, y.get(task, "effort"));
                    Json deps = Json::array();
                    auto d = y.get(task, "depends_on");
                    if (y.is(d, YamlTree::Kind::Sequence))
                        for (size_t k = 0; k < y.size(d); ++k)
                            if (auto item = y.at(d, k); is_text_item(y, item))
                                deps.push_back(std::string(y.scalar(item)));
                    t["depends_on"] = std::move(deps);
                    t["see"] = roadmap_text(y, y.get(task, "see"));
                    tasks.push_back(std::move(t));
                }
            }
        }
        out["tasks"] = std::move(tasks);
        out["at"] = at;
        return out;
    } catch (...) {
        return nullptr;
    }
}

// The files are read one after another, so a write in the middle can show in one part and not in
// another. That is why each part carries its own time.
Json vorn_board_read(fs::path const& folder)
{
    Json board = Json::object();
    board["project"] = vorn_json_file_read(folder, ".vorn/project.json");
    // A record with a value of the wrong type (an approval written as a word) is as damaged as
    // one that does not parse: the board must not read it as "not approved yet".
    if (!board["project"].is_null() && !vorn_record_whole(board["project"]))
        board["project"] = nullptr;
    board["status"] = vorn_state_files_read("status", vorn_json_file_read(folder, ".vorn/status.json"));
    board["questions"] = vorn_state_files_read("questions", vorn_json_file_read(folder, ".vorn/questions.json"));
    auto doc = [&](char const* path) -> Json {
        auto file = vorn_file_text_time(folder, path);
        if (!file)
            return nullptr;
        return Json { { "text", file->first }, { "at", file->second } };
    };
    board["idea"] = doc("docs/idea.md");
    board["plan"] = doc("docs/plan.md");
    auto roadmap = vorn_file_text_time(folder, "roadmap.yaml");
    // Null stands both for a missing roadmap and for one that does not parse.
    board["roadmap"] = roadmap ? vorn_roadmap_read(roadmap->first, roadmap->second) : Json(nullptr);
    board["check"] = vorn_state_files_read("check", vorn_json_file_read(folder, ".vorn/check.json"));
    board["ship"] = vorn_state_files_read("ship", vorn_json_file_read(folder, ".vorn/ship.json"));
    // Gets no fixed shape, unlike the files above: whoever uses it must test its values.
    board["app"] = vorn_json_file_read(folder, ".vorn/app.json");
    // The record is there (the folder is a project) but cannot be read: the board must not
    // guess how far the project got.
    if (board["project"].is_null() && is_vorn_project(folder))
        board["damaged"] = true;
    return board;
}
