/*
 * Decides whether a paired phone may make a request, by looking its name up in one fixed table of
 * names and minimum levels. A name without a row is refused at every level, so a new request needs
 * its row here before a phone can use it. Two shorter lists mark the names the gateway answers
 * itself and the actions whose success is reported to the window. Nothing here changes at run
 * time, so no lock is needed.
 */
#include "phone/levels.h"

#include "base/applog.h"
#include "base/text.h"

#include <array>
#include <fmt/format.h>
#include <utility>

namespace {

using L = PhoneLevel;

// The size must match the number of rows. With 49 and only 48 rows, the last entry would be an
// empty name, and an empty request name would then find a level.
constexpr std::array<std::pair<std::string_view, PhoneLevel>, 48> LEVELS { {
    { "chat", L::View }, { "open", L::View }, { "look", L::View }, { "close", L::View },
    { "notify", L::View }, { "push_on", L::View }, { "push_off", L::View }, { "push_key", L::View },
    { "sessions", L::View }, { "say", L::Reply }, { "key", L::Reply }, { "answer", L::Reply },
    { "fit", L::Full }, { "unfit", L::Full },
    { "doc", L::View }, { "docs", L::View }, { "doc_image", L::View }, { "doc_search", L::View },
    { "repo", L::View }, { "repos", L::View }, { "diff", L::View }, { "turns", L::View },
    { "turn_diff", L::View }, { "jobs", L::View }, { "job_runs", L::View }, { "usage", L::View },
    { "search", L::View }, { "activity", L::View }, { "reminders", L::View }, { "roadmaps", L::View },
    { "push_test", L::View }, { "vorn", L::View },
    { "photo", L::Reply }, { "remind", L::Reply }, { "vorn_do", L::Reply },
    { "git", L::Full }, { "end", L::Full }, { "stage", L::Full }, { "start", L::Full },
    { "commit", L::Full }, { "revert", L::Full }, { "places", L::Full }, { "resume", L::Full },
    { "rename", L::Full }, { "restore", L::Full }, { "run_job", L::Full }, { "vorn_new", L::Full },
    { "templates", L::Full },
} };

constexpr std::array<std::string_view, 14> COMMANDS { "say", "key", "fit", "chat", "open", "look", "close", "unfit",
    "answer", "notify", "push_on", "push_off", "push_key", "sessions" };

constexpr std::array<std::string_view, 12> REPORTED { "git", "end", "start", "commit", "revert", "resume", "rename",
    "remind", "restore", "run_job", "vorn_do", "vorn_new" };

}

char const* phone_level_label(PhoneLevel level)
{
    return phone_level_log_name(level);
}

std::optional<PhoneLevel> phone_level_needed(std::string_view name)
{
    for (auto const& [n, level] : LEVELS)
        if (n == name)
            return level;
    return std::nullopt;
}

Result<void> phone_level_check(Phone const& phone, std::string_view name)
{
    auto needed = phone_level_needed(name);
    if (!needed) {
        // This name matched nothing and is whatever the phone sent, so it is cut to 40 characters
        // for the log. In the refusal below, the name is known to equal one in the table and is
        // logged whole.
        app_log("WARN", fmt::format("phone: \"{}\" asked for {}, which no phone may do", phone.name, cut_chars(display_form(name), 40)));
        return Error("That cannot be done from a phone.");
    }
    // Levels are compared as numbers, so the enumerators must stay ordered from least to most
    // allowed: a Reply phone passes for "say" and is refused "git".
    if (static_cast<int>(phone.level) < static_cast<int>(*needed)) {
        app_log("WARN", fmt::format("phone: \"{}\" ({}) asked for {}, which takes {}", phone.name, phone_level_label(phone.level),
                            name, phone_level_label(*needed)));
        return Error("This phone is not allowed to do that. The level is chosen on the computer, in the Phone panel.");
    }
    return {};
}

bool phone_is_gateway_command(std::string_view name)
{
    for (auto n : COMMANDS)
        if (n == name)
            return true;
    return false;
}

bool phone_action_reported(std::string_view name)
{
    for (auto n : REPORTED)
        if (n == name)
            return true;
    return false;
}
