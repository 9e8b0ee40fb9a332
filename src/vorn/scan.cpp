#include "vorn/scan.h"

#include "base/applog.h"
#include "base/files.h"
#include "base/text.h"
#include "base/utf8.h"
#include "git/gitops.h"
#include "vorn/project.h"

#include <fmt/format.h>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>

namespace fs = std::filesystem;

std::vector<SecretPattern> const& secret_patterns()
{
    static std::vector<SecretPattern> const rows {
        { "a private key", "-----BEGIN ([A-Z]+ )?PRIVATE KEY-----" },
        { "an AWS key", "AKIA[0-9A-Z]{16}" },
        { "an Anthropic API key", "sk-ant-[A-Za-z0-9_-]{20,}" },
        { "an OpenAI API key", "sk-(proj-)?[A-Za-z0-9]{32,}" },
        { "a GitHub token", "gh[pousr]_[A-Za-z0-9]{36}" },
        { "a GitHub token", "github_pat_[A-Za-z0-9_]{60,}" },
        { "a Stripe live key", "[sr]k_live_[0-9A-Za-z]{20,}" },
        { "a Razorpay live key", "rzp_live_[0-9A-Za-z]{10,}" },
        { "a Slack token", "xox[abprs]-[0-9A-Za-z-]{10,}" },
        { "a Google API key", "AIza[0-9A-Za-z_-]{35}" },
    };
    return rows;
}

bool is_secret_file_name(std::string_view path)
{
    auto cut = path.find_last_of("/\\");
    auto name = ascii_lower(cut == std::string_view::npos ? path : path.substr(cut + 1));
    if (name == ".env")
        return true;
    if (name.starts_with(".env.")) {
        for (auto end : { "example", "sample", "template", "dist" })
            if (name.ends_with(end))
                return false;
        return true;
    }
    if (name == "id_rsa" || name == "id_dsa" || name == "id_ecdsa" || name == "id_ed25519")
        return true;
    auto dot = name.rfind('.');
    if (dot == std::string::npos)
        return false;
    auto ext = name.substr(dot + 1);
    return ext == "pem" || ext == "key" || ext == "p12" || ext == "pfx";
}

bool gitignore_rule_for_env(std::string_view text)
{
    for (auto line : split_lines(text)) {
        auto t = unicode_trim(line);
        if (t == ".env" || t == "/.env" || t == ".env*" || t == "*.env")
            return true;
    }
    return false;
}

namespace {

std::optional<uint32_t> read_u32(std::string_view field)
{
    auto n = plus_decimal(field, UINT32_MAX);
    return n ? std::optional<uint32_t>(static_cast<uint32_t>(*n)) : std::nullopt;
}

// Git's output bytes as they are (NUL separators included), or nothing when git failed or
// found nothing.
std::string git_out(fs::path const& folder, std::vector<std::string> const& args)
{
    auto r = git_output(folder, args);
    return r.is_error() || r.value().code != 0 ? std::string() : std::move(r.value().out);
}

// What a scan of a folder found, kept for the next scan of it: the current files' hits with
// the listing and file identities they were found in, and each commit's history hits (a commit
// never changes). A scan with nothing new then runs only the two listing commands.
struct ScanMemory {
    std::string files_key;
    std::vector<std::string> now_out; // git grep output per pattern row
    std::map<std::string, std::vector<std::vector<std::string>>> by_commit; // commit → items per row
    std::string commits_key;
    std::string log_out;
};

std::mutex g_memory_mutex;
std::map<std::string, ScanMemory> g_memory;
constexpr size_t MEMORY_FOLDERS = 16;

ScanMemory memory_of(std::string const& key)
{
    std::lock_guard lock(g_memory_mutex);
    auto it = g_memory.find(key);
    return it == g_memory.end() ? ScanMemory {} : it->second;
}

void remember(std::string const& key, ScanMemory memory)
{
    std::lock_guard lock(g_memory_mutex);
    if (g_memory.size() >= MEMORY_FOLDERS && !g_memory.count(key))
        g_memory.clear();
    g_memory[key] = std::move(memory);
}

// The current files as the scan sees them: the listing and, per file, what changes with its
// contents (size, times, inode). Taken before the search, so a change during it shows next time.
std::string files_key(fs::path const& folder, std::string const& listing)
{
    std::string key = listing;
    for (auto item : split_on(listing, '\0')) {
        if (item.empty())
            continue;
        struct stat st {};
        auto path = (folder / std::string(item)).string();
        if (::lstat(path.c_str(), &st) != 0) {
            key += "\n-";
            continue;
        }
        key += fmt::format("\n{}:{}:{}.{}:{}.{}:{}", st.st_size, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
            st.st_ctim.tv_nsec, st.st_mode);
    }
    return key;
}

// As git_out, for a search: also says whether git answered (found something, or exit 1:
// found nothing), so that only a real answer is kept for the next scan.
std::string git_search(fs::path const& folder, std::vector<std::string> const& args, bool& answered)
{
    auto r = git_output(folder, args);
    bool ok = !r.is_error() && (r.value().code == 0 || r.value().code == 1);
    answered = answered && ok;
    return !r.is_error() && r.value().code == 0 ? std::move(r.value().out) : std::string();
}

std::vector<std::string> nul_items(std::string_view out)
{
    std::vector<std::string> items;
    for (auto item : split_on(out, '\0')) {
        std::string s(item);
        while (!s.empty() && (s.front() == '\n'))
            s.erase(0, 1);
        if (!s.empty())
            items.push_back(display_form(s));
    }
    return items;
}

}

std::vector<GrepHit> parse_grep_output(std::string_view out)
{
    std::vector<GrepHit> hits;
    size_t i = 0;
    while (i < out.size()) {
        auto path_end = out.find('\0', i);
        if (path_end == std::string_view::npos)
            break;
        auto path = out.substr(i, path_end - i);
        auto num_end = out.find_first_of(std::string_view("\0\n", 2), path_end + 1);
        auto number = out.substr(path_end + 1, num_end == std::string_view::npos ? std::string_view::npos : num_end - path_end - 1);
        auto line_end = out.find('\n', path_end + 1);
        i = line_end == std::string_view::npos ? out.size() : line_end + 1;
        if (auto n = read_u32(number); n && !path.empty())
            hits.push_back({ display_form(path), *n });
    }
    return hits;
}

std::optional<std::pair<std::string, std::string>> parse_rev_grep_line(std::string_view item)
{
    auto colon = item.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    return std::make_pair(std::string(item.substr(0, std::min<size_t>(colon, 7))), std::string(item.substr(colon + 1)));
}

// git grep reads each file whole before it judges it binary, so a file of gigabytes would cost
// seconds: large files whose first block holds a NUL are left out beforehand, the same files -I
// skips.
constexpr uint64_t BIG_FILE = 1 << 20;
constexpr size_t BINARY_PROBE = 8000;

std::vector<std::string> grep_args(std::string const& regex, std::vector<std::string> const& big_binaries)
{
    std::vector<std::string> args { "grep", "-I", "-n", "-z", "--untracked", "-E", "-e", regex, "--", ".", ":!node_modules" };
    for (auto const& name : big_binaries)
        args.push_back(":(exclude,literal)" + name);
    return args;
}

Json safety_scan(fs::path const& folder)
{
    std::set<std::string> acknowledged;
    if (auto record = vorn_project_read(folder); !record.is_error()) {
        auto it = record.value().find("acknowledged");
        if (it != record.value().end() && it->is_array())
            for (auto const& id : *it)
                if (id.is_string())
                    acknowledged.insert(id.get<std::string>());
    }
    Json findings = Json::array();
    std::set<std::string> ids;
    auto add = [&](std::string id, char const* level, std::string plain, bool history) {
        if (!ids.insert(id).second)
            return;
        Json f = Json::object();
        f["id"] = std::move(id);
        f["level"] = level;
        f["plain"] = std::move(plain);
        f["history"] = history;
        findings.push_back(std::move(f));
    };
    // Git opens the project's ignore and attribute files by their names and reads them whole:
    // a named pipe there would hold it for good, a huge one for seconds. Those are judged first,
    // without waiting, and the check is not run over what cannot be read.
    for (char const* name : { ".gitignore", ".gitattributes" }) {
        auto opened = open_regular_file_if_exists(folder / name, vorn_file_rules(folder));
        std::string why;
        if (opened.is_error())
            why = opened.error().sentence();
        else if (opened.value() && opened.value()->size > PROJECT_FILE_CAP)
            why = fmt::format("{} is too large to read ({}; the limit is {})", name, size_text(opened.value()->size),
                size_text(PROJECT_FILE_CAP));
        if (!why.empty()) {
            add(fmt::format("unreadable:{}", name), "should", fmt::format("The safety check could not run: {}", why), false);
            return findings;
        }
    }
    auto const& patterns = secret_patterns();
    auto memory_key = folder.lexically_normal().string();
    auto before = memory_of(memory_key);
    ScanMemory after;
    auto listing = git_out(folder, { "ls-files", "-z", "--cached", "--others", "--exclude-standard" });
    after.files_key = files_key(folder, listing);
    bool files_same = !before.files_key.empty() && before.files_key == after.files_key && before.now_out.size() == patterns.size();
    bool files_answered = true;
    std::vector<std::string> big_binaries;
    if (!files_same)
        big_binaries = find_large_binary_files(folder, BIG_FILE, BINARY_PROBE,
            [](std::string_view name) { return name == ".git" || name == "node_modules"; }, 200000,
            std::chrono::steady_clock::now() + std::chrono::seconds(2));
    for (size_t row = 0; row < patterns.size(); ++row) {
        auto const& p = patterns[row];
        auto out = files_same
            ? before.now_out[row]
            : git_search(folder, grep_args(p.regex, big_binaries), files_answered);
        after.now_out.push_back(out);
        for (auto const& hit : parse_grep_output(out))
            add(fmt::format("now:{}:{}", p.kind, hit.path), "must",
                fmt::format("Something that looks like {} is in {} (line {}). Anyone who sees the code can use it: Claude should move it out of the code.",
                    p.kind, hit.path, hit.line),
                false);
    }
    auto current = nul_items(listing);
    std::set<std::string> current_set(current.begin(), current.end());
    for (auto const& path : current)
        if (is_secret_file_name(path))
            add("file:" + path, "must", fmt::format("{} holds secrets and would go online with the code. Claude should keep it out (in .gitignore).", path), false);
    auto ignore = read_whole_file(folder / ".gitignore", vorn_file_rules(folder));
    std::string ignore_text = ignore.is_error() || !is_valid_utf8(ignore.value()) ? std::string() : ignore.value();
    if (!gitignore_rule_for_env(ignore_text))
        add("gitignore:.env", "should", ".gitignore does not keep a .env file out. If one is made later, it would go online.", false);
    std::vector<std::string> commits;
    auto listed = git_out(folder, { "rev-list", "--all", "--max-count=200" });
    for (auto line : split_lines(listed))
        if (!line.empty())
            commits.emplace_back(line);
    after.commits_key = listed;
    if (!commits.empty()) {
        // Only the commits not searched before are searched; git names each hit's commit as it
        // was given, so the hits are filed under it.
        std::vector<std::string> fresh;
        for (auto const& c : commits)
            if (!before.by_commit.count(c))
                fresh.push_back(c);
        for (auto const& c : commits)
            after.by_commit[c] = before.by_commit.count(c) ? before.by_commit[c] : std::vector<std::vector<std::string>>(patterns.size());
        bool history_answered = true;
        for (size_t row = 0; row < patterns.size() && !fresh.empty(); ++row) {
            std::vector<std::string> args { "grep", "-I", "-l", "-z", "-E", "-e", patterns[row].regex };
            args.insert(args.end(), fresh.begin(), fresh.end());
            for (auto& item : nul_items(git_search(folder, args, history_answered))) {
                auto colon = item.find(':');
                auto commit = item.substr(0, colon);
                if (colon != std::string::npos && after.by_commit.count(commit))
                    after.by_commit[commit][row].push_back(std::move(item));
            }
        }
        for (size_t row = 0; row < patterns.size(); ++row) {
            auto const& p = patterns[row];
            std::vector<std::string> items;
            for (auto const& c : commits)
                for (auto const& item : after.by_commit[c][row])
                    items.push_back(item);
            for (auto const& item : items) {
                auto hit = parse_rev_grep_line(item);
                if (!hit)
                    continue;
                auto const& [commit, path] = *hit;
                auto now_id = fmt::format("now:{}:{}", p.kind, path);
                auto old_prefix = fmt::format("old:{}:{}:", p.kind, path);
                bool known = ids.count(now_id) > 0;
                for (auto const& id : ids)
                    if (id.starts_with(old_prefix))
                        known = true;
                if (known)
                    continue;
                add(old_prefix + commit, "must",
                    fmt::format("Something that looks like {} was saved in an earlier version of {} (commit {}). Removing it now is not enough: make a new one where it came from and delete the old one.",
                        p.kind, path, commit),
                    true);
            }
        }
        // Commits whose search git did not answer are searched again next time.
        if (!history_answered)
            for (auto const& c : fresh)
                after.by_commit.erase(c);
        after.log_out = before.commits_key == listed && !before.log_out.empty()
            ? before.log_out
            : git_out(folder, { "log", "--all", "--max-count=200", "--name-only", "-z", "--format=" });
        for (auto const& path : nul_items(after.log_out))
            if (is_secret_file_name(path) && !current_set.count(path))
                add("oldfile:" + path, "must",
                    fmt::format("{} was saved in an earlier version. Whatever it held is in the history: change those passwords or keys where they came from.", path),
                    true);
    }
    if (!files_answered)
        after.files_key.clear();
    remember(memory_key, std::move(after));
    Json kept = Json::array();
    for (auto& f : findings)
        if (!acknowledged.count(f["id"].get<std::string>()))
            kept.push_back(std::move(f));
    app_log("INFO", fmt::format("vorn mode: the safety check found {} thing(s)", kept.size()));
    return kept;
}

Json vorn_scan(fs::path const& folder)
{
    if (!is_vorn_project(folder))
        return Json::array();
    try {
        return safety_scan(folder);
    } catch (...) {
        return Json::array();
    }
}
