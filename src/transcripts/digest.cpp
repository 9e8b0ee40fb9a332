#include "transcripts/digest.h"

#include "base/files.h"
#include "base/text.h"
#include "claude/paths.h"
#include "transcripts/entry_scan.h"
#include "transcripts/transcripts.h"

#include <algorithm>
#include <bitset>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr size_t PREFIX_LINE_LIMIT = 4194303;
constexpr size_t DIGEST_CACHE_LIMIT = 40;
constexpr size_t PREFIX_CACHE_LIMIT = 200;
constexpr size_t CACHE_LINE = 64;
constexpr size_t PREFETCH_AHEAD = 2048;

char const* const TEST_MARKS[] = { "pytest", "cargo test", "npm test", "npm run test", "pnpm test", "yarn test", "vitest", "jest",
    "unittest", "go test", "dotnet test", "node --test", "mvn test", "gradle test", "tox" };
char const* const SHELL_MARKS[] = { "run_in_background", "backgroundTaskId", "task-notification", "TaskStop", "KillShell", "KillBash" };

// The byte length of the Unicode space that starts at `at`, or 0 when none does.
size_t space_at(std::string_view text, size_t at)
{
    auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x80)
        return is_unicode_space(c) ? 1 : 0;
    size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 0;
    if (n == 0 || at + n > text.size())
        return 0;
    uint32_t cp = c & (n == 2 ? 0x1F : 0x0F);
    for (size_t i = 1; i < n; ++i) {
        auto d = static_cast<unsigned char>(text[at + i]);
        if ((d & 0xC0) != 0x80)
            return 0;
        cp = cp << 6 | (d & 0x3F);
    }
    if (cp < (n == 2 ? 0x80u : 0x800u))
        return 0;
    return is_unicode_space(cp) ? n : 0;
}

// Where the text's leading Unicode spaces end.
size_t leading_spaces(std::string_view text)
{
    size_t start = 0;
    while (start < text.size())
        if (auto n = space_at(text, start))
            start += n;
        else
            break;
    return start;
}

// cut_chars(trim_unicode(text), count), reading only as far as the cut: a turn's texts can be
// megabytes each and only the last one is kept.
std::string clip_trimmed(std::string_view text, size_t count)
{
    size_t start = leading_spaces(text);
    auto cut = cut_chars(text.substr(start), count);
    size_t after = start + cut.size();
    while (after < text.size())
        if (auto n = space_at(text, after))
            after += n;
        else
            break;
    // Only spaces follow the cut: the end is trimmed as well, from the back.
    if (after == text.size()) {
        size_t end = cut.size();
        while (end > 0) {
            size_t at = end - 1;
            while (at > 0 && end - at < 3 && (static_cast<unsigned char>(cut[at]) & 0xC0) == 0x80)
                --at;
            auto n = space_at(cut, at);
            if (n == 0 || at + n != end)
                break;
            end = at;
        }
        cut.resize(end);
    }
    return cut;
}

struct PrefixEntry {
    uint64_t offset { 0 };
    ShellTracker tracker;
};

std::mutex g_prefix_mutex;
std::map<fs::path, PrefixEntry> g_prefix;
std::atomic<uint64_t> g_prefix_bytes { 0 };

struct CachedDigest {
    int64_t sec { 0 };
    int64_t nsec { 0 };
    uint64_t size { 0 };
    SessionDigest digest;
};
std::mutex g_digest_mutex;
std::map<fs::path, CachedDigest> g_digests;

std::mutex g_shells_mutex;
std::map<std::string, std::vector<ShellRecord>> g_shells;

bool has_shell_mark(std::string_view line)
{
    return std::any_of(std::begin(SHELL_MARKS), std::end(SHELL_MARKS), [&](char const* m) { return line.find(m) != std::string_view::npos; });
}

bool is_test_command(std::string const& command)
{
    std::string lower = command;
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return std::any_of(std::begin(TEST_MARKS), std::end(TEST_MARKS), [&](char const* m) { return lower.find(m) != std::string::npos; });
}


void feed_prefix_line(ShellTracker& tracker, std::string_view line)
{
    if (!has_shell_mark(line))
        return;
    std::string repaired;
    if (!is_valid_utf8(line)) {
        repaired = display_form(line);
        line = repaired;
    }
    auto entry = scan_entry(line);
    if (!entry || entry->sidechain)
        return;
    shell_records(tracker, *entry, entry->time_ms);
}

// Feeds the shell lines of [offset, end) to the tracker; lines longer than the limit are passed
// over unread.
void scan_prefix(fs::path const& path, uint64_t offset, uint64_t end, ShellTracker& tracker)
{
    auto fd = open_transcript(path);
    if (!fd || end <= offset || ::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
        return;
    LineReader lines(std::move(fd), PREFIX_LINE_LIMIT, end - offset);
    std::string_view line;
    while (lines.next(line))
        feed_prefix_line(tracker, line);
    g_prefix_bytes += lines.bytes_read();
}

// The text of a person's prompt when the entry is one: a user entry, not a meta one, whose
// content is text or a list without tool results, and whose text does not start with "<".
std::optional<std::string> prompt_text(ScannedEntry const& entry)
{
    using Content = ScannedEntry::Content;
    if (entry.type != "user" || entry.meta || entry.content == Content::None)
        return std::nullopt;
    std::string candidate;
    if (entry.content == Content::String) {
        candidate = entry.content_string;
    } else if (entry.content == Content::Array
        && std::none_of(entry.items.begin(), entry.items.end(), [](ScannedItem const& i) { return i.type == "tool_result"; })) {
        // message_text of the list: its "text" items joined by line breaks.
        bool first = true;
        for (auto const& item : entry.items) {
            if (item.type != "text" || !item.text)
                continue;
            if (!first)
                candidate += '\n';
            candidate += *item.text;
            first = false;
        }
    } else {
        return std::nullopt;
    }
    auto trimmed = trim_unicode(candidate);
    if (trimmed.empty() || trimmed[0] == '<')
        return std::nullopt;
    return trimmed;
}

// Marks of what a line before the last prompt can still change: tasks, agents, pictures, the
// permission mode and background shells (the walk starts again at the last prompt). Claude
// Code writes names and keys unescaped, so a line that holds none of them changes none of
// these. "Task" stands for every name that holds it (TaskCreate, backgroundTaskId, ...).
constexpr std::string_view EARLIER_MARKS[] = { "task-notification", "TodoWrite", "Task", "\"Agent\"", "image", "permissionMode",
    "Bash", "PowerShell", "run_in_background", "KillShell", "KillBash" };

// Whether the text holds one of the marks, in one pass: each pair of bytes that starts a mark
// is looked up in a table, and only there is the rest compared.
class MarkFinder {
public:
    MarkFinder()
    {
        for (auto m : EARLIER_MARKS)
            m_starts[pair_at(m.data())] = true;
    }

    bool any_in(std::string_view text) const
    {
        if (text.size() < 2)
            return false;
        char const* p = text.data();
        char const* last = p + text.size() - 1;
        for (; p < last; ++p) {
            if (!m_starts[pair_at(p)])
                continue;
            auto rest = std::string_view(p, static_cast<size_t>(last + 1 - p));
            for (auto m : EARLIER_MARKS)
                if (rest.starts_with(m))
                    return true;
        }
        return false;
    }

private:
    static uint16_t pair_at(char const* p)
    {
        return static_cast<uint16_t>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8));
    }
    std::bitset<65536> m_starts;
};

struct AgentState {
    DigestAgent agent;
    std::string call_id;
};

struct Parse {
    std::vector<DigestTask> tasks;
    std::vector<AgentState> agents;
    Walk walk;
    bool prompt_seen { false };
    std::map<std::string, size_t> command_index;
    std::map<std::string, std::pair<std::string, std::string>> stash;
    std::optional<std::string> permission_mode;
    uint32_t images { 0 };
    ShellTracker tracker;
    // The latest answer that is not blank, clipped into the summary once at the end: a turn
    // can hold thousands of answers. A view of the tail, or of the copy when it was decoded.
    std::string_view summary;
    std::string summary_copy;
    ScannedEntry m_scratch;

    void tool_result(ScannedItem const& item, ScannedEntry const& entry, uint64_t time)
    {
        std::string id(item.tool_use_id);
        bool failed = item.is_error;
        if (item.content.starts_with('['))
            for (auto const& inner : scanned_value(item.content))
                if (text_of(inner, "type") == "image")
                    ++images;
        if (auto it = command_index.find(id); it != command_index.end()) {
            auto& cmd = walk.commands[it->second];
            cmd.pending = false;
            cmd.ok = !failed;
            if (failed && cmd.test)
                ++walk.tests_failed;
        }
        // The tool result is read only for the calls waiting for it.
        std::optional<Json> result_value;
        auto tool_use_result = [&]() -> Json const* {
            if (entry.tool_use_result.empty())
                return nullptr;
            if (!result_value)
                result_value = scanned_value(entry.tool_use_result);
            return &*result_value;
        };
        if (auto it = stash.find(id); it != stash.end()) {
            auto [subject, active] = it->second;
            stash.erase(it);
            if (!failed) {
                std::string task_id = std::to_string(tasks.size() + 1);
                Json const* result = tool_use_result();
                if (Json const* task = result ? member(*result, "task") : nullptr)
                    if (auto const* given = member(*task, "id"); given && given->is_string())
                        task_id = given->get<std::string>();
                if (std::none_of(tasks.begin(), tasks.end(), [&](DigestTask const& t) { return t.id == task_id; }))
                    tasks.push_back({ task_id, subject, "pending", active });
            }
        }
        for (auto& a : agents) {
            if (a.call_id != id)
                continue;
            std::string agent_id;
            std::string status;
            if (Json const* result = tool_use_result()) {
                if (auto const* v = member(*result, "agentId"); v && v->is_string())
                    agent_id = v->get<std::string>();
                else if (auto const* w = member(*result, "agent_id"); w && w->is_string())
                    agent_id = w->get<std::string>();
                status = text_of(*result, "status");
            }
            a.agent.id = agent_id;
            if (status != "async_launched" && status != "teammate_spawned") {
                a.agent.status = failed ? "failed" : "done";
                a.agent.ended_ms = time;
            }
            break;
        }
    }

    void tool_use(ScannedItem const& item, uint64_t time)
    {
        ++walk.tool_calls;
        if (!item.name)
            return;
        std::string id(item.id);
        auto name = *item.name;
        // The input is parsed only for the tools read here (an absent one reads as {}).
        static constexpr std::string_view READ[] = { "Task", "Agent", "TodoWrite", "TaskCreate", "TaskUpdate", "Bash", "PowerShell", "Edit",
            "Write", "MultiEdit", "NotebookEdit" };
        if (std::find(std::begin(READ), std::end(READ), name) == std::end(READ))
            return;
        Json const input = item.input.empty() ? Json::object() : scanned_value(item.input);
        if (name == "Task" || name == "Agent") {
            AgentState a;
            a.call_id = id;
            auto const* desc = member(input, "description");
            a.agent.description = first_line_clip(desc && desc->is_string() ? desc->get<std::string>() : std::string("subagent"), 100);
            a.agent.kind = text_of(input, "subagent_type");
            a.agent.started_ms = time;
            agents.push_back(std::move(a));
        } else if (name == "TodoWrite") {
            auto const* todos = member(input, "todos");
            if (!todos || !todos->is_array())
                return;
            tasks.clear();
            size_t n = 0;
            for (auto const& todo : *todos) {
                DigestTask t;
                t.id = std::to_string(++n);
                t.subject = text_of(todo, "content");
                auto const* status = member(todo, "status");
                t.status = status && status->is_string() ? status->get<std::string>() : "pending";
                t.active = text_of(todo, "activeForm");
                tasks.push_back(std::move(t));
            }
        } else if (name == "TaskCreate") {
            stash[id] = { text_of(input, "subject"), text_of(input, "activeForm") };
        } else if (name == "TaskUpdate") {
            auto task_id = text_of(input, "taskId");
            auto const* status = member(input, "status");
            if (status && status->is_string() && status->get<std::string>() == "deleted") {
                std::erase_if(tasks, [&](DigestTask const& t) { return t.id == task_id; });
                return;
            }
            for (auto& t : tasks) {
                if (t.id != task_id)
                    continue;
                if (status && status->is_string())
                    t.status = status->get<std::string>();
                if (auto const* v = member(input, "subject"); v && v->is_string())
                    t.subject = v->get<std::string>();
                if (auto const* v = member(input, "activeForm"); v && v->is_string())
                    t.active = v->get<std::string>();
                break;
            }
        } else if (name == "Bash" || name == "PowerShell") {
            auto command = text_of(input, "command");
            if (walk.commands.size() >= 40 || trim_unicode(command).empty())
                return;
            bool test = is_test_command(command);
            if (test)
                ++walk.tests_run;
            command_index[id] = walk.commands.size();
            walk.commands.push_back({ first_line_clip(command, 140), true, true, test });
        } else if (name == "Edit" || name == "Write" || name == "MultiEdit" || name == "NotebookEdit") {
            std::string path;
            if (auto const* v = member(input, "file_path"); v && v->is_string())
                path = v->get<std::string>();
            else if (auto const* w = member(input, "notebook_path"); w && w->is_string())
                path = w->get<std::string>();
            else
                return;
            for (auto& f : walk.files) {
                if (ascii_iequal(f.path, path)) {
                    ++f.edits;
                    return;
                }
            }
            walk.files.push_back({ path, 1, name == "Write" });
        }
    }

    // Tool calls whose results a line before the last prompt can still change.
    bool watched(std::string_view raw) const
    {
        if ((stash.empty() && agents.empty()) || raw.find("tool_use_id") == std::string_view::npos)
            return false;
        for (auto const& [id, _] : stash)
            if (!id.empty() && raw.find(id) != std::string_view::npos)
                return true;
        for (auto const& a : agents)
            if (!a.call_id.empty() && raw.find(a.call_id) != std::string_view::npos)
                return true;
        return false;
    }

    // Whether a line before the last prompt needs reading at all.
    bool matters_before_prompt(std::string_view raw) const
    {
        static MarkFinder const marks;
        return marks.any_in(raw) || watched(raw);
    }

    // `user_mark` tells whether the line holds "user" when the caller has looked already (a
    // line scanned with the mark in it holds it). Each mark is looked for only when its answer
    // can change what the line does: a long turn's lines are read several times otherwise.
    void line(std::string_view raw, std::optional<ScannedEntry> parsed = std::nullopt, std::optional<bool> user_mark = std::nullopt)
    {
        std::optional<bool> notification;
        auto notified = [&] {
            if (!notification)
                notification = text_holds(raw, "task-notification");
            return *notification;
        };
        bool waiting = std::any_of(agents.begin(), agents.end(), [](AgentState const& a) { return a.agent.status == "running" && !a.agent.id.empty(); });
        if (waiting && notified()) {
            bool failed = raw.find("<status>failed") != std::string_view::npos || raw.find("<status>killed") != std::string_view::npos;
            for (auto& a : agents)
                if (a.agent.status == "running" && !a.agent.id.empty() && raw.find(a.agent.id) != std::string_view::npos)
                    a.agent.status = failed ? "failed" : "done";
        }
        // Only the conversation's own entries and notifications matter; the many other kinds
        // Claude Code writes (progress, request copies, snapshots) are passed over unread.
        bool user = parsed || user_mark.value_or(false) || (!user_mark && text_holds(raw, "\"user\""));
        if (!user && !text_holds(raw, "\"assistant\"") && !notified())
            return;
        // A line scanned here goes into the same entry each time, which keeps its list's room.
        ScannedEntry const* entry = parsed ? &*parsed : scan_entry(raw, m_scratch) ? &m_scratch : nullptr;
        if (!entry || entry->sidechain)
            return;
        uint64_t time = entry->time_ms;
        shell_records(tracker, *entry, time);
        if (!entry->conversation())
            return;
        bool assistant = entry->type == "assistant";
        if (!assistant && entry->permission_mode)
            permission_mode = std::string(*entry->permission_mode);
        if (auto prompt = prompt_text(*entry)) {
            walk = Walk {};
            walk.prompt = first_line_clip(*prompt, 160);
            walk.started_ms = walk.ended_ms = time;
            summary = {};
            command_index.clear();
            prompt_seen = true;
            return;
        }
        if (entry->content != ScannedEntry::Content::Array)
            return;
        if (time != 0)
            walk.ended_ms = std::max(walk.ended_ms, time);
        for (auto const& item : entry->items) {
            if (item.type == "tool_result") {
                tool_result(item, *entry, time);
            } else if (item.type == "tool_use") {
                tool_use(item, time);
            } else if (item.type == "text" && assistant && item.text && leading_spaces(*item.text) < item.text->size()) {
                auto text = *item.text;
                auto at = reinterpret_cast<uintptr_t>(text.data());
                auto line_at = reinterpret_cast<uintptr_t>(raw.data());
                bool in_line = at >= line_at && at + text.size() <= line_at + raw.size();
                if (in_line) {
                    summary = text;
                } else {
                    summary_copy = text;
                    summary = summary_copy;
                }
            }
        }
    }
};

}

SessionDigest digest_parse(fs::path const& path)
{
    auto tail = read_tail(path);
    Parse parse;
    if (tail.start > 0) {
        std::optional<PrefixEntry> cached;
        {
            std::lock_guard lock(g_prefix_mutex);
            if (auto node = g_prefix.extract(path))
                cached = std::move(node.mapped());
        }
        uint64_t offset = 0;
        if (cached && cached->offset <= tail.start) {
            offset = cached->offset;
            parse.tracker = std::move(cached->tracker);
        }
        if (offset < tail.start)
            scan_prefix(path, offset, tail.start, parse.tracker);
        std::lock_guard lock(g_prefix_mutex);
        if (g_prefix.size() > PREFIX_CACHE_LIMIT)
            g_prefix.clear();
        g_prefix[path] = PrefixEntry { tail.start, parse.tracker };
    }
    // The walk starts again at each prompt, so only the last prompt and what follows it are
    // read whole. Both walks through the turn ask for the text a little ahead of the line they
    // read: a long tail is far larger than the cache, and between two lines the scan takes
    // long enough for the processor's own prefetching to fall behind. It is looked for from the end, each line looked at as it is split off (while
    // it is in the cache); the entries scanned on the way are kept for the reading, so none is
    // scanned twice.
    std::string_view text = tail.text;
    std::vector<std::string_view> turn; // from the last line back to the last prompt
    std::deque<ScannedEntry> scanned; // those of the turn's lines that hold "user", last first (never moved)
    std::vector<size_t> scanned_at; // each one's place in `turn`
    bool prompt_found = false;
    size_t before_turn = text.size(); // the text before the turn's first line
    size_t fetched = text.size(); // the text from here on has been asked for
    for (size_t end = text.size(); end > 0 && !prompt_found;) {
        auto const* lf = static_cast<char const*>(memrchr(text.data(), '\n', end));
        size_t begin = lf ? static_cast<size_t>(lf - text.data()) + 1 : 0;
        for (; fetched > 0 && fetched + PREFETCH_AHEAD > begin; fetched -= std::min<size_t>(fetched, CACHE_LINE))
            __builtin_prefetch(text.data() + fetched - std::min<size_t>(fetched, CACHE_LINE));
        auto raw = text.substr(begin, end - begin);
        end = begin > 0 ? begin - 1 : 0;
        if (raw.ends_with('\r'))
            raw.remove_suffix(1);
        if (raw.empty())
            continue;
        turn.push_back(raw);
        if (!text_holds(raw, "\"user\""))
            continue;
        auto entry = scan_entry(raw);
        if (!entry)
            continue;
        prompt_found = !entry->sidechain && entry->conversation() && prompt_text(*entry);
        scanned.push_back(std::move(*entry));
        scanned_at.push_back(turn.size() - 1);
        if (prompt_found)
            before_turn = begin;
    }
    for_each_line(text.substr(0, before_turn), [&](std::string_view line) {
        if (!line.empty() && parse.matters_before_prompt(line))
            parse.line(line);
    });
    // Each of the turn's lines was looked at for "user" on the way back: those that hold it
    // were scanned (and one that did not scan is passed over whatever its marks).
    if (prompt_found) {
        fetched = before_turn; // the text up to here has been asked for
        for (size_t i = turn.size(); i-- > 0;) {
            size_t ahead = std::min(text.size(), static_cast<size_t>(turn[i].data() - text.data()) + turn[i].size() + PREFETCH_AHEAD);
            for (; fetched < ahead; fetched += CACHE_LINE)
                __builtin_prefetch(text.data() + fetched);
            std::optional<ScannedEntry> entry;
            if (!scanned_at.empty() && scanned_at.back() == i) {
                entry = std::move(scanned.back());
                scanned.pop_back();
                scanned_at.pop_back();
            }
            bool user = entry.has_value();
            parse.line(turn[i], std::move(entry), user);
        }
    }
    SessionDigest out;
    out.tasks = std::move(parse.tasks);
    for (auto it = parse.agents.rbegin(); it != parse.agents.rend() && out.agents.size() < 20; ++it)
        out.agents.push_back(std::move(it->agent));
    if (!parse.summary.empty())
        parse.walk.summary = clip_trimmed(parse.summary, 1200);
    if (parse.prompt_seen)
        out.walk = std::move(parse.walk);
    out.permission_mode = std::move(parse.permission_mode);
    out.images = parse.images;
    out.shells = shell_finish(std::move(parse.tracker));
    return out;
}

SessionDigest digest_build(fs::path const& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return digest_parse(path);
    {
        std::lock_guard lock(g_digest_mutex);
        if (auto it = g_digests.find(path); it != g_digests.end() && it->second.sec == st.st_mtim.tv_sec
            && it->second.nsec == st.st_mtim.tv_nsec && it->second.size == static_cast<uint64_t>(st.st_size))
            return it->second.digest;
    }
    auto digest = digest_parse(path);
    std::lock_guard lock(g_digest_mutex);
    if (g_digests.size() > DIGEST_CACHE_LIMIT)
        g_digests.clear();
    g_digests[path] = CachedDigest { st.st_mtim.tv_sec, st.st_mtim.tv_nsec, static_cast<uint64_t>(st.st_size), digest };
    return digest;
}

uint64_t digest_prefix_bytes_scanned()
{
    return g_prefix_bytes.load();
}

Json session_digest_json(SessionDigest const& d)
{
    Json tasks = Json::array();
    for (auto const& t : d.tasks)
        tasks.push_back(Json { { "id", t.id }, { "subject", t.subject }, { "status", t.status }, { "active", t.active } });
    Json agents = Json::array();
    for (auto const& a : d.agents)
        agents.push_back(Json { { "id", a.id }, { "description", a.description }, { "kind", a.kind }, { "status", a.status },
            { "started_ms", a.started_ms }, { "ended_ms", a.ended_ms } });
    Json walk = nullptr;
    if (d.walk) {
        auto const& w = *d.walk;
        Json files = Json::array();
        for (auto const& f : w.files)
            files.push_back(Json { { "path", f.path }, { "edits", f.edits }, { "created", f.created } });
        Json commands = Json::array();
        for (auto const& c : w.commands)
            commands.push_back(Json { { "command", c.command }, { "ok", c.ok }, { "pending", c.pending }, { "test", c.test } });
        walk = Json { { "prompt", w.prompt }, { "started_ms", w.started_ms }, { "ended_ms", w.ended_ms }, { "files", files },
            { "commands", commands }, { "tests_run", w.tests_run }, { "tests_failed", w.tests_failed }, { "tool_calls", w.tool_calls },
            { "summary", w.summary } };
    }
    Json shells = Json::array();
    for (auto const& s : d.shells)
        shells.push_back(shell_record_json(s));
    Json out = Json::object();
    out["tasks"] = tasks;
    out["agents"] = agents;
    out["walk"] = walk;
    out["permission_mode"] = d.permission_mode ? Json(*d.permission_mode) : Json(nullptr);
    out["images"] = d.images;
    out["shells"] = shells;
    return out;
}

namespace {

std::optional<ShellRecord> find_shell(std::string const& session_id, std::string const& task_id)
{
    std::lock_guard lock(g_shells_mutex);
    if (auto it = g_shells.find(session_id); it != g_shells.end())
        for (auto const& r : it->second)
            if (r.id == task_id)
                return r;
    return std::nullopt;
}

}

void session_shells_store(std::string const& session_id, std::vector<ShellRecord> shells)
{
    std::lock_guard lock(g_shells_mutex);
    g_shells[session_id] = std::move(shells);
}

std::optional<ShellRecord> session_shell(std::string const& session_id, std::string const& task_id)
{
    if (auto found = find_shell(session_id, task_id))
        return found;
    auto path = transcript_path(claude_projects_dir(), session_id);
    if (!path)
        return std::nullopt;
    session_shells_store(session_id, digest_build(*path).shells);
    return find_shell(session_id, task_id);
}
