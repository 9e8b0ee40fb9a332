#include "usage/tally.h"

#include "base/applog.h"
#include "base/clock.h"
#include "base/files.h"

#include "base/fd.h"
#include "base/json_scan.h"
#include "base/pool.h"
#include "base/text.h"
#include "claude/paths.h"
#include "transcripts/transcripts.h"
#include "usage/prices.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <span>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr size_t READ_BUFFER = 1 << 20;
constexpr uint64_t PRUNE_AGE_MS = 34560000000ull;
constexpr auto SAVE_SPACING = std::chrono::seconds(30);

uint64_t count_of(Json const& object, char const* key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer())
        return 0;
    if (it->is_number_unsigned())
        return it->get<uint64_t>();
    auto v = it->get<int64_t>();
    return v < 0 ? 0 : static_cast<uint64_t>(v);
}

uint64_t meta_mtime_ms(struct stat const& st)
{
    if (st.st_mtim.tv_sec < 0)
        return 0;
    return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}


std::string path_key(fs::path const& path)
{
    return display_form(path.native());
}

std::string name_text(fs::path const& name)
{
    auto const& s = name.native();
    return is_valid_utf8(s) ? s : std::string();
}

// What the tally reads of one entry, gathered while the line is walked instead of parsing
// the whole entry: most of an assistant line is message text the tally never looks at.
struct EntryFacts {
    std::optional<std::string> type;
    std::optional<std::string> timestamp;
    std::optional<std::string> cwd;
    bool sidechain { false };
    std::optional<double> total_cost;
    bool message_object { false };
    std::optional<std::string> model;
    std::optional<std::string> id;
    std::optional<Json> usage; // set only when message.usage is an object
};

// A string member's value, or none when it holds another type (which is skipped).
bool scan_text(JsonScan& scan, std::optional<std::string>& out)
{
    if (scan.peek() != '"') {
        out.reset();
        return scan.skip_value(1);
    }
    out.emplace();
    return scan.read_string(*out);
}

bool scan_message(JsonScan& scan, EntryFacts& facts)
{
    if (scan.peek() != '{') {
        facts.message_object = false;
        facts.model.reset();
        facts.id.reset();
        facts.usage.reset();
        return scan.skip_value(1);
    }
    facts.message_object = true;
    scan.enter_object();
    std::string_view key;
    std::string scratch;
    while (scan.next_key(key, scratch)) {
        bool ok;
        if (key == "model") {
            ok = scan_text(scan, facts.model);
        } else if (key == "id") {
            ok = scan_text(scan, facts.id);
        } else if (key == "usage") {
            bool object = scan.peek() == '{';
            auto text = scan.value_text(2);
            ok = scan.ok();
            facts.usage.reset();
            if (ok && object)
                facts.usage = json_parse_bounded(text);
        } else {
            ok = scan.skip_value(2);
        }
        if (!ok)
            return false;
    }
    return scan.ok();
}

// Reads the facts of one line; false when the line is not one JSON object. A member given
// twice keeps its later value, as a parsed object would.
bool scan_entry(std::string_view line, EntryFacts& facts)
{
    if (line.starts_with("\xEF\xBB\xBF"))
        line.remove_prefix(3);
    JsonScan scan(line);
    if (!scan.enter_object())
        return false;
    std::string_view key;
    std::string scratch;
    while (scan.next_key(key, scratch)) {
        bool ok;
        if (key == "type") {
            ok = scan_text(scan, facts.type);
        } else if (key == "timestamp") {
            ok = scan_text(scan, facts.timestamp);
        } else if (key == "cwd") {
            ok = scan_text(scan, facts.cwd);
        } else if (key == "isSidechain") {
            facts.sidechain = scan.peek() == 't';
            ok = scan.skip_value(1);
        } else if (key == "totalCostUSD") {
            char c = scan.peek();
            if (c == '-' || (c >= '0' && c <= '9')) {
                double v = 0;
                ok = scan.read_number(v);
                facts.total_cost = v;
            } else {
                facts.total_cost.reset();
                ok = scan.skip_value(1);
            }
        } else if (key == "message") {
            ok = scan_message(scan, facts);
        } else {
            ok = scan.skip_value(1);
        }
        if (!ok)
            return false;
    }
    return scan.finish();
}

void tally_assistant(FileState& rec, EntryFacts const& entry)
{
    if (!entry.message_object || !entry.model)
        return;
    auto const& model = *entry.model;
    if (model.empty() || model == "<synthetic>")
        return;
    if (!entry.usage || !entry.usage->is_object())
        return;
    if (rec.cwd.empty() && entry.cwd)
        rec.cwd = *entry.cwd;

    std::string day;
    std::optional<uint64_t> t;
    if (entry.timestamp)
        t = rfc3339_ms(*entry.timestamp);
    if (t)
        day = usage_day_key(*t);
    else
        day = rec.last_day;
    if (day.empty())
        return;

    auto [tokens, cost] = message_usage(*entry.usage, model);
    std::string id = entry.id.value_or(std::string());
    if (!id.empty() && id == rec.last_id) {
        if (tokens.sum() <= rec.last_tokens.sum())
            return;
        if (auto it = rec.days.find(rec.last_day); it != rec.days.end()) {
            auto& d = it->second;
            auto sub = [](uint64_t& a, uint64_t b) { a = a > b ? a - b : 0; };
            sub(d.tokens.input, rec.last_tokens.input);
            sub(d.tokens.output, rec.last_tokens.output);
            sub(d.tokens.cache_read, rec.last_tokens.cache_read);
            sub(d.tokens.cache_write, rec.last_tokens.cache_write);
            d.est_tail = d.est_tail > rec.last_est ? d.est_tail - rec.last_est : 0;
        }
    } else {
        rec.messages += 1;
    }
    auto& agg = rec.days[day];
    agg.tokens += tokens;
    agg.est_tail += cost;
    if (!model_price(model))
        rec.unknown_models.insert(model);
    rec.last_id = id;
    rec.last_day = day;
    rec.last_tokens = tokens;
    rec.last_est = cost;
    if (!entry.sidechain) {
        rec.ctx_tokens = tokens.input + tokens.cache_read + tokens.cache_write;
        rec.model = model;
    }
    if (t) {
        rec.last_ms = *t;
        if (rec.first_ms == 0)
            rec.first_ms = *t;
    }
}

void tally_cost_state(FileState& rec, EntryFacts const& entry)
{
    double total = entry.total_cost.value_or(0);
    if (rec.has_tally) {
        if (rec.tally_last > total + 0.000000001)
            rec.tally_base += rec.tally_last;
    } else {
        double limit = std::max(total * 1.5, total + 5);
        double tail = 0;
        for (auto const& [_, d] : rec.days)
            tail += d.est_tail;
        if (tail > limit) {
            for (auto& [_, d] : rec.days) {
                d.est_before += d.est_tail;
                d.est_tail = 0;
            }
            rec.untallied_until_ms = rec.last_ms == 0 ? 1 : rec.last_ms;
            rec.tally_base -= total;
        }
    }
    rec.tally_ms = rec.last_ms;
    rec.tally_last = total;
    rec.has_tally = true;
    for (auto& [_, d] : rec.days) {
        d.est_tallied += d.est_tail;
        d.est_tail = 0;
    }
    rec.last_est = 0;
}

void tally_line(FileState& rec, std::string_view line)
{
    static constexpr std::string_view USAGE = "\"usage\"";
    static constexpr std::string_view COST = "\"cost-state\"";
    if (!memmem(line.data(), line.size(), USAGE.data(), USAGE.size())
        && !memmem(line.data(), line.size(), COST.data(), COST.size()))
        return;
    EntryFacts facts;
    if (!scan_entry(line, facts) || !facts.type)
        return;
    if (*facts.type == "assistant")
        tally_assistant(rec, facts);
    else if (*facts.type == "cost-state")
        tally_cost_state(rec, facts);
}

// Reads complete lines from the record's offset, `expected` bytes of them as the file's size
// told; false on an open, seek or read failure.
bool read_new_lines(FileState& rec, fs::path const& path, uint64_t expected)
{
    UniqueFd fd = open_transcript(path);
    if (!fd)
        return false;
    if (::lseek(fd.get(), static_cast<off_t>(rec.offset), SEEK_SET) < 0)
        return false;
    // One buffer per thread for every file it reads: a fresh megabyte per file costs more in
    // page faults than reading a small transcript does. It grows only as far as a read needs:
    // the many threads that only ever read what a turn appended keep a small one.
    thread_local std::unique_ptr<char[]> buffer_memory;
    thread_local size_t buffer_size = 0;
    size_t wanted = static_cast<size_t>(std::clamp<uint64_t>(expected + 1, 65536, READ_BUFFER));
    if (buffer_size < wanted) {
        buffer_memory.reset(new char[wanted]);
        buffer_size = wanted;
    }
    std::span<char> buffer(buffer_memory.get(), buffer_size);
    std::string carry; // a line that runs past the buffer
    // A line longer than the cap is passed over whole, never held: its length so far.
    std::optional<uint64_t> skipping;
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return true; // whatever sits in carry has no line feed yet
        // JSON lines never hold a NUL byte: from the first one on this is no transcript (a sparse
        // or binary file), so what follows is not read, now or at the next scan.
        bool no_more = false;
        if (auto* nul = static_cast<char const*>(memchr(buffer.data(), '\0', static_cast<size_t>(n)))) {
            n = nul - buffer.data();
            no_more = true;
        }
        std::string_view chunk(buffer.data(), static_cast<size_t>(n));
        while (!chunk.empty()) {
            auto nl = static_cast<char const*>(memchr(chunk.data(), '\n', chunk.size()));
            if (!nl) {
                if (skipping) {
                    *skipping += chunk.size();
                    break;
                }
                carry.append(chunk);
                if (carry.size() > TRANSCRIPT_LINE_CAP) {
                    skipping = carry.size();
                    carry.clear();
                    carry.shrink_to_fit();
                }
                break;
            }
            size_t len = static_cast<size_t>(nl - chunk.data()) + 1;
            if (skipping) {
                rec.offset += *skipping + len;
                app_log("WARN", fmt::format("usage  a line of {} in {} was passed over (longer than {})", size_text(*skipping + len),
                                    display_form(path.filename().string()), size_text(TRANSCRIPT_LINE_CAP)));
                skipping.reset();
            } else if (carry.empty()) {
                tally_line(rec, chunk.substr(0, len));
                rec.offset += len;
            } else {
                carry.append(chunk.substr(0, len));
                tally_line(rec, carry);
                rec.offset += carry.size();
                carry.clear();
            }
            chunk.remove_prefix(len);
        }
        if (no_more)
            return true;
    }
}

}

std::pair<Tokens, double> message_usage(Json const& usage, std::string_view model)
{
    uint64_t h1 = 0, m5 = 0;
    if (auto cc = usage.find("cache_creation"); cc != usage.end() && cc->is_object()) {
        h1 = count_of(*cc, "ephemeral_1h_input_tokens");
        m5 = count_of(*cc, "ephemeral_5m_input_tokens");
    }
    uint64_t cc = count_of(usage, "cache_creation_input_tokens");
    Tokens t;
    t.input = count_of(usage, "input_tokens");
    t.output = count_of(usage, "output_tokens");
    t.cache_read = count_of(usage, "cache_read_input_tokens");
    t.cache_write = std::max(cc, m5 + h1);
    uint64_t w1h = std::min(t.cache_write, h1);
    auto price = model_price(model);
    if (!price)
        return { t, 0.0 };
    double cost = static_cast<double>(t.input) * price->input;
    cost += static_cast<double>(t.output) * price->output;
    cost += static_cast<double>(t.cache_read) * price->cache_read;
    cost += static_cast<double>(t.cache_write - w1h) * price->input * 1.25;
    cost += static_cast<double>(w1h) * price->input * 2;
    return { t, cost / 1000000 };
}

std::string usage_day_key(uint64_t ms)
{
    // Every zone's offset is a whole number of quarter hours, so one quarter hour lies within
    // one local date; the last answer is reused within it.
    thread_local uint64_t last_bucket = UINT64_MAX;
    thread_local std::string last_key;
    uint64_t bucket = ms / 900000;
    if (bucket == last_bucket)
        return last_key;
    time_t secs = static_cast<time_t>(ms / 1000);
    struct tm tm {};
    if (!localtime_r(&secs, &tm))
        return {};
    char text[32];
    auto n = strftime(text, sizeof text, "%Y-%m-%d", &tm);
    last_bucket = bucket;
    last_key.assign(text, n);
    return last_key;
}

namespace {

struct Found {
    bool agent;
    fs::path path;
    struct stat meta;
    std::string session;
    std::string key;
};


}

bool usage_read_file(UsageState& state, bool agent, fs::path const& path, struct stat const& meta, std::string const& session)
{
    auto key = path_key(path);
    uint64_t size = static_cast<uint64_t>(meta.st_size);
    uint64_t mtime = meta_mtime_ms(meta);
    FileState rec;
    {
        // An unchanged file (nearly all of them at every scan) is told by its size and time
        // alone: its record is copied only when it is read again.
        std::lock_guard lock(state.cache_mutex);
        auto& map = agent ? state.cache.agents : state.cache.files;
        if (auto it = map.find(key); it != map.end()) {
            if (size == it->second.size && mtime == it->second.mtime_ms)
                return false;
            rec = it->second;
        } else if (size == 0 && mtime == 0) {
            return false;
        }
    }
    if (size < rec.offset)
        rec = FileState {};
    if (rec.session.empty())
        rec.session = session;
    if (!read_new_lines(rec, path, size - rec.offset))
        return false;
    rec.size = size;
    rec.mtime_ms = mtime;
    std::lock_guard lock(state.cache_mutex);
    auto& map = agent ? state.cache.agents : state.cache.files;
    map[key] = std::move(rec);
    ++state.generation;
    return true;
}

bool usage_scan(UsageState& state, fs::path const& projects_dir)
{
    // The project folders are walked side by side: a long history has hundreds of them and
    // some 10,000 transcripts, and a rescan that finds nothing new is mostly this walk. Each
    // name is looked at relative to its folder's descriptor (a whole path would be walked
    // again by the system for every file) and a child is read for its metadata only when it
    // is a transcript or when the listing does not say what it is.
    UniqueFd projects_fd = open_folder(projects_dir);
    if (!projects_fd.valid())
        return false;
    auto projects = folder_entries_of(projects_fd.get());
    // Each folder's files are told apart from the unchanged ones under one short holding of
    // the lock, on the walk's own thread, so that only the files whose size or time moved are
    // kept; they are then read side by side on the pool (a first scan reads gigabytes).
    std::vector<std::vector<Found>> per_folder(projects.size());
    parallel_for(projects.size(), [&](size_t f) {
        auto const& project = projects[f];
        if (project.type != DT_DIR && project.type != DT_LNK && project.type != DT_UNKNOWN)
            return;
        UniqueFd folder = open_folder_at(projects_fd.get(), project.name);
        if (!folder.valid())
            return;
        // The folders the transcripts found lie in, the project's first; a path is made only
        // for a transcript that is to be read.
        std::vector<fs::path> bases { projects_dir / project.name };
        auto children = folder_entries_of(folder.get());
        std::vector<Found> out;
        std::vector<std::pair<size_t, std::string>> names; // each found one's folder and name
        std::string prefix; // the folder's key, '/' ended, made only once something is found
        auto key_of = [&](fs::path const& base, std::string& base_key, std::string const& name) {
            if (base_key.empty())
                base_key = path_key(base / "");
            return base_key + (is_valid_utf8(name) ? name : display_form(name));
        };
        for (auto const& child : children) {
            bool jsonl = has_jsonl_extension(child.name);
            if (!jsonl && child.type != DT_DIR && child.type != DT_UNKNOWN)
                continue;
            struct stat st {};
            if (child.type == DT_DIR)
                st.st_mode = S_IFDIR;
            else if (::fstatat(folder.get(), child.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISDIR(st.st_mode)) {
                auto sub_name = child.name + "/subagents";
                UniqueFd sub = open_folder_at(folder.get(), sub_name);
                if (!sub.valid())
                    continue;
                bases.push_back(bases.front() / child.name / "subagents");
                std::string sub_key;
                auto session = is_valid_utf8(child.name) ? child.name : std::string();
                for (auto const& agent : folder_entries_of(sub.get())) {
                    struct stat ast {};
                    if (!has_jsonl_extension(agent.name) || ::fstatat(sub.get(), agent.name.c_str(), &ast, AT_SYMLINK_NOFOLLOW) != 0)
                        continue;
                    out.push_back({ true, {}, ast, session, key_of(bases.back(), sub_key, agent.name) });
                    names.emplace_back(bases.size() - 1, agent.name);
                }
            } else if (jsonl) {
                auto stem = child.name.substr(0, child.name.size() - 6);
                out.push_back({ false, {}, st, is_valid_utf8(stem) ? stem : std::string(), key_of(bases.front(), prefix, child.name) });
                names.emplace_back(0, child.name);
            }
        }
        std::vector<bool> keep(out.size());
        {
            std::lock_guard lock(state.cache_mutex);
            for (size_t i = 0; i < out.size(); ++i) {
                auto const& map = out[i].agent ? state.cache.agents : state.cache.files;
                uint64_t size = static_cast<uint64_t>(out[i].meta.st_size);
                uint64_t mtime = meta_mtime_ms(out[i].meta);
                auto it = map.find(out[i].key);
                keep[i] = it == map.end() ? size != 0 || mtime != 0 : it->second.size != size || it->second.mtime_ms != mtime;
            }
        }
        for (size_t i = 0; i < out.size(); ++i)
            if (keep[i]) {
                out[i].path = bases[names[i].first] / names[i].second;
                per_folder[f].push_back(std::move(out[i]));
            }
    });
    std::vector<Found> found;
    for (auto& list : per_folder)
        std::move(list.begin(), list.end(), std::back_inserter(found));
    std::vector<size_t> moved(found.size());
    for (size_t i = 0; i < found.size(); ++i)
        moved[i] = i;
    // The largest first, so that no long file starts last.
    std::sort(moved.begin(), moved.end(), [&](size_t a, size_t b) { return found[a].meta.st_size > found[b].meta.st_size; });
    std::atomic<bool> read_any { false };
    parallel_for(moved.size(), [&](size_t i) {
        auto const& f = found[moved[i]];
        if (usage_read_file(state, f.agent, f.path, f.meta, f.session))
            read_any.store(true);
    });
    bool changed = read_any.load();

    auto now = now_ms();
    {
        std::lock_guard lock(state.cache_mutex);
        auto before = state.cache.files.size() + state.cache.agents.size();
        for (auto* map : { &state.cache.files, &state.cache.agents }) {
            for (auto it = map->begin(); it != map->end();) {
                auto age = it->second.mtime_ms > now ? 0 : now - it->second.mtime_ms;
                struct stat st {};
                if (age >= PRUNE_AGE_MS && ::stat(it->first.c_str(), &st) != 0)
                    it = map->erase(it);
                else
                    ++it;
            }
        }
        if (state.cache.files.size() + state.cache.agents.size() != before) {
            changed = true;
            ++state.generation;
        }
    }
    if (changed) {
        state.save_pending.store(false);
        usage_save_in_background(state);
    } else if (state.save_pending.exchange(false)) {
        usage_save_in_background(state);
    }
    return changed;
}

void usage_scan_all(UsageState& state, EventEmitter const& events)
{
    if (usage_scan(state, claude_projects_dir()))
        events.emit("usage-update", Json::object());
}

void usage_scan_one(UsageState& state, EventEmitter const& events, fs::path const& transcript)
{
    auto name = transcript.filename();
    if (!has_jsonl_extension(name.native()))
        return;
    auto session = name_text(name.stem());
    bool changed = false;
    struct stat st {};
    if (::stat(transcript.c_str(), &st) == 0)
        changed |= usage_read_file(state, false, transcript, st, session);
    auto folder = transcript;
    folder.replace_extension();
    std::error_code ec;
    fs::directory_iterator agents(folder / "subagents", ec);
    if (!ec) {
        for (auto const& agent : agents) {
            struct stat ast {};
            if (!has_jsonl_extension(agent.path().filename().native()) || ::lstat(agent.path().c_str(), &ast) != 0)
                continue;
            changed |= usage_read_file(state, true, agent.path(), ast, session);
        }
    }
    std::unique_lock lock(state.last_save_mutex);
    if (!state.last_save) {
        lock.unlock();
        if (changed)
            usage_save_in_background(state);
    } else {
        auto now = std::chrono::steady_clock::now();
        auto since = now > *state.last_save ? now - *state.last_save : std::chrono::steady_clock::duration::zero();
        lock.unlock();
        if (changed) {
            if (since > SAVE_SPACING)
                usage_save_in_background(state);
            else
                state.save_pending.store(true);
        }
    }
    if (changed)
        events.emit("usage-update", Json::object());
}

fs::path usage_transcript_key_path(fs::path const& resolved, fs::path const& projects_dir)
{
    std::error_code ec;
    auto real_projects = fs::weakly_canonical(projects_dir, ec);
    if (ec)
        return resolved;
    auto rel = resolved.lexically_relative(real_projects);
    if (rel.empty() || *rel.begin() == "..")
        return resolved;
    return projects_dir / rel;
}
