#include "turns/cmd_turns.h"

#include "app/app.h"
#include "app/dispatcher.h"
#include "base/applog.h"
#include "base/text.h"
#include "claude/paths.h"
#include "git/gitlog.h"
#include "turns/edits.h"
#include "turns/history.h"
#include "turns/owners.h"
#include "turns/turns.h"
#include "turns/undo.h"

#include <fmt/format.h>

namespace {

Result<std::vector<std::string>> need_paths(Call const& call, std::string_view key)
{
    auto paths = TRY(call.need<std::vector<std::string>>(key));
    for (auto const& p : paths)
        if (!path_text_usable(p))
            return Error(invalid_arg_sentence(key, call.cmd, "a path cannot hold a NUL byte"));
    return paths;
}

Result<std::optional<std::vector<std::string>>> opt_paths(Call const& call, std::string_view key)
{
    auto value = TRY(call.need_value(key));
    if (value.is_null())
        return std::optional<std::vector<std::string>>();
    return std::optional<std::vector<std::string>>(TRY(need_paths(call, key)));
}

Json snapshot_or_null(std::optional<Snapshot> const& s)
{
    return s ? snapshot_value(*s) : Json(nullptr);
}

}

void bind_turns_commands(CommandRegistry& registry)
{
    registry.bind("turns_list", [](Call const& call) -> Reply {
        auto session = TRY(call.need<std::string>("session"));
        auto turns = TRY(call.need_state<TurnStore>());
        auto list = turns_load(*turns, session);
        Json answer = Json::array();
        for (auto it = list.rbegin(); it != list.rend(); ++it)
            answer.push_back(turn_value(*it));
        return Answer(answer);
    });

    registry.bind("turn_diff", [](Call const& call) -> Reply {
        auto session = TRY(call.need<std::string>("session"));
        auto id = TRY(call.need<std::string>("id"));
        auto file = TRY(call.need_path("file"));
        auto ignore_ws = TRY(call.need<bool>("ignoreWs"));
        auto turns = TRY(call.need_state<TurnStore>());
        return Answer(diff_view_value(TRY(turn_diff(*turns, session, id, file, ignore_ws))));
    });

    registry.bind("turn_revert", [](Call const& call) -> Reply {
        auto session = TRY(call.need<std::string>("session"));
        auto id = TRY(call.need<std::string>("id"));
        auto paths = TRY(opt_paths(call, "paths"));
        auto turns = TRY(call.need_state<TurnStore>());
        auto outcome = TRY(turn_undo(*turns, session, id, paths));
        app_log("INFO", fmt::format("turn  {} revert: {} file(s) restored, {} skipped", short_id(session),
                            outcome.reverted.size(), outcome.skipped.size()));
        return Answer(revert_outcome_value(outcome));
    });

    registry.bind("turn_restore_before", [](Call const& call) -> Reply {
        auto session = TRY(call.need<std::string>("session"));
        auto id = TRY(call.need<std::string>("id"));
        auto turns = TRY(call.need_state<TurnStore>());
        auto outcome = TRY(turn_restore_before(*turns, session, id));
        app_log("INFO", fmt::format("turn  {} restore: {} file(s) put back", short_id(session), outcome.reverted.size()));
        return Answer(revert_outcome_value(outcome));
    });

    registry.bind("work_owners", [](Call const& call) -> Reply {
        auto repo = TRY(call.need_path("repo"));
        auto paths = TRY(need_paths(call, "paths"));
        auto turns = TRY(call.need_state<TurnStore>());
        auto edits = TRY(call.need_state<EditStore>());
        Json answer = Json::array();
        for (auto const& owner : work_owners(*turns, *edits, repo, paths))
            answer.push_back(file_owner_value(owner));
        return Answer(answer);
    });

    registry.bind("commit_origin", [](Call const& call) -> Reply {
        auto repo = TRY(call.need_path("repo"));
        auto hash = TRY(call.need<std::string>("hash"));
        auto turns = TRY(call.need_state<TurnStore>());
        return Answer(commit_origin_value(TRY(commit_origin(*turns, claude_projects_dir(), repo, hash))));
    });

    registry.bind("history_list", [](Call const& call) -> Reply {
        auto folder = TRY(call.need_path("folder"));
        auto history = TRY(call.need_state<HistoryStore>());
        Json answer = Json::array();
        for (auto const& s : history_list(*history, folder))
            answer.push_back(snapshot_value(s));
        return Answer(answer);
    });

    registry.bind("history_snapshot", [](Call const& call) -> Reply {
        auto folder = TRY(call.need_path("folder"));
        auto label = TRY(call.need<std::string>("label"));
        auto history = TRY(call.need_state<HistoryStore>());
        return Answer(snapshot_or_null(TRY(history_snapshot(*history, folder, label))));
    });

    registry.bind("history_changes", [](Call const& call) -> Reply {
        auto folder = TRY(call.need_path("folder"));
        auto id = TRY(call.need<std::string>("id"));
        auto history = TRY(call.need_state<HistoryStore>());
        auto changes = TRY(history_changes(*history, folder, id));
        return Answer(json_parse(changed_files_json(std::move(changes))).value_or(Json::array()));
    });

    registry.bind("history_diff", [](Call const& call) -> Reply {
        auto folder = TRY(call.need_path("folder"));
        auto id = TRY(call.need<std::string>("id"));
        auto file = TRY(call.need_path("file"));
        auto ignore_ws = TRY(call.need<bool>("ignoreWs"));
        auto history = TRY(call.need_state<HistoryStore>());
        return Answer(diff_view_value(TRY(history_diff(*history, folder, id, file, ignore_ws))));
    });

    registry.bind("history_restore", [](Call const& call) -> Reply {
        auto folder = TRY(call.need_path("folder"));
        auto id = TRY(call.need<std::string>("id"));
        auto paths = TRY(opt_paths(call, "paths"));
        auto history = TRY(call.need_state<HistoryStore>());
        return Answer(revert_outcome_value(TRY(history_restore(*history, folder, id, paths))));
    });

    registry.bind("history_delete", [](Call const& call) -> Reply {
        auto folder = TRY(call.need_path("folder"));
        auto id = TRY(call.need<std::string>("id"));
        auto history = TRY(call.need_state<HistoryStore>());
        TRY(history_delete(*history, folder, id));
        return Answer(Json(nullptr));
    });

    registry.bind("history_config", [](Call const& call) -> Reply {
        auto history = TRY(call.need_state<HistoryStore>());
        auto config = history->settings();
        return Answer(Json { { "enabled", config.enabled }, { "keep_days", config.keep_days } });
    });
}
