/*
 * Takes a page's request from text to a reply. invoke_gate first refuses main-window commands
 * asked for from elsewhere, then invoke_dispatch looks the name up in the registry and runs the
 * body on the thread its table row calls for. Bodies get a Call, whose helpers turn arguments and
 * shared state into values or error sentences. App keeps the states by key under a lock. Commands
 * must be bound before requests for them come in, since an unbound name is answered as no command.
 */
#include "app/dispatcher.h"

#include "base/applog.h"
#include "base/json_depth.h"
#include "base/runtime.h"
#include "app/app.h"
#include "app/setup_context.h"
#include "app/window_shell.h"

#include <cassert>
#include <fmt/format.h>

std::string command_not_found_sentence(std::string_view name)
{
    return fmt::format("The command {} is not known.", name);
}

std::string not_there_yet_sentence(std::string_view cmd)
{
    return fmt::format("The command {} cannot run yet: its state is not there yet.", cmd);
}

std::string missing_key_sentence(std::string_view cmd, std::string_view key)
{
    return fmt::format("command {} missing required key {}", cmd, key);
}

std::string invalid_arg_sentence(std::string_view key, std::string_view cmd, std::string_view reason)
{
    return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, reason);
}

std::string json_reader_reason(std::string_view what)
{
    // For example "[json.exception.type_error.302] type must be string, but is null" becomes "type
    // must be string, but is null"; text without the closing bracket is returned whole.
    if (what.starts_with("[json.exception.")) {
        auto end = what.find(']');
        if (end != std::string_view::npos) {
            what.remove_prefix(end + 1);
            while (what.starts_with(' '))
                what.remove_prefix(1);
        }
    }
    return std::string(what);
}

bool path_text_usable(std::string_view path)
{
    return path.find('\0') == std::string_view::npos;
}

Result<Json> page_request_parse(std::string_view text)
{
    if (!json_depth_within(text, PAGE_JSON_DEPTH_LIMIT))
        return Error(PAGE_TOO_DEEP_SENTENCE);
    auto value = json_parse(text);
    // Valid JSON that is not an object, such as [1], gets the same sentence as text that does not
    // parse.
    if (!value || !value->is_object())
        return Error(PAGE_UNREADABLE_SENTENCE);
    return std::move(*value);
}

App::App(WindowShell& window_shell)
    : shell(window_shell)
{
}

EventEmitter App::events() const
{
    // The emitter holds a bare pointer to the shell, so the shell must outlive every copy of it.
    auto* target = &shell;
    return EventEmitter([target](std::string const& event, Json const& payload) { target->emit(event, payload); });
}

void App::provide_any(void const* key, std::shared_ptr<void> state)
{
    std::lock_guard lock(m_mutex);
    // The first state stored under a key stays; a second one for the same key is ignored, so
    // shared pointers already handed out keep naming the current state.
    m_states.try_emplace(key, std::move(state));
}

std::shared_ptr<void> App::get_any(void const* key) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_states.find(key);
    return it == m_states.end() ? nullptr : it->second;
}

void App::manage_state(std::shared_ptr<AppState> state)
{
    provide<AppState>(std::move(state));
}

void App::manage_screens(std::shared_ptr<Screens> screens)
{
    provide<Screens>(std::move(screens));
}

std::shared_ptr<AppState> App::state() const
{
    return get<AppState>();
}

std::shared_ptr<Screens> App::screens() const
{
    return get<Screens>();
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

Result<std::string> Call::need_path(std::string_view key) const
{
    auto text = TRY(need<std::string>(key));
    if (!path_text_usable(text))
        return wrong_type(key, "a path cannot hold a NUL byte");
    return text;
}

Result<std::vector<std::string>> Call::need_paths(std::string_view key) const
{
    auto paths = TRY(need<std::vector<std::string>>(key));
    for (auto const& p : paths)
        if (!path_text_usable(p))
            return wrong_type(key, "a path cannot hold a NUL byte");
    return paths;
}

Result<std::string> Call::need_folder(std::string_view key) const
{
    auto text = TRY(need_path(key));
    // The empty test comes first because front() on empty text is undefined: "" and "/a" pass, "a"
    // is refused.
    if (!text.empty() && text.front() != '/')
        return Error(RELATIVE_FOLDER_SENTENCE);
    return text;
}

Error Call::missing(std::string_view key) const
{
    return Error(missing_key_sentence(cmd, key));
}

Error Call::wrong_type(std::string_view key, std::string_view reason) const
{
    return Error(invalid_arg_sentence(key, cmd, reason));
}

void CommandRegistry::add(std::string_view name, Entry entry)
{
    // invoke_dispatch and run_body read the row without testing it, so an entry must have one.
    assert(entry.row && "binding a command the table does not name");
    auto [it, added] = m_entries.try_emplace(std::string(name), std::move(entry));
    (void)it;
    assert(added && "a command bound twice");
}

void CommandRegistry::bind(std::string_view name, SyncBody body)
{
    add(name, Entry { command_find(name), std::move(body), {} });
}

void CommandRegistry::bind_async(std::string_view name, AsyncBody body)
{
    auto const* row = command_find(name);
    // The Now branch of invoke_dispatch runs only the sync body, which an entry bound here leaves
    // empty. A missing row is left for add to report.
    assert((!row || row->cls != CommandClass::Now) && "an answer-later body needs a task or pool command");
    add(name, Entry { row, {}, std::move(body) });
}

void answer_from_pool(CommandRow const& row, std::function<Reply()> work, Responder respond)
{
    // Only the row's address goes into the task, so the row must stay alive until the work ends.
    auto const* r = &row;
    Runtime::instance().spawn_blocking([r, work = std::move(work), respond = std::move(respond)] {
        std::optional<Reply> reply;
        try {
            reply.emplace(work());
        } catch (...) {
            if (r->lost_worker == LostWorker::ThreadEnded)
                reply.emplace(Error(THREAD_ENDED_SENTENCE));
            else
                reply.emplace(Error(cut_off_sentence(std::current_exception())));
        }
        // Answered outside the try, so a throw from the responder itself cannot lead to a second
        // answer.
        respond(std::move(*reply));
    });
}

CommandRegistry::Entry const* CommandRegistry::find(std::string_view name) const
{
    // The map's std::less<> lets a string_view be looked up without building a string, and its
    // nodes do not move, so the pointer stays good while more commands are added.
    auto it = m_entries.find(name);
    return it == m_entries.end() ? nullptr : &it->second;
}

bool invoke_gate(App& app, Request request)
{
    auto const* row = command_find(request.cmd);
    // A name without a row is let through here; invoke_dispatch then finds no entry and answers
    // false.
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
    // The task may start after this function has returned, so it shares ownership of the Call. An
    // async body that answers later must copy what it needs, as the reference lasts only as long
    // as the task's closure.
    auto call = std::make_shared<Call>(
        Call { std::move(request.cmd), std::move(request.label), std::move(request.args), &app, request.row_lines });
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

Result<void> run_setup_steps(SetupContext& ctx, std::span<NamedSetupStep const> steps)
{
    // Steps run in the given order; the first error ends the run, and what earlier steps did stays
    // done.
    for (auto const& step : steps)
        TRY(step.run(ctx));
    return {};
}
