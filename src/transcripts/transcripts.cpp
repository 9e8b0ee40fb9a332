#include "transcripts/transcripts.h"

#include "base/text.h"
#include "claude/paths.h"

#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sys/stat.h>

namespace fs = std::filesystem;

std::optional<fs::path> transcript_path(fs::path const& projects_dir, std::string const& session_id)
{
    if (!session_id_is_file_safe(session_id))
        return std::nullopt;
    std::error_code ec;
    for (auto it = fs::directory_iterator(projects_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (!it->is_directory(ec))
            continue;
        auto candidate = it->path() / (session_id + ".jsonl");
        if (fs::is_regular_file(candidate, ec))
            return candidate;
    }
    return std::nullopt;
}

bool is_transcript_file(fs::path const& path, fs::path const& folder)
{
    std::error_code ec;
    auto real_path = fs::canonical(path, ec);
    if (ec)
        return false;
    auto real_folder = fs::canonical(folder, ec);
    if (ec)
        return false;
    auto name = real_path.filename().string();
    if (name == ".." || real_path.extension() != ".jsonl")
        return false;
    auto rel = real_path.lexically_relative(real_folder);
    return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

std::optional<uint64_t> rfc3339_ms(std::string_view t)
{
    auto digits = [&](size_t at, size_t n) -> std::optional<int> {
        if (at + n > t.size())
            return std::nullopt;
        int v = 0;
        for (size_t i = 0; i < n; ++i) {
            char c = t[at + i];
            if (c < '0' || c > '9')
                return std::nullopt;
            v = v * 10 + (c - '0');
        }
        return v;
    };
    auto Y = digits(0, 4), M = digits(5, 2), D = digits(8, 2), h = digits(11, 2), m = digits(14, 2), s = digits(17, 2);
    if (!Y || !M || !D || !h || !m || !s || t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ')
        || t[13] != ':' || t[16] != ':')
        return std::nullopt;
    if (*M < 1 || *M > 12 || *D < 1 || *D > 31 || *h > 23 || *m > 59 || *s > 60)
        return std::nullopt;
    size_t at = 19;
    int64_t ms = 0;
    if (at < t.size() && t[at] == '.') {
        ++at;
        size_t start = at;
        int64_t scale = 100;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
            ms += (t[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == start)
            return std::nullopt;
    }
    int64_t offset_s = 0;
    if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) {
        ++at;
    } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
        auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
        if (!oh || !om || at + 6 > t.size() || t[at + 3] != ':' || *oh > 23 || *om > 59)
            return std::nullopt;
        offset_s = (*oh * 3600 + *om * 60) * (t[at] == '+' ? 1 : -1);
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != t.size())
        return std::nullopt;
    struct tm tm {};
    tm.tm_year = *Y - 1900;
    tm.tm_mon = *M - 1;
    tm.tm_mday = *D;
    tm.tm_hour = *h;
    tm.tm_min = *m;
    tm.tm_sec = *s;
    int64_t secs = static_cast<int64_t>(timegm(&tm)) - offset_s;
    int64_t total = secs * 1000 + ms;
    if (total <= 0)
        return std::nullopt;
    return static_cast<uint64_t>(total);
}

uint64_t entry_time_ms(Json const& line)
{
    if (!line.is_object())
        return 0;
    auto it = line.find("timestamp");
    if (it == line.end() || !it->is_string())
        return 0;
    return rfc3339_ms(it->get_ref<std::string const&>()).value_or(0);
}

namespace {

std::mutex g_shells_mutex;
std::map<std::string, std::vector<ShellRecord>> g_shells;

std::vector<ShellRecord> shells_from_transcript(fs::path const& path)
{
    ShellTracker tracker;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        auto value = json_parse(line);
        if (!value || !value->is_object())
            continue;
        if (auto side = value->find("isSidechain"); side != value->end() && side->is_boolean() && side->get<bool>())
            continue;
        shell_records(tracker, *value, entry_time_ms(*value));
    }
    return shell_finish(std::move(tracker));
}

std::optional<ShellRecord> find(std::vector<ShellRecord> const& list, std::string const& task_id)
{
    for (auto const& r : list)
        if (r.id == task_id)
            return r;
    return std::nullopt;
}

}

std::optional<ShellRecord> session_shell(std::string const& session_id, std::string const& task_id)
{
    std::lock_guard lock(g_shells_mutex);
    if (auto it = g_shells.find(session_id); it != g_shells.end())
        if (auto found = find(it->second, task_id))
            return found;
    auto path = transcript_path(claude_projects_dir(), session_id);
    if (!path)
        return std::nullopt;
    auto& list = g_shells[session_id];
    list = shells_from_transcript(*path);
    return find(list, task_id);
}
