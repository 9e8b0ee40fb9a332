#pragma once

// Five-field schedules ("minute hour day month weekday") in the computer's local time zone:
// parsing with one sentence per fault, the next matching minute, and the schedule in words.
// Thread: any; no state.

#include "base/result.h"

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct CronSpec {
    std::bitset<60> minutes;
    std::bitset<24> hours;
    std::bitset<32> days;     // 1-31
    std::bitset<13> months;   // 1-12
    std::bitset<7> weekdays;  // 0 is Sunday
    bool day_any { false };
    bool weekday_any { false };
};

Result<CronSpec> cron_parse(std::string_view text);

// The first matching local minute strictly after `after_ms` (milliseconds since the epoch),
// searched up to 732 days ahead; none when no minute matches in that window.
std::optional<uint64_t> cron_next_after(CronSpec const& spec, uint64_t after_ms);

// The schedule in words ("weekdays at 18:00"); the text itself when it has not five fields.
std::string cron_describe(std::string_view text);
