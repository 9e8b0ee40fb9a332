/*
 * Turns what a phone sends into values the actions can use, or refuses it. The argument readers
 * answer a missing or mistyped key with an empty value, a null pointer or none, and leave it to
 * the caller whether that matters. Folders pass two tests, one on their text and one on the real
 * path behind any links, because either alone can be satisfied by a path that leads elsewhere.
 * Repositories are looked up in a process-wide cached list guarded by its own mutex, then put
 * through the same real-path test.
 */
#include "phone/action_helpers.h"

#include "base/text.h"
#include "claude/trust.h"
#include "docs/docs.h"
#include "git/repos.h"
#include "phone/gateway.h"
#include "phone/phone_text.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// Plain ranges, so the locale has no say and the bytes of non-ASCII characters simply fail.
bool ascii_alnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Trailing slashes go so that text_under can expect a separator right after the root. A root of
// slashes alone comes out empty, and callers skip an empty root, so "/" never makes the whole disk
// a workspace.
std::string root_text(std::string_view root)
{
    auto r = slash_path(root);
    while (!r.empty() && r.back() == '/')
        r.pop_back();
    return r;
}

// The character after the root must be a slash: "/w/ab" starts with "/w/a" but is not under it,
// while "/w/a/b" is.
bool text_under(std::string_view folder, std::string_view root)
{
    return folder == root || (folder.size() > root.size() && folder.starts_with(root) && folder[root.size()] == '/');
}

// Where a folder really leads once every link is followed, or none when it cannot be told.
std::optional<std::string> real_path(std::string const& path)
{
    std::error_code ec;
    auto canonical = fs::canonical(fs::path(path), ec);
    if (ec)
        return std::nullopt;
    return canonical.string();
}

// True when the real folder lies inside the real form of one of the roots: a link below a
// workspace that leads elsewhere does not count as inside it.
bool really_inside(std::vector<std::string> const& roots, std::string const& folder)
{
    // A folder that cannot be resolved is refused, whereas a root that cannot be resolved is only
    // passed over, so one missing workspace does not shut out the others.
    auto real = real_path(folder);
    if (!real)
        return false;
    for (auto const& root : roots) {
        if (root_text(root).empty())
            continue;
        auto real_root = real_path(root);
        if (!real_root)
            continue;
        // The root is tested again in its real form: one that is a link to "/" has a harmless text
        // but comes out empty here and is skipped.
        auto r = root_text(*real_root);
        if (r.empty() || r == "/")
            continue;
        if (text_under(*real, r))
            return true;
    }
    return false;
}

// The repositories found under `roots` at time `at`. All fields are read and written under
// `mutex`; `built` marks the first search, before which `at` means nothing.
struct WorkspaceRepoCache {
    std::mutex mutex;
    bool built { false };
    std::vector<std::string> roots;
    std::chrono::steady_clock::time_point at;
    std::vector<std::string> repos;
    size_t searches { 0 };
};

WorkspaceRepoCache& repo_cache()
{
    static WorkspaceRepoCache cache;
    return cache;
}

}

// The pointer leads into `args` and lasts only as long as that value does.
Json const* arg_value(Json const& args, std::string_view key)
{
    if (!args.is_object())
        return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

std::optional<uint64_t> arg_number(Json const& args, std::string_view key)
{
    auto const* v = arg_value(args, key);
    if (v && v->is_number_unsigned())
        return v->get<uint64_t>();
    // A whole number may also be stored as signed, for instance when the JSON was built in code;
    // it counts once it is known not to be negative. A fraction such as 5.0 gives none.
    if (v && v->is_number_integer() && v->get<int64_t>() >= 0)
        return static_cast<uint64_t>(v->get<int64_t>());
    return std::nullopt;
}

std::optional<bool> arg_bool(Json const& args, std::string_view key)
{
    auto const* v = arg_value(args, key);
    if (v && v->is_boolean())
        return v->get<bool>();
    return std::nullopt;
}

std::string arg_text(Json const& args, std::string_view key)
{
    auto const* v = arg_value(args, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// None and an empty list differ: a missing key gives none, an array holding no strings gives an
// empty list.
std::optional<std::vector<std::string>> arg_text_list(Json const& args, std::string_view key)
{
    auto const* v = arg_value(args, key);
    if (!v || !v->is_array())
        return std::nullopt;
    std::vector<std::string> out;
    for (auto const& e : *v)
        if (e.is_string())
            out.push_back(e.get<std::string>());
    return out;
}

Result<std::string> arg_repo_file(Json const& args)
{
    auto file = arg_text(args, "file");
    if (!is_repo_relative_path(file))
        return Error(NOT_A_FILE_SENTENCE);
    return file;
}

std::string phone_text_clean(std::string_view text)
{
    std::vector<uint32_t> kept;
    for (auto cp : code_points(text)) {
        if (is_control(cp) && cp != '\n')
            continue;
        // Only kept characters count towards the limit, and they are code points, not bytes.
        // Trimming comes afterwards, so leading spaces use up part of the 2000.
        if (kept.size() == 2000)
            break;
        kept.push_back(cp);
    }
    return unicode_trim(from_code_points(kept));
}

std::string text_drop_controls(std::string_view text, size_t n)
{
    return notify_text_clean(text, n);
}

std::string text_keep_id_chars(std::string_view text, size_t n)
{
    std::string out;
    for (char c : text) {
        if (out.size() == n)
            break;
        if (ascii_alnum(c) || c == '-' || c == ':')
            out += c;
    }
    return out;
}

// The empty text passes, so a caller that needs a session must test for it separately.
bool is_session_id(std::string_view text)
{
    for (char c : text)
        if (!ascii_alnum(c) && c != '-')
            return false;
    return true;
}

bool is_model_name(std::string_view text)
{
    for (char c : text)
        if (!ascii_alnum(c) && c != '-' && c != '.' && c != '[' && c != ']')
            return false;
    return true;
}

bool is_item_id(std::string_view text)
{
    if (text.empty() || text.size() > 100)
        return false;
    for (char c : text)
        if (!ascii_alnum(c) && c != '-' && c != '_')
            return false;
    return true;
}

// Purely a test of the text; the disk is not consulted. The length limit is in bytes.
bool is_repo_relative_path(std::string_view text)
{
    if (text.empty() || text.size() > 1000 || text.find(':') != std::string_view::npos)
        return false;
    for (auto cp : code_points(text))
        if (is_control(cp))
            return false;
    size_t start = 0;
    while (true) {
        // Both slashes separate parts, so "src\..\x" is caught at its second part. An empty part
        // refuses a leading, doubled or trailing slash, which also rules out absolute paths.
        auto end = text.find_first_of("/\\", start);
        auto part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        // Git keeps no file of the work tree under ".git", and what is there (the remote's
        // address with its token, hooks) is no phone's business.
        if (part.size() == 4 && ascii_lower(part) == ".git")
            return false;
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

// Both sides are compared in slash form, and only an equal folder counts, not one below a listed
// folder.
bool folder_in_list(std::string_view folder, std::vector<std::string> const& list)
{
    auto f = slash_path(folder);
    for (auto const& e : list)
        if (slash_path(e) == f)
            return true;
    return false;
}

bool is_under_root(std::string_view slash_folder, std::string_view root)
{
    auto r = slash_path(root);
    return text_under(slash_folder, r);
}

// The cheap text test comes first, so the disk is touched only for folders that already read as
// lying under a root.
Result<std::string> workspace_folder_check(std::vector<std::string> const& roots, std::string const& folder)
{
    auto f = slash_path(folder);
    bool matched = false;
    for (auto const& root : roots) {
        auto r = root_text(root);
        if (r.empty())
            continue;
        if (text_under(f, r)) {
            matched = true;
            break;
        }
    }
    // The ".." test looks at the whole text, so it also turns away a name such as "a..b". A zero
    // byte must go before stat, because c_str() would end there and a shorter path would be
    // examined than the one returned.
    if (!matched || folder.find("..") != std::string::npos || folder.find('\0') != std::string::npos)
        return Error(NOT_A_FOLDER_SENTENCE);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return Error(NOT_A_FOLDER_SENTENCE);
    if (!really_inside(roots, folder))
        return Error(NOT_A_FOLDER_SENTENCE);
    return folder;
}

Result<std::string> workspace_repo_check(std::vector<std::string> const& roots, std::string const& repo)
{
    auto& cache = repo_cache();
    std::optional<std::string> found;
    {
        std::lock_guard lock(cache.mutex);
        auto now = std::chrono::steady_clock::now();
        // The lock is held through the search, so callers arriving together wait and share one
        // result. Changed roots, even in another order, search at once; otherwise a repository
        // created meanwhile can stay unknown for up to 60 seconds.
        if (!cache.built || cache.roots != roots || now - cache.at >= std::chrono::seconds(60)) {
            cache.repos.clear();
            for (auto const& p : find_repos(roots))
                cache.repos.push_back(p.string());
            cache.roots = roots;
            cache.at = now;
            cache.built = true;
            ++cache.searches;
        }
        auto wanted = slash_path(repo);
        for (auto const& r : cache.repos)
            if (slash_path(r) == wanted) {
                found = r;
                break;
            }
    }
    // The list may be a minute old, so the real path is checked afresh on every call, outside the
    // lock. The answer is the text the search found, not the spelling the phone sent.
    if (!found || !really_inside(roots, *found))
        return Error(NOT_A_REPO_SENTENCE);
    return *found;
}

size_t workspace_repo_searches()
{
    auto& cache = repo_cache();
    std::lock_guard lock(cache.mutex);
    return cache.searches;
}

Json phone_places(std::vector<std::string> const& roots, std::vector<std::string> const& project_folders)
{
    Json out = Json::array();
    std::set<std::string> seen;
    std::vector<std::string const*> candidates;
    for (auto const& r : roots)
        candidates.push_back(&r);
    for (auto const& p : project_folders)
        candidates.push_back(&p);
    for (auto const* candidate : candidates) {
        // The limit counts places accepted, not candidates looked at, so skipped folders use up
        // none of it.
        if (out.size() >= 80)
            break;
        auto slash = slash_path(*candidate);
        if (!seen.insert(slash).second)
            continue;
        if (workspace_folder_check(roots, *candidate).is_error())
            continue;
        // With nested roots the longest one wins, so a folder is shown under its closest
        // workspace.
        std::string const* best = nullptr;
        for (auto const& r : roots)
            if (is_under_root(slash, r) && (!best || r.size() >= best->size()))
                best = &r;
        std::string ws, below;
        if (best) {
            auto r = slash_path(*best);
            auto parts = split_on(r, '/');
            for (auto it = parts.rbegin(); it != parts.rend(); ++it)
                if (!it->empty()) {
                    ws = std::string(*it);
                    break;
                }
            // For root "/srv/work" and folder "/srv/work/api/v2", ws is "work" and the cut falls
            // after the root and its slash, leaving "api/v2". The root itself keeps an empty
            // folder.
            if (slash.size() > r.size())
                below = slash.substr(r == "/" ? 1 : r.size() + 1);
        }
        Json place = Json::object();
        place["path"] = *candidate;
        place["ws"] = ws;
        place["folder"] = below;
        out.push_back(std::move(place));
    }
    return out;
}

Json phone_templates_filter(std::vector<std::string> const& roots, Json const& answer)
{
    Json out = Json::array();
    if (!answer.is_array())
        return out;
    for (auto const& t : answer) {
        if (!t.is_object())
            continue;
        auto folder = arg_text(t, "folder");
        if (workspace_folder_check(roots, folder).is_error())
            continue;
        Json entry = Json::object();
        // All four keys are present in each entry, with null for one the window left out; other
        // keys, the folder among them, are not passed on.
        for (auto const* key : { "id", "name", "summary", "prompt" }) {
            auto it = t.find(key);
            entry[key] = it == t.end() ? Json(nullptr) : *it;
        }
        out.push_back(std::move(entry));
    }
    return out;
}

// The result points into `list`, which must outlive its use.
Json const* template_find(Json const& list, std::string_view id)
{
    if (!list.is_array())
        return nullptr;
    for (auto const& t : list) {
        auto const* v = arg_value(t, "id");
        if (v && v->is_string() && v->get_ref<std::string const&>() == id)
            return &t;
    }
    return nullptr;
}

// Replaces whatever the folder check said with a sentence about the template, since the person
// chose a template and not a folder.
Result<std::string> template_folder_refusal(Result<std::string> checked)
{
    if (checked.is_error())
        return Error("That template starts in a folder outside your workspaces.");
    return checked.release_value();
}

// Takes each session either as a pair [id, cwd] or as an object with those keys. One malformed
// entry empties the whole list rather than giving a partial one.
std::vector<DocSession> doc_sessions_from_json(Json const& value)
{
    std::vector<DocSession> out;
    if (!value.is_array())
        return {};
    for (auto const& e : value) {
        DocSession s;
        if (e.is_array()) {
            if (e.size() != 2 || !e[0].is_string() || !e[1].is_string())
                return {};
            s.id = e[0].get<std::string>();
            s.cwd = e[1].get<std::string>();
        } else if (e.is_object()) {
            auto const* id = arg_value(e, "id");
            auto const* cwd = arg_value(e, "cwd");
            if (!id || !cwd || !id->is_string() || !cwd->is_string())
                return {};
            s.id = id->get<std::string>();
            s.cwd = cwd->get<std::string>();
        } else {
            return {};
        }
        out.push_back(std::move(s));
    }
    return out;
}

std::optional<std::pair<std::string, std::string>> split_at_colon(std::string_view text)
{
    // The first colon splits, so "card:3" gives "card" and "3", while "card:3:1" gives "card" and
    // "3:1", which board_act_valid refuses.
    auto colon = text.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    return std::pair { std::string(text.substr(0, colon)), std::string(text.substr(colon + 1)) };
}

bool board_act_valid(std::optional<std::pair<std::string, std::string>> const& split)
{
    if (!split)
        return false;
    auto const& [word, index] = *split;
    if (word != "always" && word != "card")
        return false;
    // One or two digits, so 0 to 99; whether such a card exists is not decided here.
    if (index.empty() || index.size() > 2)
        return false;
    for (char c : index)
        if (c < '0' || c > '9')
            return false;
    return true;
}

std::optional<Json> board_answers_clean(Json const* answers)
{
    if (!answers || !answers->is_object())
        return std::nullopt;
    Json out = Json::object();
    size_t looked = 0;
    for (auto const& [key, value] : answers->items()) {
        // Keys that are then skipped count as well, so the work stays bounded however many bad
        // keys are sent. The 20 items of a list are counted the same way.
        if (looked++ == 32)
            break;
        if (!is_item_id(key))
            continue;
        if (value.is_string()) {
            out[key] = phone_text_clean(value.get_ref<std::string const&>());
        } else if (value.is_array()) {
            Json list = Json::array();
            size_t items = 0;
            for (auto const& item : value) {
                if (items++ == 20)
                    break;
                if (item.is_string())
                    list.push_back(phone_text_clean(item.get_ref<std::string const&>()));
            }
            out[key] = std::move(list);
        } else {
            // An answer of another type keeps its key with null, so the question still appears in
            // the result.
            out[key] = nullptr;
        }
    }
    return out;
}
