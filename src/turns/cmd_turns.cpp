/*
 * Binds the front end's turn, try and local-history commands to the functions that do the work.
 * Each handler reads its arguments, then fetches the shared stores it needs, calls one operation
 * and turns the result into JSON; TRY returns the first error as the reply, so nothing is changed
 * on a bad argument. Judging tries is the exception in shape: its arguments are gathered into a
 * work struct first, and a separate blocking function creates and starts the job from it.
 */
#include "turns/cmd_turns.h"

#include "app/app.h"
#include "app/dispatcher.h"
#include "base/applog.h"
#include "base/files.h"
#include "base/text.h"
#include "claude/paths.h"
#include "git/cmd_git.h"
#include "git/gitlog.h"
#include "git/gitops.h"
#include "jobs/review.h"
#include "jobs/run.h"
#include "turns/edits.h"
#include "turns/history.h"
#include "turns/owners.h"
#include "turns/tries.h"
#include "turns/turns.h"
#include "turns/undo.h"

#include <algorithm>
#include <fmt/format.h>

namespace {

// The two layers differ: the Result fails on a malformed argument, while the inner optional is
// empty when the caller passed null. An explicit list, even an empty one, stays a list and is not
// the same as null.
Result<std::optional<std::vector<std::string>>> opt_paths(Call const& call, std::string_view key)
{
    auto value = TRY(call.need_value(key));
    if (value.is_null())
        return std::optional<std::vector<std::string>>();
    return std::optional<std::vector<std::string>>(TRY(call.need_paths(key)));
}

// One bad item rejects the whole list, so callers never work on a silently shortened set and a
// try's position still matches what the caller sent.
Result<std::vector<TryRef>> need_tries(Call const& call)
{
    auto value = TRY(call.need_value("tries"));
    if (!value.is_array())
        return Error(invalid_arg_sentence("tries", call.cmd, "a list of tries is expected"));
    std::vector<TryRef> tries;
    for (auto const& item : value) {
        auto ref = try_ref_from_value(item);
        if (ref.is_error())
            return Error(invalid_arg_sentence("tries", call.cmd, ref.error().sentence()));
        // Paths end up in system calls and command lines that take NUL-terminated strings, where a
        // NUL inside would cut the path short.
        if (!path_text_usable(ref.value().path))
            return Error(invalid_arg_sentence("tries", call.cmd, "a path cannot hold a NUL byte"));
        tries.push_back(ref.release_value());
    }
    return tries;
}

// Everything the blocking step needs, owned by value, so it does not depend on the Call after the
// arguments are read. The shared pointer keeps the job state alive until the work is done.
struct JudgeWork {
    std::string main;
    std::string task;
    std::vector<TryRef> tries;
    std::shared_ptr<JobsState> jobs;
};

// Summarises the tries, drops those that failed, and asks a new job to judge the rest. The reply
// is the job's id, not a verdict.
Reply judge_work(JudgeWork& w)
{
    auto summaries = try_summaries(w.main, w.tries);
    std::vector<NumberedTry> usable;
    // The number is the position in the request, counted from one, and is kept when others drop
    // out: of three tries with the second failing, the prompt gets 1 and 3, so the numbers still
    // fit the caller's list.
    for (size_t i = 0; i < summaries.size(); ++i)
        if (!summaries[i].error)
            usable.push_back(NumberedTry { i + 1, std::move(summaries[i]) });
    // A comparison needs two usable tries; this is tested before a job is created, so none is left
    // behind.
    if (usable.size() < 2)
        return Error(TRIES_TOO_FEW);
    Permissions permissions;
    permissions.read = true;
    // The same read-only git a review may run: no diff driver or text conversion starts.
    permissions.commands = review_commands();
    // Read-only git still has options that write files; the jobs' deny list refuses them.
    permissions.deny = git_writing_denied();
    // The job must exist before it can be started, as the start goes by its id. An error from
    // either step becomes the reply.
    auto id = TRY(judge_job_create(*w.jobs, judge_job_name(w.task), w.main, judge_prompt(w.task, usable), permissions));
    TRY(job_run_now(*w.jobs, id));
    return Answer(Json(id));
}

}

void bind_turns_commands(CommandRegistry& registry)
{
    registry.bind("turns_list", [](Call const& call) -> Reply {
        auto session = TRY(call.need<std::string>("session"));
        auto turns = TRY(call.need_state<TurnStore>());
        auto list = turns_load(*turns, session);
        // Turns that could not be recorded show among the rest, with their note.
        for (auto& t : turns->unrecorded(session)) {
            // An unrecorded turn replaces a stored record with the same id, so a turn whose
            // closing could not be saved appears once, in the version that carries the note.
            std::erase_if(list, [&](Turn const& r) { return r.id == t.id; });
            list.push_back(std::move(t));
        }
        // Sorted oldest first and then read backwards, so the answer is newest first: stored turns
        // at 100 and 300 with an unrecorded one at 200 come out as 300, 200, 100.
        std::stable_sort(list.begin(), list.end(), [](Turn const& a, Turn const& b) { return a.started_ms < b.started_ms; });
        Json answer = Json::array();
        for (auto it = list.rbegin(); it != list.rend(); ++it)
            answer.push_back(turn_value(*it));
        return Answer(answer);
    });

    registry.bind("turn_diff", [](Call const& call) -> Reply {
        auto session = TRY(call.need<std::string>("session"));
        auto id = TRY(call.need<std::string>("id"));
        auto file = TRY(call.need_path("file"));
        auto ignore_ws = TRY(call.need<bool>("ignoreWs"));
        auto turns = TRY(call.need_state<TurnStore>());
        return diff_answer(call, TRY(turn_diff(*turns, session, id, file, ignore_ws)));
    });

    registry.bind("turn_revert", [](Call const& call) -> Reply {
        auto session = TRY(call.need<std::string>("session"));
        auto id = TRY(call.need<std::string>("id"));
        auto paths = TRY(opt_paths(call, "paths"));
        auto turns = TRY(call.need_state<TurnStore>());
        // The edit store is optional here: without it a null pointer is passed and the revert
        // still runs. The Result stays in a local, which keeps the store alive during the call.
        auto edits = call.need_state<EditStore>();
        auto outcome = TRY(turn_undo(*turns, session, id, paths, edits.is_error() ? nullptr : edits.value().get()));
        app_log("INFO", fmt::format("turn  {} revert: {} file(s) restored, {} skipped", short_id(session),
                            outcome.reverted.size(), outcome.skipped.size()));
        return Answer(revert_outcome_value(outcome));
    });

    registry.bind("turn_restore_before", [](Call const& call) -> Reply {
        auto session = TRY(call.need<std::string>("session"));
        auto id = TRY(call.need<std::string>("id"));
        auto turns = TRY(call.need_state<TurnStore>());
        // Taken without TRY, as in turn_revert, so a missing edit store does not prevent the
        // restore.
        auto edits = call.need_state<EditStore>();
        auto outcome = TRY(turn_restore_before(*turns, session, id, edits.is_error() ? nullptr : edits.value().get()));
        app_log("INFO", fmt::format("turn  {} restore: {} file(s) put back", short_id(session), outcome.reverted.size()));
        return Answer(revert_outcome_value(outcome));
    });

    registry.bind("tries_compare", [](Call const& call) -> Reply {
        auto main = TRY(call.need_folder("main"));
        auto tries = TRY(need_tries(call));
        Json answer = Json::array();
        // Failed tries are kept in this answer, one entry per summary; only the judging leaves
        // them out.
        for (auto const& s : try_summaries(main, tries))
            answer.push_back(try_summary_value(s));
        return Answer(answer);
    });

    registry.bind("try_diff", [](Call const& call) -> Reply {
        auto path = TRY(call.need_path("path"));
        auto base = TRY(call.need<std::string>("base"));
        auto tree = TRY(call.need<std::string>("tree"));
        auto file = TRY(call.need_path("file"));
        auto ignore_ws = TRY(call.need<bool>("ignoreWs"));
        // Both revisions come from the caller as free text and must pass the check before they are
        // used in a git call.
        TRY(git_check_rev(base));
        TRY(git_check_rev(tree));
        // The same file name is given for both sides, so the comparison is of one path between the
        // two trees.
        return diff_answer(call, TRY(git_diff_view(path, {}, base, tree, file, file, ignore_ws, "start")));
    });

    registry.bind("try_apply", [](Call const& call) -> Reply {
        auto session = TRY(call.need<std::string>("session"));
        auto main = TRY(call.need_folder("main"));
        auto base = TRY(call.need<std::string>("base"));
        auto tree = TRY(call.need<std::string>("tree"));
        auto label = TRY(call.need<std::string>("label"));
        auto turns = TRY(call.need_state<TurnStore>());
        // The inner TRY returns a failed apply as the error reply; an outcome is converted to JSON
        // only on success.
        return Answer(revert_outcome_value(TRY(try_apply(*turns, session, main, base, tree, label))));
    });

    registry.bind("try_remove", [](Call const& call) -> Reply {
        auto main = TRY(call.need_folder("main"));
        auto path = TRY(call.need_path("path"));
        auto force = TRY(call.need<bool>("force"));
        TRY(try_remove(main, path, force));
        return Answer(Json(nullptr));
    });

    // Two steps: the first reads the arguments and can refuse the call, the second does the slow
    // git and job work with the struct it is handed.
    registry.bind_blocking<JudgeWork>(
        "tries_judge",
        [](Call const& call) -> Result<JudgeWork> {
            auto main = TRY(call.need_folder("main"));
            auto task = TRY(call.need<std::string>("task"));
            auto tries = TRY(need_tries(call));
            auto jobs = TRY(call.need_state<JobsState>());
            return JudgeWork { std::move(main), std::move(task), std::move(tries), std::move(jobs) };
        },
        judge_work);

    registry.bind("work_owners", [](Call const& call) -> Reply {
        auto repo = TRY(call.need_folder("repo"));
        auto paths = TRY(call.need_paths("paths"));
        auto turns = TRY(call.need_state<TurnStore>());
        // Unlike in the revert commands, the edit store is required: a missing one is an error
        // rather than an answer built on the turns alone.
        auto edits = TRY(call.need_state<EditStore>());
        Json answer = Json::array();
        for (auto const& owner : work_owners(*turns, *edits, repo, paths))
            answer.push_back(file_owner_value(owner));
        return Answer(answer);
    });

    registry.bind("commit_origin", [](Call const& call) -> Reply {
        auto repo = TRY(call.need_folder("repo"));
        auto hash = TRY(call.need<std::string>("hash"));
        auto turns = TRY(call.need_state<TurnStore>());
        // The origin is looked up with the turn records and the transcripts folder together, so
        // the commit's repository and hash are passed along with both.
        return Answer(commit_origin_value(TRY(commit_origin(*turns, claude_projects_dir(), repo, hash))));
    });

    registry.bind("history_list", [](Call const& call) -> Reply {
        auto folder = TRY(call.need_folder("folder"));
        auto history = TRY(call.need_state<HistoryStore>());
        Json answer = Json::array();
        for (auto const& s : history_list(*history, folder))
            answer.push_back(snapshot_value(s));
        // The snapshots of a folder that is gone are the way back to it: listed while there
        // are any.
        if (answer.empty() && !is_existing_folder(folder))
            return Error(FOLDER_GONE_SENTENCE, ErrorKind::FolderGone);
        return Answer(answer);
    });

    registry.bind("history_snapshot", [](Call const& call) -> Reply {
        auto folder = TRY(call.need_folder("folder"));
        auto label = TRY(call.need<std::string>("label"));
        auto history = TRY(call.need_state<HistoryStore>());
        // Not wrapped in TRY because the error is reworded first: the history's own folder is
        // passed along, so that a full disk there can be named as the cause.
        auto snapshot = history_snapshot(*history, folder, label);
        if (snapshot.is_error())
            return not_saved_when_full("The snapshot was not saved", snapshot.release_error(), history->folder());
        auto made = snapshot.release_value();
        // Success without a snapshot is possible and is answered with null, which the caller must
        // tell apart from an error.
        if (!made)
            return Answer(nullptr);
        auto answer = snapshot_value(made->snapshot);
        // The size belongs to this one creation and is added to the usual snapshot fields;
        // history_list answers without it.
        answer["size"] = made->size;
        return Answer(answer);
    });

    registry.bind("history_changes", [](Call const& call) -> Reply {
        auto folder = TRY(call.need_folder("folder"));
        auto id = TRY(call.need<std::string>("id"));
        auto history = TRY(call.need_state<HistoryStore>());
        auto changes = TRY(history_changes(*history, folder, id));
        // The helper returns JSON as text, so it is parsed back to put an array, not a quoted
        // string, into the answer. Text that does not parse gives an empty array.
        return Answer(json_parse(changed_files_json(std::move(changes))).value_or(Json::array()));
    });

    registry.bind("history_diff", [](Call const& call) -> Reply {
        auto folder = TRY(call.need_folder("folder"));
        auto id = TRY(call.need<std::string>("id"));
        auto file = TRY(call.need_path("file"));
        auto ignore_ws = TRY(call.need<bool>("ignoreWs"));
        auto history = TRY(call.need_state<HistoryStore>());
        return diff_answer(call, TRY(history_diff(*history, folder, id, file, ignore_ws)));
    });

    registry.bind("history_restore", [](Call const& call) -> Reply {
        auto folder = TRY(call.need_folder("folder"));
        auto id = TRY(call.need<std::string>("id"));
        // Null means no selection of paths was made; the distinction from an empty list is passed
        // on to history_restore.
        auto paths = TRY(opt_paths(call, "paths"));
        auto history = TRY(call.need_state<HistoryStore>());
        return Answer(revert_outcome_value(TRY(history_restore(*history, folder, id, paths))));
    });

    registry.bind("history_delete", [](Call const& call) -> Reply {
        auto folder = TRY(call.need_folder("folder"));
        auto id = TRY(call.need<std::string>("id"));
        auto history = TRY(call.need_state<HistoryStore>());
        TRY(history_delete(*history, folder, id));
        return Answer(Json(nullptr));
    });

    registry.bind("history_config", [](Call const& call) -> Reply {
        auto history = TRY(call.need_state<HistoryStore>());
        auto config = history->settings();
        return Answer(Json { { "enabled", config.enabled }, { "keep_days", config.keep_days } });
    });
}
