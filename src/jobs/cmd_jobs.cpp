/*
 * Turns JSON requests from the pages into changes to the job list, and turns jobs, run records and
 * templates into JSON answers. Input is checked in two stages: job_input_from and template_from
 * judge shape and types, then job_save judges meaning. A change to the jobs is made on a copy
 * inside with_jobs, written to disk, and only then moved into memory, so a failed write leaves the
 * list in memory as it was. bind_jobs_commands ties command names to these functions; its handlers
 * read their arguments first and fetch the shared state after, so a bad argument is reported
 * before a missing state.
 */
#include "jobs/cmd_jobs.h"

#include "app/app.h"
#include "app/app_state.h"
#include "app/dispatcher.h"
#include "base/applog.h"
#include "base/files.h"
#include "base/text.h"
#include "jobs/child.h"
#include "jobs/cron.h"
#include "jobs/review.h"
#include "jobs/run.h"
#include "jobs/runrecords.h"
#include "jobs/secrets.h"
#include "jobs/templates.h"

#include <cmath>
#include <fmt/format.h>

namespace fs = std::filesystem;

// Works on copies of the job list and the running map, so reading run records from disk for each
// row does not happen on the shared data itself. The two copies are taken one after the other and
// may differ by a moment: a run that starts between them is shown as running, though the list is
// slightly older.
Json jobs_view_json(JobsState& state)
{
    auto jobs = state.jobs_copy();
    auto running = state.running_copy();
    auto now = state.now_ms();
    Json rows = Json::array();
    for (auto const& job : jobs) {
        Json row = Json::object();
        row["id"] = job.id;
        row["name"] = job.name;
        row["folder"] = job.folder;
        row["prompt"] = job.prompt;
        row["cron"] = job.cron;
        row["schedule"] = cron_describe(job.cron);
        row["enabled"] = job.enabled;
        row["permissions"] = permissions_json(job.permissions);
        row["notify"] = job.notify;
        row["timeout_min"] = job.timeout_min;
        row["model"] = job.model ? Json(*job.model) : Json(nullptr);
        row["kind"] = job.kind ? Json(*job.kind) : Json(nullptr);
        // JSON has no form for infinity or NaN, so such a cost is shown as null, just like an
        // absent one.
        row["max_cost"] = job.max_cost && std::isfinite(*job.max_cost) ? Json(*job.max_cost) : Json(nullptr);
        // The page gets the names alone, neither the sealed nor the plain value. That is why
        // job_save takes an empty value to mean "keep what is stored".
        Json names = Json::array();
        for (auto const& s : job.secrets)
            names.push_back(s.name);
        row["secret_names"] = std::move(names);
        // A job whose cron text does not parse still gets its row: `next_ms` stays null and
        // `error` carries the sentence, so one bad schedule does not hide the other jobs.
        auto spec = cron_parse(job.cron);
        Json next = nullptr;
        if (!spec.is_error() && job.enabled) {
            // Starts from the later of the two times, so a minute already handled is not offered
            // again after the clock is set back. With "0 18 * * *", last handled at 18:00 and a
            // clock now showing 17:59, the answer is 18:00 tomorrow.
            if (auto n = cron_next_after(spec.value(), std::max(now, job.last_handled_ms)))
                next = *n;
        }
        row["next_ms"] = next;
        auto it = running.find(job.id);
        row["running"] = it != running.end();
        row["running_since_ms"] = it != running.end() ? Json(it->second) : Json(nullptr);
        // One record is enough for the overview row; a job without any record gets null.
        auto last = job_runs_list(state.data_dir(), job.id, 1);
        row["last"] = last.empty() ? Json(nullptr) : run_record_json(last.front());
        row["error"] = spec.is_error() ? Json(spec.error().sentence()) : Json(nullptr);
        rows.push_back(std::move(row));
    }
    return rows;
}

namespace {

// A secret as the page sends it. The value is plain text here and is sealed in job_save before it
// goes into a Job.
struct SecretInput {
    std::string name;
    std::string value;
};

// The argument of job_save once its types are known to be right, but before its meaning is judged:
// the cron text is unparsed, the names are untrimmed and the time limit is not yet clamped. An
// absent `id` asks for a new job.
struct JobInput {
    std::optional<std::string> id;
    std::string name;
    std::string folder;
    std::string prompt;
    std::string cron;
    bool enabled { false };
    Permissions permissions;
    std::string notify;
    uint32_t timeout_min { 0 };
    std::optional<std::string> model;
    std::vector<SecretInput> secrets;
    std::optional<double> max_cost;
    std::optional<std::string> kind;
};

// A whole number from 0 to `max`, however the reader typed it.
std::optional<uint64_t> whole(Json const& v, uint64_t max)
{
    // The parser types a number without a minus sign as unsigned, while a Json built in code from
    // a signed integer stays signed, so both are accepted. A number such as 5.0 is a float and is
    // refused.
    if (v.is_number_unsigned())
        return v.get<uint64_t>() <= max ? std::optional<uint64_t>(v.get<uint64_t>()) : std::nullopt;
    // The sign is tested before the cast, because -1 would otherwise become 18446744073709551615
    // and be compared as that.
    if (v.is_number_integer() && v.get<int64_t>() >= 0 && static_cast<uint64_t>(v.get<int64_t>()) <= max)
        return static_cast<uint64_t>(v.get<int64_t>());
    return std::nullopt;
}

// Fixes the argument and command names, so the shape faults read alike even when job_save is
// called directly and there is no Call to take the names from.
Error bad_input(std::string const& reason)
{
    return Error(invalid_arg_sentence("input", "job_save", reason));
}

// Stops at the first fault, so the order of the checks decides which one the person sees. Keys it
// does not know are ignored. Nothing is trimmed or clamped here; that is left to job_save.
Result<JobInput> job_input_from(Json const& j)
{
    if (!j.is_object())
        return bad_input(std::string("type must be object, but is ") + j.type_name());
    JobInput in;
    // For fields that must be there. An empty text passes, since only job_save can say whether
    // empty is acceptable; null is refused as not being text.
    auto text = [&](char const* key, std::string& out) -> Result<void> {
        auto it = j.find(key);
        if (it == j.end())
            return bad_input(fmt::format("missing field `{}`", key));
        if (!it->is_string())
            return bad_input(fmt::format("`{}` must be text", key));
        out = it->get<std::string>();
        return {};
    };
    // A missing key and an explicit null mean the same and leave the optional empty.
    auto opt_text = [&](char const* key, std::optional<std::string>& out) -> Result<void> {
        auto it = j.find(key);
        if (it == j.end() || it->is_null())
            return {};
        if (!it->is_string())
            return bad_input(fmt::format("`{}` must be text or null", key));
        out = it->get<std::string>();
        return {};
    };
    TRY(opt_text("id", in.id));
    TRY(text("name", in.name));
    TRY(text("folder", in.folder));
    TRY(text("prompt", in.prompt));
    TRY(text("cron", in.cron));
    TRY(text("notify", in.notify));
    TRY(opt_text("model", in.model));
    TRY(opt_text("kind", in.kind));
    auto enabled = j.find("enabled");
    if (enabled == j.end() || !enabled->is_boolean())
        return bad_input("`enabled` must be true or false");
    in.enabled = enabled->get<bool>();
    auto timeout = j.find("timeout_min");
    // A missing field and a badly typed one both end as nullopt and share one sentence. The bound
    // also ensures that the cast to uint32_t below loses nothing.
    auto minutes = timeout == j.end() ? std::nullopt : whole(*timeout, UINT32_MAX);
    if (!minutes)
        return bad_input("`timeout_min` must be a whole number from 0 to 4294967295");
    in.timeout_min = static_cast<uint32_t>(*minutes);
    // Only the type is checked; job_save drops a cost that is not above zero.
    if (auto cost = j.find("max_cost"); cost != j.end() && !cost->is_null()) {
        if (!cost->is_number())
            return bad_input("`max_cost` must be a number or null");
        in.max_cost = cost->get<double>();
    }
    auto perms = j.find("permissions");
    if (perms == j.end() || !perms->is_object())
        return bad_input("`permissions` must be an object");
    // A missing flag is not a fault: the permission keeps the value Permissions starts with. A
    // null is refused, unlike in the optional texts above.
    auto flag = [&](char const* key, bool& out) -> Result<void> {
        auto it = perms->find(key);
        if (it == perms->end())
            return {};
        if (!it->is_boolean())
            return bad_input(fmt::format("`permissions.{}` must be true or false", key));
        out = it->get<bool>();
        return {};
    };
    // Same rule for a missing key as in `flag`. One entry that is not text refuses the whole
    // input, so a deny rule cannot drop out unnoticed.
    auto list = [&](char const* key, std::vector<std::string>& out) -> Result<void> {
        auto it = perms->find(key);
        if (it == perms->end())
            return {};
        if (!it->is_array())
            return bad_input(fmt::format("`permissions.{}` must be a list of texts", key));
        for (auto const& e : *it) {
            if (!e.is_string())
                return bad_input(fmt::format("`permissions.{}` must be a list of texts", key));
            out.push_back(e.get<std::string>());
        }
        return {};
    };
    TRY(flag("read", in.permissions.read));
    TRY(flag("web_search", in.permissions.web_search));
    TRY(flag("web_fetch", in.permissions.web_fetch));
    TRY(flag("edit", in.permissions.edit));
    TRY(flag("full_auto", in.permissions.full_auto));
    TRY(list("commands", in.permissions.commands));
    TRY(list("deny", in.permissions.deny));
    // The list must be present even when it is empty, because job_save replaces the stored secrets
    // by what is listed here. Treating a missing list as empty would wipe them.
    auto secrets = j.find("secrets");
    if (secrets == j.end() || !secrets->is_array())
        return bad_input("`secrets` must be a list");
    for (auto const& s : *secrets) {
        // The `contains` tests must come first: indexing a const Json with a key it lacks is
        // undefined behaviour, not an exception.
        if (!s.is_object() || !s.contains("name") || !s.contains("value") || !s["name"].is_string() || !s["value"].is_string())
            return bad_input("each secret needs a `name` and a `value` text");
        in.secrets.push_back({ s["name"].get<std::string>(), s["value"].get<std::string>() });
    }
    return in;
}

// Compares plain ASCII ranges, so the result does not depend on the locale as isalnum would. An
// empty name passes, which is why job_save skips empty names before it asks.
bool secret_name_chars_ok(std::string const& name)
{
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

}

// Creates a job or replaces the one with the given id. Everything that can be judged without the
// list is checked before with_jobs is entered. Callers must go on with the answered id: when the
// given id is not in the list, the job is stored as a new one under a fresh id.
Result<std::string> job_save(JobsState& state, Json const& input)
{
    auto in = TRY(job_input_from(input));
    // Parsed only to refuse a bad schedule. The job keeps the text, and jobs_view_json parses it
    // again when it needs the next run.
    auto spec = cron_parse(in.cron);
    if (spec.is_error())
        return spec.release_error();
    if (trim(in.name).empty() || trim(in.prompt).empty())
        return Error("a job needs a name and an instruction");
    std::error_code ec;
    // The overload with an error code answers false for a folder that is missing or cannot be
    // examined, where the other one could throw.
    if (in.folder.empty() || !path_text_usable(in.folder) || !fs::is_directory(in.folder, ec))
        return Error("folder does not exist: " + in.folder);
    if (in.model && model_text_refused(*in.model))
        return Error(fmt::format("the model {} cannot begin with \"-\"", json_quote(*in.model)));
    // Names are checked before anything is sealed, so a refusal never waits for the keyring.
    for (auto const& row : in.secrets) {
        auto name = trim(row.name);
        // A row without a name is an unfilled line of the form, not a fault. The loop that seals
        // must skip the same rows, and trim the same way, or a name could be stored that was never
        // checked.
        if (name.empty())
            continue;
        if (!secret_name_chars_ok(name))
            return Error(fmt::format("secret name {} must be letters, digits or _ (it becomes an environment variable)", json_quote(name)));
        if (secret_name_reserved(name))
            return Error(fmt::format("secret name {} is one the run itself needs; give the secret another name", json_quote(name)));
    }
    return state.with_jobs([&](std::vector<Job>& jobs) -> Result<std::string> {
        // Points into `jobs`, so it is valid only until `jobs` is replaced at the end of this
        // function.
        Job* existing = nullptr;
        if (in.id) {
            for (auto& job : jobs) {
                if (job.id == *in.id) {
                    existing = &job;
                    break;
                }
            }
        }
        // The new list is built from the input rows alone. A row with a value is sealed afresh, a
        // row with an empty value carries over the stored entry of that name, and a stored secret
        // without a row is dropped. With A and B stored, the rows A="" and C="x" leave A as it
        // was, add C and remove B.
        std::vector<SecretEntry> secrets;
        for (auto const& row : in.secrets) {
            auto name = trim(row.name);
            if (name.empty())
                continue;
            if (!row.value.empty()) {
                auto sealed = secret_seal(row.value);
                // Leaving here is still without effect on the list, as neither the file nor the
                // memory has been touched.
                if (sealed.is_error())
                    return sealed.release_error();
                secrets.push_back({ name, sealed.release_value() });
                continue;
            }
            // Carries over the sealed text as it is, without opening it. For a new job, or a name
            // that is not stored, an empty value adds nothing.
            if (existing) {
                for (auto const& s : existing->secrets) {
                    if (s.name == name) {
                        secrets.push_back(s);
                        break;
                    }
                }
            }
        }
        auto now = state.now_ms();
        Job job;
        // On an edit the id and, below, the creation time come from the stored job, so its run
        // records, which are found by id, stay attached to it.
        job.id = existing ? existing->id : new_job_id();
        job.name = trim(in.name);
        job.folder = in.folder;
        job.prompt = in.prompt;
        job.cron = trim(in.cron);
        job.enabled = in.enabled;
        job.permissions = in.permissions;
        job.notify = in.notify;
        // Keeps the limit between 1 and 240 minutes: 0 becomes 1, 90 stays, 500 becomes 240.
        job.timeout_min = in.timeout_min == 0 ? 1 : std::min<uint32_t>(in.timeout_min, 240);
        job.model = in.model;
        job.secrets = std::move(secrets);
        job.created_ms = existing ? existing->created_ms : now;
        // Set on an edit too, so a search from this time cannot find a minute that lies before the
        // save. Moving a daily 18:00 job to 09:00 at noon makes the next match 09:00 tomorrow.
        job.last_handled_ms = now;
        // Zero, a negative number and NaN all fail the comparison and leave the job without a cost
        // limit.
        job.max_cost = in.max_cost && *in.max_cost > 0 ? in.max_cost : std::nullopt;
        // "review" is the one kind that is stored; other texts are accepted but end as no kind.
        job.kind = in.kind == "review" ? std::optional<std::string>("review") : std::nullopt;
        // The mark of the last review survives an edit only while the kind stays the same.
        if (existing && existing->review_last && existing->kind == in.kind)
            job.review_last = existing->review_last;
        // The list in memory changes only once the file holds the change.
        auto next = jobs;
        // `next` is a copy of `jobs` in the same order, so the distance of `existing` from the
        // start of `jobs` is also its index in `next`. Writing through the pointer itself would
        // change the list in memory before the file is written.
        if (existing)
            next[static_cast<size_t>(existing - jobs.data())] = job;
        else
            next.push_back(job);
        TRY(jobs_store_write(state.data_dir(), next));
        jobs = std::move(next);
        app_log("INFO", "job   saved " + job.id);
        return job.id;
    });
}

// An unknown id counts as success and writes nothing, so deleting twice gives the same answer. The
// order matters: the list goes first, then the run, then the records, so a failed write leaves the
// run and its records alone.
Result<void> job_delete(JobsState& state, std::string const& id)
{
    return state.with_jobs([&](std::vector<Job>& jobs) -> Result<void> {
        auto next = jobs;
        auto removed = std::erase_if(next, [&](Job const& j) { return j.id == id; });
        if (removed == 0)
            return {};
        TRY(jobs_store_write(state.data_dir(), next));
        jobs = std::move(next);
        // A run under way ends with its job, as at quitting: nothing may go on unseen, and
        // spending, for a job that is no longer listed.
        if (state.running_copy().contains(id)) {
            app_log("INFO", fmt::format("job   {} deleted while running: its run is ended", id));
            job_run_end(id);
        }
        // The job is already gone from file and memory, so a folder that cannot be removed does
        // not turn the answer into a failure.
        std::error_code ec;
        fs::remove_all(job_runs_dir(state.data_dir(), id), ec);
        return {};
    });
}

// Unlike job_delete, an unknown id is an error here, since there is nothing the switch could apply
// to.
Result<void> job_enable(JobsState& state, std::string const& id, bool enabled)
{
    return state.with_jobs([&](std::vector<Job>& jobs) -> Result<void> {
        auto next = jobs;
        auto it = std::find_if(next.begin(), next.end(), [&](Job const& j) { return j.id == id; });
        if (it == next.end())
            return Error("no such job");
        it->enabled = enabled;
        // The time a job spent switched off must not count as missed. With "0 9 * * *", off since
        // Monday and switched on at 10:00 on Friday, the search starts on Friday at 10:00 and
        // finds Saturday 09:00. Switching off leaves the time as it was.
        if (enabled)
            it->last_handled_ms = state.now_ms();
        TRY(jobs_store_write(state.data_dir(), next));
        jobs = std::move(next);
        return {};
    });
}

// Collects the sessions of up to 50 records per job, then those of the workers. Records without a
// session are passed over, and an id found twice is listed twice. Each call reads the records of
// every job from disk.
Json job_session_ids(JobsState& state)
{
    Json out = Json::array();
    for (auto const& job : state.jobs_copy())
        for (auto const& record : job_runs_list(state.data_dir(), job.id, 50))
            if (record.session_id)
                out.push_back(*record.session_id);
    for (auto const& id : state.worker_session_ids())
        out.push_back(id);
    return out;
}

// A bad expression is an ordinary answer with `error` filled in, not an Error, so the page can
// show the sentence while the person is still typing. Both answers carry the same three keys.
Json cron_preview(std::string const& expr, uint64_t now_ms)
{
    auto spec = cron_parse(expr);
    if (spec.is_error())
        return Json { { "description", "" }, { "next", Json::array() }, { "error", spec.error().sentence() } };
    Json next = Json::array();
    auto at = now_ms;
    // Each search starts at the previous hit, and cron_next_after looks strictly later, so the
    // times differ. "0 9 * * *" asked on Monday at 08:00 gives 09:00 on Monday, Tuesday and
    // Wednesday. "0 0 31 2 *" parses but matches no date, so its list is empty while `error` stays
    // null.
    for (int i = 0; i < 3; ++i) {
        auto n = cron_next_after(spec.value(), at);
        if (!n)
            break;
        next.push_back(*n);
        at = *n;
    }
    return Json { { "description", cron_describe(expr) }, { "next", std::move(next) }, { "error", nullptr } };
}

namespace {

// The shared pointer keeps the state alive for as long as the handler uses it.
Result<std::shared_ptr<JobsState>> jobs_of(Call const& call)
{
    return call.need_state<JobsState>();
}

// Only `name` and `folder` are required; the other fields keep the defaults of Template when
// missing or null. Faults name the command that was called, taken from the call.
Result<Template> template_from(Call const& call)
{
    auto value = TRY(call.need_value("template"));
    auto bad = [&](std::string const& reason) { return Error(invalid_arg_sentence("template", call.cmd, reason)); };
    if (!value.is_object())
        return bad(std::string("type must be object, but is ") + value.type_name());
    Template t;
    auto text = [&](char const* key, std::string& out, bool required) -> Result<void> {
        auto it = value.find(key);
        // A null in a required field is not treated as missing: it falls through to the next test
        // and is reported as not being text.
        if (it == value.end() || (it->is_null() && !required))
            return required ? Result<void>(bad(fmt::format("missing field `{}`", key))) : Result<void>();
        if (!it->is_string())
            return bad(fmt::format("`{}` must be text", key));
        out = it->get<std::string>();
        return {};
    };
    TRY(text("name", t.name, true));
    TRY(text("folder", t.folder, true));
    TRY(text("prompt", t.prompt, false));
    TRY(text("model", t.model, false));
    TRY(text("mode", t.mode, false));
    if (auto it = value.find("worktree"); it != value.end() && !it->is_null()) {
        if (!it->is_boolean())
            return bad("`worktree` must be true or false");
        t.worktree = it->get<bool>();
    }
    if (auto it = value.find("tries"); it != value.end() && !it->is_null()) {
        auto tries = whole(*it, UINT32_MAX);
        if (!tries)
            return bad("`tries` must be a whole number from 0 to 4294967295");
        t.tries = *tries;
    }
    return t;
}

// Templates need the data folder and nothing else, so their commands go through the application
// state and do not ask for a JobsState.
Result<fs::path> data_dir_of(Call const& call)
{
    auto state = TRY(call.state());
    return state->data_dir;
}

}

void bind_jobs_commands(CommandRegistry& registry, std::function<Result<void>(std::string const&)> opener)
{
    registry.bind("cron_preview", [](Call const& call) -> Reply {
        auto expr = TRY(call.need<std::string>("expr"));
        return Answer(cron_preview(expr, wall_ms()));
    });
    registry.bind("jobs_list", [](Call const& call) -> Reply {
        auto state = TRY(jobs_of(call));
        return Answer(jobs_view_json(*state));
    });
    registry.bind("job_save", [](Call const& call) -> Reply {
        auto input = TRY(call.need_value("input"));
        auto state = TRY(jobs_of(call));
        auto saved = job_save(*state, input);
        if (saved.is_error())
            return not_saved_when_full("The job was not saved", saved.release_error());
        return Answer(Json(saved.release_value()));
    });
    registry.bind("job_delete", [](Call const& call) -> Reply {
        auto id = TRY(call.need<std::string>("id"));
        auto state = TRY(jobs_of(call));
        if (auto deleted = job_delete(*state, id); deleted.is_error())
            return not_saved_when_full("The job was not deleted", deleted.release_error(), state->data_dir());
        return Answer(Json(nullptr));
    });
    registry.bind("job_enable", [](Call const& call) -> Reply {
        auto id = TRY(call.need<std::string>("id"));
        auto enabled = TRY(call.need<bool>("enabled"));
        auto state = TRY(jobs_of(call));
        if (auto changed = job_enable(*state, id, enabled); changed.is_error())
            return not_saved_when_full("The job was not saved", changed.release_error(), state->data_dir());
        return Answer(Json(nullptr));
    });
    registry.bind("job_session_ids", [](Call const& call) -> Reply {
        auto state = TRY(jobs_of(call));
        return Answer(job_session_ids(*state));
    });
    registry.bind("job_run", [](Call const& call) -> Reply {
        auto id = TRY(call.need<std::string>("id"));
        auto state = TRY(jobs_of(call));
        TRY(job_run_now(*state, id));
        return Answer(Json(nullptr));
    });
    registry.bind("job_runs", [](Call const& call) -> Reply {
        auto id = TRY(call.need<std::string>("id"));
        auto state = TRY(jobs_of(call));
        Json out = Json::array();
        // The same limit as in job_session_ids, so the runs shown here have their sessions listed
        // there. Change the two together.
        for (auto const& r : job_runs_list(state->data_dir(), id, 50))
            out.push_back(run_record_json(r));
        return Answer(out);
    });
    registry.bind("review_start", [](Call const& call) -> Reply {
        auto repo = TRY(call.need<std::string>("repo"));
        if (!path_text_usable(repo))
            return Error("folder does not exist: " + repo);
        // The test for empty guards `front()`, which is undefined on an empty string. An empty
        // `repo` therefore goes on to review_start.
        if (!repo.empty() && repo.front() != '/')
            return Error(RELATIVE_FOLDER_SENTENCE);
        auto state = TRY(jobs_of(call));
        return Answer(Json(TRY(review_start(*state, repo))));
    });
    // Needs neither arguments nor state, as the three values come from functions that take none.
    registry.bind("review_defaults", [](Call const&) -> Reply {
        return Answer(Json { { "prompt", review_instruction() }, { "commands", review_commands() }, { "deny", git_writing_denied() } });
    });
    registry.bind("templates_list", [](Call const& call) -> Reply {
        auto dir = TRY(data_dir_of(call));
        Json out = Json::array();
        for (auto const& t : templates_list(dir))
            out.push_back(template_json(t));
        return Answer(out);
    });
    registry.bind("template_save", [](Call const& call) -> Reply {
        auto t = TRY(template_from(call));
        auto dir = TRY(data_dir_of(call));
        auto saved = template_save(dir, std::move(t));
        if (saved.is_error())
            return not_saved_when_full("The template was not saved", saved.release_error(), dir);
        return Answer(Json(saved.release_value()));
    });
    registry.bind("template_delete", [](Call const& call) -> Reply {
        auto id = TRY(call.need<std::string>("id"));
        auto dir = TRY(data_dir_of(call));
        if (auto deleted = template_delete(dir, id); deleted.is_error())
            return not_saved_when_full("The template was not deleted", deleted.release_error(), dir);
        return Answer(Json(nullptr));
    });
    // `opener` is captured by copy because the handler is called after bind_jobs_commands has
    // returned.
    registry.bind("templates_folder", [opener](Call const& call) -> Reply {
        auto dir = TRY(data_dir_of(call)) / "templates";
        std::error_code ec;
        // The folder may not exist before the first template is saved, and a file manager cannot
        // open what is not there. A folder that already exists is not an error.
        fs::create_directories(dir, ec);
        if (ec)
            return Error(ec.message());
        // Without an opener the command still creates the folder and succeeds.
        if (opener)
            TRY(opener(dir.string()));
        return Answer(Json(nullptr));
    });
}
