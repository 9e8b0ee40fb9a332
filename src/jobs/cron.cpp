/*
 * Parses five-field schedules into bit sets, finds the next local minute that fits, and puts
 * common schedules into words. cron_parse splits the text and reads each field into a 64-bit set,
 * which is then cut to the size CronSpec holds. cron_next_after walks forward through local time
 * with such a spec, skipping whole days and hours that cannot match. cron_describe looks at the
 * text alone and does not judge it, so whoever needs a verdict calls cron_parse.
 */
#include "jobs/cron.h"

#include "base/text.h"

#include <ctime>
#include <fmt/format.h>
#include <vector>

namespace {

// Runs of blanks count as one separator. The pieces are views into `text` and must not outlive it.
std::vector<std::string_view> fields_of(std::string_view text)
{
    std::vector<std::string_view> out;
    size_t i = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (i < text.size()) {
        while (i < text.size() && blank(text[i]))
            ++i;
        size_t start = i;
        while (i < text.size() && !blank(text[i]))
            ++i;
        if (i > start)
            out.push_back(text.substr(start, i - start));
    }
    return out;
}

std::optional<uint64_t> plain_number(std::string_view text, uint64_t max = UINT64_MAX)
{
    return parse_decimal(text, max);
}

// Sets one bit per matching value; the items between commas add up. "1-10/4,20" sets 1, 5, 9 and
// 20. `hi` must stay below 64, the size of the set.
Result<std::bitset<64>> field_parse(std::string_view field, unsigned lo, unsigned hi)
{
    std::bitset<64> set;
    size_t pos = 0;
    for (;;) {
        auto comma = field.find(',', pos);
        auto item = field.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        std::string_view range = item;
        uint64_t step = 1;
        bool has_step = false;
        if (auto slash = item.find('/'); slash != std::string_view::npos) {
            has_step = true;
            // The cap keeps `v += step` below from wrapping around: a step near the top of
            // uint64_t would bring `v` back under `end`.
            auto s = plain_number(item.substr(slash + 1), UINT32_MAX);
            if (!s)
                return Error(fmt::format("bad step in {}", item));
            if (*s == 0)
                return Error(fmt::format("step must be > 0 in {}", item));
            step = *s;
            range = item.substr(0, slash);
        }
        uint64_t start = 0;
        uint64_t end = 0;
        if (range == "*") {
            start = lo;
            end = hi;
        } else if (auto dash = range.find('-'); dash != std::string_view::npos) {
            auto a = plain_number(range.substr(0, dash));
            auto b = plain_number(range.substr(dash + 1));
            if (!a || !b)
                return Error(fmt::format("bad number in {}", item));
            start = *a;
            end = *b;
        } else {
            auto a = plain_number(range);
            if (!a)
                return Error(fmt::format("bad number in {}", item));
            start = *a;
            // A single number with a step runs to the end of the field: "5/15" for minutes gives
            // 5, 20, 35 and 50. Without a step it is that one value.
            end = has_step ? hi : *a;
        }
        // Must come before the loop, as bitset::set throws beyond its size. It also refuses a
        // reversed range such as 22-6.
        if (start < lo || end < start || end > hi)
            return Error(fmt::format("{} is outside {}-{}", item, lo, hi));
        for (uint64_t v = start; v <= end; v += step)
            set.set(v);
        if (comma == std::string_view::npos)
            break;
        pos = comma + 1;
    }
    return set;
}

// Drops the bits from N up, so N must be greater than the highest value that still matters.
template<size_t N>
std::bitset<N> narrow(std::bitset<64> const& wide)
{
    std::bitset<N> out;
    for (size_t i = 0; i < N; ++i)
        out[i] = wide[i];
    return out;
}

// When day and weekday are both restricted, either one is enough: "0 0 13 * 5" matches each 13th
// and each Friday.
bool day_matches(CronSpec const& spec, std::tm const& tm)
{
    bool day = spec.days[static_cast<size_t>(tm.tm_mday)];
    bool weekday = spec.weekdays[static_cast<size_t>(tm.tm_wday)];
    if (spec.day_any && spec.weekday_any)
        return true;
    if (spec.day_any)
        return weekday;
    if (spec.weekday_any)
        return day;
    return day || weekday;
}

// Gives nothing unless both are single numbers, which is how cron_describe tells a fixed time from
// a pattern.
std::optional<std::string> hhmm(std::string_view h, std::string_view m)
{
    auto hour = plain_number(h);
    auto minute = plain_number(m);
    if (!hour || !minute)
        return std::nullopt;
    return fmt::format("{:02}:{:02}", *hour, *minute);
}

}

Result<CronSpec> cron_parse(std::string_view text)
{
    auto fields = fields_of(text);
    if (fields.size() != 5)
        return Error("a schedule needs 5 fields: minute hour day month weekday");
    CronSpec spec;
    spec.minutes = narrow<60>(TRY(field_parse(fields[0], 0, 59)));
    spec.hours = narrow<24>(TRY(field_parse(fields[1], 0, 23)));
    spec.days = narrow<32>(TRY(field_parse(fields[2], 1, 31)));
    spec.months = narrow<13>(TRY(field_parse(fields[3], 1, 12)));
    auto weekdays = TRY(field_parse(fields[4], 0, 7));
    // Sunday may be written 0 or 7. "5-7" sets 5, 6 and 7; bit 7 is copied to 0 before narrowing
    // cuts it off.
    if (weekdays[7])
        weekdays.set(0);
    spec.weekdays = narrow<7>(weekdays);
    // Compares the text, not the set: "1-31" sets every day and still counts as a restriction in
    // day_matches.
    spec.day_any = fields[2] == "*";
    spec.weekday_any = fields[4] == "*";
    return spec;
}

std::optional<uint64_t> cron_next_after(CronSpec const& spec, uint64_t after_ms)
{
    auto after = static_cast<time_t>(after_ms / 1000);
    std::tm tm {};
    if (!localtime_r(&after, &tm))
        return std::nullopt;
    // Rounds up to the next full minute: both 10:00:00 and 10:00:20 give 10:01:00, so the minute
    // asked about is never the answer.
    time_t candidate = after - tm.tm_sec + 60;
    time_t const end = candidate + 63244800;
    while (candidate < end) {
        if (!localtime_r(&candidate, &tm))
            return std::nullopt;
        time_t next = candidate;
        // No minute of this day can match, so jump to the next local midnight. mktime turns a day
        // such as 32 January into 1 February.
        if (!spec.months[static_cast<size_t>(tm.tm_mon + 1)] || !day_matches(spec, tm)) {
            std::tm midnight {};
            midnight.tm_year = tm.tm_year;
            midnight.tm_mon = tm.tm_mon;
            midnight.tm_mday = tm.tm_mday + 1;
            // Standard time first: where midnight occurs twice, the earlier one.
            midnight.tm_isdst = -1;
            next = mktime(&midnight);
        } else if (!spec.hours[static_cast<size_t>(tm.tm_hour)]) {
            // On to the next full hour: 10:20 minus 20 minutes plus 3600 seconds is 11:00.
            next = candidate - tm.tm_min * 60 - tm.tm_sec + 3600;
        } else if (!spec.minutes[static_cast<size_t>(tm.tm_min)]) {
            next = candidate + 60;
        } else {
            return static_cast<uint64_t>(candidate) * 1000;
        }
        // Every step moves forward in time, whatever the zone's rules do at that moment.
        candidate = next > candidate ? next : candidate + 60;
    }
    return std::nullopt;
}

std::string cron_describe(std::string_view text)
{
    auto f = fields_of(text);
    if (f.size() != 5)
        return std::string(text);
    auto const &m = f[0], &h = f[1], &d = f[2], &mo = f[3], &w = f[4];
    auto time = hhmm(h, m);
    static constexpr char const* DAYS[] = { "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday" };
    if (m == "0" && h == "*" && d == "*" && mo == "*" && w == "*")
        return "every hour";
    if (m.starts_with("*/") && h == "*" && d == "*" && mo == "*" && w == "*")
        return fmt::format("every {} minute{}", m.substr(2), m == "*/1" ? "" : "s");
    if (d == "*" && mo == "*" && w == "*" && time)
        return "daily at " + *time;
    if (d == "*" && mo == "*" && w == "1-5" && time)
        return "weekdays at " + *time;
    if (d == "*" && mo == "*" && time) {
        // The bound keeps the index inside DAYS, whose eighth entry is Sunday again for 7.
        if (auto n = plain_number(w); n && *n <= 7)
            return fmt::format("every {} at {}", DAYS[*n], *time);
    }
    if (mo == "*" && w == "*" && time && plain_number(d))
        return fmt::format("monthly on day {} at {}", d, *time);
    return fmt::format("cron {}", text);
}
