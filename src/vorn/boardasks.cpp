/*
 * Lets the board list the permission asks of one session and answer them, keeping no state of its
 * own and reaching the asks only through BoardAsks.
 */
#include "vorn/boardasks.h"

#include "base/applog.h"
#include "base/text.h"

#include <fmt/format.h>

Json vorn_asks_of(BoardAsks& asks, std::string const& session)
{
    Json out = Json::array();
    auto list = asks.asks_list();
    if (!list.is_array())
        return out;
    for (auto const& ask : list) {
        if (!ask.is_object())
            continue;
        auto s = ask.find("session");
        auto k = ask.find("kind");
        if (s != ask.end() && s->is_string() && s->get<std::string>() == session && k != ask.end() && k->is_string()
            && k->get<std::string>() == "permission")
            out.push_back(ask);
    }
    return out;
}

Result<void> vorn_reply(BoardAsks& asks, uint64_t id, bool allow, std::optional<std::string> const& words)
{
    // The words go along only with a refusal, as an empty message when none were given; with an
    // allow they are ignored.
    Json answer = allow ? Json { { "how", "allow" } } : Json { { "how", "deny" }, { "from", "board" }, { "message", words.value_or("") } };
    auto session = asks.answer(id, answer);
    if (!session)
        return Error(ASK_GONE);
    // Told only after the ask was taken, so a late answer causes no news.
    asks.changed();
    app_log("INFO", fmt::format("vorn mode: {} answered on the board for {}", allow ? "allowed" : "refused", short_id(*session)));
    return {};
}
