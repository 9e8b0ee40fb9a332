/*
 * Adapts the `BoardAsks` interface to the gateway's ask store by passing each call on; it keeps no
 * state but the shared gateway.
 */
#include "phone/board_asks.h"

#include "phone/gateway.h"

namespace {

class GatewayBoardAsks final : public BoardAsks {
public:
    explicit GatewayBoardAsks(std::shared_ptr<GatewayState> gateway)
        : m_gateway(std::move(gateway))
    {
    }

    // Each call replaces the watched set with at most one session, so none or an empty name clears
    // it.
    void watch(std::optional<std::string> session) override
    {
        std::set<std::string> sessions;
        if (session && !session->empty())
            sessions.insert(*session);
        m_gateway->asks().watch_set(std::move(sessions));
    }

    Json asks_list() override { return asks_list_json(m_gateway->asks()); }

    // The refusal sentence is dropped: the board learns just that there was no answered session.
    // Telling the phones is a separate call, `changed`.
    std::optional<std::string> answer(uint64_t id, Json const& answer) override
    {
        auto answered = m_gateway->asks().answer(id, answer);
        if (answered.is_error())
            return std::nullopt;
        return answered.release_value();
    }

    void changed() override { phone_asks_changed(*m_gateway); }

    void set_watcher(std::function<void()> watcher) override { m_gateway->asks().watcher_set(std::move(watcher)); }

private:
    std::shared_ptr<GatewayState> m_gateway;
};

}

std::shared_ptr<BoardAsks> phone_board_asks(std::shared_ptr<GatewayState> gateway)
{
    return std::make_shared<GatewayBoardAsks>(std::move(gateway));
}
