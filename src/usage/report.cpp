/*
 * Turns the cached per-file records into per-session totals, a report over a window of days, and
 * JSON. Agent records are joined to the main transcript with the same session name, session_totals
 * works out cost and tokens by day, and row_of makes the row shown. The report path keeps all
 * sessions' totals in the state until its generation number moves, while session_usage_rows works
 * out only the sessions asked for, afresh. Both hold the cache's lock while they follow pointers
 * into its records.
 */
#include "usage/report.h"

#include "usage/prices.h"
#include "usage/tally.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <set>
#include <unordered_map>

namespace fs = std::filesystem;

namespace {

using Groups = std::unordered_map<std::string, std::vector<FileState const*>>;

// The groups hold pointers into the cache's own records, so they may be used only while the
// cache's lock is held.
Groups group_agents(Cache const& cache)
{
    Groups groups;
    for (auto const& [_, a] : cache.agents)
        groups[a.session].push_back(&a);
    return groups;
}

std::vector<FileState const*> const& group_of(Groups const& groups, std::string const& session)
{
    // Returned by reference for a session without agents, so it has to outlive the call.
    static std::vector<FileState const*> const NONE;
    auto it = groups.find(session);
    return it == groups.end() ? NONE : it->second;
}

uint64_t ctx_limit_of(std::string const& model)
{
    auto price = model_price(model);
    return price ? price->context : DEFAULT_CONTEXT;
}

// Leaves cost and tokens at zero: the caller adds them up over the days it covers.
SessionUsage row_of(FileState const& f, SessionTotals const& totals, std::vector<FileState const*> const& agents)
{
    SessionUsage row;
    row.session = f.session;
    row.cwd = f.cwd;
    row.estimated = totals.estimated;
    row.agents = totals.agents;
    row.agent_tokens = totals.agent_tokens;
    row.agent_cost = totals.agent_cost;
    row.messages = f.messages;
    row.last_ms = f.last_ms;
    row.model = f.model;
    row.ctx_tokens = f.ctx_tokens;
    row.ctx_limit = ctx_limit_of(f.model);
    // A set, so that a model unknown to both the session and its agents is named once, in sorted
    // order.
    std::set<std::string> unpriced(f.unknown_models.begin(), f.unknown_models.end());
    for (auto const* a : agents)
        unpriced.insert(a->unknown_models.begin(), a->unknown_models.end());
    row.unpriced.assign(unpriced.begin(), unpriced.end());
    return row;
}

}

// Each session's totals and row, and which sessions have tokens on each day: worked out once
// for a state of the cache, and used by every report until the cache changes, so that a report
// with nothing new (the Usage panel asks at every turn's end) adds only the sessions of its
// window's days.
struct UsageTotals {
    struct Session {
        SessionUsage row;
        SessionTotals totals;
        std::vector<std::string> unknown;
    };
    // The state's generation these totals were built at; a different number there means the cache
    // has changed since.
    uint64_t generation { 0 };
    std::vector<Session> sessions;
    // For each day, the indexes into sessions of those with a token entry on it.
    std::unordered_map<std::string, std::vector<uint32_t>> by_day;
};

namespace {

// With the cache's lock held.
UsageTotals const& totals_of(UsageState& state)
{
    // The reference is good only while the lock is held, as a later call may replace the totals
    // behind it.
    if (state.totals && state.totals->generation == state.generation)
        return *state.totals;
    auto totals = std::make_shared<UsageTotals>();
    totals->generation = state.generation;
    auto groups = group_agents(state.cache);
    for (auto const& [_, f] : state.cache.files) {
        auto const& group = group_of(groups, f.session);
        UsageTotals::Session s;
        s.totals = session_totals(f, group);
        s.row = row_of(f, s.totals, group);
        s.unknown = s.row.unpriced;
        // Taken before the push below, so it is the place this session is about to get.
        auto index = static_cast<uint32_t>(totals->sessions.size());
        for (auto const& [day, _] : s.totals.tokens_by_day)
            totals->by_day[day].push_back(index);
        totals->sessions.push_back(std::move(s));
    }
    state.totals = std::move(totals);
    return *state.totals;
}

Json cost_json(double cost)
{
    // JSON has no form for infinity or NaN, so such a cost is sent as null.
    return std::isfinite(cost) ? Json(cost) : Json(nullptr);
}

}

// Works out two costs per day, one from the session's tally and one from list prices, and keeps
// the one with the larger sum. The tally has no dates of its own, so it is shared out by each
// day's part of the estimate it covers.
SessionTotals session_totals(FileState const& file, std::vector<FileState const*> const& agents)
{
    SessionTotals out;
    double est_sum = 0;
    for (auto const& [_, d] : file.days)
        est_sum += d.est_tallied;
    // tally_base can be negative. If the first total is 10 and the estimate before it was 40,
    // tally_cost_state sets the base to -10 and keeps the 40 as est_before; a later total of 12
    // then adds only 2 here.
    double tally = file.tally_base + file.tally_last;
    bool spread = est_sum > 0 && file.has_tally;

    std::map<std::string, double> T, E;
    for (auto const& [day, d] : file.days) {
        double t = d.est_tail + d.est_before;
        // With a tally of 6 and covered estimates of 1 and 2 on two days, the days get 2 and 4.
        if (spread)
            t += d.est_tallied / est_sum * tally;
        T[day] = t;
        E[day] = d.est_before + d.est_tallied + d.est_tail;
        out.tokens_by_day[day] = d.tokens;
    }
    // Nothing to share the tally out by, so it goes whole to the latest day; otherwise it would be
    // lost from the sum.
    if (file.has_tally && est_sum <= 0 && !file.days.empty())
        T[file.days.rbegin()->first] += tally;

    for (auto const* a : agents) {
        if (a->messages == 0)
            continue;
        out.agents += 1;
        bool counted = true;
        // An agent that ended by the time of the tally is taken as already inside it, and adding
        // it again would count it twice. The exception is one that ended within the stretch the
        // tally does not cover, marked by untallied_until_ms, where 0 means there is none.
        if (file.has_tally && a->last_ms <= file.tally_ms)
            counted = file.untallied_until_ms != 0 && a->last_ms <= file.untallied_until_ms;
        for (auto const& [day, d] : a->days) {
            double c = d.est_before + d.est_tallied + d.est_tail;
            E[day] += c;
            if (counted)
                T[day] += c;
            out.tokens_by_day[day] += d.tokens;
            out.agent_tokens += d.tokens;
            out.agent_cost += c;
        }
    }
    double sT = 0, sE = 0;
    for (auto const& [_, v] : T)
        sT += v;
    // A hair of margin, so that rounding alone does not make two equal sums pick the estimate.
    sT += 0.000000001;
    for (auto const& [_, v] : E)
        sE += v;
    // A tally sum of 5 against an estimate of 7 gives the estimate's days; 7 against 5 gives the
    // tally's.
    if (!file.has_tally || sE > sT) {
        out.cost_by_day = std::move(E);
        out.estimated = true;
    } else {
        out.cost_by_day = std::move(T);
        out.estimated = false;
    }
    return out;
}

std::string local_today()
{
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    char text[32];
    auto n = strftime(text, sizeof text, "%Y-%m-%d", &tm);
    return std::string(text, n);
}

// Text that does not read as three numbers is returned unchanged.
std::string local_day_before(std::string const& day, uint32_t back)
{
    struct tm tm {};
    if (sscanf(day.c_str(), "%d-%d-%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday) != 3)
        return day;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // May fall to zero or below; mktime carries it into earlier months. One day before 2026-03-01
    // is day 0 of March, which becomes 2026-02-28.
    tm.tm_mday -= static_cast<int>(back);
    tm.tm_hour = 12; // noon: no daylight-saving change moves it to another date
    tm.tm_isdst = -1;
    mktime(&tm);
    char text[32];
    auto n = strftime(text, sizeof text, "%Y-%m-%d", &tm);
    return std::string(text, n);
}

UsageReport usage_report_build(UsageState& state, fs::path const& projects_dir, uint32_t days)
{
    (void)usage_scan(state, projects_dir);
    // Has to follow the scan, which moves the generation when records change and so makes the kept
    // totals be rebuilt.
    return usage_report_from_cache(state, days, local_today());
}

UsageReport usage_report_from_cache(UsageState& state, uint32_t days, std::string const& today)
{
    UsageReport report;
    uint32_t n = days == 0 ? 1 : std::min<uint32_t>(days, 366);
    std::map<std::string, size_t> window;
    // Oldest day first: with n = 3 the steps back are 2, 1 and 0, so today is last. The window
    // maps each date to its slot.
    for (uint32_t i = 0; i < n; ++i) {
        report.days.push_back(DayUsage { local_day_before(today, n - 1 - i), 0, {} });
        window[report.days.back().day] = i;
    }
    std::set<std::string> unknown;
    {
        std::lock_guard lock(state.cache_mutex);
        auto const& totals = totals_of(state);
        // The sessions with tokens on a day of the window, in the cache's order.
        std::vector<uint32_t> touched;
        for (auto const& d : report.days)
            if (auto it = totals.by_day.find(d.day); it != totals.by_day.end())
                touched.insert(touched.end(), it->second.begin(), it->second.end());
        // A session active on several days of the window is listed once per day. Sorting brings
        // the repeats together, since unique drops only neighbours, and restores the cache's
        // order.
        std::sort(touched.begin(), touched.end());
        touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
        for (auto index : touched) {
            auto const& s = totals.sessions[index];
            // A copy, as the kept row serves later reports too. Only cost and tokens are narrowed
            // to the window; messages and the agent figures still cover the whole session.
            auto row = s.row;
            row.cost = 0;
            row.tokens = {};
            for (auto const& [day, t] : s.totals.tokens_by_day) {
                auto w = window.find(day);
                if (w == window.end())
                    continue;
                // A day can have tokens but no cost entry: when the tally is used, an agent
                // already inside it adds its tokens but no cost of its own.
                auto c = s.totals.cost_by_day.find(day);
                double cost = c == s.totals.cost_by_day.end() ? 0 : c->second;
                auto& slot = report.days[w->second];
                slot.cost += cost;
                slot.tokens += t;
                row.cost += cost;
                row.tokens += t;
            }
            // A day may be listed with zero tokens, so a touched session can still come to none
            // and then gets no row.
            if (row.tokens.sum() == 0)
                continue;
            unknown.insert(s.unknown.begin(), s.unknown.end());
            report.sessions.push_back(std::move(row));
        }
    }
    // Dearest first; sessions of equal cost stay in the cache's order.
    std::stable_sort(report.sessions.begin(), report.sessions.end(),
        [](SessionUsage const& a, SessionUsage const& b) { return a.cost > b.cost; });
    // Adds the newest days, as many as there are: in a 3-day window, week and month both give the
    // sum of those three.
    auto sum_last = [&](size_t count) {
        double sum = 0;
        size_t taken = 0;
        for (auto it = report.days.rbegin(); it != report.days.rend() && taken < count; ++it, ++taken)
            sum += it->cost;
        return sum;
    };
    // The window has at least one day, so there is a last one to read.
    report.today = report.days.back().cost;
    report.week = sum_last(7);
    report.month = sum_last(30);
    report.unknown_models.assign(unknown.begin(), unknown.end());
    report.prices_as_of = PRICES_AS_OF;
    return report;
}

// Rows cover all of a session's days and come in the cache's order, not that of the ids. An id
// given twice counts once, and one with no record gives no row.
std::vector<SessionUsage> session_usage_rows(UsageState& state, std::vector<std::string> const& ids)
{
    std::set<std::string> wanted(ids.begin(), ids.end());
    std::vector<SessionUsage> rows;
    if (wanted.empty())
        return rows;
    std::lock_guard lock(state.cache_mutex);
    auto groups = group_agents(state.cache);
    for (auto const& [_, f] : state.cache.files) {
        if (!wanted.contains(f.session))
            continue;
        auto const& group = group_of(groups, f.session);
        auto totals = session_totals(f, group);
        auto row = row_of(f, totals, group);
        for (auto const& [_, c] : totals.cost_by_day)
            row.cost += c;
        for (auto const& [_, t] : totals.tokens_by_day)
            row.tokens += t;
        rows.push_back(std::move(row));
    }
    return rows;
}

Json session_usage_json(std::vector<SessionUsage> const& rows)
{
    Json out = Json::array();
    // Room for all rows at once, so that the array does not move them while it grows.
    out.get_ptr<Json::array_t*>()->reserve(rows.size());
    for (auto const& r : rows) {
        Json unpriced = Json::array();
        for (auto const& m : r.unpriced)
            unpriced.push_back(m);
        // The number is the count of members added below; keep the two in step.
        out.push_back(JsonObjectBuilder(14)
                .add("session", r.session)
                .add("cwd", r.cwd)
                .add("cost", cost_json(r.cost))
                .add("estimated", r.estimated)
                .add("tokens", tokens_json(r.tokens))
                .add("agents", r.agents)
                .add("agent_tokens", tokens_json(r.agent_tokens))
                .add("agent_cost", cost_json(r.agent_cost))
                .add("messages", r.messages)
                .add("last_ms", r.last_ms)
                .add("model", r.model)
                .add("ctx_tokens", r.ctx_tokens)
                .add("ctx_limit", r.ctx_limit)
                .add("unpriced_models", std::move(unpriced))
                .take());
    }
    return out;
}

Json usage_report_json(UsageReport const& report)
{
    // Built with its members' room made first: ordered_json's members are copied, whole rows
    // and all, each time an object's room grows.
    Json days = Json::array();
    for (auto const& d : report.days)
        days.push_back(JsonObjectBuilder(3).add("day", d.day).add("cost", cost_json(d.cost)).add("tokens", tokens_json(d.tokens)).take());
    Json models = Json::array();
    for (auto const& m : report.unknown_models)
        models.push_back(m);
    return JsonObjectBuilder(7)
        .add("days", std::move(days))
        .add("sessions", session_usage_json(report.sessions))
        .add("today", cost_json(report.today))
        .add("week", cost_json(report.week))
        .add("month", cost_json(report.month))
        .add("unknown_models", std::move(models))
        .add("prices_as_of", report.prices_as_of)
        .take();
}
