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
};

class PhoneService {
public:
    std::shared_ptr<GatewayState> gateway = std::make_shared<GatewayState>();
};

void phone_session_put(GatewayState& gateway, std::string const& id, uint16_t cols, uint16_t rows, bool fresh_start);
void phone_session_gone(GatewayState& gateway, std::string const& id);
void phone_session_output(GatewayState& gateway, std::string const& id, std::string_view bytes);
