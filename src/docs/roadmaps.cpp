/*
 * Turns roadmap.yaml files into summaries, and summaries into JSON. roadmaps_collect gathers the
 * folders and runs roadmap_read on them in parallel; roadmap_read parses the text into a YamlTree,
 * flattens the tasks of the phases into one list and sorts them by status and dependencies. Ids
 * and dependencies are matched as text, so text_of and dependency_text must bring plain numbers
 * and booleans to the same form. An unreadable file gives no summary, while one that does not
 * parse still gives a summary, with error set. The functions share no state, which lets the
 * folders be read side by side.
 */
#include "docs/roadmaps.h"

#include "base/files.h"
#include "base/pool.h"
#include "base/utf8.h"
#include "claude/trust.h"
#include "docs/yaml_tree.h"
#include "git/repos.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <sys/stat.h>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

namespace {

using Id = YamlTree::Id;

// The whole text must be digits after one optional plus: "+7" and "007" give 7, while "-3", "1.0",
// "12a", a lone "+" and a number past 64 bits give nullopt.
std::optional<uint64_t> whole_number(std::string_view s)
{
    // from_chars accepts no leading plus, so it is taken off first.
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    if (s.empty())
        return std::nullopt;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Both tests are needed: ec reports no digits or overflow, and p short of the end reports
    // trailing text.
    if (ec != std::errc() || p != s.data() + s.size())
        return std::nullopt;
    return v;
}

// Folds the three accepted spellings into one, so that True and true compare equal as ids or
// dependencies.
std::optional<std::string> yaml_bool(std::string_view s)
{
    if (s == "true" || s == "True" || s == "TRUE")
        return "true";
    if (s == "false" || s == "False" || s == "FALSE")
        return "false";
    return std::nullopt;
}

bool yaml_null(std::string_view s)
{
    return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// The text of a value: a string unchanged, a number as its decimal text, a boolean as "true"
// or "false"; anything else, and a value carrying a tag, the empty text.
std::string text_of(YamlTree const& y, Id n)
{
    if (!y.is(n, YamlTree::Kind::Scalar) || y.tagged(n))
        return {};
    auto s = y.scalar(n);
    // A quoted text is returned before the null, boolean and number rules, so "007" in quotes
    // stays 007 while a plain 007 becomes 7.
    if (!y.plain(n))
        return std::string(s);
    if (yaml_null(s))
        return {};
    if (auto b = yaml_bool(s))
        return *b;
    if (auto v = whole_number(s))
        return std::to_string(*v);
    return std::string(s);
}

// The weight of a task in the totals: a missing, quoted or non-numeric effort weighs 1, but a
// written 0 stays 0.
uint32_t effort_of(YamlTree const& y, Id task)
{
    auto e = y.get(task, "effort");
    if (!y.is(e, YamlTree::Kind::Scalar))
        return 1;
    if (!y.tagged(e) && !y.plain(e))
        return 1; // a quoted text is no number
    auto v = whole_number(y.scalar(e));
    return v ? static_cast<uint32_t>(*v) : 1;
}

// A dependency's text: a string as it is, any other value written as YAML and trimmed.
Result<std::string> dependency_text(YamlTree const& y, Id n)
{
    // The number and boolean rules must stay those of text_of: a plain id 007 and a plain
    // dependency 7 both become "7" and match. There is no tag check here, so a tagged scalar keeps
    // its text where text_of gives an empty one.
    if (y.is(n, YamlTree::Kind::Scalar)) {
        auto s = y.scalar(n);
        if (!y.plain(n))
            return std::string(s);
        if (auto b = yaml_bool(s))
            return *b;
        if (auto v = whole_number(s))
            return std::to_string(*v);
        return std::string(s);
    }
    auto text = TRY(y.emit(n));
    auto b = text.find_first_not_of(" \t\r\n");
    auto e = text.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
}

// The folder name with trailing slashes ignored: for "/srv/app/" end is 7 and start is 4, so three
// characters from 5 give "app". A path of slashes alone, "." and ".." give an empty name.
std::string last_component(std::string const& path)
{
    auto end = path.find_last_not_of('/');
    if (end == std::string::npos)
        return {};
    auto start = path.rfind('/', end);
    auto name = path.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
    return name == "." || name == ".." ? std::string() : name;
}

// Percentage rounded to one decimal: 1 of 3 gives 333.33, rounded to 333, then 33.3. A total of
// zero returns 0 before the division.
float pct_of(uint32_t done, uint32_t total)
{
    if (total == 0)
        return 0;
    float v = static_cast<float>(done) * 1000.0f / static_cast<float>(total);
    return std::round(v) / 10.0f;
}

// A failed read and invalid UTF-8 both end as nullopt, so callers cannot tell them apart.
std::optional<std::string> read_utf8(std::filesystem::path const& path)
{
    auto text = read_whole_file(path);
    if (text.is_error() || !is_valid_utf8(text.value()))
        return std::nullopt;
    return text.release_value();
}

Json items_json(std::vector<RoadmapItem> const& items)
{
    Json out = Json::array();
    for (auto const& i : items) {
        Json j = Json::object();
        j["id"] = i.id;
        j["title"] = i.title;
        out.push_back(std::move(j));
    }
    return out;
}

} // namespace

// The first line holding both markers decides, even when its number is unusable: a later line is
// not tried. A line with "--port" and default=8080 gives 8080; default=65536, six digits or no
// digit give nullopt.
std::optional<uint16_t> belvane_port_of(std::string_view text)
{
    size_t pos = 0;
    // pos may equal the size, which gives one last empty line after a final line break; the test
    // on end below then stops the loop.
    while (pos <= text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        auto line = text.substr(pos, end - pos);
        auto at = line.find("default=");
        if (line.find("\"--port\"") != std::string_view::npos && at != std::string_view::npos) {
            auto digits = line.substr(at + 8);
            size_t n = 0;
            while (n < digits.size() && digits[n] >= '0' && digits[n] <= '9')
                ++n;
            if (n == 0 || n > 5)
                return std::nullopt;
            auto v = whole_number(digits.substr(0, n));
            if (!v || *v > 65535)
                return std::nullopt;
            return static_cast<uint16_t>(*v);
        }
        if (end == text.size())
            break;
        pos = end + 1;
    }
    return std::nullopt;
}

std::optional<RoadmapSummary> roadmap_read(std::string const& folder)
{
    std::filesystem::path dir(folder);
    auto text = read_utf8(dir / "roadmap.yaml");
    if (!text)
        return std::nullopt;
    RoadmapSummary s;
    s.repo = folder;
    auto folder_name = last_component(folder);
    s.project = folder_name;
    // Read before the YAML is parsed, so that the port is also reported for a roadmap that does
    // not parse. A missing server.py just leaves it unset.
    if (auto py = read_utf8(dir / "belvane" / "server.py"))
        s.belvane_port = belvane_port_of(*py);
    // A document the reader accepted but cannot walk counts as one that does not parse.
    auto does_not_parse = [&](std::string const& message) {
        // Starts from a fresh summary, so totals already counted in s when the walk fails do not
        // leak into the error result.
        RoadmapSummary bad;
        bad.repo = folder;
        bad.project = folder_name;
        bad.belvane_port = s.belvane_port;
        bad.error = "roadmap.yaml does not parse: " + message;
        return bad;
    };
    auto parsed = YamlTree::parse(*text);
    if (parsed.is_error())
        return does_not_parse(parsed.error().sentence());
    auto const& y = parsed.value();
    auto doc = y.root();
    try {
        auto project = text_of(y, y.get(doc, "project"));
        if (!project.empty())
            s.project = project;
        s.tagline = text_of(y, y.get(doc, "tagline"));
        s.updated = text_of(y, y.get(doc, "updated"));

        // Tasks of all phases go into one list in document order, so a dependency may name a task
        // of another phase. A phase without a sequence of tasks adds nothing.
        std::vector<Id> tasks;
        auto phases = y.get(doc, "phases");
        if (y.is(phases, YamlTree::Kind::Sequence))
            for (size_t p = 0; p < y.size(phases); ++p) {
                auto list = y.get(y.at(phases, p), "tasks");
                if (y.is(list, YamlTree::Kind::Sequence))
                    for (size_t t = 0; t < y.size(list); ++t)
                        tasks.push_back(y.at(list, t));
            }
        // Each id's first task, and each task's status, looked up once: a dependency check is
        // then one lookup, so a long chain of tasks costs time linear in its length.
        std::vector<std::string> statuses;
        std::vector<std::string> ids;
        statuses.reserve(tasks.size());
        ids.reserve(tasks.size());
        std::unordered_map<std::string, size_t> first_with_id;
        first_with_id.reserve(tasks.size());
        for (size_t i = 0; i < tasks.size(); ++i) {
            statuses.push_back(text_of(y, y.get(tasks[i], "status")));
            ids.push_back(text_of(y, y.get(tasks[i], "id")));
            // try_emplace keeps the earliest index, so when an id occurs twice the first task's
            // status answers for it.
            first_with_id.try_emplace(ids.back(), i);
        }
        // Keyed by node id, which an alias shares with its target, so tasks reusing one aliased
        // entry find its text here.
        std::unordered_map<Id, std::string> dependency_texts;
        std::vector<RoadmapItem> ready; // the first three
        for (size_t ti = 0; ti < tasks.size(); ++ti) {
            auto t = tasks[ti];
            ++s.tasks;
            auto effort = effort_of(y, t);
            s.effort_total += effort;
            auto const& status = statuses[ti];
            if (status == "in_progress") {
                s.effort_in_progress += effort;
                s.in_progress.push_back({ ids[ti], text_of(y, y.get(t, "title")) });
            } else if (status == "blocked") {
                ++s.blocked;
            } else if (status == "done") {
                s.effort_done += effort;
            } else {
                // Any status other than the three above, including none, lands here; whether the
                // task could start then depends on its dependencies alone. An absent or empty list
                // leaves met true.
                auto deps = y.get(t, "depends_on");
                bool met = true;
                if (y.is(deps, YamlTree::Kind::Sequence)) {
                    for (size_t d = 0; d < y.size(deps); ++d) {
                        auto item = y.at(deps, d);
                        // A collection's text is written once, however many tasks name it.
                        auto known = dependency_texts.find(item);
                        if (known == dependency_texts.end()) {
                            auto dep = dependency_text(y, item);
                            if (dep.is_error())
                                return does_not_parse(dep.error().sentence());
                            known = dependency_texts.emplace(item, dep.release_value()).first;
                        }
                        auto found = first_with_id.find(known->second);
                        // A dependency naming no known task counts as unmet, just like one whose
                        // task is not done.
                        if (found == first_with_id.end() || statuses[found->second] != "done") {
                            met = false;
                            break;
                        }
                    }
                }
                // Unmet tasks join those marked blocked in one count. Ready tasks after the third
                // are not listed, though they are still in tasks and effort_total.
                if (!met)
                    ++s.blocked;
                else if (ready.size() < 3)
                    ready.push_back({ ids[ti], text_of(y, y.get(t, "title")) });
            }
        }
        s.next_up = std::move(ready);
        s.pct_done = pct_of(s.effort_done, s.effort_total);
        auto decisions = y.get(doc, "open_decisions");
        if (y.is(decisions, YamlTree::Kind::Sequence))
            for (size_t i = 0; i < y.size(decisions); ++i) {
                auto d = y.at(decisions, i);
                auto status = text_of(y, y.get(d, "status"));
                // A decision with no status counts as open; any other text than "open" leaves it
                // out.
                if (status.empty() || status == "open")
                    s.open_decisions.push_back({ text_of(y, y.get(d, "id")), text_of(y, y.get(d, "title")) });
            }
    } catch (std::exception const& e) {
        return does_not_parse(e.what());
    }
    return s;
}

std::vector<RoadmapSummary> roadmaps_collect(std::vector<std::string> const& roots)
{
    std::vector<std::string> candidates = roots;
    for (auto const& r : find_repos(roots))
        candidates.push_back(r.string());
    std::unordered_set<std::string> seen;
    std::vector<std::string> unique;
    for (auto const& c : candidates)
        if (seen.insert(slash_path(c)).second)
            unique.push_back(c);
    // The folders are read side by side: the answer waits for the slowest file, not their sum.
    std::vector<std::optional<RoadmapSummary>> read(unique.size());
    parallel_for(unique.size(), [&](size_t i) {
        try {
            read[i] = roadmap_read(unique[i]);
        } catch (std::exception const&) {
            // A folder that cannot be read is left out, as when its file is missing.
        }
    });
    std::vector<RoadmapSummary> out;
    for (auto& r : read)
        if (r)
            out.push_back(std::move(*r));
    return out;
}

Json roadmap_summary_json(RoadmapSummary const& s)
{
    // The percentage is a 32-bit float: written by its shortest text, so 33.3 reads 33.3.
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, s.pct_done);
    // to_chars writes no terminating zero, so the text is copied into a string before strtod.
    // Widening the float directly would turn 33.3 into about 33.2999992.
    double pct = ec == std::errc() ? std::strtod(std::string(buf, end).c_str(), nullptr) : 0.0;
    Json j = Json::object();
    j["repo"] = s.repo;
    j["project"] = s.project;
    j["tagline"] = s.tagline;
    j["updated"] = s.updated;
    j["tasks"] = s.tasks;
    j["effort_total"] = s.effort_total;
    j["effort_done"] = s.effort_done;
    j["effort_in_progress"] = s.effort_in_progress;
    j["pct_done"] = pct;
    j["in_progress"] = items_json(s.in_progress);
    j["blocked"] = s.blocked;
    j["next_up"] = items_json(s.next_up);
    j["open_decisions"] = items_json(s.open_decisions);
    // An absent port or error is written as null, so the object has the same keys for every
    // summary.
    j["belvane_port"] = s.belvane_port ? Json(*s.belvane_port) : Json(nullptr);
    j["error"] = s.error ? Json(*s.error) : Json(nullptr);
    return j;
}

// stat follows symbolic links, so a link to a regular file counts as a roadmap, while a directory
// of that name, or a failing stat, puts the repository in the list.
std::vector<std::string> repos_without_roadmap(std::vector<std::string> const& roots)
{
    std::vector<std::string> out;
    for (auto const& r : find_repos(roots)) {
        struct stat st {};
        auto file = (r / "roadmap.yaml").string();
        if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            out.push_back(r.string());
    }
    return out;
}
