/*
 * Binds the vorn commands to the functions that do the work. A handler first takes its arguments
 * with TRY, which returns the error of the first bad one before anything is changed, then calls
 * into the project code and wraps the result as a Reply. Commands bound with bind_blocking have
 * two steps: the first turns the call into an input value, and the second works from that value
 * alone. Shared things such as VornState and TurnStore are looked up afresh in each call that
 * needs them.
 */
#include "vorn/cmd_vorn.h"

#include "app/app.h"
#include "app/dispatcher.h"
#include "base/runtime.h"
#include "claude/paths.h"
#include "turns/turns.h"
#include "vorn/answers.h"
#include "vorn/board.h"
#include "vorn/boardasks.h"
#include "vorn/create.h"
#include "vorn/launcher.h"
#include "vorn/plugin.h"
#include "vorn/project.h"
#include "vorn/ready.h"
#include "vorn/scan.h"
#include "vorn/steps.h"
#include "vorn/vorn.h"
#include "vorn/vornapp.h"

namespace fs = std::filesystem;

namespace {

// For commands with nothing to tell: success is a JSON null, and an error passes through
// unchanged.
Reply null_or(Result<void> r)
{
    if (r.is_error())
        return r.release_error();
    return Answer(Json(nullptr));
}

struct Folder {
    fs::path folder;
};

// Carries the board from the first step of vorn_open to the second, so the app is started from the
// state read when the call was checked.
struct BoardInput {
    fs::path folder;
    Json board;
};

}

// The handlers run after this function has returned, so those that need the opener capture a copy
// of it.
void bind_vorn_commands(CommandRegistry& registry, VornOpener opener)
{
    registry.bind("vorn_read", [](Call const& call) -> Reply {
        auto folder = fs::path(TRY(call.need_folder("folder")));
        // A folder that is no project is a normal answer here, null, while vorn_show and vorn_open
        // report it as an error.
        if (!is_vorn_project(folder))
            return Answer(Json(nullptr));
        auto board = vorn_board_read(folder);
        auto running = vorn_app_running(folder);
        // `running` is set on every board, null when no app runs; `stopped` is there only when
        // there is something to report.
        board["running"] = running ? Json(*running) : Json(nullptr);
        if (auto stopped = vorn_app_stopped(folder))
            board["stopped"] = *stopped;
        if (running) {
            // The watch runs in the background so that the reply does not wait for it. It takes
            // copies of the folder and the board, because the board is moved into the reply below.
            // What it throws is dropped, since nobody is left to receive it.
            Runtime::instance().spawn_blocking([folder, copy = board] {
                try {
                    vorn_app_watch(folder, copy);
                } catch (...) {
                }
            });
        }
        return Answer(std::move(board));
    });

    registry.bind("vorn_create", [](Call const& call) -> Reply {
        CreateRequest request { TRY(call.need_folder("parent")), TRY(call.need<std::string>("name")),
            TRY(call.opt<std::string>("model")) };
        auto state = TRY(call.need_state<VornState>());
        // The callback holds its own copy of the state handle and hands it the new folder.
        // vorn_flags later asks the same state whether a folder was created here.
        auto made = TRY(vorn_create(request, state->claude_json(), [state](fs::path const& f) { state->record_created(f); }));
        return Answer(Json(made));
    });

    // The one rule for a project's folder name, which the New project dialog shows before the
    // folder is made.
    registry.bind("vorn_folder_name", [](Call const& call) -> Reply {
        // Trimmed before the rule is applied, so " My app " and "My app" give the same folder
        // name.
        auto name = TRY(call.need<std::string>("name"));
        return Answer(Json(vorn_folder_name(unicode_trim(name))));
    });

    registry.bind("vorn_show", [opener](Call const& call) -> Reply {
        auto folder = TRY(call.need_folder("folder"));
        if (!is_vorn_project(folder))
            return Error(NOT_A_PROJECT);
        return null_or(opener(folder));
    });

    registry.bind("vorn_flags", [](Call const& call) -> Reply {
        auto folder = fs::path(TRY(call.need_folder("folder")));
        auto state = TRY(call.need_state<VornState>());
        // Gathers what vorn_flags needs from the state, so that function does not have to know
        // VornState.
        FlagsContext ctx { state->data_dir(), state->claude_json(), state->created_here(folder) };
        Json flags = Json::array();
        for (auto const& f : TRY(vorn_flags(folder, ctx)))
            flags.push_back(f);
        return Answer(std::move(flags));
    });

    registry.bind("vorn_set_model", [](Call const& call) -> Reply {
        auto folder = TRY(call.need_folder("folder"));
        auto model = TRY(call.need<std::string>("model"));
        return null_or(vorn_set_model(folder, model));
    });

    registry.bind("vorn_auto", [](Call const& call) -> Reply {
        auto folder = TRY(call.need_folder("folder"));
        auto on = TRY(call.need<bool>("on"));
        return null_or(vorn_auto(folder, on));
    });

    registry.bind("vorn_answer", [](Call const& call) -> Reply {
        auto folder = TRY(call.need_folder("folder"));
        auto answers = TRY(call.need_value("answers"));
        // need_value sets no type, so the test is made here. A list gives the sentence "type must
        // be object, but is array".
        if (!answers.is_object())
            return Error(invalid_arg_sentence("answers", "vorn_answer", std::string("type must be object, but is ") + answers.type_name()));
        return null_or(vorn_answer(folder, answers));
    });

    registry.bind("vorn_approve", [](Call const& call) -> Reply {
        auto folder = TRY(call.need_folder("folder"));
        auto what = TRY(call.need<std::string>("what"));
        return null_or(vorn_approve(folder, what));
    });

    registry.bind("vorn_remember", [](Call const& call) -> Reply {
        auto folder = TRY(call.need_folder("folder"));
        auto step = TRY(call.need<std::string>("step"));
        auto text = TRY(call.need<std::string>("text"));
        return null_or(vorn_remember(folder, step, text));
    });

    registry.bind("vorn_acknowledge", [](Call const& call) -> Reply {
        auto folder = TRY(call.need_folder("folder"));
        auto id = TRY(call.need<std::string>("id"));
        return null_or(vorn_acknowledge(folder, id));
    });

    registry.bind("vorn_secret", [](Call const& call) -> Reply {
        auto folder = TRY(call.need_folder("folder"));
        auto name = TRY(call.need<std::string>("name"));
        auto value = TRY(call.need<std::string>("value"));
        auto notice = TRY(vorn_secret(folder, name, value));
        // Null means the value was saved and there is nothing more to say. A text is also a
        // success: the notice the person has to see.
        return Answer(notice ? Json(*notice) : Json(nullptr));
    });

    registry.bind("vorn_watch", [](Call const& call) -> Reply {
        // A call without a session is valid and ends the watching, since watch replaces the
        // earlier choice with none.
        auto session = TRY(call.opt<std::string>("session"));
        auto state = TRY(call.need_state<VornState>());
        // With no ask store there is nothing to watch, and the command still succeeds.
        if (auto asks = state->asks())
            asks->watch(session);
        return Answer(Json(nullptr));
    });

    registry.bind("vorn_asks", [](Call const& call) -> Reply {
        auto session = TRY(call.need<std::string>("session"));
        auto state = TRY(call.need_state<VornState>());
        auto asks = state->asks();
        // Without an ask store the list is simply empty, whereas vorn_reply below must fail with
        // ASK_GONE, because its answer would reach nobody.
        return Answer(asks ? vorn_asks_of(*asks, session) : Json::array());
    });

    registry.bind("vorn_reply", [](Call const& call) -> Reply {
        auto id = TRY(call.need<uint64_t>("id"));
        auto allow = TRY(call.need<bool>("allow"));
        auto words = TRY(call.opt<std::string>("words"));
        auto state = TRY(call.need_state<VornState>());
        auto asks = state->asks();
        if (!asks)
            return Error(ASK_GONE);
        return null_or(vorn_reply(*asks, id, allow, words));
    });

    registry.bind_blocking<BoardInput>(
        "vorn_open",
        [](Call const& call) -> Result<BoardInput> {
            auto folder = fs::path(TRY(call.need_folder("folder")));
            if (!is_vorn_project(folder))
                return Error(NOT_A_PROJECT);
            // The board is read in this first step, after the project test, so the second step
            // never starts an app for a folder that is no project.
            return BoardInput { folder, vorn_board_read(folder) };
        },
        [opener](BoardInput& in) -> Reply {
            // The outcome decides the key of the reply: `url` for an address the caller gets back,
            // `file` for a file opened here, `ran` for a program that was run.
            auto outcome = TRY(vorn_app_start(in.folder, in.board));
            if (auto const* url = std::get_if<OpenUrl>(&outcome))
                return Answer(Json { { "url", url->url } });
            if (auto const* file = std::get_if<OpenFile>(&outcome)) {
                // The file is opened before the reply is made, so an answer with `file` means the
                // opener reported success.
                auto opened = opener(file->path.string());
                if (opened.is_error())
                    return Error("could not open it: " + opened.error().sentence());
                return Answer(Json { { "file", file->path.string() } });
            }
            // std::get throws on any other kind, so a new kind of outcome needs its own branch
            // above this line.
            auto const& ran = std::get<AppRan>(outcome);
            // A program that ran and failed is still an Answer; the caller must look at `ok` and
            // `finished`.
            return Answer(Json { { "ran", Json { { "finished", ran.ended }, { "ok", ran.ok }, { "output", ran.output } } } });
        });

    registry.bind_blocking<Folder>(
        "vorn_stop", [](Call const& call) -> Result<Folder> { return Folder { TRY(call.need_folder("folder")) }; },
        [](Folder& in) -> Reply { return Answer(Json(vorn_app_stop(in.folder))); });

    registry.bind_blocking<Folder>(
        "vorn_launcher", [](Call const& call) -> Result<Folder> { return Folder { TRY(call.need_folder("folder")) }; },
        [](Folder& in) -> Reply {
            if (!is_vorn_project(in.folder))
                return Answer(Json(nullptr));
            return Answer(vorn_launcher(in.folder, vorn_board_read(in.folder)));
        });

    registry.bind("vorn_steps", [](Call const& call) -> Reply {
        auto session = TRY(call.need<std::string>("session"));
        // get is used instead of need_state so that a missing turn store means no steps rather
        // than an error. vorn_undo needs the store and fails without it.
        auto turns = call.app->get<TurnStore>();
        if (!turns)
            return Answer(Json::array());
        return Answer(vorn_steps(*turns, session, claude_projects_dir()));
    });

    registry.bind("vorn_undo", [](Call const& call) -> Reply {
        auto session = TRY(call.need<std::string>("session"));
        auto folder = TRY(call.need_folder("folder"));
        auto turns = TRY(call.need_state<TurnStore>());
        return Answer(Json(TRY(vorn_undo(*turns, session, folder))));
    });

    registry.bind_blocking<Folder>(
        "vorn_history", [](Call const& call) -> Result<Folder> { return Folder { TRY(call.need_folder("folder")) }; },
        [](Folder& in) -> Reply { return Answer(vorn_history(in.folder)); });

    registry.bind_blocking<Folder>(
        "vorn_scan", [](Call const& call) -> Result<Folder> { return Folder { TRY(call.need_folder("folder")) }; },
        [](Folder& in) -> Reply { return Answer(vorn_scan(in.folder)); });

    // There is no input to read, but bind_blocking wants a value to pass between its steps, so a 0
    // that nobody reads stands in.
    registry.bind_blocking<int>(
        "vorn_ready", [](Call const&) -> Result<int> { return 0; },
        [](int&) -> Reply { return Answer(vorn_ready(ready_probes())); });

    // Replies with an error in every case: the sentence is the whole result, chosen by whether the
    // claude program was found.
    registry.bind("vorn_login", [](Call const&) -> Reply { return Error(vorn_login_sentence(claude_cli_path().has_value())); });

    // As with vorn_login, the outcome reaches the caller as an error sentence, so an error from
    // this command does not by itself tell how the install went.
    registry.bind_blocking<std::string>(
        "vorn_install", [](Call const& call) -> Result<std::string> { return TRY(call.need<std::string>("what")); },
        [](std::string& what) -> Reply { return Error(vorn_install(what)); });
}
