#include "usage/usage.h"

#include "base/applog.h"
#include "base/files.h"
#include "base/utf8.h"
#include "usage/prices.h"

#include <fmt/format.h>

namespace fs = std::filesystem;

Json tokens_json(Tokens const& t)
{
    Json out = Json::object();
    out["input"] = t.input;
    out["output"] = t.output;
    out["cache_read"] = t.cache_read;
    out["cache_write"] = t.cache_write;
    return out;
}

namespace {

Json day_json(DayAgg const& d)
{
    Json out = Json::object();
    out["tokens"] = tokens_json(d.tokens);
    out["est_tallied"] = d.est_tallied;
    out["est_tail"] = d.est_tail;
    out["est_before"] = d.est_before;
    return out;
}

Json file_json(FileState const& f)
{
    Json out = Json::object();
    out["size"] = f.size;
    out["mtime_ms"] = f.mtime_ms;
    out["offset"] = f.offset;
    out["session"] = f.session;
    out["cwd"] = f.cwd;
    Json days = Json::object();
    for (auto const& [key, day] : f.days)
        days[key] = day_json(day);
    out["days"] = std::move(days);
    out["tally_base"] = f.tally_base;
    out["tally_last"] = f.tally_last;
    out["has_tally"] = f.has_tally;
    out["last_id"] = f.last_id;
    out["last_day"] = f.last_day;
    out["last_tokens"] = tokens_json(f.last_tokens);
    out["last_est"] = f.last_est;
    out["messages"] = f.messages;
    out["first_ms"] = f.first_ms;
    out["last_ms"] = f.last_ms;
    out["tally_ms"] = f.tally_ms;
    out["untallied_until_ms"] = f.untallied_until_ms;
    out["ctx_tokens"] = f.ctx_tokens;
    out["model"] = f.model;
    Json models = Json::array();
    for (auto const& m : f.unknown_models)
        models.push_back(m);
    out["unknown_models"] = std::move(models);
    return out;
}

// Strict readers: every field present and of its type, or the whole file is unusable.
struct Reader {
    bool ok { true };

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
    FileState file(Json const& j)
    {
        FileState f;
        f.size = u64(j, "size");
        f.mtime_ms = u64(j, "mtime_ms");
        f.offset = u64(j, "offset");
        f.session = text(j, "session");
        f.cwd = text(j, "cwd");
        if (auto days = field(j, "days")) {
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

std::string cache_to_text(Cache const& cache)
{
    Json root = Json::object();
    root["version"] = 2;
    Json files = Json::object();
    for (auto const& [key, f] : cache.files)
        files[key] = file_json(f);
    root["files"] = std::move(files);
    Json agents = Json::object();
    for (auto const& [key, f] : cache.agents)
        agents[key] = file_json(f);
    root["agents"] = std::move(agents);
    return json_compact(root);
}

std::optional<Cache> cache_from_text(std::string_view text)
{
    if (!is_valid_utf8(text) || !json_depth_within(text))
        return std::nullopt;
    // A member given twice makes the file unusable, so the keys of every object are checked.
    std::vector<std::vector<std::string>> seen;
    bool duplicate = false;
    Json::parser_callback_t check = [&](int, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start)
            seen.emplace_back();
        else if (event == Json::parse_event_t::object_end && !seen.empty())
            seen.pop_back();
        else if (event == Json::parse_event_t::key && !seen.empty()) {
            auto const& key = parsed.get_ref<std::string const&>();
            for (auto const& k : seen.back())
                if (k == key)
                    duplicate = true;
            seen.back().push_back(key);
        }
        return true;
    };
    Json root = Json::parse(text, check, /*allow_exceptions=*/false);
    if (root.is_discarded() || duplicate || !root.is_object())
        return std::nullopt;
    Reader r;
    Cache cache;
    if (r.u64(root, "version", UINT32_MAX) != 2 || !r.ok)
        return std::nullopt;
    if (auto files = r.field(root, "files"))
        r.files(*files, cache.files);
    if (auto agents = root.find("agents"); r.ok && agents != root.end())
        r.files(*agents, cache.agents);
    if (!r.ok)
        return std::nullopt;
    return cache;
}

std::shared_ptr<UsageState> usage_load(fs::path const& data_dir)
{
    std::vector<OwnPrice> own;
    if (auto text = read_whole_file(data_dir / "prices.json"); !text.is_error())
        if (auto parsed = own_prices_parse(text.value()))
            own = std::move(*parsed);
    auto kept = own.size();
    own_prices_set(std::move(own));
    if (kept > 0)
        app_log("INFO", fmt::format("usage: {} price(s) of your own from prices.json", kept));

    Cache cache;
    if (auto text = read_whole_file(data_dir / "usage-cache.json"); !text.is_error())
        if (auto parsed = cache_from_text(text.value()))
            cache = std::move(*parsed);
    return std::make_shared<UsageState>(data_dir / "usage-cache.json", std::move(cache));
}

void usage_save(UsageState& state)
{
    std::string text;
    {
        std::lock_guard lock(state.cache_mutex);
        text = cache_to_text(state.cache);
    }
    (void)write_file_atomic(state.path, text);
    std::lock_guard lock(state.last_save_mutex);
    state.last_save = std::chrono::steady_clock::now();
}
