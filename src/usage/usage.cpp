/*
 * Turns the usage cache into JSON text and back, and carries that text between memory and disk. A
 * save formats the cache under `cache_mutex`, reusing the texts of unchanged records, and hands
 * the result to a `CacheWriter`, whose single writing thread replaces the file. A load goes
 * through the strict `Reader`, where one bad field refuses the whole text and the state starts
 * with an empty cache. The writer's mutex may be taken while `cache_mutex` is held, but not the
 * other way round. After `usage_load_later`, `usage_load_cache` has to run, or whoever locks the
 * cache waits forever.
 */
#include "usage/usage.h"

#include "base/applog.h"
#include "base/files.h"
#include "base/threads.h"
#include "base/utf8.h"
#include "usage/prices.h"

#include <cmath>
#include <fmt/format.h>
#include <iterator>

namespace fs = std::filesystem;

Json tokens_json(Tokens const& t)
{
    return JsonObjectBuilder(4).add("input", t.input).add("output", t.output).add("cache_read", t.cache_read).add("cache_write", t.cache_write).take();
}

namespace {

// The cache is written straight to text rather than through a JSON value: a save runs after
// every changed scan, and the text is as large as the cache.
void put_text(std::string& out, std::string_view text)
{
    // Text of plain ASCII can stand between quotes as it is; a quote, backslash, control character
    // or non-ASCII byte sends the whole string through `json_quote`. A path such as C:\a therefore
    // takes the slower way.
    bool plain = true;
    for (unsigned char c : text)
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) {
            plain = false;
            break;
        }
    if (plain) {
        out += '"';
        out += text;
        out += '"';
    } else {
        out += json_quote(text);
    }
}

void put_float(std::string& out, double value)
{
    // JSON has no spelling for infinity or NaN.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Shortest form that reads back to the same value, with a fraction or exponent kept.
    auto text = fmt::format("{}", value);
    // A 3.0 that was formatted as "3" becomes "3.0", while "0.25" and "1e+20" already show that
    // they are floating-point and stay as they are.
    if (text.find_first_of(".eE") == std::string::npos && text.find_first_of("0123456789") != std::string::npos)
        text += ".0";
    out += text;
}

void put_tokens(std::string& out, Tokens const& t)
{
    fmt::format_to(std::back_inserter(out), "{{\"input\":{},\"output\":{},\"cache_read\":{},\"cache_write\":{}}}", t.input, t.output,
        t.cache_read, t.cache_write);
}

// The member names must match those in `Reader::file`, which refuses a record lacking any of them.
// A field added in both places therefore makes caches written earlier unreadable; the order of the
// members does not matter, since they are looked up by name.
void put_file(std::string& out, FileState const& f)
{
    fmt::format_to(std::back_inserter(out), "{{\"size\":{},\"mtime_ms\":{},\"offset\":{},\"session\":", f.size, f.mtime_ms, f.offset);
    put_text(out, f.session);
    out += ",\"cwd\":";
    put_text(out, f.cwd);
    out += ",\"days\":{";
    bool first = true;
    for (auto const& [key, d] : f.days) {
        if (!first)
            out += ',';
        first = false;
        put_text(out, key);
        out += ":{\"tokens\":";
        put_tokens(out, d.tokens);
        out += ",\"est_tallied\":";
        put_float(out, d.est_tallied);
        out += ",\"est_tail\":";
        put_float(out, d.est_tail);
        out += ",\"est_before\":";
        put_float(out, d.est_before);
        out += '}';
    }
    out += "},\"tally_base\":";
    put_float(out, f.tally_base);
    out += ",\"tally_last\":";
    put_float(out, f.tally_last);
    out += f.has_tally ? ",\"has_tally\":true,\"last_id\":" : ",\"has_tally\":false,\"last_id\":";
    put_text(out, f.last_id);
    out += ",\"last_day\":";
    put_text(out, f.last_day);
    out += ",\"last_tokens\":";
    put_tokens(out, f.last_tokens);
    out += ",\"last_est\":";
    put_float(out, f.last_est);
    fmt::format_to(std::back_inserter(out),
        ",\"messages\":{},\"first_ms\":{},\"last_ms\":{},\"tally_ms\":{},\"untallied_until_ms\":{},\"ctx_tokens\":{},\"model\":",
        f.messages, f.first_ms, f.last_ms, f.tally_ms, f.untallied_until_ms, f.ctx_tokens);
    put_text(out, f.model);
    out += ",\"unknown_models\":[";
    first = true;
    for (auto const& m : f.unknown_models) {
        if (!first)
            out += ',';
        first = false;
        put_text(out, m);
    }
    out += "]}";
}

// Without `saved` each record is formatted anew. With it the output is the same, and afterwards
// `saved` holds exactly one text for each record in `files`.
void put_files(std::string& out, std::map<std::string, FileState> const& files, std::map<std::string, SavedText>* saved)
{
    out += '{';
    bool first = true;
    // Both maps are in the same order: the saved texts are walked beside the records, kept in
    // place when their record is unchanged, and dropped with the records gone from the cache.
    auto s = saved ? saved->begin() : std::map<std::string, SavedText>::iterator {};
    for (auto const& [key, f] : files) {
        if (!first)
            out += ',';
        first = false;
        put_text(out, key);
        out += ':';
        if (!saved) {
            put_file(out, f);
            continue;
        }
        // Zero means that `s` stands on this key's saved text; anything else means there is none,
        // the end of the map included. With saved texts a, c and records b, c: a is erased, c
        // compares greater, b is inserted before it, and `++s` returns to c for the next round.
        int order = 1;
        while (s != saved->end() && (order = s->first.compare(key)) < 0)
            s = saved->erase(s);
        // The new entry belongs right before `s`, so the hint spares a search, and `s` then points
        // at the new entry.
        if (order != 0)
            s = saved->emplace_hint(s, key, SavedText {});
        auto& entry = s->second;
        // The `order` test is needed beside the three numbers: a new entry is all zeros, and a
        // record whose size, time and offset are also 0 would otherwise match it and write an
        // empty text into the JSON. Code that alters a record without moving one of these numbers
        // would get its old text written again.
        if (order != 0 || entry.size != f.size || entry.mtime_ms != f.mtime_ms || entry.offset != f.offset) {
            entry = SavedText { f.size, f.mtime_ms, f.offset, {} };
            put_file(entry.text, f);
        }
        out += entry.text;
        ++s;
    }
    out += '}';
    // What is left sorts after the last record and so belongs to none; with no records at all this
    // empties the map.
    if (saved)
        saved->erase(s, saved->end());
}

// Strict readers: every field present and of its type, or the whole file is unusable.
struct Reader {
    // Once false it stays false, and later reads return zeros or empty values. Callers can read a
    // whole record in a row and test it once at the end, but must not use the values before that
    // test.
    bool ok { true };

    // The pointer leads into `object` and is good only while the parsed JSON lives.
    Json const* field(Json const& object, char const* key)
    {
        if (!ok || !object.is_object()) {
            ok = false;
            return nullptr;
        }
        auto it = object.find(key);
        if (it == object.end()) {
            ok = false;
            return nullptr;
        }
        return &*it;
    }
    // Only whole, non-negative numbers pass: -1 and 5.0 are both refused, as is anything above
    // `max`, which is itself allowed.
    uint64_t u64(Json const& object, char const* key, uint64_t max = UINT64_MAX)
    {
        auto v = field(object, key);
        if (!v)
            return 0;
        if (v->is_number_unsigned() && v->get<uint64_t>() <= max)
            return v->get<uint64_t>();
        ok = false;
        return 0;
    }
    // Whole numbers are accepted too and converted, so 3 reads as 3.0.
    double f64(Json const& object, char const* key)
    {
        auto v = field(object, key);
        if (!v || !v->is_number()) {
            ok = false;
            return 0;
        }
        return v->get<double>();
    }
    std::string text(Json const& object, char const* key)
    {
        auto v = field(object, key);
        if (!v || !v->is_string()) {
            ok = false;
            return {};
        }
        return v->get<std::string>();
    }
    bool boolean(Json const& object, char const* key)
    {
        auto v = field(object, key);
        if (!v || !v->is_boolean()) {
            ok = false;
            return false;
        }
        return v->get<bool>();
    }
    // No type check is needed here: if the value is not an object, the first `u64` clears `ok`
    // through `field`.
    Tokens tokens(Json const& object, char const* key)
    {
        auto v = field(object, key);
        if (!v)
            return {};
        Tokens t;
        t.input = u64(*v, "input");
        t.output = u64(*v, "output");
        t.cache_read = u64(*v, "cache_read");
        t.cache_write = u64(*v, "cache_write");
        return t;
    }
    // Reads on to the end even after a failure and may return a half-filled record; `files` tests
    // `ok` right after the call.
    FileState file(Json const& j)
    {
        FileState f;
        f.size = u64(j, "size");
        f.mtime_ms = u64(j, "mtime_ms");
        f.offset = u64(j, "offset");
        f.session = text(j, "session");
        f.cwd = text(j, "cwd");
        if (auto days = field(j, "days")) {
            // `items()` would also walk an array, with its indexes as keys, so the type is checked
            // first.
            if (!days->is_object())
                ok = false;
            else
                for (auto const& [key, d] : days->items()) {
                    DayAgg day;
                    day.tokens = tokens(d, "tokens");
                    day.est_tallied = f64(d, "est_tallied");
                    day.est_tail = f64(d, "est_tail");
                    day.est_before = f64(d, "est_before");
                    f.days[key] = day;
                }
        }
        f.tally_base = f64(j, "tally_base");
        f.tally_last = f64(j, "tally_last");
        f.has_tally = boolean(j, "has_tally");
        f.last_id = text(j, "last_id");
        f.last_day = text(j, "last_day");
        f.last_tokens = tokens(j, "last_tokens");
        f.last_est = f64(j, "last_est");
        f.messages = u64(j, "messages");
        f.first_ms = u64(j, "first_ms");
        f.last_ms = u64(j, "last_ms");
        f.tally_ms = u64(j, "tally_ms");
        f.untallied_until_ms = u64(j, "untallied_until_ms");
        f.ctx_tokens = u64(j, "ctx_tokens");
        f.model = text(j, "model");
        if (auto models = field(j, "unknown_models")) {
            if (!models->is_array())
                ok = false;
            else
                for (auto const& m : *models) {
                    if (!m.is_string())
                        ok = false;
                    else
                        f.unknown_models.insert(m.get<std::string>());
                }
        }
        return f;
    }
    // Stops at the first bad record, which is then already in `out`. The map may be used only when
    // `ok` is still true; `cache_from_text` drops the whole cache otherwise.
    void files(Json const& map, std::map<std::string, FileState>& out)
    {
        if (!map.is_object()) {
            ok = false;
            return;
        }
        for (auto const& [key, value] : map.items()) {
            out[key] = file(value);
            if (!ok)
                return;
        }
    }
};

}

namespace {

// Assigning to `out` replaces leftover content while letting the string keep its memory, which is
// how a save reuses the writer's spare buffer. The version number must move together with the one
// `cache_from_text` demands.
void cache_text(std::string& out, Cache const& cache, SavedTexts* saved)
{
    out = "{\"version\":2,\"files\":";
    put_files(out, cache.files, saved ? &saved->files : nullptr);
    out += ",\"agents\":";
    put_files(out, cache.agents, saved ? &saved->agents : nullptr);
    out += '}';
}

}

std::string cache_to_text(Cache const& cache)
{
    std::string out;
    cache_text(out, cache, nullptr);
    return out;
}

std::string cache_to_text(Cache const& cache, SavedTexts& saved)
{
    std::string out;
    cache_text(out, cache, &saved);
    return out;
}

std::optional<Cache> cache_from_text(std::string_view text)
{
    // A member given twice makes the file unusable, so the names of every object are checked.
    if (!is_valid_utf8(text))
        return std::nullopt;
    auto parsed = json_parse_unique(text);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    Json const& root = *parsed;
    Reader r;
    Cache cache;
    // A missing or mistyped version reads as 0 and is refused by the same comparison.
    if (r.u64(root, "version", UINT32_MAX) != 2 || !r.ok)
        return std::nullopt;
    if (auto files = r.field(root, "files"))
        r.files(*files, cache.files);
    // Looked up with `find` rather than `field` because this member may be absent, leaving
    // `agents` empty; when present it has to be as sound as `files`.
    if (auto agents = root.find("agents"); r.ok && agents != root.end())
        r.files(*agents, cache.agents);
    if (!r.ok)
        return std::nullopt;
    return cache;
}

namespace {

void load_own_prices(fs::path const& data_dir)
{
    std::vector<OwnPrice> own;
    if (auto text = read_whole_file(data_dir / "prices.json"); !text.is_error())
        if (auto parsed = own_prices_parse(text.value()))
            own = std::move(*parsed);
    // Counted before the move empties `own`. The list is set even when the file is missing or
    // unusable, then with no prices in it.
    auto kept = own.size();
    own_prices_set(std::move(own));
    if (kept > 0)
        app_log("INFO", fmt::format("usage: {} price(s) of your own from prices.json", kept));
}

// A missing, unreadable or refused file all give an empty cache, so the next save writes over it.
Cache read_cache(fs::path const& path)
{
    if (auto text = read_whole_file(path); !text.is_error())
        if (auto parsed = cache_from_text(text.value()))
            return std::move(*parsed);
    return {};
}

}

std::shared_ptr<UsageState> usage_load(fs::path const& data_dir)
{
    load_own_prices(data_dir);
    return std::make_shared<UsageState>(data_dir / "usage-cache.json", read_cache(data_dir / "usage-cache.json"));
}

std::shared_ptr<UsageState> usage_load_later(fs::path const& data_dir)
{
    load_own_prices(data_dir);
    auto state = std::make_shared<UsageState>(data_dir / "usage-cache.json");
    // Done before the state is handed out, so that nobody can take the lock ahead of the load.
    state->cache_mutex.unloaded();
    return state;
}

void usage_load_cache(UsageState& state)
{
    // Nobody holds the lock or reads the cache before loaded(): the cache is this thread's.
    state.cache = read_cache(state.path);
    // Totals worked out for an earlier generation no longer count. `loaded()` must stay last,
    // since it lets the waiters in.
    ++state.generation;
    state.cache_mutex.loaded();
}

// The one writer of a state's cache file: the newest text asked to be written, and whether a
// thread is writing. The thread holds a share of it, so a state may go while it writes.
struct CacheWriter {
    std::mutex mutex;
    std::condition_variable idle;
    // Holds one text only: a newer save replaces one that has not been started.
    std::optional<std::string> next;
    // True from the moment a save claims the writing until the queue is found empty, so one thread
    // at a time touches the file.
    bool writing { false };
    std::string spare; // the memory of the last text written, for the next save to format into
};

UsageState::UsageState(fs::path path, Cache cache)
    : path(std::move(path))
    , cache(std::move(cache))
    , writer(std::make_shared<CacheWriter>())
{
}

namespace {

// Marks when the save was asked for; in the background case the file may still be being written.
void note_saved(UsageState& state)
{
    std::lock_guard lock(state.last_save_mutex);
    state.last_save = std::chrono::steady_clock::now();
}

// The lock is let go during the slow write so that other saves can queue, and the loop then picks
// up the newest text: of three saves asked for meanwhile, only the last is written. `writing` is
// cleared under the same lock that found the queue empty, so a save either has its text picked up
// here or starts a new writer.
void write_queued(std::shared_ptr<CacheWriter> writer, fs::path const& path)
{
    std::unique_lock lock(writer->mutex);
    while (writer->next) {
        auto text = std::move(*writer->next);
        writer->next.reset();
        lock.unlock();
        (void)write_file_atomic(path, text);
        lock.lock();
        // The larger buffer is kept, so that a short text does not cost the next save its memory.
        if (text.capacity() > writer->spare.capacity())
            writer->spare = std::move(text);
    }
    writer->writing = false;
    lock.unlock();
    writer->idle.notify_all();
}

}

// The caller must not hold `cache_mutex`, which is taken here and is not recursive.
void usage_save_in_background(UsageState& state)
{
    std::string text;
    {
        std::lock_guard lock(state.writer->mutex);
        std::swap(text, state.writer->spare);
    }
    bool start = false;
    {
        // The text is queued before the cache's lock is let go, so that a later save's text
        // can never be overtaken by an earlier one.
        std::lock_guard lock(state.cache_mutex);
        cache_text(text, state.cache, &state.saved);
        std::lock_guard queue(state.writer->mutex);
        state.writer->next = std::move(text);
        // True only for the save that finds no writer at work; the others leave their text to the
        // one running.
        start = !std::exchange(state.writer->writing, true);
    }
    if (start) {
        auto started = spawn_named_thread("usage-save", [writer = state.writer, path = state.path] { write_queued(writer, path); });
        // `writing` is already set, so without this fallback on the calling thread later saves
        // would only queue and `usage_wait_for_saves` would never return.
        if (started.is_error())
            write_queued(state.writer, state.path);
    }
    note_saved(state);
}

// A text is queued and `writing` set under one lock, so not writing also means nothing is queued.
// Saves asked for by other threads meanwhile prolong the wait.
void usage_wait_for_saves(UsageState& state)
{
    std::unique_lock lock(state.writer->mutex);
    state.writer->idle.wait(lock, [&] { return !state.writer->writing; });
}

void usage_save(UsageState& state)
{
    usage_save_in_background(state);
    usage_wait_for_saves(state);
}
