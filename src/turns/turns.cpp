/*
 * Reads, checks and writes the lists of turn records, one JSON file per session key, and holds the
 * locks that guard them. turns_load and turns_save handle one key and turns_load_all the whole
 * folder, with turns_parse and turns_text converting between text and records. Neither load nor
 * save takes the session lock, so a caller that changes a list must hold it from the load to the
 * save. Turns that could not be recorded are kept in memory by note_unrecorded.
 */
#include "turns/turns.h"

#include "base/clock.h"
#include "base/json_read.h"

#include "app/dispatcher.h"
#include "base/applog.h"
#include "base/files.h"
#include "base/text.h"
#include "base/utf8.h"
#include "git/gitlog.h"
#include "git/gitops.h"

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace {

char const* json_kind(Json const& v)
{
    switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::number_integer: return v.get<int64_t>() < 0 ? "negative integer" : "integer";
    case Json::value_t::number_unsigned: return "integer";
    default: return "value";
    }
}

Error type_error(Json const& got, std::string_view expected)
{
    return Error(fmt::format("invalid type: {}, expected {}", json_kind(got), expected));
}

Result<std::string> need_text(Json const& obj, char const* key)
{
    auto it = obj.find(key);
    if (it == obj.end())
        return Error(fmt::format("missing field `{}`", key));
    if (!it->is_string())
        return type_error(*it, "a string");
    return it->get<std::string>();
}

// A missing key and an explicit null both mean no value; any other type than text is an error.
Result<std::optional<std::string>> opt_text(Json const& obj, char const* key)
{
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null())
        return std::optional<std::string>();
    if (!it->is_string())
        return type_error(*it, "a string");
    return std::optional<std::string>(it->get<std::string>());
}

// The JSON library may hold a whole number as signed or unsigned, so both forms are accepted. -1
// and 5.0 are refused.
Result<uint64_t> u64_of(Json const& v)
{
    if (v.is_number_unsigned())
        return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0)
        return static_cast<uint64_t>(v.get<int64_t>());
    return type_error(v, "u64");
}

Result<TurnFile> turn_file_from(Json const& v)
{
    if (!v.is_object())
        return type_error(v, "struct TurnFile");
    TurnFile f;
    f.status = TRY(need_text(v, "status"));
    f.path = TRY(need_text(v, "path"));
    return f;
}

}

Json revert_outcome_value(RevertOutcome const& outcome)
{
    Json skipped = Json::array();
    for (auto const& [path, reason] : outcome.skipped)
        skipped.push_back(Json::array({ path, reason }));
    return Json { { "reverted", outcome.reverted }, { "skipped", std::move(skipped) } };
}

Json turn_value(Turn const& t)
{
    Json files = Json::array();
    for (auto const& f : t.files)
        files.push_back(Json { { "status", f.status }, { "path", f.path } });
    Json v = {
        { "id", t.id },
        { "session", t.session },
        { "repo", t.repo },
        { "kind", t.kind },
        { "label", t.label },
        { "started_ms", t.started_ms },
        { "ended_ms", t.ended_ms ? Json(*t.ended_ms) : Json(nullptr) },
        { "before", t.before },
        { "after", t.after ? Json(*t.after) : Json(nullptr) },
        { "files", std::move(files) },
        { "lazy", t.lazy },
    };
    // These last three keys are written only when they hold something, unlike ended_ms and after,
    // which are written as null when unset.
    if (t.reverts)
        v["reverts"] = *t.reverts;
    if (!t.left_alone.empty())
        v["left_alone"] = t.left_alone;
    if (t.note)
        v["note"] = *t.note;
    return v;
}

// Stops at the first field that is missing or of the wrong type, and ignores keys it does not
// know.
Result<Turn> turn_from_value(Json const& v)
{
    if (!v.is_object())
        return type_error(v, "struct Turn");
    Turn t;
    t.id = TRY(need_text(v, "id"));
    t.session = TRY(need_text(v, "session"));
    t.repo = TRY(need_text(v, "repo"));
    t.kind = TRY(need_text(v, "kind"));
    t.label = TRY(need_text(v, "label"));
    auto started = v.find("started_ms");
    if (started == v.end())
        return Error("missing field `started_ms`");
    t.started_ms = TRY(u64_of(*started));
    if (auto ended = v.find("ended_ms"); ended != v.end() && !ended->is_null())
        t.ended_ms = TRY(u64_of(*ended));
    t.before = TRY(need_text(v, "before"));
    t.after = TRY(opt_text(v, "after"));
    auto files = v.find("files");
    if (files == v.end())
        return Error("missing field `files`");
    if (!files->is_array())
        return type_error(*files, "a sequence");
    for (auto const& f : *files)
        t.files.push_back(TRY(turn_file_from(f)));
    // An absent lazy keeps the struct's default, but a null one is an error; for left_alone below,
    // null counts as absent.
    if (auto lazy = v.find("lazy"); lazy != v.end()) {
        if (!lazy->is_boolean())
            return type_error(*lazy, "a boolean");
        t.lazy = lazy->get<bool>();
    }
    t.reverts = TRY(opt_text(v, "reverts"));
    if (auto left = v.find("left_alone"); left != v.end() && !left->is_null()) {
        if (!left->is_array())
            return type_error(*left, "a sequence");
        for (auto const& path : *left) {
            if (!path.is_string())
                return type_error(path, "a string");
            t.left_alone.push_back(path.get<std::string>());
        }
    }
    return t;
}

Result<std::vector<Turn>> turns_parse(std::string_view text)
{
    // The JSON reader keeps the last of two equal keys; a turns file that holds them was not
    // written by us, so it counts as unreadable rather than silently losing a value.
    auto read = json_parse_unique_why(text);
    if (!read.value) {
        if (read.fault == "nesting too deep")
            return Error("nested too deeply");
        return Error(read.fault.starts_with("duplicate field") ? read.fault : json_reader_reason(read.fault));
    }
    auto const& parsed = read.value;
    if (!parsed->is_array())
        return type_error(*parsed, "a sequence");
    std::vector<Turn> turns;
    // One bad record fails the whole text. Returning only the good ones would let the next save
    // drop the rest without notice.
    for (auto const& v : *parsed)
        turns.push_back(TRY(turn_from_value(v)));
    return turns;
}

std::string turns_text(std::vector<Turn> const& turns)
{
    Json list = Json::array();
    for (auto const& t : turns)
        list.push_back(turn_value(t));
    return json_compact(list);
}

// Gives every caller of a key the same mutex for as long as anybody holds it. The caller must keep
// the returned pointer while the mutex is locked.
std::shared_ptr<std::mutex> TurnStore::session_lock(std::string const& key)
{
    std::lock_guard lock(m_mutex);
    if (m_locks.size() > 500) {
        for (auto it = m_locks.begin(); it != m_locks.end();) {
            // A count of 1 means only the map still refers to the mutex. New references are handed
            // out under m_mutex, held here, so it cannot come into use during the sweep. Erasing
            // one in use would give the next caller a different mutex for the same key.
            if (it->second.use_count() == 1)
                it = m_locks.erase(it);
            else
                ++it;
        }
    }
    auto& entry = m_locks[key];
    if (!entry)
        entry = std::make_shared<std::mutex>();
    return entry;
}

size_t TurnStore::lock_count() const
{
    std::lock_guard lock(m_mutex);
    return m_locks.size();
}

// Drops every character except ASCII letters, digits, '-' and '_', so separators and dots in a key
// cannot lead out of the folder: "a/../b" becomes "ab.json".
fs::path turns_file(fs::path const& folder, std::string_view key)
{
    std::string stem;
    for (char c : key) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (ok)
            stem += c;
    }
    return folder / (stem + ".json");
}

// An empty list can mean three things. The file is absent, or it was unreadable and has been set
// aside, and in both cases saving is fine. If it could not be set aside, writable turns false and
// the caller must not save. A caller that passes null cannot tell these apart.
std::vector<Turn> turns_load(TurnStore const& store, std::string const& key, bool* writable)
{
    if (writable)
        *writable = true;
    auto path = turns_file(store.folder(), key);
    auto read = read_file_if_exists(path);
    std::string reason;
    if (read.is_error()) {
        reason = read.error().sentence();
    } else if (!read.value()) {
        return {};
    } else {
        std::string_view text = *read.value();
        if (!is_valid_utf8(text)) {
            reason = "the text is not UTF-8";
        } else {
            // Leading byte order marks are removed here because the parser is meant to see only
            // the JSON.
            while (text.starts_with("\xEF\xBB\xBF"))
                text.remove_prefix(3);
            auto parsed = turns_parse(text);
            if (parsed)
                return parsed.release_value();
            reason = parsed.error().sentence();
        }
    }
    // Set aside rather than read as empty: the next save would otherwise overwrite records
    // that may still be recoverable by hand.
    if (!set_aside_with_warning(path, reason) && writable)
        *writable = false;
    return {};
}

// Shortens the caller's own list, not a copy. Records are appended at the end, so the ones removed
// from the front are the oldest. An empty result means success.
std::optional<Error> turns_save(TurnStore const& store, std::string const& key, std::vector<Turn>& turns)
{
    if (turns.size() > TURNS_KEPT)
        turns.erase(turns.begin(), turns.end() - TURNS_KEPT);
    auto path = turns_file(store.folder(), key);
    auto written = write_file_atomic(path, turns_text(turns), Durability::Flush);
    if (written.is_error())
        return written.release_error();
    return std::nullopt;
}

void TurnStore::note_unrecorded(Turn turn, Error const& why)
{
    turn.note = save_failed_for_room(why, m_folder)
        ? not_saved_when_full("The changes of this turn were not recorded", why, m_folder).sentence()
        : "The changes of this turn were not recorded: " + first_line(why.sentence());
    app_log("WARN", fmt::format("turn  {} not recorded: {}", short_id(turn.session), first_line(why.sentence())));
    std::lock_guard lock(m_mutex);
    auto& list = m_unrecorded[turn.session];
    // A turn noted twice replaces its earlier entry and moves to the end, so the list holds an id
    // once.
    std::erase_if(list, [&](Turn const& t) { return t.id == turn.id; });
    list.push_back(std::move(turn));
    // Keeps at most 20 per session, dropping the one noted longest ago.
    if (list.size() > 20)
        list.erase(list.begin());
}

// Returns a copy, so the caller can read it after the mutex is released.
std::vector<Turn> TurnStore::unrecorded(std::string const& key) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_unrecorded.find(key);
    return it == m_unrecorded.end() ? std::vector<Turn> {} : it->second;
}

// Skips files it cannot read or parse and leaves them where they are, whereas turns_load sets them
// aside. The lists come in directory order, which is not defined, so callers must not rely on it.
std::vector<std::vector<Turn>> turns_load_all(fs::path const& folder)
{
    std::vector<std::vector<Turn>> lists;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return lists;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        auto const& p = it->path();
        auto name = p.filename().string();
        auto dot = name.rfind('.');
        // Takes "a.json" but neither "a.json.tmp" nor a file named just ".json".
        if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "json")
            continue;
        auto text = read_whole_file(p);
        // Read as it stands: a byte order mark in front leaves the file out here.
        if (text.is_error() || !is_valid_utf8(text.value()) || text.value().starts_with("\xEF\xBB\xBF"))
            continue;
        auto parsed = turns_parse(text.value());
        if (parsed)
            lists.push_back(parsed.release_value());
    }
    return lists;
}

// Gives one spelling for a folder however it was reached, so that keys can be compared as text. A
// folder that no longer exists cannot be resolved, and its path is then used as written.
std::string folder_key(fs::path const& path)
{
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    if (!ec)
        return slash_path(display_form(canonical.string()));
    return slash_path(display_form(path.string()));
}

Result<std::vector<TurnFile>> tree_changes(fs::path const& folder, std::string const& a, std::string const& b)
{
    auto changed = TRY(git_diff_tree(folder, {}, a, b, Renames::Off));
    std::vector<TurnFile> files;
    files.reserve(changed.size());
    for (auto& c : changed)
        files.push_back(TurnFile { std::move(c.status), std::move(c.path) });
    return files;
}


// Keeps start times rising within a list even when the clock stands still or steps back: after a
// last record at 5000, a clock at 4990 gives 5001. try_apply uses the result as the record's id
// too, so it must be taken from the list as loaded under the lock.
uint64_t next_record_ms(std::vector<Turn> const& turns)
{
    auto ms = now_ms();
    if (!turns.empty() && turns.back().started_ms >= ms)
        ms = turns.back().started_ms + 1;
    return ms;
}

std::string prompt_label(std::string_view prompt)
{
    // Without a newline find gives npos, and substr then takes the whole prompt.
    auto line = prompt.substr(0, prompt.find('\n'));
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    return cut_chars(display_form(line), LABEL_CHARS);
}
