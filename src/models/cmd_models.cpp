/*
 * Binds the commands for model entries, their checks, local servers, downloads and workers. A
 * command bound with bind_blocking has two parts: the first reads the arguments out of the Call
 * into a value, and the second does the slow work from that value alone. Work that talks to a
 * saved entry's model first makes sure its local server is up, then opens the entry to get its
 * key. Failures travel up as sentences, and the two checks also log theirs.
 */
#include "models/cmd_models.h"

#include "app/app.h"
#include "app/app_state.h"
#include "app/dispatcher.h"
#include "base/applog.h"
#include "base/files.h"
#include "base/pool.h"
#include "base/process.h"
#include "base/text.h"
#include "claude/paths.h"
#include "jobs/secrets.h"
#include "models/hfdownload.h"
#include "models/localmodel.h"
#include "models/models.h"
#include "models/provider.h"
#include "models/workers.h"

#include <atomic>
#include <fmt/format.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Sent by both checks, the direct chat and the Claude Code run. The reply is handed back to be
// read and is not compared with "ok".
constexpr char const* CHECK_PROMPT = "Reply with the single word: ok";

// Only the failure sentence is changed: "the key that sealed your job secrets" becomes "the key
// that sealed your model keys". Sentences without those words pass as they are.
Sealer sealer()
{
    // The sealing sentences speak of job secrets; on the Models form the secret is a model key.
    return [](std::string const& plain) -> Result<std::string> {
        auto sealed = secret_seal(plain);
        if (sealed.is_error())
            return Error(replace_all(sealed.error().sentence(), "job secrets", "model keys"));
        return sealed;
    };
}

Result<fs::path> data_dir_of(Call const& call)
{
    auto state = TRY(call.state());
    return state->data_dir;
}

Result<void> ensure_local(fs::path const& data_dir, std::string const& id)
{
    auto lm = local_models();
    if (!lm) {
        // Without the registry only an entry that needs no server passes.
        auto entry = TRY(model_entry_find(data_dir, id));
        // Only a local part that names a file needs a server; one with an empty file passes like a
        // remote entry.
        if (entry.local && !entry.local->file.empty())
            return Error("Local models are not ready yet.");
        return {};
    }
    return local_model_ensure(*lm, id);
}

Json rows(fs::path const& data_dir)
{
    auto entries = models_store_read(data_dir).entries;
    // A local entry's state may ask its port, and a program there may not answer for seconds:
    // the entries are asked side by side, so the list waits for the slowest one only.
    std::vector<std::string> states(entries.size());
    parallel_for(entries.size(), [&](size_t i) { states[i] = local_model_state(entries[i]); });
    Json list = Json::array();
    for (size_t i = 0; i < entries.size(); ++i)
        list.push_back(models_view_json(entries[i], states[i]));
    return list;
}

// For log lines only; the caller still gets the whole sentence.
std::string first160(std::string const& sentence)
{
    return cut_chars(sentence, 160);
}

// --- models_test ---

struct TestJob {
    fs::path data_dir;
    std::string id;
    std::optional<std::string> model;
};

Reply models_test_work(TestJob& job)
{
    // This comes before the chat because the entry's address may be that of a local server which
    // is not running yet.
    TRY(ensure_local(job.data_dir, job.id));
    auto opened = TRY(model_entry_open(job.data_dir, job.id));
    auto model = model_check_pick(opened.entry, job.model);
    if (!model)
        return Error(fmt::format("{} lists no model to try.", opened.entry.name));
    auto reply = model_chat(opened.entry, *model, opened.key, "", CHECK_PROMPT, 512, std::chrono::seconds(120));
    if (reply.is_error()) {
        app_log("WARN", fmt::format("models: test of {}/{} failed: {}", job.id, *model, first160(reply.error().sentence())));
        return reply.release_error();
    }
    auto const& r = reply.value();
    app_log("INFO", fmt::format("models: test of {}/{}: answered in {} ms ({} tokens out)", job.id, *model, r.ms, r.tokens_out));
    Json answer = Json::object();
    answer["model"] = *model;
    // The "cut" value below is the flag that came with the reply; it does not tell that the text
    // was shortened to 300 characters here.
    answer["text"] = cut_chars(r.text, 300);
    answer["ms"] = r.ms;
    answer["tokensIn"] = r.tokens_in;
    answer["tokensOut"] = r.tokens_out;
    answer["cut"] = r.cut;
    return Answer(answer);
}

// --- models_fetch ---

struct FetchJob {
    fs::path data_dir;
    // An empty id counts as none, so an entry that was never saved can be asked about through its
    // draft alone.
    std::optional<std::string> id;
    std::optional<Entry> draft;
    std::optional<std::string> key;
};

// Asks an address for its model ids, from the form as it stands or from the saved entry. The draft
// wins when both are given, but the saved entry is opened all the same, since its stored key may
// be needed.
Reply models_fetch_work(FetchJob& job)
{
    std::optional<OpenedEntry> saved;
    if (job.id && !job.id->empty()) {
        TRY(ensure_local(job.data_dir, *job.id));
        saved = TRY(model_entry_open(job.data_dir, *job.id));
    }
    Entry asked;
    if (job.draft) {
        asked = *job.draft;
        // A draft comes straight from the request, so its address is checked before use, and what
        // the check returns replaces it.
        asked.address = TRY(model_address_check(asked.kind, asked.address));
    } else if (saved) {
        asked = saved->entry;
    } else {
        return Error("Nothing to ask.");
    }
    std::optional<std::string> key;
    // A typed key goes first. One made only of blanks counts as not typed and falls back to the
    // stored key; with neither, the list is asked for without a key.
    if (job.key && !unicode_trim(*job.key).empty()) {
        key = *job.key;
    } else if (saved && saved->key) {
        // The stored key goes only to the address it was given for.
        if (address_origin(saved->entry.address) != address_origin(asked.address))
            return Error("The address changed, so the stored key is not sent there. Type the key again, or clear it.");
        key = saved->key;
    }
    auto ids = TRY(model_list_fetch(asked, key));
    return Answer(Json(ids));
}

// --- models_try_claude ---

struct TryJob {
    fs::path data_dir;
    std::string id;
    std::optional<std::string> model;
};

// Atomic because checks may run at the same time. With the process id it names the folder: the
// first two checks of process 4711 use model-check-4711-1 and model-check-4711-2, and another
// process on the same data folder gets other names.
std::atomic<uint64_t> g_check_serial { 0 };

// Runs the claude program once against the entry's model, in a throwaway folder that is both its
// working and its configuration folder. The model and the program are looked for first, so a check
// that cannot run leaves nothing on disk.
Reply models_try_claude_work(TryJob& job)
{
    TRY(ensure_local(job.data_dir, job.id));
    auto opened = TRY(model_entry_open(job.data_dir, job.id));
    auto model = model_check_pick(opened.entry, job.model);
    if (!model)
        return Error(fmt::format("{} lists no model to try.", opened.entry.name));
    auto claude = claude_cli_path();
    if (!claude)
        return Error("The claude CLI was not found.");
    // A folder per run, so two checks at once never empty each other's.
    auto folder = job.data_dir / fmt::format("model-check-{}-{}", ::getpid(), ++g_check_serial);

    // The run is a lambda so that each early return, those inside TRY included, still reaches the
    // clean-up and the log line after it.
    auto check = [&]() -> Result<ClaudeResult> {
        auto env = TRY(model_env(opened.entry, *model, opened.key));
        std::error_code ec;
        // Process ids are used again, so an earlier process may have left a folder of this name.
        // An error here is overwritten by the next call; only failing to make the folder ends the
        // check.
        fs::remove_all(folder, ec);
        fs::create_directories(folder, ec);
        if (ec)
            return Error(ec.message());
        Json settings = Json::object();
        settings["env"] = env.settings;
        std::vector<std::string> argv { claude->string(), "-p", CHECK_PROMPT, "--model", *model, "--settings",
            json_compact(settings), "--output-format", "json" };
        SpawnOptions options;
        options.cwd = folder;
        options.out = Stdio::Pipe;
        options.err = Stdio::Pipe;
        options.new_process_group = true;
        // Up to four minutes: under a keeper, so that it and what it starts end with the program.
        options.keep = true;
        // An empty optional takes the variable out of the child's environment. The program may
        // itself have been started from a Claude session, and the child would otherwise inherit
        // that session's variables. This loop stays ahead of the assignments below, which may set
        // one of these names again.
        for (auto const* name : { "CLAUDECODE", "CLAUDE_CODE_CHILD_SESSION", "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_CODE_EXECPATH",
                 "CLAUDE_CODE_MESSAGING_SOCKET", "CLAUDE_CODE_MESSAGING_TOKEN", "CLAUDE_CODE_SESSION_ATTENDED",
                 "CLAUDE_CODE_SESSION_ID", "CLAUDE_CODE_SSE_PORT", "CLAUDE_EFFORT", "CLAUDE_PID", "BRAMBLETIDE_TAB" })
            options.env[name] = std::nullopt;
        options.env.insert_or_assign("BRAMBLETIDE_JOB", std::string("1"));
        // The secret values go into the environment and not into the arguments, because other
        // users of the machine can usually read a process's command line.
        for (auto const& [name, value] : env.secret)
            options.env[name] = value;
        // Set after the loop, so no value from the entry can replace it. With its own
        // configuration folder the run does not pick up the person's Claude settings.
        options.env["CLAUDE_CONFIG_DIR"] = folder.string();
        auto start = std::chrono::steady_clock::now();
        auto finished = run_process(argv, options, std::chrono::milliseconds(240000));
        fs::remove_all(folder, ec);
        if (finished.is_error())
            return Error(fmt::format("start {}: {}", claude->string(), finished.error().sentence()));
        // Running out of time is a flag on a finished run, not an error, so it must be looked at
        // before the output is parsed.
        if (finished.value().timed_out)
            return Error("Claude Code got no answer in 4 minutes.");
        auto result = TRY(claude_result_parse(finished.value().out, finished.value().err));
        (void)start;
        return result;
    };
    // The time told to the person covers the whole check, with making the folder and starting the
    // program, so it is longer than the model's own answer took.
    auto start = std::chrono::steady_clock::now();
    auto result = check();
    std::error_code ec;
    // Covers the returns that come before the lambda's own removal, such as a folder made only in
    // part. Removing a folder that is already gone does nothing.
    fs::remove_all(folder, ec);
    if (result.is_error()) {
        app_log("WARN", fmt::format("models: Claude Code on {}/{} failed: {}", job.id, *model, first160(result.error().sentence())));
        return result.release_error();
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    app_log("INFO", fmt::format("models: Claude Code on {}/{} answered in {} ms", job.id, *model, ms));
    Json answer = Json::object();
    answer["model"] = *model;
    answer["text"] = result.value().text;
    answer["ms"] = ms;
    answer["turns"] = result.value().turns;
    return Answer(answer);
}

// --- local servers ---

struct IdJob {
    fs::path data_dir;
    std::string id;
};

Result<IdJob> id_job(Call const& call)
{
    return IdJob { TRY(data_dir_of(call)), TRY(call.need<std::string>("id")) };
}

Reply models_ready_work(IdJob& job)
{
    TRY(ensure_local(job.data_dir, job.id));
    return Answer(Json(nullptr));
}

Reply models_stop_work(IdJob& job)
{
    // Without the registry there is no server to stop, and the command still succeeds.
    if (auto lm = local_models())
        local_model_stop(*lm, job.id, "the person stopped it");
    return Answer(Json(nullptr));
}

// Turns a parse failure into a sentence that names the argument and the command, so a bad "entry"
// and a bad "draft" can be told apart.
Result<Entry> entry_argument(Call const& call, std::string_view key)
{
    auto value = TRY(call.need_value(key));
    auto entry = model_entry_from_value(value);
    if (entry.is_error())
        return Error(invalid_arg_sentence(key, call.cmd, entry.error().sentence()));
    return entry.release_value();
}

}

void bind_models_commands(CommandRegistry& registry)
{
    registry.bind_blocking<fs::path>(
        "models_list", [](Call const& call) { return data_dir_of(call); },
        [](fs::path& data_dir) -> Reply { return Answer(rows(data_dir)); });

    registry.bind("models_save", [](Call const& call) -> Reply {
        auto data_dir = TRY(data_dir_of(call));
        auto entry = TRY(entry_argument(call, "entry"));
        auto key = TRY(call.opt<std::string>("key"));
        // The arguments are all read and the entry parsed by now, so a bad request ends before the
        // store is touched. The key is passed with the sealer, which turns it into its sealed
        // form.
        auto saved = models_save(data_dir, std::move(entry), key, sealer());
        if (saved.is_error())
            return not_saved_when_full("The model entry was not saved", saved.release_error());
        // The answer is built from the entry that models_save returned, not from the one that was
        // sent.
        return Answer(models_view_json(saved.value(), local_model_state(saved.value())));
    });

    registry.bind("models_remove", [](Call const& call) -> Reply {
        auto data_dir = TRY(data_dir_of(call));
        auto id = TRY(call.need<std::string>("id"));
        TRY(models_remove(data_dir, id));
        return Answer(Json(nullptr));
    });

    registry.bind_blocking<TestJob>(
        "models_test",
        [](Call const& call) -> Result<TestJob> {
            return TestJob { TRY(data_dir_of(call)), TRY(call.need<std::string>("id")), TRY(call.opt<std::string>("model")) };
        },
        models_test_work);

    registry.bind_blocking<FetchJob>(
        "models_fetch",
        [](Call const& call) -> Result<FetchJob> {
            FetchJob job { TRY(data_dir_of(call)), TRY(call.opt<std::string>("id")), std::nullopt, TRY(call.opt<std::string>("key")) };
            // A missing draft and a null one both mean none. The order of the tests matters:
            // looking up a key with [] on a constant object requires that the key is there.
            if (call.args.is_object() && call.args.contains("draft") && !call.args["draft"].is_null())
                job.draft = TRY(entry_argument(call, "draft"));
            return job;
        },
        models_fetch_work);

    registry.bind_blocking<TryJob>(
        "models_try_claude",
        [](Call const& call) -> Result<TryJob> {
            return TryJob { TRY(data_dir_of(call)), TRY(call.need<std::string>("id")), TRY(call.opt<std::string>("model")) };
        },
        models_try_claude_work);

    registry.bind("models_local_info", [](Call const&) -> Reply {
        Json info = Json::object();
        auto server = llama_server_find();
        // Null tells the form that no server program was found; that is not a failure of the
        // command.
        info["server"] = server ? Json(display_form(server->string())) : Json(nullptr);
        info["folder"] = display_form(default_models_folder().string());
        return Answer(info);
    });

    registry.bind_blocking<IdJob>("models_ready", id_job, models_ready_work);
    registry.bind_blocking<IdJob>("models_stop", id_job, models_stop_work);

    registry.bind_blocking<std::string>(
        "models_hf_info", [](Call const& call) { return call.need<std::string>("link"); },
        [](std::string& link) -> Reply { return Answer(hf_info_json(TRY(hf_link_resolve(link)))); });

    struct DownloadJob {
        // Taken from the app while the Call is at hand, since the work function sees only this
        // struct.
        EventEmitter events;
        std::string link;
        std::optional<std::string> folder;
    };
    registry.bind_blocking<DownloadJob>(
        "models_download",
        [](Call const& call) -> Result<DownloadJob> {
            return DownloadJob { call.app->events(), TRY(call.need<std::string>("link")), TRY(call.opt<std::string>("folder")) };
        },
        [](DownloadJob& job) -> Reply { return Answer(Json(TRY(models_download_start(job.events, job.link, job.folder)))); });

    registry.bind("workers_allow", [](Call const& call) -> Reply {
        auto id = TRY(call.need<std::string>("id"));
        auto on = TRY(call.need<bool>("on"));
        auto workers = TRY(call.need_state<WorkersState>());
        workers_allow_set(*workers, id, on);
        app_log("INFO", fmt::format("workers: {} {}", short_id(id), on ? "switched on" : "switched off"));
        return Answer(Json(nullptr));
    });

    registry.bind("workers_list", [](Call const& call) -> Reply {
        // This id selects whose runs are listed, while workers_stop takes the id of a single run
        // under "run".
        auto id = TRY(call.need<std::string>("id"));
        auto workers = TRY(call.need_state<WorkersState>());
        // Starts as an array so that an id without runs gives an empty list and not null.
        Json list = Json::array();
        // Newest first, and the dialog draws them in this order.
        for (auto const& run : workers_of(*workers, id))
            list.push_back(worker_run_json(run));
        return Answer(list);
    });

    registry.bind("workers_stop", [](Call const& call) -> Reply {
        auto id = TRY(call.need<std::string>("run"));
        auto workers = TRY(call.need_state<WorkersState>());
        TRY(worker_stop(*workers, id));
        return Answer(Json(nullptr));
    });
}
