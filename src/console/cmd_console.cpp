/*
 * Connects the page's console commands to the functions that do the work. Each handler first reads
 * its arguments, and TRY makes the first failure the reply. Plain commands answer on return. The
 * blocking ones split in two: a first step gathers what is needed into a work struct, and a second
 * uses it on the pool. console_next instead keeps its responder, so that the outbox can answer
 * later, when output arrives or the wait ends.
 */
#include "console/cmd_console.h"

#include "console/outbox.h"
#include "console/pty.h"
#include "console/remote.h"
#include "console/shellcmds.h"
#include "console/trash.h"
#include "base/runtime.h"
#include "console/start.h"
#include "phone/gateway.h"
#include "app/app.h"
#include "app/app_state.h"
#include "app/dispatcher.h"
#include "app/window_shell.h"

namespace {

// Absent or null gives an empty optional, which is different from an object with no fields: that
// gives a RunsOn with its defaults. Any other type is an error.
Result<std::optional<RunsOn>> read_runs_on(Call const& call)
{
    if (!call.args.is_object())
        return std::optional<RunsOn> {};
    auto it = call.args.find("runsOn");
    if (it == call.args.end() || it->is_null())
        return std::optional<RunsOn> {};
    if (!it->is_object())
        return Error(invalid_arg_sentence("runsOn", call.cmd, fmt::format("type must be object, but is {}", it->type_name())));
    RunsOn runs_on;
    // Pairs each key with the member it fills, so all three go through the same checks. A missing
    // key leaves its member alone, but a null one is refused as not a string.
    for (auto [key, field] : { std::pair { "entry", &runs_on.entry }, { "model", &runs_on.model }, { "label", &runs_on.label } }) {
        auto f = it->find(key);
        if (f == it->end())
            continue;
        if (!f->is_string())
            return Error(invalid_arg_sentence("runsOn", call.cmd, fmt::format("{} must be a string, but is {}", key, f->type_name())));
        *field = f->get<std::string>();
    }
    return std::optional<RunsOn>(std::move(runs_on));
}

}

namespace {

// What the session's blocking work needs, taken before it goes to the pool.
struct SessionWork {
    // Shared ownership keeps the state alive until the pool is done with it.
    std::shared_ptr<AppState> state;
    std::string id;
};

// First step of both session_delete and session_remote: a missing session or state ends the
// command before any blocking work.
Result<SessionWork> prepare_session_work(Call const& call)
{
    auto id = TRY(call.need<std::string>("session"));
    auto state = TRY(call.state());
    return SessionWork { std::move(state), std::move(id) };
}

struct StopWork {
    std::string session;
    std::vector<std::string> tasks;
    // Found in the first step, so the pool step needs neither the state nor the session table.
    uint32_t pid { 0 };
};

}

void bind_console_commands(CommandRegistry& registry)
{
    registry.bind("session_spawn", [](Call const& call) -> Reply {
        auto id = TRY(call.need<std::string>("id"));
        auto cwd = TRY(call.need_folder("cwd"));
        auto args = TRY(call.need<std::vector<std::string>>("args"));
        auto cols = TRY(call.need<uint16_t>("cols"));
        auto rows = TRY(call.need<uint16_t>("rows"));
        auto runs_on = TRY(read_runs_on(call));
        auto state = TRY(call.state());
        // Comes after every argument has been read, so a malformed one cannot leave a console
        // started.
        TRY(session_start(call.app->events(), *state, id, cwd, std::move(args), cols, rows, runs_on));
        return Answer(Json(nullptr));
    });

    registry.bind("session_write", [](Call const& call) -> Reply {
        auto id = TRY(call.need<std::string>("id"));
        auto data = TRY(call.need<std::string>("data"));
        auto state = TRY(call.state());
        TRY(session_input(*state->sessions, id, data));
        return Answer(Json(nullptr));
    });

    registry.bind("session_resize", [](Call const& call) -> Reply {
        auto id = TRY(call.need<std::string>("id"));
        auto cols = TRY(call.need<uint16_t>("cols"));
        auto rows = TRY(call.need<uint16_t>("rows"));
        auto state = TRY(call.state());
        TRY(session_resize_terminal(*state->sessions, id, cols, rows));
        // Reached only when the console took the new size, so a failed resize is not passed on to
        // the phone. The phone part and its gateway may each be absent.
        if (state->phone && state->phone->gateway)
            phone_session_put(*state->phone->gateway, id, cols, rows, false);
        return Answer(Json(nullptr));
    });

    registry.bind("session_kill", [](Call const& call) -> Reply {
        auto id = TRY(call.need<std::string>("id"));
        auto state = TRY(call.state());
        TRY(session_kill_console(*state->sessions, id));
        return Answer(Json(nullptr));
    });

    registry.bind("sessions_running", [](Call const& call) -> Reply {
        auto state = TRY(call.state());
        Json ids = Json::array();
        for (auto& id : session_ids(*state->sessions))
            ids.push_back(id);
        return Answer(ids);
    });

    registry.bind_async("console_next", [](Call const& call, Responder respond) {
        // The inner lambda is called on the spot to give TRY a function that returns a Result. Its
        // error can only come from before the poll is set up; from then on the callback alone
        // answers, so the page does not get two replies.
        auto reply = [&]() -> Result<void> {
            // Without a position the poll answers at once with an empty frame that carries the
            // outbox's end, and the reader goes on from there.
            auto after = TRY(call.opt<uint64_t>("after"));
            auto wait_ms = TRY(call.need<uint32_t>("waitMs"));
            // Can only make frames smaller: the outbox caps it at FRAME_LIMIT. A single chunk
            // larger than this still goes out whole.
            auto max_bytes = TRY(call.opt<uint32_t>("maxBytes"));
            // The full list each time, not a change to the last one: a console left out is let go,
            // and no list at all lets go of every console.
            auto hold = TRY(call.opt<std::vector<std::string>>("hold"));
            auto state = TRY(call.state());
            console_next_poll(
                state->outbox, after, wait_ms,
                [respond](std::string frame) { respond(Answer(Bytes { std::move(frame) })); },
                max_bytes ? size_t(*max_bytes) : Outbox::FRAME_LIMIT, hold.value_or(std::vector<std::string> {}));
            return {};
        }();
        if (reply.is_error())
            respond(reply.release_error());
    });

    registry.bind_blocking<SessionWork>("session_delete", prepare_session_work, [](SessionWork& work) -> Reply {
        auto count = TRY(session_delete(*work.state, work.id));
        return Answer(Json(count));
    });

    registry.bind_blocking<SessionWork>("session_remote", prepare_session_work, [](SessionWork& work) -> Reply {
        return Answer(session_remote(*work.state->remote_status, work.id));
    });

    // The console's process is looked up first, so a session without one fails at once.
    registry.bind_blocking<StopWork>("shell_stop", [](Call const& call) -> Result<StopWork> {
        auto session = TRY(call.need<std::string>("session"));
        auto tasks = TRY(call.need<std::vector<std::string>>("tasks"));
        auto state = TRY(call.state());
        auto pid = TRY(shell_console_pid(*state->sessions, session));
        return StopWork { std::move(session), std::move(tasks), pid };
    }, [](StopWork& work) -> Reply {
        return Answer(TRY(shell_stop_tasks(work.session, work.pid, work.tasks)));
    });

    registry.bind("shell_log", [](Call const& call) -> Reply {
        auto session = TRY(call.need<std::string>("session"));
        auto task = TRY(call.need<std::string>("task"));
        auto from = TRY(call.opt<uint64_t>("from"));
        return Answer(TRY(shell_log_read(session, task, from)));
    });
}
