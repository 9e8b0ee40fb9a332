/*
 * Wires the model features into the application at start: it publishes the local model registry,
 * starts its idle thread, installs the hooks that stop servers, downloads and workers, and creates
 * the shared workers' state.
 */
#include "models/setup_models.h"

#include "app/app.h"
#include "app/app_state.h"
#include "app/setup_context.h"
#include "base/threads.h"
#include "claude/paths.h"
#include "models/hfdownload.h"
#include "models/localmodel.h"
#include "models/models.h"
#include "models/workers.h"

Result<void> setup_models(SetupContext& ctx)
{
    // Comes first, so a damaged store is already set aside before the registry starts on the same
    // folder.
    models_store_set_aside_damaged(ctx.data_dir);
    auto registry = std::make_shared<LocalModels>(ctx.data_dir, ctx.app.events());
    local_models_publish(registry);
    auto published = local_models();
    ctx.app.provide(published);
    TRY(spawn_named_thread("local-models", [published] { local_models_idle_loop(published); }));
    ctx.app.hooks.local_models_stop_all = [published] { local_models_stop_all(*published); };
    ctx.app.hooks.models_download_cancel = [](std::string const& id) { models_download_cancel(id); };

    auto workers = std::make_shared<WorkersState>(ctx.data_dir, [] { return claude_cli_path(); }, ctx.app.events());
    // The hook holds its own shared pointer, so the state still exists when the exit hooks run.
    ctx.app.hooks.on_exit.push_back([workers] { workers_kill_all(*workers); });
    ctx.state->workers = workers;
    ctx.app.provide(workers);
    return {};
}
