#pragma once

// The phone gateway's live copy of every console: its size and the output it has shown, so
// that a phone opening a session later can be given what it missed.
// Thread: any, internally locked.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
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

    std::mutex sessions_mutex;
    std::map<std::string, PhoneLiveSession> sessions;

    // The paired phones and the settings of phone access.
    std::shared_ptr<PhoneStore> store;

    // Open phone sockets: socket number -> phone id.
    std::mutex sockets_mutex;
    std::map<uint64_t, std::string> sockets;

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
