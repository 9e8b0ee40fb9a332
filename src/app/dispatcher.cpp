#include "app/dispatcher.h"

#include "base/applog.h"
#include "base/runtime.h"
#include "app/app.h"

#include <cassert>
#include <fmt/format.h>

std::string command_not_found_sentence(std::string_view name)
{
    return fmt::format("The command {} is not known.", name);
}

App::App(WindowShell& window_shell)
    : shell(window_shell)
{
}

void App::manage_state(std::shared_ptr<AppState> state)
{
    std::lock_guard lock(m_mutex);
    if (!m_state)
        m_state = std::move(state);
}

void App::manage_screens(std::shared_ptr<Screens> screens)
{
    std::lock_guard lock(m_mutex);
    if (!m_screens)
        m_screens = std::move(screens);
}

std::shared_ptr<AppState> App::state() const
{
    std::lock_guard lock(m_mutex);
    return m_state;
}

std::shared_ptr<Screens> App::screens() const
{
    std::lock_guard lock(m_mutex);
    return m_screens;
}

Result<std::shared_ptr<AppState>> Call::state() const
{
    auto state = app->state();
    if (!state)
        return Error(fmt::format("The command {} cannot run yet: the application state is not there yet.", cmd));
    return state;
}

Result<std::shared_ptr<Screens>> Call::screens() const
{
    auto screens = app->screens();
    if (!screens)
        return Error(fmt::format("The command {} cannot run yet: the windows' state is not there yet.", cmd));
    return screens;
}

WindowShell& Call::shell() const
{
    return app->shell;
}

Result<Json> Call::need_value(std::string_view key) const
{
    if (!args.is_object() || !args.contains(key))
        return missing(key);
    return args.at(std::string(key));
}

Error Call::missing(std::string_view key) const
{
    return Error(fmt::format("The command {} needs the argument {}.", cmd, key));
}

Error Call::wrong_type(std::string_view key, std::string_view what) const
{
    return Error(fmt::format("The argument {} of the command {} is not right: {}", key, cmd, what));
}

void CommandRegistry::bind(std::string_view name, SyncBody body)
{
    auto const* row = command_find(name);
    assert(row && "binding a command the table does not name");
    m_entries[std::string(name)] = Entry { row, std::move(body), {} };
}

void CommandRegistry::bind_async(std::string_view name, AsyncBody body)
{
    auto const* row = command_find(name);
    assert(row && "binding a command the table does not name");
    assert(row->cls != CommandClass::Now && "an answer-later body needs a task or pool command");
    m_entries[std::string(name)] = Entry { row, {}, std::move(body) };
}

CommandRegistry::Entry const* CommandRegistry::find(std::string_view name) const
{
    auto it = m_entries.find(name);
    return it == m_entries.end() ? nullptr : &it->second;
}

bool invoke_gate(App& app, Request request)
{
    auto const* row = command_find(request.cmd);
    if (request.label != "main" && row && row->gate == Gate::MainOnly) {
        app_log("WARN", fmt::format("screens: {} asked for {}; refused", request.label, request.cmd));
        request.respond(Error(MAIN_ONLY_SENTENCE));
        return true;
    }
    return invoke_dispatch(app, std::move(request));
}

namespace {

// Runs a body and turns anything it throws into the command's error sentence.
Reply run_body(CommandRegistry::Entry const& entry, Call const& call)
{
    try {
        return entry.sync(call);
    } catch (...) {
        if (entry.row->lost_worker == LostWorker::ThreadEnded)
            return Error(THREAD_ENDED_SENTENCE);
        return Error(cut_off_sentence(std::current_exception()));
    }
}

}

bool invoke_dispatch(App& app, Request request)
{
    auto const* entry = app.registry.find(request.cmd);
    if (!entry)
        return false;
    auto call = std::make_shared<Call>(Call { std::move(request.cmd), std::move(request.label), std::move(request.args), &app });
    auto respond = std::move(request.respond);
    switch (entry->row->cls) {
    case CommandClass::Now:
        respond(run_body(*entry, *call));
        break;
    case CommandClass::Task:
        Runtime::instance().spawn([entry, call, respond] {
            if (entry->async)
                entry->async(*call, respond);
            else
                respond(run_body(*entry, *call));
        });
        break;
    case CommandClass::Pool:
        if (entry->async) {
            Runtime::instance().spawn([entry, call, respond] { entry->async(*call, respond); });
        } else {
            Runtime::instance().spawn_blocking([entry, call, respond] { respond(run_body(*entry, *call)); });
        }
        break;
    }
    return true;
}
