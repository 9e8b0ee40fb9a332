/*
 * Holds the table of requests a phone may send, with the level each one needs and the function
 * that answers it, and the look-ups over it. phone_request_find is the one search; the level check
 * and the two yes-or-no questions build on it. A row carries either a gateway command or an action
 * body. A name without a row is refused at every level, so a new request needs a row, put in its
 * sorted place.
 */
#include "phone/requests.h"

#include "base/applog.h"
#include "base/text.h"
#include "phone/action_change.h"
#include "phone/action_photo.h"
#include "phone/action_read.h"
#include "phone/action_window.h"

#include <algorithm>
#include <fmt/format.h>

namespace {

using L = PhoneLevel;

// An action body that does not need the request's name.
template <Result<Json> (*Body)(ActionContext const&, Json const&)>
Result<Json> plain(ActionContext const& ctx, std::string const&, Json const& args)
{
    // The body is a template argument, so each use is a plain function of its own whose address
    // fits the constant table.
    return Body(ctx, args);
}

// Sorted by name, so a look-up is a binary search.
constexpr PhoneRequestRow ROWS[] = {
    { "activity", L::View, nullptr, plain<action_activity>, false },
    { "answer", L::Reply, command_answer, nullptr, false },
    { "chat", L::View, command_chat, nullptr, false },
    { "close", L::View, command_close, nullptr, false },
    { "commit", L::Full, nullptr, plain<action_commit>, true },
    { "diff", L::View, nullptr, plain<action_diff>, false },
    { "doc", L::View, nullptr, action_docs, false },
    { "doc_image", L::View, nullptr, action_docs, false },
    { "doc_search", L::View, nullptr, action_docs, false },
    { "docs", L::View, nullptr, action_docs, false },
    { "end", L::Full, nullptr, action_rename_or_end, true },
    { "fit", L::Full, command_fit, nullptr, false },
    { "git", L::Full, nullptr, plain<action_git>, true },
    { "job_runs", L::View, nullptr, plain<action_job_runs>, false },
    { "jobs", L::View, nullptr, plain<action_jobs>, false },
    { "key", L::Reply, command_key, nullptr, false },
    { "look", L::View, command_look, nullptr, false },
    { "notify", L::View, command_notify, nullptr, false },
    { "open", L::View, command_open, nullptr, false },
    { "photo", L::Reply, nullptr, plain<action_photo>, false },
    { "places", L::Full, nullptr, plain<action_places>, false },
    { "push_key", L::View, command_push_key, nullptr, false },
    { "push_off", L::View, command_push_off, nullptr, false },
    { "push_on", L::View, command_push_on, nullptr, false },
    { "push_test", L::View, nullptr, plain<action_push_test>, false },
    { "remind", L::Reply, nullptr, plain<action_remind>, true },
    { "reminders", L::View, nullptr, plain<action_reminders>, false },
    { "rename", L::Full, nullptr, action_rename_or_end, true },
    { "repo", L::View, nullptr, plain<action_repo>, false },
    { "repos", L::View, nullptr, plain<action_repos>, false },
    { "restore", L::Full, nullptr, action_turn_back, true },
    { "resume", L::Full, nullptr, plain<action_resume>, true },
    { "revert", L::Full, nullptr, action_turn_back, true },
    { "roadmaps", L::View, nullptr, plain<action_roadmaps>, false },
    { "run_job", L::Full, nullptr, plain<action_run_job>, true },
    { "say", L::Reply, command_say, nullptr, false },
    { "search", L::View, nullptr, plain<action_search>, false },
    { "sessions", L::View, command_sessions, nullptr, false },
    { "stage", L::Full, nullptr, plain<action_stage>, false },
    { "start", L::Full, nullptr, plain<action_start>, true },
    { "templates", L::Full, nullptr, plain<action_templates>, false },
    { "turn_diff", L::View, nullptr, plain<action_turn_diff>, false },
    { "turns", L::View, nullptr, plain<action_turns>, false },
    { "unfit", L::Full, command_unfit, nullptr, false },
    { "usage", L::View, nullptr, plain<action_usage>, false },
    { "vorn", L::View, nullptr, plain<action_vorn>, false },
    { "vorn_do", L::Reply, nullptr, plain<action_vorn_do>, true },
    { "vorn_new", L::Full, nullptr, plain<action_vorn_new>, true },
};

}

std::span<PhoneRequestRow const> phone_request_rows()
{
    // The table is static, so the span stays valid for the whole run.
    return ROWS;
}

PhoneRequestRow const* phone_request_find(std::string_view name)
{
    // Names compare byte by byte, and "_" comes before the small letters, which is why
    // "doc_search" stands ahead of "docs". A row out of order could make this search miss names
    // that are in the table.
    auto it = std::lower_bound(std::begin(ROWS), std::end(ROWS), name,
        [](PhoneRequestRow const& row, std::string_view n) { return row.name < n; });
    // The search stops at the first row not below the name, so "doc_x" lands on "docs"; the
    // comparison turns that into no match.
    if (it == std::end(ROWS) || it->name != name)
        return nullptr;
    return &*it;
}

char const* phone_level_label(PhoneLevel level)
{
    return phone_level_log_name(level);
}

// None means that no level is enough, which callers must keep apart from the lowest level.
std::optional<PhoneLevel> phone_level_needed(std::string_view name)
{
    auto const* row = phone_request_find(name);
    if (!row)
        return std::nullopt;
    return row->level;
}

Result<void> phone_level_check(Phone const& phone, std::string_view name)
{
    auto needed = phone_level_needed(name);
    if (!needed) {
        // This name matched no row and can be any text the phone sent, so it is put in display
        // form and cut to 40 characters for the log. Further down the name is known to be one from
        // the table and is logged as it is.
        app_log("WARN", fmt::format("phone: \"{}\" asked for {}, which no phone may do", phone.name, cut_chars(display_form(name), 40)));
        return Error(NOT_FROM_PHONE_SENTENCE);
    }
    // Relies on the numeric order of PhoneLevel. An equal level is enough: a phone at Reply may
    // send "say".
    if (static_cast<int>(phone.level) < static_cast<int>(*needed)) {
        app_log("WARN", fmt::format("phone: \"{}\" ({}) asked for {}, which takes {}", phone.name, phone_level_label(phone.level),
                            name, phone_level_label(*needed)));
        return Error("This phone is not allowed to do that. The level is chosen on the computer, in the Phone panel.");
    }
    return {};
}

bool phone_is_gateway_command(std::string_view name)
{
    auto const* row = phone_request_find(name);
    // An unknown name answers false just as an action does, so false alone does not show that the
    // request exists.
    return row && row->command;
}

bool phone_action_reported(std::string_view name)
{
    auto const* row = phone_request_find(name);
    // False for unknown names too; otherwise the flag at the end of the row decides.
    return row && row->reported;
}
