/*
 * Loads and stores the job list as jobs.json and holds the live state that runs and pages share.
 * Reading goes from text through json_parse_strict to job_from; at the first fault jobs_store_read
 * sets the file aside and answers nothing, so a list is never half loaded. job_json writes what
 * job_from reads, so a new field belongs in both. In JobsState the list, the running map and the
 * callbacks each have their own mutex, and the methods here hand out copies or call a copied
 * callback after the lock is released.
 */
#include "jobs/jobs.h"

#include "base/applog.h"
#include "base/files.h"
#include "base/json_read.h"
#include "base/json_depth.h"
#include "base/json_scan.h"
#include "base/random.h"
#include "base/text.h"
#include "jobs/runrecords.h"

#include <chrono>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <set>
#include <variant>

namespace fs = std::filesystem;

// A clock set before 1970 gives a negative count, which is answered as 0 instead of a huge
// unsigned number.
uint64_t wall_ms()
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// Cuts the 32 hex digits into the usual 8-4-4-4-12 groups of a UUID.
std::string new_job_id()
{
    auto hex = uuid4_hex();
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" + hex.substr(20);
}

// Used both for the stored file and for the page's view, so a renamed key changes both;
// permissions_from must then follow.
Json permissions_json(Permissions const& p)
{
    Json j = Json::object();
    j["read"] = p.read;
    j["web_search"] = p.web_search;
    j["web_fetch"] = p.web_fetch;
    j["edit"] = p.edit;
    j["commands"] = p.commands;
    j["full_auto"] = p.full_auto;
    j["deny"] = p.deny;
    return j;
}

namespace {

// JSON cannot express infinity or NaN, so they are stored as null and read back as no value.
Json number_or_null(std::optional<double> v)
{
    if (!v || !std::isfinite(*v))
        return nullptr;
    return *v;
}

Json text_or_null(std::optional<std::string> const& v)
{
    return v ? Json(*v) : Json(nullptr);
}

}

// The form written to jobs.json. Unlike the page's view it includes the sealed secrets, so it must
// not be used as an answer to a page. Empty optionals are written as null, which `take` reads back
// as empty.
Json job_json(Job const& job)
{
    Json j = Json::object();
    j["id"] = job.id;
    j["name"] = job.name;
    j["folder"] = job.folder;
    j["prompt"] = job.prompt;
    j["cron"] = job.cron;
    j["enabled"] = job.enabled;
    j["permissions"] = permissions_json(job.permissions);
    j["notify"] = job.notify;
    j["timeout_min"] = job.timeout_min;
    j["model"] = text_or_null(job.model);
    Json secrets = Json::array();
    for (auto const& s : job.secrets)
        secrets.push_back(Json { { "name", s.name }, { "sealed", s.sealed } });
    j["secrets"] = std::move(secrets);
    j["created_ms"] = job.created_ms;
    j["last_handled_ms"] = job.last_handled_ms;
    j["max_cost"] = number_or_null(job.max_cost);
    j["kind"] = text_or_null(job.kind);
    j["review_last"] = text_or_null(job.review_last);
    return j;
}

namespace {

// Where a fault lies, for the reader's description: line and column of a byte offset.
std::string place_of(std::string_view text, size_t offset)
{
    size_t line = 1;
    size_t column = 1;
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return fmt::format("line {} column {}", line, column);
}

// The byte offset of the last character (an object's closing brace) of the top-level
// array's element `index`; the text has been parsed already.
size_t element_end(std::string_view text, size_t index)
{
    JsonScan scan(text);
    // If the text cannot be walked to the element, the end of the text serves as the place, so a
    // fault still gets a description.
    if (!scan.enter_array())
        return text.size();
    for (size_t i = 0; scan.next_item(); ++i) {
        if (scan.value_text(1).empty())
            break;
        // The scan stands just past the element here, so its last character is one back.
        if (i == index)
            return scan.pos() - 1;
    }
    return text.size();
}

// Says what is wrong but not where. jobs_store_read adds the place, as it alone knows the
// element's index.
struct Fault {
    std::string what;
};

using Obj = Json;

// Reads one field; the type of `out` decides which JSON type is accepted. Mind the sense of the
// answer: nullopt means success. A missing field that is not required leaves `out` untouched, so
// the struct's default stands. Null is accepted only for the optional types.
template<typename T>
std::optional<Fault> take(Obj const& o, char const* key, T& out, bool required)
{
    auto it = o.find(key);
    if (it == o.end()) {
        if (required)
            return Fault { fmt::format("missing field `{}`", key) };
        return std::nullopt;
    }
    auto const& v = *it;
    auto bad = [&](char const* expected) { return Fault { fmt::format("invalid type for `{}`: expected {}", key, expected) }; };
    if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string())
            return bad("a string");
        out = v.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean())
            return bad("a boolean");
        out = v.get<bool>();
    } else if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, uint32_t>) {
        // The bound refuses a number that does not fit: 4294967296 for a uint32_t would otherwise
        // be cut to 0. Negative numbers are not typed as unsigned and fail the first test.
        if (!v.is_number_unsigned() || v.get<uint64_t>() > std::numeric_limits<T>::max())
            return bad("an unsigned integer");
        out = static_cast<T>(v.get<uint64_t>());
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        if (v.is_null())
            out = std::nullopt;
        else if (v.is_string())
            out = v.get<std::string>();
        else
            return bad("a string or null");
    } else if constexpr (std::is_same_v<T, std::optional<double>>) {
        if (v.is_null())
            out = std::nullopt;
        else if (v.is_number())
            out = v.get<double>();
        else
            return bad("a number or null");
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        if (!v.is_array())
            return bad("a list of strings");
        out.clear();
        for (auto const& e : v) {
            if (!e.is_string())
                return bad("a list of strings");
            out.push_back(e.get<std::string>());
        }
    }
    return std::nullopt;
}

// A macro because the `return` must leave the calling function, whose result type has to accept a
// Fault. The do-while makes it a single statement, so it can stand after an `if` without braces.
#define TAKE(obj, key, field, required)                   \
    do {                                                  \
        if (auto f = take(obj, key, field, required))     \
            return *f;                                    \
    } while (0)

// The single permissions are optional, so a file that lacks one still loads, with the default for
// it. The object as a whole is required by job_from.
std::variant<Permissions, Fault> permissions_from(Json const& v)
{
    Permissions p;
    if (!v.is_object())
        return Fault { "invalid type for `permissions`: expected an object" };
    TAKE(v, "read", p.read, false);
    TAKE(v, "web_search", p.web_search, false);
    TAKE(v, "web_fetch", p.web_fetch, false);
    TAKE(v, "edit", p.edit, false);
    TAKE(v, "commands", p.commands, false);
    TAKE(v, "deny", p.deny, false);
    TAKE(v, "full_auto", p.full_auto, false);
    return p;
}

// Fields marked true must be in every stored job. Think before adding one as required: a file
// written without it would be refused as a whole and set aside, not just the one job. Unknown keys
// are ignored here and are gone after the next write.
std::variant<Job, Fault> job_from(Json const& v)
{
    if (!v.is_object())
        return Fault { "invalid type: expected a job object" };
    Job job;
    TAKE(v, "id", job.id, true);
    TAKE(v, "name", job.name, true);
    TAKE(v, "folder", job.folder, true);
    TAKE(v, "prompt", job.prompt, true);
    TAKE(v, "cron", job.cron, true);
    TAKE(v, "enabled", job.enabled, true);
    auto perms = v.find("permissions");
    if (perms == v.end())
        return Fault { "missing field `permissions`" };
    auto p = permissions_from(*perms);
    if (auto* f = std::get_if<Fault>(&p))
        return *f;
    job.permissions = std::get<Permissions>(p);
    TAKE(v, "notify", job.notify, true);
    TAKE(v, "timeout_min", job.timeout_min, true);
    TAKE(v, "model", job.model, false);
    if (auto s = v.find("secrets"); s != v.end()) {
        if (!s->is_array())
            return Fault { "invalid type for `secrets`: expected a list" };
        for (auto const& e : *s) {
            if (!e.is_object())
                return Fault { "invalid type for `secrets`: expected a list of objects" };
            SecretEntry entry;
            TAKE(e, "name", entry.name, true);
            TAKE(e, "sealed", entry.sealed, true);
            job.secrets.push_back(std::move(entry));
        }
    }
    TAKE(v, "created_ms", job.created_ms, true);
    TAKE(v, "last_handled_ms", job.last_handled_ms, true);
    TAKE(v, "max_cost", job.max_cost, false);
    TAKE(v, "kind", job.kind, false);
    TAKE(v, "review_last", job.review_last, false);
    return job;
}

// The result is dropped on purpose: the caller answers nopt jobs either way.
void set_aside(fs::path const& path, std::string const& description)
{
    (void)set_aside_with_warning(path, description);
}

}

// Parses the text, refusing a key given twice in any object.
Result<Json> json_parse_strict(std::string_view text)
{
    auto read = json_parse_unique_why(text);
    if (read.value)
        return std::move(*read.value);
    // This fault already names the key and is passed on without a place.
    if (read.fault.starts_with("duplicate field"))
        return Error(read.fault);
    std::string what = read.fault;
    if (auto at = what.find("] "); what.starts_with("[json.exception.") && at != std::string::npos)
        what = what.substr(at + 2);
    if (auto at = what.find(": "); what.starts_with("parse error") && at != std::string::npos)
        what = what.substr(at + 2);
    return Error(fmt::format("{} at {}", what, place_of(text, read.fault_at)));
}

// Nothing is answered both for a missing file and for one that had to be set aside; an existing
// file with an empty list gives an empty vector. It is all or nothing: one bad job refuses the
// file, because a list without it would erase that job at the next write.
std::optional<std::vector<Job>> jobs_store_read(fs::path const& path)
{
    auto read = read_file_if_exists(path);
    if (read.is_error()) {
        // A file that is there but cannot be read is kept out of the way of the next write,
        // which would otherwise replace jobs the person still has.
        std::error_code ec;
        if (fs::exists(path, ec))
            set_aside(path, read.error().sentence());
        return std::nullopt;
    }
    // No file is the normal case before the first save, so nothing is set aside.
    if (!read.value())
        return std::nullopt;
    std::string_view text = *read.value();
    // Editors may put a byte order mark in front, which the parser should not see. Places in fault
    // descriptions are counted from after it.
    while (text.starts_with("\xef\xbb\xbf"))
        text.remove_prefix(3);
    if (!is_valid_utf8(text)) {
        set_aside(path, "the file is not UTF-8 text");
        return std::nullopt;
    }
    auto parsed = json_parse_strict(text);
    if (parsed.is_error()) {
        set_aside(path, parsed.error().sentence());
        return std::nullopt;
    }
    auto const& value = parsed.value();
    if (!value.is_array()) {
        set_aside(path, "invalid type: expected a list of jobs at " + place_of(text, 0));
        return std::nullopt;
    }
    std::vector<Job> jobs;
    for (size_t i = 0; i < value.size(); ++i) {
        auto job = job_from(value[i]);
        if (auto* f = std::get_if<Fault>(&job)) {
            // The place given is the end of the faulty job's object, so the person can find the
            // right entry in a long file.
            set_aside(path, fmt::format("{} at {}", f->what, place_of(text, element_end(text, i))));
            return std::nullopt;
        }
        jobs.push_back(std::move(std::get<Job>(job)));
    }
    return jobs;
}

// Writes the whole list each time. job_save, job_delete and job_enable call it before they change
// the list in memory, so an error here means that the change did not happen.
Result<void> jobs_store_write(fs::path const& data_dir, std::vector<Job> const& jobs)
{
    Json list = Json::array();
    for (auto const& job : jobs)
        list.push_back(job_json(job));
    return write_file_atomic(data_dir / "jobs.json", json_pretty(list), Durability::Flush);
}

// Takes the jobs already loaded; the constructor itself reads no file. `emit` may be empty.
JobsState::JobsState(fs::path data_dir, ClaudeLocator claude, RunEmitter emit, std::vector<Job> jobs)
    : m_data_dir(std::move(data_dir))
    , m_claude(std::move(claude))
    , m_emit(std::move(emit))
    , m_jobs(std::move(jobs))
{
}

// Runs the callback on the caller's thread and without a lock. Without a callback the record is
// simply not announced.
void JobsState::emit(RunRecord const& record) const
{
    if (m_emit)
        m_emit(record);
}

// Both are replaced under one lock, so a new router is not left standing beside an old release.
void JobsState::set_model_routing(ModelRouter router, ModelRelease release)
{
    std::lock_guard lock(m_model_mutex);
    m_model_router = std::move(router);
    m_model_release = std::move(release);
}

// The router is copied and called after the lock is gone, so a slow one does not hold up others,
// and one that calls back into this object does not deadlock. There are two levels of failure:
// nullopt means that no routing is set up, while an error inside means that the router refused the
// model.
std::optional<Result<ModelRoute>> JobsState::model_route(std::string const& model, std::string const& lease) const
{
    ModelRouter router;
    {
        std::lock_guard lock(m_model_mutex);
        router = m_model_router;
    }
    if (!router)
        return std::nullopt;
    return router(m_data_dir, model, lease);
}

// Takes the same `lease` text that was given to model_route. Calling it with no release set does
// nothing.
void JobsState::model_release(std::string const& lease) const
{
    ModelRelease release;
    {
        std::lock_guard lock(m_model_mutex);
        release = m_model_release;
    }
    if (release)
        release(lease);
}

// Shares the mutex of the model callbacks, so it must not be called while that one is held.
void JobsState::set_worker_session_ids(std::function<std::vector<std::string>()> ids)
{
    std::lock_guard lock(m_model_mutex);
    m_worker_ids = std::move(ids);
}

// Copies the function and calls it outside the lock, as model_route does. Before it is set, the
// answer is an empty list.
std::vector<std::string> JobsState::worker_session_ids() const
{
    std::function<std::vector<std::string>()> ids;
    {
        std::lock_guard lock(m_model_mutex);
        ids = m_worker_ids;
    }
    return ids ? ids() : std::vector<std::string> {};
}

std::vector<Job> JobsState::jobs_copy()
{
    std::lock_guard lock(m_jobs_mutex);
    return m_jobs;
}

// A copy, so the caller can go on with it even if the job is edited or deleted meanwhile; it does
// not see such changes.
std::optional<Job> JobsState::job_copy(std::string const& id)
{
    std::lock_guard lock(m_jobs_mutex);
    for (auto const& job : m_jobs)
        if (job.id == id)
            return job;
    return std::nullopt;
}

std::map<std::string, uint64_t> JobsState::running_copy()
{
    std::lock_guard lock(m_running_mutex);
    return m_running;
}

// The test and the entry happen under one lock, so two starts of the same job cannot both succeed.
// With a limit of 2 and two jobs running, a third is refused; without a limit only the same id is.
// Each true answer needs a running_remove later, or the job counts as running and keeps its place.
bool JobsState::running_try_add(std::string const& id, uint64_t start_ms, std::optional<size_t> limit)
{
    std::lock_guard lock(m_running_mutex);
    if (m_running.contains(id) || (limit && m_running.size() >= *limit))
        return false;
    m_running[id] = start_ms;
    return true;
}

// Removing an id that is not there does nothing, so a cleanup path may call it twice.
void JobsState::running_remove(std::string const& id)
{
    std::lock_guard lock(m_running_mutex);
    m_running.erase(id);
}
