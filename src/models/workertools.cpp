/*
 * Answers the tool calls with which a session hands work to other models. worker_tool_call is the
 * entry point: it checks the session's permission, reads the model store afresh and passes the
 * call to the tool named. A question is answered inside the call, while a worker is only started
 * there and its report is collected by later calls with its id. Both kinds of run are kept in the
 * shared WorkersState, whose runs are looked up by id and session. Refusals and failures travel
 * back as sentences in a ToolAnswer with its error flag set, not as exceptions.
 */
#include "models/workertools.h"

#include "base/clock.h"

#include "base/applog.h"
#include "base/files.h"
#include "base/text.h"
#include "jobs/secrets.h"
#include "models/localmodel.h"
#include "models/provider.h"

#include <chrono>
#include <fmt/format.h>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

ToolAnswer fail(std::string text)
{
    return { std::move(text), true };
}

// A value of the wrong type counts as absent, so callers treat "model": 5 like no model at all.
std::optional<std::string> text_arg(Json const& args, char const* key)
{
    // The contains test has to come before the lookup: indexing a const JSON object with a missing
    // key is undefined behaviour.
    if (!args.is_object() || !args.contains(key) || !args[key].is_string())
        return std::nullopt;
    return args[key].get<std::string>();
}

// Yields whole numbers from zero up. A negative number, a fraction such as 12.5 or a string gives
// nullopt, and the caller's default applies.
std::optional<uint64_t> number_arg(Json const& args, char const* key)
{
    if (!args.is_object() || !args.contains(key))
        return std::nullopt;
    auto const& v = args[key];
    // Unsigned is tested first because is_number_integer is true for unsigned values too, and one
    // above the int64_t range would not survive the signed conversion below.
    if (v.is_number_unsigned())
        return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0)
        return static_cast<uint64_t>(v.get<int64_t>());
    return std::nullopt;
}



// Files that carry keys or credentials are never sent to another model.
bool looks_secret(fs::path const& path, std::string const& head)
{
    auto name = ascii_lower(path.filename().string());
    // Names are compared in lower case, and "secret" or "credential" counts anywhere in the name,
    // so secret_notes.txt is refused whatever it holds.
    if (name.starts_with(".env") || name.ends_with(".pem") || name.ends_with(".key") || name.find("secret") != std::string::npos
        || name.find("credential") != std::string::npos)
        return true;
    static char const* const exact[] = { "id_rsa", "id_dsa", "id_ecdsa", "id_ed25519", ".netrc", "_netrc", ".npmrc", ".pgpass",
        ".pypirc", "kubeconfig", ".git-credentials" };
    for (auto const* e : exact)
        if (name == e)
            return true;
    // Catches private keys with a name of their own: id_work matches, while id_work.pub and
    // id_map.cpp do not.
    if (name.starts_with("id_") && !name.ends_with(".pub") && name.find('.') == std::string::npos)
        return true;
    if (name.ends_with(".p12") || name.ends_with(".pfx") || name.ends_with(".jks") || name.ends_with(".keystore"))
        return true;
    // "config" is too common a name to refuse everywhere, so it counts only directly inside a
    // .kube folder.
    auto parent = ascii_lower(path.parent_path().filename().string());
    if (parent == ".kube" && name == "config")
        return true;
    // A PEM private key under any name.
    auto trimmed = head.substr(0, 100);
    // Both marks are needed, since the key's type may stand between them ("RSA PRIVATE KEY") and a
    // certificate opens with the same dashes and BEGIN.
    return trimmed.find("-----BEGIN") != std::string::npos && trimmed.find("PRIVATE KEY-----") != std::string::npos;
}

// Holds a copy of the entry, so it does not depend on the store it was picked from.
struct Chosen {
    Entry entry;
    std::string model;
};

// Resolves the "model" argument to an entry and one of its listed models. With for_worker set,
// only entries of kind "anthropic" are considered, both for the default and for a model asked by
// name.
Result<Chosen> choose_model(Store const& store, Json const& args, bool for_worker)
{
    // These point into store.entries, which must stay unchanged while they are used.
    std::vector<Entry const*> candidates;
    for (auto const& e : store.entries)
        if (!for_worker || e.kind == "anthropic")
            candidates.push_back(&e);
    if (candidates.empty())
        return Error(for_worker ? "No model a worker can run on: add a model in the Anthropic format in Settings, Models."
                                : "No other model is set up: the person adds one in Settings, Models.");
    auto asked = unicode_trim(text_arg(args, "model").value_or(""));
    if (asked.empty()) {
        // With no model asked for, the first candidate that lists a model supplies its first one;
        // entries with an empty list are passed over.
        for (auto const* e : candidates)
            if (!e->models.empty())
                return Chosen { *e, e->models.front().id };
        return Error("No model is listed for the models set up: the person names one in Settings, Models.");
    }
    std::string entry_id, model_id = asked;
    // Only the first slash separates the two parts: "e1/org/m" means model "org/m" of entry "e1".
    // A model id that itself holds a slash must therefore be given with its entry in front.
    if (auto slash = asked.find('/'); slash != std::string::npos) {
        entry_id = asked.substr(0, slash);
        model_id = asked.substr(slash + 1);
    }
    // A bare model id listed by several entries goes to the first of them in store order.
    for (auto const* e : candidates) {
        if (!entry_id.empty() && e->id != entry_id)
            continue;
        for (auto const& m : e->models)
            if (m.id == model_id)
                return Chosen { *e, model_id };
    }
    // The addition about workers is made only when an entry of kind "openai" exists, since the
    // model asked for may be one that model_ask could still use.
    bool openai = false;
    for (auto const& e : store.entries)
        openai = openai || e.kind == "openai";
    return Error(fmt::format("No model {}{}. model_list names them.", asked, for_worker && openai ? " that a worker can run on" : ""));
}

ToolAnswer model_list_tool(Store const& store)
{
    if (store.entries.empty())
        return { "No other model is set up. The person adds one in Settings, Models." };
    std::string text = "Models you may hand work to (name them as entry/model):\n";
    for (auto const& e : store.entries) {
        auto says = endpoint_locality(e.address).says;
        // An entry without models adds no line. The context is shown in units of 1024, rounded
        // down: 131072 reads as 128k, 200000 as 195k.
        for (auto const& m : e.models)
            text += fmt::format("- {}/{} ({}){}. {} For: {}.\n", e.id, m.id, e.name,
                m.context ? fmt::format(", reads up to {}k tokens", *m.context / 1024) : "", says,
                e.kind == "openai" ? "model_ask only" : "model_ask and worker_start");
    }
    return { text + "Check what they answer before you rely on it." };
}

// Puts one question to a model and blocks until the reply or its failure. Everything that can be
// refused beforehand (question, model, files, key, local model) is checked before a run is
// recorded, so such refusals leave no run behind.
ToolAnswer model_ask_tool(std::shared_ptr<WorkersState> const& workers, Store const& store, std::string const& session_id,
    std::optional<fs::path> const& folder, Json const& args)
{
    auto question = unicode_trim(text_arg(args, "question").value_or(""));
    if (question.empty())
        return fail("Give a question.");
    auto chosen = choose_model(store, args, false);
    if (chosen.is_error())
        return fail(chosen.error().sentence());
    auto const& entry = chosen.value().entry;
    auto const& model = chosen.value().model;
    std::vector<std::string> files;
    // Items that are not strings are skipped without an error.
    if (args.is_object() && args.contains("files") && args["files"].is_array())
        for (auto const& f : args["files"])
            if (f.is_string())
                files.push_back(f.get<std::string>());
    std::string attached;
    if (!files.empty()) {
        auto made = model_ask_files(folder, files);
        if (made.is_error())
            return fail(made.error().sentence());
        attached = made.release_value();
    }
    auto prompt = attached.empty() ? question : question + "\n\n" + attached;
    // Without a usable number the limit is 2000; 10 is raised to 64 and 20000 lowered to 8000.
    uint64_t max_tokens = std::clamp<uint64_t>(number_arg(args, "max_tokens").value_or(2000), 64, 8000);
    std::optional<std::string> key;
    if (entry.key) {
        auto opened = secret_open(*entry.key);
        if (opened.is_error())
            return fail(fmt::format("The key of {} could not be read ({}). Enter it again.", entry.name, opened.error().sentence()));
        key = opened.release_value();
    }
    if (auto lm = local_models()) {
        if (auto ready = local_model_ensure(*lm, entry.id); ready.is_error())
            return fail(ready.error().sentence());
    }
    WorkerRun run;
    run.id = worker_next_id(*workers);
    run.tab = session_id;
    run.kind = "ask";
    run.entry = entry.id;
    run.entry_name = entry.name;
    run.model = model;
    // The record keeps the question alone, cut to length, and not the text of the attached files.
    run.task = cut_chars(question, 2000);
    run.started_ms = now_ms();
    run.status = "running";
    run.turns = 1;
    run.local = endpoint_locality(entry.address).local;
    // Recorded as running before the blocking call, then again under the same id with the outcome,
    // once the reply is in or has failed.
    worker_record(*workers, run);
    auto system = text_arg(args, "system").value_or("");
    auto reply = model_chat(entry, model, key, system, prompt, static_cast<uint32_t>(max_tokens), 100s);
    run.finished_ms = now_ms();
    if (auto lm = local_models())
        local_model_touch(*lm, entry.id);
    ToolAnswer answer;
    if (reply.is_error()) {
        run.status = "failed";
        run.report = reply.error().sentence();
        // Neither log line carries the question or the answer, only the session, the entry, the
        // model and, on success, the time and tokens.
        app_log("WARN", fmt::format("workers: {} asked {}/{}: failed", short_id(session_id), entry.id, model));
        answer = fail(fmt::format("{} did not answer: {}", model, reply.error().sentence()));
    } else {
        auto const& r = reply.value();
        run.status = "done";
        run.report = r.text;
        run.tokens_in = r.tokens_in;
        run.tokens_out = r.tokens_out;
        app_log("INFO", fmt::format("workers: {} asked {}/{}: {} ms, {} tokens in, {} out", short_id(session_id), entry.id, model, r.ms,
                            r.tokens_in, r.tokens_out));
        answer.text = r.text;
        if (r.cut)
            answer.text += "\n\n(The answer was cut at max_tokens.)";
        answer.text += fmt::format("\n\n[{} via Brambletide: {:.1f} s, {} tokens in, {} out]", model, static_cast<double>(r.ms) / 1000.0,
            r.tokens_in, r.tokens_out);
    }
    worker_record(*workers, run);
    return answer;
}

// Returns a copy taken under the runs' lock, so callers can wait or call worker_stop without
// holding it. A run of another session gets the same answer as an id that does not exist.
Result<WorkerRun> worker_find(WorkersState& workers, std::string const& session_id, Json const& args)
{
    auto id = text_arg(args, "id");
    if (!id)
        return Error("Give the worker's id.");
    std::lock_guard lock(workers.runs_mutex);
    auto it = workers.runs.find(*id);
    if (it == workers.runs.end() || it->second.tab != session_id)
        return Error(fmt::format("No worker {} in this session.", *id));
    return it->second;
}

ToolAnswer worker_result_tool(WorkersState& workers, std::string const& session_id, Json const& args)
{
    // Waits 60 s by default and 90 s at most; 0 reports the present state at once.
    auto wait = std::min<uint64_t>(number_arg(args, "wait_seconds").value_or(60), 90);
    auto start = std::chrono::steady_clock::now();
    auto run = worker_find(workers, session_id, args);
    if (run.is_error())
        return fail(run.error().sentence());
    // Polls with a fresh copy each round, because the one in hand does not change. The lock is
    // free during the sleep, so the run's status can be updated meanwhile.
    while (run.value().status == "running"
        && std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count() < static_cast<int64_t>(wait)) {
        std::this_thread::sleep_for(500ms);
        run = worker_find(workers, session_id, args);
        if (run.is_error())
            return fail(run.error().sentence());
    }
    auto const& r = run.value();
    uint64_t end = r.finished_ms.value_or(now_ms());
    // The comparison keeps the unsigned subtraction from wrapping round if the end is not later
    // than the start. From 10000 to 12900 ms gives 2 s.
    uint64_t secs = end > r.started_ms ? (end - r.started_ms) / 1000 : 0;
    if (r.status == "done")
        return { fmt::format("Worker {} finished in {} s ({}, {} tokens in, {} out). Its report:\n\n{}", r.id, secs, counted(r.turns, "turn", "turns"),
            r.tokens_in, r.tokens_out, r.report) };
    if (r.status == "running")
        return { fmt::format("Worker {} is still running ({} s so far). Call worker_result again.", r.id, secs) };
    // A run that failed, was stopped or timed out is still a successful answer of this tool, so
    // the error flag stays unset.
    return { fmt::format("Worker {} ended: {} after {} s. {}", r.id, r.status, secs, r.report) };
}

}

// All or nothing: the first file refused ends the call with its reason, and the text gathered so
// far is dropped.
Result<std::string> model_ask_files(std::optional<fs::path> const& folder, std::vector<std::string> const& files)
{
    if (files.empty())
        return std::string();
    if (!folder)
        return Error("This session's folder is not known, so no file can be attached.");
    std::error_code ec;
    // Root and file are both made canonical, with links resolved, so that the comparison below is
    // between real locations.
    auto root = fs::canonical(*folder, ec);
    if (ec)
        return Error(ec.message());
    if (files.size() > 10)
        return Error("At most 10 files.");
    std::string out;
    uint64_t total = 0;
    for (auto const& given : files) {
        fs::path p = given.starts_with("/") ? fs::path(given) : root / given;
        auto real = fs::canonical(p, ec);
        if (ec)
            return Error(fmt::format("{}: no such file.", given));
        auto rel = real.lexically_relative(root);
        if (rel.empty() || *rel.begin() == "..")
            return Error(fmt::format("{} is outside this session's folder.", given));
        auto opened = open_regular_file(real);
        if (opened.is_error())
            return Error(fmt::format("{} is not a regular file.", given));
        // One read serves both the secret check of the first bytes and the text itself: the
        // descriptor moves on with each read.
        auto text = read_prefix(opened.value(), 204801);
        if (text.is_error())
            return text.release_error();
        auto head = std::string_view(text.value()).substr(0, 100);
        if (looks_secret(real, std::string(head)))
            return Error(fmt::format("{} looks like a file of secrets: it is not sent.", given));
        auto size = fs::file_size(real, ec);
        if (ec)
            return Error(ec.message());
        // Exactly 204800 bytes still pass. The read above asks for one byte more than that.
        if (size > 204800)
            return Error(fmt::format("{} is larger than 200 KB: send a part of it in the question instead.", given));
        // Two files of 204800 bytes just fit the 409600 allowed together; one more byte in a third
        // is refused. A file named twice is counted and attached twice.
        total += size;
        if (total > 409600)
            return Error("The files together are larger than 400 KB.");
        if (!is_valid_utf8(text.value()))
            return Error(fmt::format("{} is not text.", given));
        out += fmt::format("<file path=\"{}\">\n{}\n</file>\n", replace_all(rel.string(), "\\", "/"), text.value());
    }
    return out;
}

ToolAnswer worker_tool_call(std::shared_ptr<WorkersState> workers, std::string const& session_id, std::optional<fs::path> const& folder,
    std::string const& tool_name, Json const& args)
{
    // Stands before every tool, so a session switched off can no longer fetch a report or stop a
    // worker either.
    if (!workers_allowed(*workers, session_id))
        return fail("Other models are switched off for this session. The person switches them on in the session's More menu (\"Let Claude hand work to other models\"). Do not ask again unless they say so.");
    // Read again on each call, so a change to the stored models counts from the next call on.
    auto store = models_store_read(workers->data_dir);
    if (tool_name == "model_list")
        return model_list_tool(store);
    if (tool_name == "model_ask")
        return model_ask_tool(workers, store, session_id, folder, args);
    if (tool_name == "worker_start") {
        auto task = unicode_trim(text_arg(args, "task").value_or(""));
        if (task.empty())
            return fail("Give a task.");
        if (!folder)
            return fail("This session's folder is not known; start the session again.");
        auto chosen = choose_model(store, args, true);
        if (chosen.is_error())
            return fail(chosen.error().sentence());
        // Absent means 15 minutes; 0 becomes 1 and 90 becomes 30.
        auto minutes = static_cast<uint32_t>(std::clamp<uint64_t>(number_arg(args, "max_minutes").value_or(15), 1, 30));
        auto run = agent_run_start(workers, session_id, *folder, chosen.value().entry, chosen.value().model, task, minutes);
        if (run.is_error())
            return fail(run.error().sentence());
        auto const& r = run.value();
        return { fmt::format("Worker {} started on {} ({}). It reads only, in this session's folder, for at most {}. Call worker_result with id \"{}\" to wait for its report.",
            r.id, r.model, r.entry_name, counted(minutes, "minute", "minutes"), r.id) };
    }
    if (tool_name == "worker_result")
        return worker_result_tool(*workers, session_id, args);
    if (tool_name == "worker_stop") {
        // worker_stop takes only a run id and no session, so this lookup is what keeps a session
        // from stopping another's worker.
        auto run = worker_find(*workers, session_id, args);
        if (run.is_error())
            return fail(run.error().sentence());
        auto stopped = worker_stop(*workers, run.value().id);
        if (stopped.is_error())
            return fail(stopped.error().sentence());
        return { fmt::format("Worker {} stopped.", run.value().id) };
    }
    return fail(fmt::format("No tool {}.", tool_name));
}
