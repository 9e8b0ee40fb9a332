#pragma once

// The session browsers' shared state as the console start uses it: the bridge tokens that
// name a session to the tool bridge, and each session's folder.
// Thread: any. The token table's lock is taken before the folder table's when both are held.

#include "base/events.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

class BrowserHub {
public:
    BrowserHub(std::filesystem::path data_dir, EventEmitter emitter);

    std::filesystem::path const& data_dir() const { return m_data_dir; }

    std::mutex tokens_mutex;
    std::map<std::string, std::string> tokens; // bridge token -> session id
    std::mutex folders_mutex;
    std::map<std::string, std::string> folders; // session id -> the console's folder

private:
    std::filesystem::path m_data_dir;
    EventEmitter m_emitter;
};

// The id's ASCII letters, digits, "-" and "_", at most 64 characters; "session" when none.
std::string session_stem(std::string_view session_id);

// Ends the session's browser, if it has one, on the runtime; `done` runs when it is over.
void browser_end(std::shared_ptr<BrowserHub> hub, std::string session_id, std::string reason, std::function<void()> done);
