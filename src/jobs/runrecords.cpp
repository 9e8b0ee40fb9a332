/*
 * Turns run records into JSON text and back, and keeps them as files in one folder per job.
 * Writing goes from record to JSON to file and then trims the folder; listing and closing go the
 * other way and pass over any file that can't be read or parsed. The order of file names stands in
 * for the order of runs, for trimming and listing alike. Nothing is cached or locked here, so each
 * call sees the disk as it is then.
 */
#include "jobs/runrecords.h"

#include "base/files.h"
#include "base/utf8.h"
#include "jobs/jobs.h"

#include <algorithm>
#include <cmath>

namespace fs = std::filesystem;

namespace {

// Counts directory entries of whatever kind, not records that parse.
constexpr size_t KEEP = 50;

// With no dot or slash allowed, an id such as "../x" can't lead out of the folder it is joined to.
bool id_is_folder_name(std::string const& id)
{
    if (id.empty() || id.size() > 80)
        return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// A folder that is missing or can't be opened gives an empty list, so a job that never ran simply
// has no entries. Names compare as text, which puts the oldest first as long as the ids have
// equally many digits.
std::vector<fs::path> entries_by_name(fs::path const& dir)
{
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec)
        return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        out.push_back(it->path());
    }
    std::sort(out.begin(), out.end(), [](fs::path const& a, fs::path const& b) { return a.filename().string() < b.filename().string(); });
    return out;
}

}

Json run_record_json(RunRecord const& r)
{
    Json j = Json::object();
    j["id"] = r.id;
    j["job_id"] = r.job_id;
    j["job_name"] = r.job_name;
    j["trigger"] = r.trigger;
    j["started_ms"] = r.started_ms;
    j["finished_ms"] = r.finished_ms;
    j["status"] = r.status;
    j["summary"] = r.summary;
    j["report"] = r.report;
    j["session_id"] = r.session_id ? Json(*r.session_id) : Json(nullptr);
    // JSON has no form for NaN or infinity, so such a cost is stored as null and reads back as
    // absent.
    j["cost_usd"] = r.cost_usd && std::isfinite(*r.cost_usd) ? Json(*r.cost_usd) : Json(nullptr);
    j["turns"] = r.turns ? Json(*r.turns) : Json(nullptr);
    j["exit_code"] = r.exit_code ? Json(*r.exit_code) : Json(nullptr);
    j["error"] = r.error ? Json(*r.error) : Json(nullptr);
    return j;
}

// All or nothing: one missing required field or one field of the wrong type refuses the whole
// record.
std::optional<RunRecord> run_record_from_json(std::string_view text)
{
    if (!is_valid_utf8(text))
        return std::nullopt;
    auto parsed = json_parse_strict(text);
    if (parsed.is_error() || !parsed.value().is_object())
        return std::nullopt;
    auto const& j = parsed.value();
    RunRecord r;
    auto text_of = [&](char const* key, std::string& out) {
        auto it = j.find(key);
        if (it == j.end() || !it->is_string())
            return false;
        out = it->get<std::string>();
        return true;
    };
    // A negative or fractional time is refused, not converted.
    auto ms_of = [&](char const* key, uint64_t& out) {
        auto it = j.find(key);
        if (it == j.end() || !it->is_number_unsigned())
            return false;
        out = it->get<uint64_t>();
        return true;
    };
    if (!text_of("id", r.id) || !text_of("job_id", r.job_id) || !text_of("job_name", r.job_name) || !text_of("trigger", r.trigger)
        || !ms_of("started_ms", r.started_ms) || !ms_of("finished_ms", r.finished_ms) || !text_of("status", r.status)
        || !text_of("summary", r.summary) || !text_of("report", r.report))
        return std::nullopt;
    // A missing key and an explicit null both mean absent. The pointer refers into the parsed
    // value, which outlives its uses here.
    auto opt = [&](char const* key) -> Json const* {
        auto it = j.find(key);
        return it == j.end() || it->is_null() ? nullptr : &*it;
    };
    if (auto* v = opt("session_id")) {
        if (!v->is_string())
            return std::nullopt;
        r.session_id = v->get<std::string>();
    }
    if (auto* v = opt("cost_usd")) {
        if (!v->is_number())
            return std::nullopt;
        r.cost_usd = v->get<double>();
    }
    if (auto* v = opt("turns")) {
        if (!v->is_number_unsigned())
            return std::nullopt;
        r.turns = v->get<uint64_t>();
    }
    if (auto* v = opt("exit_code")) {
        // The range is checked before narrowing: 2147483648 is refused, where the cast alone would
        // change its value.
        if (!v->is_number_integer() || v->get<int64_t>() < INT32_MIN || v->get<int64_t>() > INT32_MAX)
            return std::nullopt;
        r.exit_code = static_cast<int32_t>(v->get<int64_t>());
    }
    if (auto* v = opt("error")) {
        if (!v->is_string())
            return std::nullopt;
        r.error = v->get<std::string>();
    }
    return r;
}

// An id that can't name a folder is sent to a fixed one, so callers always get a path inside
// job-runs.
fs::path job_runs_dir(fs::path const& data_dir, std::string const& job_id)
{
    return data_dir / "job-runs" / (id_is_folder_name(job_id) ? job_id : std::string("_no-such-job"));
}

Result<void> run_record_write(fs::path const& data_dir, RunRecord const& record)
{
    auto dir = job_runs_dir(data_dir, record.job_id);
    TRY(make_dirs(dir, 0700));
    // The record's id is the start time in decimal; anything else cannot name a file here.
    if (!id_is_folder_name(record.id))
        return Error("a run record's id must be a plain number");
    // A report may quote what the job's folder holds: the file is the owner's alone.
    TRY(write_private_file_atomic(dir / (record.id + ".json"), json_pretty(run_record_json(record)), Durability::Flush));
    // Listed after the write, so the new record counts too. With 52 entries, the first two go and
    // the loop stops at i = 2, since 50 is not above KEEP. A failed removal is ignored: the record
    // is already stored, and the next write tries again.
    auto entries = entries_by_name(dir);
    for (size_t i = 0; entries.size() - i > KEEP; ++i) {
        std::error_code ec;
        fs::remove(entries[i], ec);
    }
    return {};
}

std::vector<RunRecord> job_runs_list(fs::path const& data_dir, std::string const& job_id, size_t limit)
{
    std::vector<RunRecord> out;
    auto entries = entries_by_name(job_runs_dir(data_dir, job_id));
    size_t taken = 0;
    // Walks from the end for newest first. A skipped file still advances the count, so a limit of
    // 3 with one damaged file among them gives two records.
    for (auto it = entries.rbegin(); it != entries.rend() && taken < limit; ++it, ++taken) {
        std::error_code ec;
        if (!fs::is_regular_file(*it, ec))
            continue;
        auto text = read_whole_file(*it);
        if (text.is_error())
            continue;
        if (auto record = run_record_from_json(text.value()))
            out.push_back(std::move(*record));
    }
    return out;
}

size_t run_records_close_cut_off(fs::path const& data_dir, uint64_t now_ms,
    std::function<bool(std::string const& job_id, uint64_t started_ms)> const& going)
{
    size_t closed = 0;
    for (auto const& folder : entries_by_name(data_dir / "job-runs")) {
        std::error_code ec;
        if (!fs::is_directory(folder, ec))
            continue;
        for (auto const& file : entries_by_name(folder)) {
            if (file.extension() != ".json" || file.filename().string().front() == '.')
                continue;
            auto text = read_whole_file(file);
            if (text.is_error())
                continue;
            auto record = run_record_from_json(text.value());
            // The start time is passed along with the job id, so an old record can be closed even
            // while a newer run of the same job is going.
            if (!record || record->status != "running" || going(record->job_id, record->started_ms))
                continue;
            record->status = "error";
            // Keeps the end from lying before the start when the clock was set back: started at
            // 5000 and closed at 4000, it finishes at 5000.
            record->finished_ms = std::max(now_ms, record->started_ms);
            record->summary = RUN_CUT_OFF;
            record->error = RUN_CUT_OFF;
            // Written where it lies: the folder the record was found in is its job's.
            if (write_private_file_atomic(file, json_pretty(run_record_json(*record)), Durability::Flush).is_error())
                continue;
            // Counted only once written; after a failed write the loop moves on to the next file.
            ++closed;
        }
    }
    return closed;
}
