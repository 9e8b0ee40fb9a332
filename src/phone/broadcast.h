#pragma once

// The gateway's news channel to every phone socket: whatever is sent reaches every receiver
// subscribed at that moment. Each receiver keeps at most a fixed window of items (and of
// bytes, so a few large chunks cannot pin much memory either); one that falls further behind
// loses its oldest items and is told how many on its next take. Sending never waits, and
// nothing is kept while no receiver listens.
// Thread: any, internally locked.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

struct GatewayEvent {
    enum class Kind {
        Output, // `subject`: the session id; `data`: the console bytes; `seq`: the output's place
        Json,   // `data`: one whole JSON text
        Notice, // `subject`: a phone id, or none for every phone; `data`: the reason word
    };
    Kind kind { Kind::Json };
    std::shared_ptr<std::string const> subject;
    std::shared_ptr<std::string const> data;
    uint64_t seq { 0 };
};

class GatewayBroadcast;

// One subscriber's window of items.
class BroadcastReceiver {
public:
    struct Lost {
        uint64_t count;
    };
    struct Empty { };
    using Taken = std::variant<GatewayEvent, Lost, Empty>;

    // The next item, the report of items lost since the last take, or nothing. Nothing also
    // re-arms the wake call for the next item sent.
    Taken take();

private:
    friend class GatewayBroadcast;
    std::mutex m_mutex;
    std::deque<GatewayEvent> m_items;
    size_t m_bytes { 0 };
    uint64_t m_lost { 0 };
    bool m_woken { false };
    size_t m_window { 0 };
    size_t m_byte_window { 0 };
    std::function<void()> m_wake;
};

class GatewayBroadcast {
public:
    explicit GatewayBroadcast(size_t window, size_t byte_window = SIZE_MAX)
        : m_window(window)
        , m_byte_window(byte_window)
    {
    }

    // A new receiver sees only items sent after it subscribed. `wake` is called (outside the
    // receiver's lock, on the sender's thread) when an item arrives while the receiver has no
    // wake outstanding; the receiver's owner then takes until it finds nothing.
    std::shared_ptr<BroadcastReceiver> subscribe(std::function<void()> wake);
    void unsubscribe(std::shared_ptr<BroadcastReceiver> const& receiver);
    size_t receiver_count() const;
    // False when nobody listens; the item is then dropped.
    bool send(GatewayEvent const& event);

private:
    size_t m_window;
    size_t m_byte_window;
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<BroadcastReceiver>> m_receivers;
};
