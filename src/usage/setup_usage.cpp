#include "usage/setup_usage.h"

#include "app/app.h"
#include "app/app_state.h"
#include "app/setup_context.h"
#include "base/threads.h"
#include "claude/paths.h"
#include "usage/tally.h"

Result<void> setup_usage(SetupContext& ctx)
{
    // The cache file of a long history is read on the first scan's thread, not before the
    // window shows; whoever asks for the usage meanwhile waits for it.
    auto state = usage_load_later(ctx.data_dir);
    ctx.state->usage = state;
    ctx.app.provide(state);
    // Without its first scan the usage would stay stale for the whole run.
    TRY(spawn_unnamed_thread([state, events = ctx.app.events()] {
        usage_load_cache(*state);
        usage_scan_all(*state, events);
    }));
    return {};
}

std::function<void(std::filesystem::path const&)> usage_refresh_one(std::shared_ptr<UsageState> state, EventEmitter events)
{
    return [state = std::move(state), events = std::move(events)](std::filesystem::path const& resolved) {
        usage_scan_one(*state, events, usage_transcript_key_path(resolved, claude_projects_dir()));
    };
}

std::function<void()> usage_refresh_all(std::shared_ptr<UsageState> state, EventEmitter events)
{
    return [state = std::move(state), events = std::move(events)] { usage_scan_all(*state, events); };
}
