/*
 * Creates the turn store, the history store and the edit-owner map from the data folder, and
 * shares each with the app state and the app. turns_edits_body later bundles the same three for an
 * edits thread, so setup_turns has to run first. Until then it returns an empty function, which a
 * caller must test before calling.
 */
#include "turns/setup_turns.h"

#include "app/app.h"
#include "app/app_state.h"
#include "app/setup_context.h"
#include "base/files.h"
#include "base/threads.h"
#include "turns/edits.h"
#include "turns/history.h"
#include "turns/turns.h"

namespace fs = std::filesystem;

Result<void> setup_turns(SetupContext& ctx)
{
    auto turns_dir = ctx.data_dir / "turns";
    (void)make_dirs(turns_dir);
    auto turns = std::make_shared<TurnStore>(turns_dir);
    ctx.state->turn_store = turns;
    ctx.app.provide(turns);

    auto history_dir = ctx.data_dir / "history";
    (void)make_dirs(history_dir);
    auto history = std::make_shared<HistoryStore>(history_dir, HistoryStore::read_config(history_dir));
    ctx.state->history_store = history;
    ctx.app.provide(history);
    ctx.app.hooks.history_set_config = [history](bool enabled, uint64_t keep_days) { return history->set_config(enabled, keep_days); };
    (void)spawn_unnamed_thread([history] { history_prune(history, std::chrono::seconds(90)); });

    auto edits = EditStore::load(ctx.data_dir / "edits.json", now_ms());
    ctx.state->edit_store = edits;
    ctx.app.provide(edits);
    return {};
}

std::function<void(EditsReceiver)> turns_edits_body(AppState const& state, EventEmitter events)
{
    if (!state.turn_store || !state.history_store || !state.edit_store)
        return {};
    EditsDeps deps { state.turn_store, state.history_store, state.edit_store, std::move(events) };
    // The body holds shared pointers to the stores, so they stay alive as long as it does.
    return [deps = std::move(deps)](EditsReceiver receiver) { edits_thread(std::move(receiver), deps); };
}
