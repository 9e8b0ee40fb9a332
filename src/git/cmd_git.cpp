/*
 * Binds the page's git commands to the functions that do the work. Each handler reads its
 * arguments from the `Call`, runs one operation on the repository and turns the result into JSON,
 * or into row lines for the diff commands. `TRY` leaves a handler at the first error, so a bad
 * argument is answered before the operation starts. Commands that only change something answer
 * with null through `null_reply`.
 */
#include "git/cmd_git.h"

#include "app/dispatcher.h"
#include "base/text.h"
#include "git/actions.h"
#include "git/commit.h"
#include "git/conflicts.h"
#include "git/gitlog.h"
#include "git/gitops.h"
#include "git/history.h"
#include "git/shelves.h"
#include "git/repos.h"

namespace {

// Hunk positions: whole numbers from 0, each checked, so -1 never wraps and 1.5 is never cut.
Result<std::vector<uint64_t>> need_picks(Call const& call)
{
    // Positions are taken as they come, in the order given and with duplicates kept; whether a
    // hunk exists at one is tested later by `work_apply_hunks`.
    auto value = TRY(call.need_value("picks"));
    if (!value.is_array())
        return Error(invalid_arg_sentence("picks", call.cmd, std::string("type must be array, but is ") + value.type_name()));
    std::vector<uint64_t> picks;
    for (auto const& v : value) {
        // The JSON library keeps signed and unsigned integers as different types, so a signed
        // value is also accepted when it is not negative. 3 passes; -1, 1.5 and "3" do not.
        if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0))
            return Error(invalid_arg_sentence("picks", call.cmd, "a whole number from 0 to 18446744073709551615 is expected"));
        picks.push_back(v.get<uint64_t>());
    }
    return picks;
}

// Success has no value to show, so the page gets JSON null; an error is handed on with its own
// sentence.
Reply null_reply(Result<void> done)
{
    if (done.is_error())
        return done.release_error();
    return Answer(Json(nullptr));
}

}

Answer diff_answer(Call const& call, DiffView const& view)
{
    if (call.row_lines)
        return Bytes { diff_view_row_lines(view) };
    return diff_view_value(view);
}

// Arguments are read one by one, so when several are bad the first one read is the one named in
// the error. Changing the order of the reads changes which error the page sees.
void bind_git_commands(CommandRegistry& registry)
{
    registry.bind("repo_root_of", [](Call const& call) -> Reply {
        auto cwd = TRY(call.need<std::string>("cwd"));
        // Text that cannot be a path gets the same null as a folder outside any repository, not an
        // error.
        auto root = path_text_usable(cwd) ? repo_root(cwd) : std::nullopt;
        return Answer(root ? Json(display_form(root->string())) : Json(nullptr));
    });

    registry.bind("git_repos", [](Call const& call) -> Reply {
        auto roots = TRY(call.need<std::vector<std::string>>("roots"));
        Json list = Json::array();
        for (auto const& s : git_repos(roots))
            list.push_back(repo_summary_value(s));
        return Answer(list);
    });

    registry.bind("git_log", [](Call const& call) -> Reply {
        auto path = TRY(call.need_folder("path"));
        // Thirty commits when the page names no number; a value of the wrong type is still an
        // error.
        auto n = TRY(call.opt<uint64_t>("n")).value_or(30);
        Json list = Json::array();
        for (auto const& c : TRY(git_log(path, n)))
            list.push_back(commit_value(c));
        return Answer(list);
    });

    registry.bind("work_status", [](Call const& call) -> Reply {
        auto repo = TRY(call.need_folder("repo"));
        return Answer(work_status_value(TRY(read_work_status(repo))));
    });

    registry.bind("work_stage", [](Call const& call) -> Reply {
        auto repo = TRY(call.need_folder("repo"));
        auto paths = TRY(call.need_paths("paths"));
        auto staged = TRY(call.need<bool>("staged"));
        // An empty list of paths succeeds and changes nothing, as `work_stage` returns before it
        // runs git.
        return null_reply(work_stage(repo, paths, staged));
    });

    registry.bind("work_diff", [](Call const& call) -> Reply {
        auto repo = TRY(call.need_folder("repo"));
        auto file = TRY(call.need_path("file"));
        auto staged = TRY(call.need<bool>("staged"));
        auto ignore_ws = TRY(call.need<bool>("ignoreWs"));
        return diff_answer(call, TRY(work_diff(repo, file, staged, ignore_ws)));
    });

    registry.bind("work_hunks", [](Call const& call) -> Reply {
        auto repo = TRY(call.need_folder("repo"));
        auto file = TRY(call.need_path("file"));
        auto staged = TRY(call.need<bool>("staged"));
        // The index and header of each hunk in this answer are what the page sends back to
        // `work_apply_hunks`, with the same `staged` value.
        return Answer(file_hunks_value(TRY(work_hunks(repo, file, staged))));
    });

    registry.bind("work_apply_hunks", [](Call const& call) -> Reply {
        auto repo = TRY(call.need_folder("repo"));
        auto file = TRY(call.need_path("file"));
        auto staged = TRY(call.need<bool>("staged"));
        // `picks` and `headers` run side by side: the first header belongs to the first pick,
        // whatever its position in the diff. Picks 2 and 0 need the header of hunk 2, then that of
        // hunk 0.
        auto picks = TRY(need_picks(call));
        auto headers = TRY(call.need<std::vector<std::string>>("headers"));
        return null_reply(work_apply_hunks(repo, file, staged, picks, headers));
    });

    registry.bind("work_commit", [](Call const& call) -> Reply {
        auto repo = TRY(call.need_folder("repo"));
        auto message = TRY(call.need<std::string>("message"));
        auto push = TRY(call.need<bool>("push"));
        // An error here means that no commit was reported. A push that fails after the commit is
        // part of the value, in `push_error`, so the page must look there too.
        return Answer(commit_outcome_value(TRY(work_commit(repo, message, push))));
    });

    registry.bind("git_action", [](Call const& call) -> Reply {
        auto path = TRY(call.need_folder("path"));
        auto action = TRY(call.need<std::string>("action"));
        // Both stay optional because only reword uses them; for that action a missing one becomes
        // an empty string, and an empty message is refused there.
        auto hash = TRY(call.opt<std::string>("hash"));
        auto message = TRY(call.opt<std::string>("message"));
        return Answer(Json(TRY(git_action(path, action, hash, message))));
    });

    registry.bind("gv_files", [](Call const& call) -> Reply {
        auto path = TRY(call.need_folder("path"));
        auto hash = TRY(call.need<std::string>("hash"));
        auto text = TRY(gv_files(path, hash));
        // The files arrive as JSON text and are parsed so that the page gets an array and not a
        // string. Text that does not parse gives an empty list, while a failure of `gv_files`
        // itself is still an error.
        return Answer(json_parse(text).value_or(Json::array()));
    });

    registry.bind("gv_diff", [](Call const& call) -> Reply {
        auto path = TRY(call.need_folder("path"));
        auto hash = TRY(call.need<std::string>("hash"));
        auto file = TRY(call.need_path("file"));
        auto old_file = TRY(call.opt<std::string>("oldFile"));
        // The old name is optional, so it is read as plain text and tested here by hand; without
        // one the check is skipped and the empty value is passed on.
        if (old_file && !path_text_usable(*old_file))
            return Error(invalid_arg_sentence("oldFile", call.cmd, "a path cannot hold a NUL byte"));
        auto ignore_ws = TRY(call.need<bool>("ignoreWs"));
        return diff_answer(call, TRY(gv_diff(path, hash, file, old_file, ignore_ws)));
    });

    registry.bind("gv_branches", [](Call const& call) -> Reply {
        auto path = TRY(call.need_folder("path"));
        Json list = Json::array();
        for (auto const& b : TRY(gv_branches(path)))
            list.push_back(branch_value(b));
        return Answer(list);
    });

    registry.bind("gv_authors", [](Call const& call) -> Reply {
        auto path = TRY(call.need_folder("path"));
        Json list = Json::array();
        for (auto const& name : TRY(gv_authors(path)))
            list.push_back(name);
        return Answer(list);
    });

    registry.bind("gv_log", [](Call const& call) -> Reply {
        auto path = TRY(call.need_folder("path"));
        auto value = TRY(call.need_value("query"));
        auto query = log_query_from(value);
        // The query's own error does not say where it came from, so it is wrapped in a sentence
        // that names the argument and the command.
        if (query.is_error())
            return Error(invalid_arg_sentence("query", call.cmd, query.error().sentence()));
        auto entries = TRY(gv_log(path, query.value()));
        Json list = Json::array();
        // The length is known and a log can be long, so the array's storage is set aside once and
        // does not regrow while it fills.
        list.get_ref<Json::array_t&>().reserve(entries.size());
        for (auto const& e : entries)
            list.push_back(log_entry_value(e));
        return Answer(std::move(list));
    });

    registry.bind("gv_detail", [](Call const& call) -> Reply {
        auto path = TRY(call.need_folder("path"));
        auto hash = TRY(call.need<std::string>("hash"));
        return Answer(commit_detail_value(TRY(gv_detail(path, hash))));
    });

    registry.bind("blame_line", [](Call const& call) -> Reply {
        auto repo = TRY(call.need_folder("repo"));
        // Without a revision the empty optional goes through to `blame_line`, which decides what
        // that stands for.
        auto rev = TRY(call.opt<std::string>("rev"));
        auto file = TRY(call.need_path("file"));
        auto line = TRY(call.need<uint32_t>("line"));
        return Answer(line_blame_value(TRY(blame_line(repo, rev, file, line))));
    });

    registry.bind("shelf_list", [](Call const& call) -> Reply {
        auto repo = TRY(call.need<std::string>("repo"));
        Json list = Json::array();
        // A folder that is not a repository has no shelves; a folder that is gone says so.
        if (!is_existing_folder(repo))
            return Error(FOLDER_GONE_SENTENCE, ErrorKind::FolderGone);
        // `shelf_list` gives a plain list and not a `Result`, so there is no error to pass on from
        // it.
        if (path_text_usable(repo))
            for (auto const& s : shelf_list(repo))
                list.push_back(shelf_value(s));
        return Answer(list);
    });

    registry.bind("shelf_save", [](Call const& call) -> Reply {
        auto repo = TRY(call.need_folder("repo"));
        auto name = TRY(call.need<std::string>("name"));
        auto paths = TRY(call.need_paths("paths"));
        // The page gets the text that `shelf_save` returns, as a JSON string.
        return Answer(Json(TRY(shelf_save(repo, name, paths))));
    });

    registry.bind("shelf_apply", [](Call const& call) -> Reply {
        auto repo = TRY(call.need_folder("repo"));
        auto id = TRY(call.need<std::string>("id"));
        return Answer(unshelve_value(TRY(shelf_apply(repo, id))));
    });

    registry.bind("shelf_drop", [](Call const& call) -> Reply {
        auto repo = TRY(call.need_folder("repo"));
        auto id = TRY(call.need<std::string>("id"));
        return null_reply(shelf_drop(repo, id));
    });

    registry.bind("conflict_read", [](Call const& call) -> Reply {
        auto repo = TRY(call.need_folder("repo"));
        auto file = TRY(call.need_path("file"));
        return Answer(conflict_view_value(TRY(conflict_read(repo, file))));
    });

    registry.bind("conflict_resolve", [](Call const& call) -> Reply {
        auto repo = TRY(call.need_folder("repo"));
        auto file = TRY(call.need_path("file"));
        // The page sends the lines as separate strings, and they are passed on as they are, with
        // no check of their number or content here.
        auto lines = TRY(call.need<std::vector<std::string>>("lines"));
        return null_reply(conflict_resolve(repo, file, lines));
    });

    registry.bind("conflict_take", [](Call const& call) -> Reply {
        auto repo = TRY(call.need_folder("repo"));
        auto file = TRY(call.need_path("file"));
        // The side is free text at this point; the handler does not limit its values and leaves
        // them to `conflict_take`.
        auto side = TRY(call.need<std::string>("side"));
        return null_reply(conflict_take(repo, file, side));
    });
}
