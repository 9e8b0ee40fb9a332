#include "console/cmd_console.h"

#include "console/args.h"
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

EventEmitter app_events(Call const& call)
{
    auto* shell = &call.shell();
    return EventEmitter([shell](std::string const& event, Json const& payload) { shell->emit(event, payload); });
}

Result<std::optional<RunsOn>> read_runs_on(Call const& call)
{
    if (!call.args.is_object())
        return std::optional<RunsOn> {};
    auto it = call.args.find("runsOn");
    if (it == call.args.end() || it->is_null())
        return std::optional<RunsOn> {};
    if (!it->is_object())
        return Error(fmt::format("The argument runsOn of the command {} is not right: an object is expected", call.cmd));
    RunsOn runs_on;
    for (auto [key, field] : { std::pair { "entry", &runs_on.entry }, { "model", &runs_on.model }, { "label", &runs_on.label } }) {
        auto f = it->find(key);
        if (f == it->end())
            continue;
        if (!f->is_string())
            return Error(fmt::format("The argument runsOn of the command {} is not right: {} must be text", call.cmd, key));
        *field = f->get<std::string>();
    }
    return std::optional<RunsOn>(std::move(runs_on));
}

}

namespace {

// Decodes `session`, then runs `work` for it on the blocking pool and answers its result.
void session_work(Call const& call, Responder respond,
    std::function<Result<Answer>(AppState&, std::string const&)> work)
{
    auto session = call.need<std::string>("session");
    auto state = call.state();
    if (session.is_error() || state.is_error()) {
        respond(session.is_error() ? session.release_error() : state.release_error());
        return;
    }
    run_blocking<Answer>([state = state.release_value(), id = session.release_value(), work = std::move(work)]() {
        return work(*state, id);
    }, [respond](Result<Answer> reply) { respond(std::move(reply)); });
}

}

void bind_console_commands(CommandRegistry& registry)
{
    registry.bind("session_spawn", [](Call const& call) -> Reply {
        auto id = TRY(call.need<std::string>("id"));
        auto cwd = TRY(call.need<std::string>("cwd"));
        auto args = TRY(call.need<std::vector<std::string>>("args"));
        auto cols = TRY(need_unsigned<uint16_t>(call, "cols"));
        auto rows = TRY(need_unsigned<uint16_t>(call, "rows"));
        auto runs_on = TRY(read_runs_on(call));
        auto state = TRY(call.state());
        TRY(session_start(app_events(call), *state, id, cwd, std::move(args), cols, rows, runs_on));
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
        auto cols = TRY(need_unsigned<uint16_t>(call, "cols"));
        auto rows = TRY(need_unsigned<uint16_t>(call, "rows"));
        auto state = TRY(call.state());
        TRY(session_resize_terminal(*state->sessions, id, cols, rows));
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
        auto reply = [&]() -> Result<void> {
            auto after = TRY(arg_unsigned<uint64_t>(call, "after", false));
            auto wait_ms = TRY(need_unsigned<uint32_t>(call, "waitMs"));
            auto state = TRY(call.state());
            console_next_poll(state->outbox, after, wait_ms, [respond](std::string frame) {
                respond(Answer(Bytes { std::move(frame) }));
            });
            return {};
        }();
        if (reply.is_error())
            respond(reply.release_error());
    });

    registry.bind_async("session_delete", [](Call const& call, Responder respond) {
        session_work(call, std::move(respond), [](AppState& state, std::string const& id) -> Result<Answer> {
            auto count = TRY(session_delete(state, id));
            return Answer(Json(count));
        });
    });

    registry.bind_async("session_remote", [](Call const& call, Responder respond) {
        session_work(call, std::move(respond), [](AppState& state, std::string const& id) -> Result<Answer> {
            return Answer(session_remote(*state.remote_status, id));
        });
    });

    registry.bind_async("shell_stop", [](Call const& call, Responder respond) {
        auto ready = [&]() -> Result<std::tuple<std::string, std::vector<std::string>, uint32_t>> {
            auto session = TRY(call.need<std::string>("session"));
            auto tasks = TRY(call.need<std::vector<std::string>>("tasks"));
            auto state = TRY(call.state());
            auto pid = TRY(shell_console_pid(*state->sessions, session));
            return std::tuple { session, tasks, pid };
        }();
        if (ready.is_error()) {
            respond(ready.release_error());
            return;
        }
        auto [session, tasks, pid] = ready.release_value();
        run_blocking<Answer>([session, tasks, pid]() -> Result<Answer> {
            return Answer(TRY(shell_stop_tasks(session, pid, tasks)));
        }, [respond](Result<Answer> reply) { respond(std::move(reply)); });
    });

    registry.bind("shell_log", [](Call const& call) -> Reply {
        auto session = TRY(call.need<std::string>("session"));
        auto task = TRY(call.need<std::string>("task"));
        auto from = TRY(arg_unsigned<uint64_t>(call, "from", false));
        return Answer(TRY(shell_log_read(session, task, from)));
    });
}
