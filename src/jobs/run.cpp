/*
 * Carries one job run from its start to its final record. job_thread_start reserves the job in the
 * running map and hands a private copy of it to a new thread, where job_execute prepares the
 * prompt, starts the Claude child and lets read_claude_answer turn its output into status, summary
 * and report. The RunRecord belongs to that thread and is filled in stages; the job list is
 * shared, so job_execute touches it only inside with_jobs. Secret values opened for the child are
 * kept until the outcome is known, so that redact can take them out of the texts.
 */
#include "jobs/run.h"

#include "base/applog.h"
#include "base/text.h"
#include "base/threads.h"
#include "base/utf8.h"
#include "jobs/review.h"
#include "jobs/secrets.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace fs = std::filesystem;

namespace {

bool is_space_cp(uint32_t cp)
{
    return cp == ' ' || (cp >= 0x09 && cp <= 0x0d) || cp == 0x85 || cp == 0xa0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a)
        || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
}

uint32_t cp_at(std::string_view s, size_t i, size_t& len)
{
    auto step = utf8_decode_at(s, i);
    len = step.len;
    return step.cp;
}

// Letters and digits: ASCII ones, and the characters beyond ASCII that are not punctuation,
// symbols or spaces of the common blocks.
bool is_word_cp(uint32_t cp)
{
    if (cp < 0x80)
        return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    // 0xd7 and 0xf7 are the multiplication and division signs, which sit among the accented Latin
    // letters.
    if (cp < 0xc0 || cp == 0xd7 || cp == 0xf7)
        return false;
    if ((cp >= 0x2000 && cp <= 0x2bff) || (cp >= 0x3000 && cp <= 0x303f) || (cp >= 0xfe30 && cp <= 0xfe4f) || cp >= 0x1f000)
        return false;
    return !is_space_cp(cp);
}

std::string join_lines(std::vector<std::string_view> const& lines, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i)
            out += '\n';
        out += lines[i];
    }
    return out;
}

struct StatusLine {
    std::string status { "ok" };
    std::string note;
    std::string report;
};

// Finds the last line with text, drops stars and underscores around it and, if it starts with
// "STATUS:" in upper or lower case, splits it into status and note. The lines "Two bugs." and
// "status: Attention - see x.cpp" give status attention, note "see x.cpp" and report "Two bugs.".
// Without such a line the whole text is the report and the status stays ok.
StatusLine read_result_text(std::string const& result)
{
    StatusLine out;
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (true) {
        auto nl = result.find('\n', pos);
        auto line = std::string_view(result).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (nl != std::string::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string::npos)
            break;
        pos = nl + 1;
    }
    std::optional<size_t> k;
    for (size_t i = lines.size(); i-- > 0;) {
        if (!unicode_trim(lines[i]).empty()) {
            k = i;
            break;
        }
    }
    if (!k)
        return out;
    auto l = unicode_trim(lines[*k]);
    size_t b = 0;
    size_t e = l.size();
    while (b < e && (l[b] == '*' || l[b] == '_'))
        ++b;
    while (e > b && (l[e - 1] == '*' || l[e - 1] == '_'))
        --e;
    auto core = l.substr(b, e - b);
    std::string upper = core;
    // ASCII only, so `upper` keeps the byte length of `core` and the 7 bytes of "STATUS:" can be
    // cut from `core` itself.
    for (auto& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
    if (core.empty() || !upper.starts_with("STATUS:")) {
        out.report = unicode_trim(join_lines(lines, *k + 1));
        return out;
    }
    auto rest = unicode_trim(core.substr(7));
    size_t i = 0;
    while (i < rest.size()) {
        size_t len;
        if (!is_word_cp(cp_at(rest, i, len)))
            break;
        i += len;
    }
    auto word = rest.substr(0, i);
    std::string lower = word;
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    // A word other than attention, or no word, reads as ok, so the answer's text cannot set error
    // or timeout.
    out.status = lower == "attention" ? "attention" : "ok";
    while (i < rest.size()) {
        size_t len;
        auto cp = cp_at(rest, i, len);
        // 0x2013 is the en dash. Separators are skipped in whatever mix, so ": - done" after the
        // word leaves the note "done".
        if (!(cp == '-' || cp == ':' || cp == 0x2013 || is_space_cp(cp)))
            break;
        i += len;
    }
    out.note = unicode_trim(rest.substr(i));
    out.report = unicode_trim(join_lines(lines, *k));
    return out;
}

std::string first_chars(std::string_view text, size_t n)
{
    return cut_chars(display_form(text), n);
}

std::string summary_from(std::string const& report)
{
    for (auto line : split_lines(report)) {
        auto t = unicode_trim(line);
        if (t.empty())
            continue;
        // Drops heading marks, so "## Two findings" becomes "Two findings"; a line of nothing but
        // # gives an empty summary.
        size_t hashes = t.find_first_not_of('#');
        t = unicode_trim(hashes == std::string::npos ? std::string() : t.substr(hashes));
        return cut_chars(t, 140);
    }
    return {};
}

void finish_with_error(RunRecord& record, std::string const& text, uint64_t finished_ms)
{
    record.finished_ms = finished_ms;
    record.status = "error";
    record.summary = text;
    record.error = text;
    record.report.clear();
}

}

std::string redact(std::string text, EnvPairs const& secrets)
{
    for (auto const& [name, value] : secrets)
        if (!value.empty())
            text = replace_all(text, value, "[secret]");
    return text;
}

Json job_run_payload(RunRecord const& record)
{
    auto copy = record;
    copy.summary = cut_chars(display_form(copy.summary), 300);
    if (copy.error)
        copy.error = cut_chars(display_form(*copy.error), 300);
    copy.report.clear();
    return run_record_json(copy);
}

// Later steps override earlier ones, so their order counts: the status line's verdict first, then
// missing JSON, is_error or a nonzero exit code, and the timeout last. Redaction waits until the
// texts taken from the child are set; the timeout summary after it holds only fixed words and a
// number.
void read_claude_answer(RunRecord& record, ChildOutcome const& outcome, Job const& job, bool model_entry, EnvPairs const& secrets)
{
    auto trimmed = unicode_trim(outcome.out);
    auto value = json_parse_bounded(trimmed);
    std::string result;
    if (value && value->is_object())
        if (auto r = json_string(*value, "result"))
            result = *r;
    auto line = read_result_text(result);
    record.status = line.status;
    record.report = line.report;
    record.summary = line.note.empty() ? summary_from(line.report) : line.note;
    auto code_text = outcome.exit_code ? fmt::format("Some({})", *outcome.exit_code) : std::string("None");
    bool is_error = value && value->is_object() && json_bool(*value, "is_error").value_or(false);
    if (!value) {
        record.status = "error";
        record.error = trimmed.empty() ? fmt::format("claude exited with code {} and no output", code_text) : first_chars(trimmed, 400);
    } else if (is_error || (outcome.exit_code && *outcome.exit_code != 0)) {
        record.status = "error";
        record.error = first_chars(unicode_trim(result), 400);
    } else if (!unicode_trim(outcome.err).empty() && outcome.exit_code.value_or(-1) != 0) {
        // Reached only without an exit code: 0 fails the test and other codes were taken above.
        // The status read from the text stays unless the timeout below replaces it.
        record.error = first_chars(outcome.err, 400);
    }
    if (value && value->is_object()) {
        if (auto s = json_string(*value, "session_id"))
            record.session_id = *s;
        if (!model_entry) {
            auto it = value->find("total_cost_usd");
            if (it != value->end() && it->is_number())
                record.cost_usd = it->get<double>();
        }
        auto turns = value->find("num_turns");
        if (turns != value->end() && turns->is_number_unsigned())
            record.turns = turns->get<uint64_t>();
    }
    record.exit_code = outcome.exit_code;
    record.report = redact(record.report, secrets);
    record.summary = redact(record.summary, secrets);
    if (record.error)
        record.error = redact(*record.error, secrets);
    if (outcome.timed_out) {
        record.status = "timeout";
        record.summary = fmt::format("stopped after {} min (timeout)", job.timeout_min);
    }
}

// Answers as soon as the thread is started; how the run went is known only from its record.
// `state` must be owned by a shared_ptr, or shared_from_this throws.
Result<void> job_run_now(JobsState& state, std::string const& id)
{
    auto job = state.job_copy(id);
    if (!job)
        return Error("no such job");
    auto started = TRY(job_thread_start(state.shared_from_this(), std::move(*job), "manual"));
    if (!started)
        return Error("this job is already running");
    return {};
}

// True when the thread was started, false when running_try_add refuses, an error when no thread
// could be made. Once added, the running entry belongs to the run: job_execute removes it at its
// end, and the failure branch here does so when there is no thread, or the job would go on
// counting as running.
Result<bool> job_thread_start(std::shared_ptr<JobsState> const& state, Job job, std::string const& trigger, std::optional<size_t> limit)
{
    auto start = state->now_ms();
    // The test and the entry are one step, so two starts of one job can never both pass.
    if (!state->running_try_add(job.id, start, limit))
        return false;
    auto id = job.id;
    auto spawned = spawn_unnamed_thread([state, job = std::move(job), trigger, start]() mutable {
        job_execute(state, std::move(job), trigger, start);
    });
    if (spawned.is_error()) {
        state->running_remove(id);
        app_log("WARN", fmt::format("job   {} could not start: {}", id, spawned.error().sentence()));
        return Error("the run could not start: " + spawned.error().sentence());
    }
    return true;
}

// Works on a copy of the job, so edits made to the list meanwhile do not reach this run; what must
// last is written back to the entry with the same id.
void job_execute(std::shared_ptr<JobsState> const& state, Job job, std::string const& trigger, uint64_t started_ms)
{
    RunRecord record;
    record.id = std::to_string(started_ms);
    record.job_id = job.id;
    record.job_name = job.name;
    record.trigger = trigger;
    record.started_ms = started_ms;
    record.status = "running";
    // Written now, so a run cut off by a crash or a shutdown is not lost: the next start
    // closes the record. Under the list's lock, as the final write below.
    state->with_jobs([&](std::vector<Job>& jobs) {
        if (std::any_of(jobs.begin(), jobs.end(), [&](Job const& j) { return j.id == job.id; }))
            (void)run_record_write(state->data_dir(), record);
        return 0;
    });
    state->emit(record);
    app_log("INFO", fmt::format("job   {} started ({})", job.name, trigger));

    std::optional<std::string> new_review_state;
    bool nothing_new = false;
    std::string prompt = job.prompt;

    if (job.kind == "review") {
        auto prepared = review_prepare(job.folder, job.prompt, job.review_last);
        if (prepared.is_error()) {
            finish_with_error(record, prepared.error().sentence(), state->now_ms());
        } else if (std::holds_alternative<ReviewNothingNew>(prepared.value())) {
            nothing_new = true;
            record.finished_ms = state->now_ms();
            record.status = "ok";
            record.summary = "Nothing new to review since the last review";
            record.report = "No new commits and no new uncommitted changes since the last review, so Claude was not run.";
            app_log("INFO", fmt::format("job   {} finished: nothing new to review", job.name));
        } else {
            auto& ready = std::get<ReviewPrepared>(prepared.value());
            prompt = ready.prompt;
            new_review_state = ready.state;
        }
    }

    bool review_failed = record.status == "error";
    if (!review_failed && !nothing_new) {
        // The running map allows a job one run at a time, so the job's id is enough to tell leases
        // apart.
        auto lease = "job:" + job.id;
        // Declared outside the lambda, so that a failure halfway can still redact the values
        // opened up to then.
        EnvPairs secrets;
        bool model_entry = false;
        // Called on the spot: each early return is the text that fails the run, and none means
        // read_claude_answer has filled the record. Either way control comes to model_release
        // below, so the lease is given back even when no route was used.
        auto failure = [&]() -> std::optional<std::string> {
            auto claude = state->claude();
            if (!claude)
                return "claude CLI not found on PATH";
            std::error_code ec;
            if (job.folder.empty() || !fs::is_directory(job.folder, ec))
                return "folder does not exist: " + job.folder;
            for (auto const& s : job.secrets) {
                auto opened = secret_open(s.sealed);
                if (opened.is_error())
                    return fmt::format("secret {}: {}", s.name, opened.error().sentence());
                secrets.emplace_back(s.name, opened.release_value());
            }
            std::optional<ModelRoute> route;
            if (job.model && !job.model->empty()) {
                if (model_text_refused(*job.model))
                    return fmt::format("the model {} cannot begin with \"-\"", json_quote(*job.model));
                if (auto routed = state->model_route(*job.model, lease)) {
                    if (routed->is_error())
                        return routed->error().sentence();
                    route = routed->release_value();
                    model_entry = true;
                    // The route's own pairs join the job's, so they are handed to the child with
                    // them and are redacted as well.
                    secrets.insert(secrets.end(), route->secrets.begin(), route->secrets.end());
                    app_log("INFO", fmt::format("job   {} runs on {}/{}", job.name, route->entry_id, route->model_id));
                }
            }
            // Asked after the secrets and the model are prepared, so a delete during that time
            // still stops the run before a child is started.
            if (job_run_ended(job.id))
                return std::string("the job was deleted");
            auto args = job_command_line(job, prompt, route);
            // Widened to 64 bits before the multiplication, which 32 bits could overflow. A
            // timeout of 0 counts as one minute, and 15 gives 900 seconds.
            uint64_t limit = static_cast<uint64_t>(job.timeout_min == 0 ? 1 : job.timeout_min) * 60;
            auto ran = claude_child_run(*claude, job.folder, args, secrets, limit, job.id);
            if (ran.is_error())
                return ran.error().sentence();
            record.finished_ms = state->now_ms();
            read_claude_answer(record, ran.value(), job, model_entry, secrets);
            return std::nullopt;
        }();
        if (failure)
            finish_with_error(record, redact(*failure, secrets), state->now_ms());
        state->model_release(lease);
        // A run ended by the program's own end keeps the record written at its start: the
        // next start closes it as cut off. Its outcome now is the kill's, not the run's.
        if (job_children_ending())
            return;
        // The times are unsigned, so a clock set back during the run is logged as 0 s instead of a
        // huge number.
        app_log("INFO", fmt::format("job   {} finished: {} ({} s)", job.name, record.status,
                            (record.finished_ms > started_ms ? record.finished_ms - started_ms : 0) / 1000));
    }

    // A run that failed or timed out leaves review_last as it was, so the next review covers the
    // same changes again. The entry is looked up by id because `job` is a copy; if it was deleted
    // meanwhile, nothing is set.
    if (new_review_state && (record.status == "ok" || record.status == "attention")) {
        state->with_jobs([&](std::vector<Job>& jobs) {
            for (auto& j : jobs) {
                if (j.id == job.id) {
                    j.review_last = new_review_state;
                    break;
                }
            }
            (void)jobs_store_write(state->data_dir(), jobs);
            return 0;
        });
    }
    // Under the list's lock, so a delete either comes first (and the run leaves no record
    // behind, nor a word to the page about a job it no longer lists) or removes the record
    // this writes.
    bool listed = state->with_jobs([&](std::vector<Job>& jobs) {
        bool found = std::any_of(jobs.begin(), jobs.end(), [&](Job const& j) { return j.id == job.id; });
        if (found)
            (void)run_record_write(state->data_dir(), record);
        return found;
    });
    // The entry goes before the last emit, so a listener that asks on hearing it no longer finds
    // this run in the running map. emit is called without the list's lock.
    state->running_remove(job.id);
    job_run_forget(job.id);
    if (listed)
        state->emit(record);
}
