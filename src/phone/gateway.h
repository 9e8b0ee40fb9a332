#pragma once

// The phone gateway's shared state: the live copy of every console (its size and the output it
// has shown, so that a phone opening a session later can be given what it missed), the open
// sockets and what each shows, and the lists the main window last handed over.
// Thread: any, internally locked: each map sits behind its own lock, reached only through the
// methods below and the functions named as friends.

#include "base/json.h"
#include "phone/asks.h"
#include "phone/broadcast.h"
#include "phone/held.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class PhoneStore;

// A copy of one console as a phone is given it.
struct PhoneLiveSession {
    uint16_t cols { 0 };
    uint16_t rows { 0 };
    std::string output;
    bool cut { false };
};

// One console in the gateway's map.
struct PhoneLiveEntry {
    uint16_t cols { 0 };
    uint16_t rows { 0 };
    HeldOutput output;
    bool cut { false };
};

class GatewayState {
public:
    static constexpr size_t HELD_LIMIT = 640000;
    static constexpr size_t HELD_KEEP = 512000;
    static constexpr size_t MAX_SESSIONS = 64;
    static constexpr size_t EVENTS_WINDOW = 2048;
    static constexpr size_t EVENTS_BYTE_WINDOW = 8 * 1024 * 1024;

    GatewayState();

    // How to list the consoles that run now; set by setup before the gateway starts, asked
    // only when the map of live copies is full.
    void running_consoles_set(std::function<std::vector<std::string>()> list);

    // News for every phone socket (internally locked).
    GatewayBroadcast& events() { return m_events; }
    // The permission requests waiting for a phone's or the board's answer (internally locked).
    AskStore& asks() { return m_asks; }
    // The paired phones and the settings of phone access (internally locked); replaced only
    // by setup, before the gateway starts.
    PhoneStore& store() { return *m_store; }
    void store_set(std::shared_ptr<PhoneStore> store) { m_store = std::move(store); }

    // Counts a running gateway's stop; a socket ends once the count has moved since it began.
    void stopped() { m_stop_count.fetch_add(1); }
    uint64_t stops() const { return m_stop_count.load(); }
    // A number for a new socket, never given before.
    uint64_t socket_number() { return m_next_socket_id.fetch_add(1); }

    // A console's live copy with the place of the newest output chunk, both taken under one
    // lock: the output chunks after that place are exactly those the copy lacks.
    struct SessionCopy {
        PhoneLiveSession session;
        uint64_t seq { 0 };
    };
    std::optional<SessionCopy> session_copy(std::string const& id);
    bool session_known(std::string const& id);
    size_t session_count();

    // Registers an open socket of a phone with how to end it; answers the enders of that
    // phone's oldest sockets beyond `per_phone`, to be called after the lock.
    std::vector<std::function<void()>> socket_add(uint64_t socket, std::string const& phone_id, std::function<void()> ender,
        size_t per_phone);
    // Forgets a socket and the session it showed.
    void socket_remove(uint64_t socket);
    bool no_sockets();

    // Marks the session a socket shows (none: it shows none); answers whether that changed.
    bool look_set(uint64_t socket, std::string const& session, std::string const& phone_name);
    // (session id, phone name) for each socket that shows a session.
    std::vector<std::pair<std::string, std::string>> looking();

    // What the main window last handed over for the phones (JSON text); none is saved.
    std::string sessions_list();
    std::string past_list();

private:
    friend void phone_session_put(GatewayState&, std::string const&, uint16_t, uint16_t, bool);
    friend void phone_session_gone(GatewayState&, std::string const&);
    friend void phone_session_output(GatewayState&, std::string const&, std::string_view);
    friend std::vector<std::string> phone_connected_ids(GatewayState&);
    friend std::vector<std::string> phone_roots(GatewayState&);
    friend void phone_sessions_set(GatewayState&, Json const&, std::vector<std::string>);
    friend void phone_past_set(GatewayState&, Json const&);

    std::function<std::vector<std::string>()> m_running_consoles;
    GatewayBroadcast m_events { EVENTS_WINDOW, EVENTS_BYTE_WINDOW };
    std::atomic<uint64_t> m_stop_count { 0 };
    std::atomic<uint64_t> m_next_socket_id { 1 };
    AskStore m_asks;
    std::shared_ptr<PhoneStore> m_store;

    std::mutex m_sessions_mutex;
    std::map<std::string, PhoneLiveEntry> m_sessions;
    // The place of the newest output chunk, counted under m_sessions_mutex.
    uint64_t m_output_seq { 0 };

    // Open phone sockets: socket number -> phone id, and how to end each (under the same lock).
    std::mutex m_sockets_mutex;
    std::map<uint64_t, std::string> m_sockets;
    std::map<uint64_t, std::function<void()>> m_socket_enders;

    // Sockets that show a session: socket number -> (session id, phone name).
    std::mutex m_looking_mutex;
    std::map<uint64_t, std::pair<std::string, std::string>> m_looking;

    std::mutex m_roots_mutex;
    std::vector<std::string> m_roots;
    std::mutex m_sessions_list_mutex;
    std::string m_sessions_list = "[]";
    std::mutex m_past_list_mutex;
    std::string m_past_list = "[]";
};

// The ids of the phones with an open socket, sorted, each once.
std::vector<std::string> phone_connected_ids(GatewayState& gateway);

// Sends a JSON event to every phone socket; nothing is serialised while none listens.
void phone_broadcast(GatewayState& gateway, Json const& value);
// Tells the sockets of one phone (or of every phone, when none is given) to end, with why.
void phone_notice(GatewayState& gateway, std::optional<std::string> const& phone, std::string const& reason);
// The workspace roots the window last gave.
std::vector<std::string> phone_roots(GatewayState& gateway);
// Replaces the window's sessions list (and the roots) or its past list, and tells the phones.
void phone_sessions_set(GatewayState& gateway, Json const& list, std::vector<std::string> roots);
void phone_past_set(GatewayState& gateway, Json const& list);
// Tells every phone socket and the window's watcher that the pending asks changed.
void phone_asks_changed(GatewayState& gateway);


void phone_session_put(GatewayState& gateway, std::string const& id, uint16_t cols, uint16_t rows, bool fresh_start);
void phone_session_gone(GatewayState& gateway, std::string const& id);
void phone_session_output(GatewayState& gateway, std::string const& id, std::string_view bytes);

struct PhoneControl;

// The phone member of the application state: the gateway's shared state (which begins with
// the phone store) and the control of the running gateway.
// Thread: any; each part locks inside itself.
class PhoneService {
public:
    PhoneService();
    ~PhoneService();
    std::shared_ptr<GatewayState> gateway;
    std::shared_ptr<PhoneControl> control;
};
