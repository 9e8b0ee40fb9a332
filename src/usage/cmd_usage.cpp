#include "usage/cmd_usage.h"

#include "app/app.h"
#include "app/dispatcher.h"
#include "claude/paths.h"
#include "usage/report.h"

namespace {

// Both run inside their task of the runtime: the report's rescan reads only what the
// transcripts gained, and the rows read the cache alone.

Reply usage_report_cmd(Call const& call)
{
    auto days = TRY(call.need<uint32_t>("days"));
    auto state = TRY(call.need_state<UsageState>());
    return Answer(usage_report_json(usage_report_build(*state, claude_projects_dir(), days)));
}

Reply usage_sessions_cmd(Call const& call)
{
    auto ids = TRY(call.need<std::vector<std::string>>("ids"));
    auto state = TRY(call.need_state<UsageState>());
    return Answer(session_usage_json(session_usage_rows(*state, ids)));
}

}

void bind_usage_commands(CommandRegistry& registry)
{
    registry.bind("usage_report", usage_report_cmd);
    registry.bind("usage_sessions", usage_sessions_cmd);
}
