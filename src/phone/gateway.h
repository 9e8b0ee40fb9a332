#pragma once

// The phone gateway's live copy of every console: its size and the output it has shown, so
// that a phone opening a session later can be given what it missed.
// Thread: any, internally locked.

#include "base/json.h"
#include "phone/asks.h"
#include "phone/broadcast.h"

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

struct PhoneStore;

struct PhoneLiveSession {
    uint16_t cols { 0 };
    uint16_t rows { 0 };
    std::string output;
    bool cut { false };
};

class GatewayState {
public:
    static constexpr size_t HELD_LIMIT = 640000;
    static constexpr size_t HELD_KEEP = 512000;
    static constexpr size_t MAX_SESSIONS = 64;
    static constexpr size_t EVENTS_WINDOW = 2048;
    static constexpr size_t EVENTS_BYTE_WINDOW = 8 * 1024 * 1024;

    std::mutex sessions_mutex;
    std::map<std::string, PhoneLiveSession> sessions;
    // The ids of the consoles that run now (set by setup); asked only when the map is full.
    std::function<std::vector<std::string>()> running_consoles;
    // The place of the newest output chunk, counted under sessions_mutex.
    uint64_t output_seq { 0 };

    // News for every phone socket.
    GatewayBroadcast events { EVENTS_WINDOW, EVENTS_BYTE_WINDOW };
    // Raised each time a running gateway stops; a socket ends when it has moved.
    std::atomic<uint64_t> stop_count { 0 };
    std::atomic<uint64_t> next_socket_id { 1 };
    // The permission requests waiting for a phone's or the board's answer.
    AskStore asks;

    // The paired phones and the settings of phone access.
    std::shared_ptr<PhoneStore> store;

    // Open phone sockets: socket number -> phone id, and how to end each (under the same lock).
    std::mutex sockets_mutex;
    std::map<uint64_t, std::string> sockets;
    std::map<uint64_t, std::function<void()>> socket_enders;

    // Sockets that show a session: socket number -> (session id, phone name).
    std::mutex looking_mutex;
    std::map<uint64_t, std::pair<std::string, std::string>> looking;

    // What the main window last handed over for the phones; none is saved.
    std::mutex roots_mutex;
    std::vector<std::string> roots;
    std::mutex sessions_list_mutex;
    std::string sessions_list = "[]";
    std::mutex past_list_mutex;
    std::string past_list = "[]";
};

// The ids of the phones with an open socket, sorted, each once.
std::vector<std::string> phone_connected_ids(GatewayState& gateway);
// Whether any phone socket listens for broadcasts.
bool phone_listening(GatewayState& gateway);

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
