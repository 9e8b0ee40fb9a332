#pragma once

// What the usage cache says per session and per day: a session's totals (its own tally
// spread over its days, or the list-price estimate when that is larger), the report over a
// window of days ending today, and the rows of chosen sessions over all their days.
// Thread: any; the builders take the cache's lock themselves, session_totals expects it held.

#include "base/json.h"
#include "usage/usage.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

struct SessionTotals {
    std::map<std::string, double> cost_by_day;
    std::map<std::string, Tokens> tokens_by_day;
    Tokens agent_tokens;
    double agent_cost { 0 };
    uint32_t agents { 0 };
    bool estimated { true };
};

struct SessionUsage {
    std::string session;
    std::string cwd;
    double cost { 0 };
    bool estimated { true };
    Tokens tokens;
    uint32_t agents { 0 };
    Tokens agent_tokens;
    double agent_cost { 0 };
    uint64_t messages { 0 };
    uint64_t last_ms { 0 };
    std::string model;
    uint64_t ctx_tokens { 0 };
    uint64_t ctx_limit { 0 };
    // The models of the session and its agents that have no price: their tokens cost is not known.
    std::vector<std::string> unpriced;
};

struct DayUsage {
    std::string day;
    double cost { 0 };
    Tokens tokens;
};

struct UsageReport {
    std::vector<DayUsage> days;
    std::vector<SessionUsage> sessions;
    double today { 0 };
    double week { 0 };
    double month { 0 };
    std::vector<std::string> unknown_models;
    std::string prices_as_of;
};

SessionTotals session_totals(FileState const& file, std::vector<FileState const*> const& agents);

// Rescans the projects folder, then builds the report for the last `days` days (0 counts as
// 1, at most 366). `today` is the local date the window ends on.
UsageReport usage_report_build(UsageState& state, std::filesystem::path const& projects_dir, uint32_t days);
UsageReport usage_report_from_cache(UsageState& state, uint32_t days, std::string const& today);

std::vector<SessionUsage> session_usage_rows(UsageState& state, std::vector<std::string> const& ids);

Json usage_report_json(UsageReport const& report);
Json session_usage_json(std::vector<SessionUsage> const& rows);

// The local date `back` days before the given one, "%Y-%m-%d".
std::string local_day_before(std::string const& day, uint32_t back);
std::string local_today();
